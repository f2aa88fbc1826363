// The HTTP/1.1 server: Boost.Beast's parser over Asio coroutines, one
// coroutine per connection on one of the IoLoops (the same loop for the
// connection's whole life), many connections served on the loops' threads at
// once. Requests go to an app_api::HttpHandler; work it marks as blocking
// runs on one of the WorkPools and the answer resumes on the connection's
// loop.
//
// Limits: request headers 16 KiB, body 2 MiB (413), 30 s to receive a
// whole request once its first byte arrived, 60 s for an idle keep-alive
// connection, 30 s to send a response.
//
// Connections: at most `max_connections` at once; beyond that the server
// stops accepting and new connections wait in the listen backlog until one
// closes. An accept that fails (out of descriptors, say) is retried after
// 100 ms, doubling up to 1 s while it keeps failing, and logged once per
// such episode, with the count of failures when it ends.
//
// Every socket of the server is close-on-exec, so no child process (ffmpeg)
// holds the listener or a client connection.
//
// Shut-down: stop() closes the listener at once; idle keep-alive connections
// close; a connection inside a request finishes it, answers with
// "Connection: close" and closes. serve() returns when the last one closed.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "app_api/http.h"
#include "app_api/metrics.h"
#include "app_core/error.h"
#include "app_core/thread_annotations.h"
#include "async.h"
#include "io_loops.h"
#include "pools.h"
#include "tamsel/config.h"

namespace tamsel {

class HttpServer : public std::enable_shared_from_this<HttpServer> {
 public:
  // Binds and listens. `strand` runs the accept loop and is where serve()
  // must be awaited; connections run on `loops`. `common_headers` go into
  // every response, the server's own rejections (413, 431, 400, 500)
  // included. Every answered request is counted in `metrics` (when given)
  // by route and status, with the time from its arrival to its answer.
  // Error: "bind failed: <address>" caused by the operating system's text.
  static app_core::Result<std::shared_ptr<HttpServer>> bind(asio::strand<asio::any_io_executor> strand, IoLoops& loops,
                                                            WorkPools& pools, const SocketAddress& address,
                                                            app_api::HttpHandler handler,
                                                            const app_api::HttpHeaders& common_headers = {},
                                                            unsigned max_connections = kDefaultMaxConnections,
                                                            std::shared_ptr<app_api::ServerMetrics> metrics = nullptr);

  // The address actually bound (differs from the requested one for port 0).
  SocketAddress local_address() const;

  asio::awaitable<void> serve();
  void stop();  // thread-safe, idempotent

  class Connection;

 private:
  HttpServer(asio::strand<asio::any_io_executor> strand, IoLoops& loops, WorkPools& pools, app_api::HttpHandler handler,
             std::string common_headers, unsigned max_connections, std::shared_ptr<app_api::ServerMetrics> metrics);
  asio::awaitable<void> accept_loop();
  // Waits on strand_ until a connection closes, stop() is called or `delay`
  // passes (forever when absent).
  asio::awaitable<void> pause_accepting(std::optional<std::chrono::milliseconds> delay);
  std::size_t open_connections();
  void closed(const std::shared_ptr<Connection>& connection);

  // Constant after construction.
  asio::strand<asio::any_io_executor> strand_;  // runs serve(), the accept loop and drained_
  IoLoops& loops_;
  WorkPools& pools_;
  const app_api::HttpHandler handler_;
  const std::string common_headers_;  // formatted: "Name: value\r\n" each
  const std::size_t max_connections_;
  const std::shared_ptr<app_api::ServerMetrics> metrics_;  // may be null
  asio::ip::tcp::acceptor acceptor_;  // used on strand_ only after bind
  asio::steady_timer accept_pause_;   // on strand_: back-off and waiting for a free slot
  AsyncEvent drained_;                // fired when stopping and no connection is left

  app_core::Mutex mutex_;  // guards stopping_ and connections_
  bool stopping_ APP_GUARDED_BY(mutex_) = false;
  std::set<std::shared_ptr<Connection>> connections_ APP_GUARDED_BY(mutex_);

  friend class Connection;
};

}  // namespace tamsel
