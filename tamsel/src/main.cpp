// tamsel: shares a NAS's video files with VR headsets and serves the
// owner's web console. Configuration comes from the environment only.
//
// DESIGN: which work runs where, and why.
//
// - The io_context, run on one thread per core: accepting, reading and
//   writing HTTP, routing, and every handler's quick part (health, the
//   console's files, the cached resource list, the log buffer). Nothing here
//   may block: one blocked thread stalls a share of all connections.
// - The blocking pool (pools.h, 16 threads): store writes, SDK calls through
//   the bridge, the one-second settings sync, folder listings, a thumbnail's
//   checks and cache lookup. Each waits milliseconds on a disk, a lock or the
//   SDK and uses little CPU, so many run at once; sixteen leave room for the
//   console's settings poll (every 2 s) while some wait on a slow disk.
// - The thumbnail pool (pools.h, 2 threads): ffmpeg runs only. One run takes
//   a core for up to a second, and a broken file can stall it until its time
//   limit (30 s); two at a time keep the machine responsive, and further
//   stills wait in this pool's queue (a bounded number, beyond which the
//   request is answered 503 at once) without holding a blocking-pool thread.
// - The main strand: run_server's start-up and shut-down sequence and the
//   accept loop; the settings sync task's timer.
// - Outside tamsel's pools: the SDK's four worker threads, owned by the bridge.
#include <cstdio>
#include <optional>
#include <thread>
#include <vector>

#include "server.h"

int main() {
  using namespace tamsel;
  const AppConfig config = AppConfig::from_environment();

  const unsigned threads = std::max(2u, std::thread::hardware_concurrency());
  asio::io_context io(static_cast<int>(threads));
  WorkPools pools;
  Runtime runtime{io, pools, pools.blocking, asio::make_strand(io.get_executor())};

  std::optional<app_core::Status> result;
  asio::co_spawn(runtime.main, run_server(runtime, config),
                 [&](std::exception_ptr failure, app_core::Status status) {
                   if (failure) {
                     try {
                       std::rethrow_exception(failure);
                     } catch (const std::exception& error) {
                       status = app_core::Error(error.what()).context("server error");
                     }
                   }
                   result = std::move(status);
                   io.stop();  // ends the signal wait and anything else still pending
                 });

  std::vector<std::thread> workers;
  for (unsigned i = 1; i < threads; ++i) workers.emplace_back([&io] { io.run(); });
  io.run();
  for (auto& worker : workers) worker.join();
  pools.join();

  if (!result || !result->ok()) {
    const std::string chain = result ? result->error().full_chain() : "server stopped unexpectedly";
    std::fprintf(stderr, "Error: %s\n", chain.c_str());
    return 1;
  }
  return 0;
}
