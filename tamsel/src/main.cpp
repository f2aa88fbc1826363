// tamsel: shares a NAS's video files with VR headsets and serves the
// owner's web console. Configuration comes from the environment only.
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
  asio::thread_pool blocking(std::max(4u, threads * 2));
  Runtime runtime{io, blocking, asio::make_strand(io.get_executor())};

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
  blocking.join();

  if (!result || !result->ok()) {
    const std::string chain = result ? result->error().full_chain() : "server stopped unexpectedly";
    std::fprintf(stderr, "Error: %s\n", chain.c_str());
    return 1;
  }
  return 0;
}
