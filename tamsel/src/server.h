// run_server: the whole life of the server, from start-up to orderly
// shut-down, in a fixed order (see server.cpp).
#pragma once

#include "app_core/error.h"
#include <boost/asio/signal_set.hpp>

#include "async.h"
#include "io_loops.h"
#include "pools.h"
#include "tamsel/config.h"

namespace tamsel {

// The asynchronous runtime the server runs on (main.cpp says which work
// runs where).
struct Runtime {
  IoLoops& loops;  // HTTP connections
  WorkPools& pools;
  asio::thread_pool& blocking;               // pools.blocking: file I/O, SDK calls
  asio::strand<asio::any_io_executor> main;  // runs run_server, the accept loop, timers and signals
};

// Must be spawned on `runtime.main`. Returns success after an orderly
// shut-down, or the error chain of a failed start-up or of serving.
asio::awaitable<app_core::Status> run_server(Runtime runtime, AppConfig config);

// Waits for SIGTERM or SIGINT. The constructor registers for both at once,
// so a signal that arrives after it is never lost; a registration failure
// is logged and never leaves the server unstoppable: at worst wait()
// completes at once.
class ShutdownSignal {
 public:
  explicit ShutdownSignal(asio::any_io_executor executor);
  asio::awaitable<void> wait();

 private:
  std::unique_ptr<asio::signal_set> signals_;
  bool can_wait_ = true;
};

}  // namespace tamsel
