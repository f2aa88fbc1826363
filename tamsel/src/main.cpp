// tamsel: shares a NAS's video files with VR headsets and serves the
// owner's web console. Configuration comes from the environment only.
//
// DESIGN: which work runs where, and why.
//
// - The connection loops (io_loops.h), one io_context per core, each run by
//   one thread: reading and writing HTTP, routing, and every handler's quick
//   part (health, the console's files, the cached resource list, the log
//   buffer). A connection stays on one loop, so nothing of a request crosses
//   threads unless a handler hands work to a pool. Nothing here may block:
//   one blocked loop stalls all of its connections.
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
// - The main io_context, run by the main thread: run_server's start-up and
//   shut-down sequence, the accept loop, the settings sync task's timer and
//   the signal wait. Little work, none of it per request.
// - Outside tamsel's pools: the SDK's four worker threads, owned by the bridge.
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <thread>
#include <vector>

#include "server.h"

int main() {
  using namespace tamsel;
  const AppConfig config = AppConfig::from_environment();
  // The console password is a secret: ffmpeg and any other child process
  // inherit the environment, so it leaves the environment once read.
  ::unsetenv("NAS_CONSOLE_PASSWORD");

  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  // The loops outlive io: a connection accepted on io but not yet handed
  // over when io goes holds a socket of a loop.
  IoLoops loops(cores);
  asio::io_context io(1);
  WorkPools pools;
  Runtime runtime{loops, pools, pools.blocking, asio::make_strand(io.get_executor())};
  loops.start();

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

  io.run();
  loops.stop();
  pools.join();

  if (!result || !result->ok()) {
    const std::string chain = result ? result->error().full_chain() : "server stopped unexpectedly";
    std::fprintf(stderr, "Error: %s\n", chain.c_str());
    return 1;
  }
  return 0;
}
