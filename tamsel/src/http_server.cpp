#include "http_server.h"

#include <fcntl.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>

#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>

#include "app_core/log.h"

namespace tamsel {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kHeaderLimit = 16 * 1024;
constexpr std::size_t kBodyLimit = 2 * 1024 * 1024;
constexpr auto kIdleTimeout = 60s;
constexpr auto kReadTimeout = 30s;
constexpr auto kWriteTimeout = 30s;
constexpr std::chrono::milliseconds kFirstAcceptBackoff{100};
constexpr std::chrono::milliseconds kLastAcceptBackoff{1000};

// Asio opens sockets without close-on-exec; a child process would otherwise
// keep the listener (a restarted server then cannot bind) and every client
// connection open.
void set_close_on_exec(int fd) {
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

SocketAddress to_socket_address(const tcp::endpoint& endpoint) {
  return SocketAddress{endpoint.address().to_string(), endpoint.port(), endpoint.address().is_v6()};
}

// The origin form of a request target: a client may send the absolute form
// ("http://host/path?query"), which servers must accept.
std::string origin_form(std::string_view target) {
  auto absolute = boost::urls::parse_absolute_uri(target);
  if (!absolute) return std::string(target);
  std::string out(absolute->encoded_path());
  if (out.empty()) out = "/";
  if (absolute->has_query()) out.append("?").append(absolute->encoded_query());
  return out;
}

// Fills `out` from the parsed request, reusing the strings and header slots
// it holds from the connection's previous request: after the first request
// on a connection this allocates nothing (but a body).
void fill_request(http::request<http::string_body>& request, app_api::HttpRequest& out) {
  out.method.assign(request.method_string());
  const std::string_view target = request.target();
  if (target.starts_with('/')) {
    out.target.assign(target);
  } else {
    out.target = origin_form(target);
  }
  std::size_t count = 0;
  for (const auto& field : request) {
    if (count < out.headers.size()) {
      out.headers[count].first.assign(field.name_string());
      out.headers[count].second.assign(field.value());
    } else {
      out.headers.emplace_back(field.name_string(), field.value());
    }
    ++count;
  }
  out.headers.resize(count);
  out.body = std::move(request.body());
  out.route = {};  // the router sets it, if the request gets that far
}

// The rejection for a request that could not be read, or none when the
// connection should just close (timeouts, resets, end of stream).
std::optional<app_api::HttpResponse> read_failure_response(const boost::system::error_code& error) {
  if (error == http::error::body_limit) return app_api::HttpResponse::text(413, "request body too large");
  if (error == http::error::header_limit) return app_api::HttpResponse::text(431, "request header too large");
  if (error.category() == beast::http::make_error_code(http::error::bad_method).category() &&
      error != http::error::end_of_stream && error != http::error::partial_message) {
    return app_api::HttpResponse::text(400, "bad request");
  }
  return std::nullopt;
}

void append_number(std::string& out, std::uint64_t number) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, number).ptr;
  out.append(digits, end);
}

void append_header(std::string& out, std::string_view name, std::string_view value) {
  out.append(name).append(": ").append(value).append("\r\n");
}

// The status line and header block of `response` into `out` (cleared
// first): the response's own headers, then the common ones, then the
// connection's fate as HTTP/1.0 and 1.1 each expect it, then the length.
void format_head(std::string& out, const app_api::HttpResponse& response, unsigned version, bool keep_alive,
                 std::string_view common_headers) {
  out.clear();
  out.append(version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ");
  append_number(out, response.status);
  out.push_back(' ');
  out.append(http::obsolete_reason(static_cast<http::status>(response.status)));
  out.append("\r\n");
  if (!response.content_type.empty()) append_header(out, "Content-Type", response.content_type);
  for (const auto& [name, value] : response.headers) append_header(out, name, value);
  out.append(common_headers);
  if (version >= 11 && !keep_alive) out.append("Connection: close\r\n");
  if (version < 11 && keep_alive) out.append("Connection: keep-alive\r\n");
  out.append("Content-Length: ");
  append_number(out, response.body_view().size());
  out.append("\r\n\r\n");
}

}  // namespace

// One client connection. Everything below runs on the connection's loop
// (one thread), so its members need no lock.
//
// Time limits: one deadline for whatever the connection waits for now
// (idle, reading a request, writing an answer), watched by one timer per
// connection. Moving the deadline later costs nothing; the watchdog wakes at
// the old time and sleeps on to the new one. Only a deadline moved earlier
// than the watchdog's wake-up re-arms the timer.
class HttpServer::Connection : public std::enable_shared_from_this<Connection> {
 public:
  using Socket = asio::basic_stream_socket<tcp, IoLoops::Executor>;
  using Timer = asio::basic_waitable_timer<Clock, asio::wait_traits<Clock>, IoLoops::Executor>;

  Connection(Socket socket, std::shared_ptr<HttpServer> server)
      : socket_(std::move(socket)), watchdog_(socket_.get_executor()), server_(std::move(server)) {}

  asio::awaitable<void> run();
  IoLoops::Executor executor() { return socket_.get_executor(); }

  // Marks the connection as draining: an idle one closes now, a busy one
  // after its current response.
  void drain() {
    asio::post(socket_.get_executor(), [self = shared_from_this()] {
      self->draining_ = true;
      boost::system::error_code ignored;
      if (self->idle_) self->socket_.cancel(ignored);
    });
  }

 private:
  asio::awaitable<void> watch();
  void set_deadline(Clock::duration limit);
  asio::awaitable<bool> respond(app_api::HttpResponse response, bool head, unsigned version, bool keep_alive);

  Socket socket_;
  Timer watchdog_;
  const std::shared_ptr<HttpServer> server_;
  Clock::time_point deadline_ = Clock::time_point::max();
  Clock::time_point armed_ = Clock::time_point::max();  // when the watchdog wakes next
  bool idle_ = true;
  bool draining_ = false;
  bool closed_ = false;
  app_api::HttpRequest request_;  // reused from one request to the next; its peer_address is set once
  std::string head_;              // the answer's header block, reused likewise
};

void HttpServer::Connection::set_deadline(Clock::duration limit) {
  deadline_ = Clock::now() + limit;
  if (deadline_ < armed_) {
    armed_ = deadline_;
    watchdog_.expires_at(armed_);  // wakes the watchdog, which waits again
  }
}

asio::awaitable<void> HttpServer::Connection::watch() {
  auto self = shared_from_this();
  while (!closed_) {
    armed_ = deadline_;
    watchdog_.expires_at(armed_);
    boost::system::error_code ignored;  // cancelled: the deadline moved earlier, or the connection closed
    co_await watchdog_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    if (!closed_ && Clock::now() >= deadline_) {
      // The pending read or write fails, and run() ends the connection.
      socket_.close(ignored);
      co_return;
    }
  }
}

asio::awaitable<void> HttpServer::Connection::run() {
  asio::co_spawn(socket_.get_executor(), watch(), asio::detached);
  {
    boost::system::error_code unknown;  // the peer already gone: its requests fail anyway
    const auto peer = socket_.remote_endpoint(unknown);
    if (!unknown) request_.peer_address = peer.address().to_string();
  }
  beast::flat_buffer buffer;
  boost::system::error_code error;
  // A draining connection takes no further request, not even one already
  // pipelined into the buffer.
  while (!draining_) {
    if (buffer.size() == 0) {
      // Between requests: wait for the first byte, which a shut-down may cut short.
      idle_ = true;
      set_deadline(kIdleTimeout);
      const std::size_t received =
          co_await socket_.async_read_some(buffer.prepare(4096), asio::redirect_error(asio::use_awaitable, error));
      idle_ = false;
      if (error) break;
      buffer.commit(received);
    }

    http::request_parser<http::string_body> parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(kBodyLimit);
    set_deadline(kReadTimeout);
    co_await http::async_read_header(socket_, buffer, parser, asio::redirect_error(asio::use_awaitable, error));
    if (!error && !parser.is_done()) {
      // A client that asks before sending its body (curl does for large
      // ones) is told to go on; the body limit has already been checked.
      if (beast::iequals(parser.get()[http::field::expect], "100-continue")) {
        http::response<http::empty_body> go_on{http::status::continue_, parser.get().version()};
        co_await http::async_write(socket_, go_on, asio::redirect_error(asio::use_awaitable, error));
      }
      if (!error) {
        co_await http::async_read(socket_, buffer, parser, asio::redirect_error(asio::use_awaitable, error));
      }
    }
    if (error) {
      if (auto rejection = read_failure_response(error)) co_await respond(std::move(*rejection), false, 11, false);
      break;
    }

    auto& message = parser.get();
    const bool head = message.method() == http::verb::head;
    const unsigned version = message.version();
    const bool wants_keep_alive = message.keep_alive();
    fill_request(message, request_);

    const auto started = Clock::now();
    app_api::HttpResponse response;
    try {
      app_api::HttpReply reply = server_->handler_(request_);
      while (reply.blocking) {
        auto work = std::move(reply.blocking);
        reply = co_await run_blocking(server_->pools_[reply.pool], std::move(work));
      }
      response = std::move(reply.response);
    } catch (const std::exception& failure) {
      LOG_ERROR("app_api", std::string("request handler failed: ") + failure.what());
      response = app_api::HttpResponse::text(500, "internal server error");
    }
    if (server_->metrics_) server_->metrics_->http.record(request_.route, response.status, Clock::now() - started);
    if (!co_await respond(std::move(response), head, version, wants_keep_alive && !draining_)) break;
  }
  closed_ = true;
  watchdog_.cancel();
  boost::system::error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_send, ignored);
  socket_.close(ignored);
}

asio::awaitable<bool> HttpServer::Connection::respond(app_api::HttpResponse response, bool head, unsigned version,
                                                      bool keep_alive) {
  format_head(head_, response, version, keep_alive, server_->common_headers_);
  set_deadline(kWriteTimeout);
  boost::system::error_code error;
  const std::string_view body = response.body_view();
  // One write of the header block and the body as they are: the body is
  // never copied, however large (a cached listing is shared by every
  // answer that sends it).
  if (head || body.empty()) {
    co_await asio::async_write(socket_, asio::buffer(head_), asio::redirect_error(asio::use_awaitable, error));
  } else {
    const std::array<asio::const_buffer, 2> buffers{asio::buffer(head_), asio::buffer(body.data(), body.size())};
    co_await asio::async_write(socket_, buffers, asio::redirect_error(asio::use_awaitable, error));
  }
  co_return !error && keep_alive;
}

HttpServer::HttpServer(asio::strand<asio::any_io_executor> strand, IoLoops& loops, WorkPools& pools,
                       app_api::HttpHandler handler, std::string common_headers, unsigned max_connections,
                       std::shared_ptr<app_api::ServerMetrics> metrics)
    : strand_(strand),
      loops_(loops),
      pools_(pools),
      handler_(std::move(handler)),
      common_headers_(std::move(common_headers)),
      max_connections_(std::max(1u, max_connections)),
      metrics_(std::move(metrics)),
      acceptor_(strand),
      accept_pause_(strand),
      drained_(strand) {}

app_core::Result<std::shared_ptr<HttpServer>> HttpServer::bind(
    asio::strand<asio::any_io_executor> strand, IoLoops& loops, WorkPools& pools, const SocketAddress& address,
    app_api::HttpHandler handler, const app_api::HttpHeaders& common_headers, unsigned max_connections,
    std::shared_ptr<app_api::ServerMetrics> metrics) {
  std::string formatted;
  for (const auto& [name, value] : common_headers) append_header(formatted, name, value);
  std::shared_ptr<HttpServer> server(new HttpServer(strand, loops, pools, std::move(handler), std::move(formatted),
                                                    max_connections, std::move(metrics)));
  boost::system::error_code error;
  const auto ip = asio::ip::make_address(address.address, error);
  const tcp::endpoint endpoint(ip, address.port);
  auto& acceptor = server->acceptor_;
  if (!error) acceptor.open(endpoint.protocol(), error);
  if (!error) set_close_on_exec(acceptor.native_handle());
  // Lets a restarted server bind while old connections linger in TIME_WAIT;
  // a live listener on the port still makes bind fail.
  if (!error) acceptor.set_option(tcp::acceptor::reuse_address(true), error);
  if (!error) acceptor.bind(endpoint, error);
  if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
  if (error) {
    return app_core::Error(app_core::os_error_text(error.value())).context("bind failed: " + address.to_string());
  }
  return server;
}

SocketAddress HttpServer::local_address() const { return to_socket_address(acceptor_.local_endpoint()); }

asio::awaitable<void> HttpServer::serve() {
  asio::co_spawn(strand_, accept_loop(), asio::detached);
  co_await drained_.wait();
}

std::size_t HttpServer::open_connections() {
  app_core::MutexLock lock(mutex_);
  return connections_.size();
}

asio::awaitable<void> HttpServer::pause_accepting(std::optional<std::chrono::milliseconds> delay) {
  if (delay) {
    accept_pause_.expires_after(*delay);
  } else {
    accept_pause_.expires_at(asio::steady_timer::time_point::max());
  }
  boost::system::error_code ignored;  // cancelled by closed() or stop(): both mean "look again"
  co_await accept_pause_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

asio::awaitable<void> HttpServer::accept_loop() {
  auto self = shared_from_this();
  auto backoff = kFirstAcceptBackoff;
  std::uint64_t failures = 0;  // of the current episode of failing accepts
  while (acceptor_.is_open()) {
    // At the cap, take nothing more: new connections wait in the backlog
    // until one closes (closed() cuts the pause short).
    if (open_connections() >= max_connections_) {
      co_await pause_accepting(std::nullopt);
      continue;
    }
    // Plain variables, not a structured binding: g++ 12 loses the binding's
    // hidden object across a later suspension in the same loop.
    boost::system::error_code error;
    Connection::Socket socket =
        co_await acceptor_.async_accept(loops_.next(), asio::redirect_error(asio::use_awaitable, error));
    if (error == asio::error::operation_aborted || !acceptor_.is_open()) co_return;
    if (error) {
      // Out of descriptors, most likely: the pending connection stays in the
      // backlog and the next accept would fail at once, so an immediate
      // retry only spins (and floods the log). Wait, longer while it lasts.
      if (failures++ == 0) {
        LOG_WARN("tamsel", "accept failed: " + error.message() + "; retrying with back-off");
      }
      co_await pause_accepting(backoff);
      backoff = std::min(backoff * 2, kLastAcceptBackoff);
      continue;
    }
    if (failures > 0) {
      LOG_WARN("tamsel", "accepting connections again", {{"failed_accepts", failures}});
      failures = 0;
      backoff = kFirstAcceptBackoff;
    }
    set_close_on_exec(socket.native_handle());
    auto connection = std::make_shared<Connection>(std::move(socket), self);
    {
      app_core::MutexLock lock(mutex_);
      if (stopping_) co_return;  // the socket closes with `connection`
      connections_.insert(connection);
    }
    asio::co_spawn(connection->executor(), connection->run(),
                   [self, connection](std::exception_ptr) { self->closed(connection); });
  }
}

void HttpServer::closed(const std::shared_ptr<Connection>& connection) {
  {
    app_core::MutexLock lock(mutex_);
    connections_.erase(connection);
    if (stopping_ && connections_.empty()) drained_.fire();
  }
  // A slot (and a descriptor) is free: an accept loop paused at the cap or
  // backing off looks again.
  asio::post(strand_, [self = shared_from_this()] { self->accept_pause_.cancel(); });
}

void HttpServer::stop() {
  std::set<std::shared_ptr<Connection>> open;
  {
    app_core::MutexLock lock(mutex_);
    if (stopping_) return;
    stopping_ = true;
    open = connections_;
    if (connections_.empty()) drained_.fire();
  }
  asio::post(strand_, [self = shared_from_this()] {
    boost::system::error_code ignored;
    self->acceptor_.close(ignored);
    self->accept_pause_.cancel();
  });
  for (const auto& connection : open) connection->drain();
}

}  // namespace tamsel
