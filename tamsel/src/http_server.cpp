#include "http_server.h"

#include <fcntl.h>

#include <algorithm>
#include <cstdint>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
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

constexpr std::size_t kHeaderLimit = 16 * 1024;
constexpr std::size_t kBodyLimit = 2 * 1024 * 1024;
constexpr auto kIdleTimeout = 60s;
constexpr auto kReadTimeout = 30s;
constexpr auto kWriteTimeout = 30s;
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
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
  if (target.starts_with('/')) return std::string(target);
  auto absolute = boost::urls::parse_absolute_uri(target);
  if (!absolute) return std::string(target);
  std::string out(absolute->encoded_path());
  if (out.empty()) out = "/";
  if (absolute->has_query()) out.append("?").append(absolute->encoded_query());
  return out;
}

app_api::HttpRequest to_plain(http::request<http::string_body>&& request) {
  app_api::HttpRequest out;
  out.method = std::string(request.method_string());
  out.target = origin_form(request.target());
  out.headers.reserve(std::distance(request.begin(), request.end()));
  for (const auto& field : request) out.headers.emplace_back(field.name_string(), field.value());
  out.body = std::move(request.body());
  return out;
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

}  // namespace

// One client connection. Everything below runs on the connection's strand
// (the executor of its socket), so its members need no lock.
class HttpServer::Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket socket, std::shared_ptr<HttpServer> server)
      : stream_(std::move(socket)), server_(std::move(server)) {}

  asio::awaitable<void> run();
  asio::any_io_executor executor() { return stream_.get_executor(); }

  // Marks the connection as draining: an idle one closes now, a busy one
  // after its current response.
  void drain() {
    asio::post(stream_.get_executor(), [self = shared_from_this()] {
      self->draining_ = true;
      if (self->idle_) self->stream_.cancel();
    });
  }

 private:
  asio::awaitable<bool> respond(app_api::HttpResponse response, bool head, unsigned version, bool keep_alive);

  beast::tcp_stream stream_;
  const std::shared_ptr<HttpServer> server_;
  bool idle_ = true;
  bool draining_ = false;
};

asio::awaitable<void> HttpServer::Connection::run() {
  beast::flat_buffer buffer;
  // A draining connection takes no further request, not even one already
  // pipelined into the buffer.
  while (!draining_) {
    if (buffer.size() == 0) {
      // Between requests: wait for the first byte, which a shut-down may cut short.
      idle_ = true;
      stream_.expires_after(kIdleTimeout);
      auto [error, received] = co_await stream_.async_read_some(buffer.prepare(4096), kUseTuple);
      idle_ = false;
      if (error) break;
      buffer.commit(received);
    }

    http::request_parser<http::string_body> parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(kBodyLimit);
    stream_.expires_after(kReadTimeout);
    auto [error, ignored] = co_await http::async_read_header(stream_, buffer, parser, kUseTuple);
    if (!error && !parser.is_done()) {
      // A client that asks before sending its body (curl does for large
      // ones) is told to go on; the body limit has already been checked.
      if (beast::iequals(parser.get()[http::field::expect], "100-continue")) {
        http::response<http::empty_body> go_on{http::status::continue_, parser.get().version()};
        std::tie(error, ignored) = co_await http::async_write(stream_, go_on, kUseTuple);
      }
      if (!error) std::tie(error, ignored) = co_await http::async_read(stream_, buffer, parser, kUseTuple);
    }
    if (error) {
      if (auto rejection = read_failure_response(error)) co_await respond(std::move(*rejection), false, 11, false);
      break;
    }

    auto request = parser.release();
    const bool head = request.method() == http::verb::head;
    const unsigned version = request.version();
    const bool wants_keep_alive = request.keep_alive();
    app_api::HttpRequest plain = to_plain(std::move(request));

    app_api::HttpResponse response;
    try {
      app_api::HttpReply reply = server_->handler_(plain);
      while (reply.blocking) {
        auto work = std::move(reply.blocking);
        reply = co_await run_blocking(server_->pools_[reply.pool], std::move(work));
      }
      response = std::move(reply.response);
    } catch (const std::exception& failure) {
      LOG_ERROR("app_api", std::string("request handler failed: ") + failure.what());
      response = app_api::HttpResponse::text(500, "internal server error");
    }
    if (!co_await respond(std::move(response), head, version, wants_keep_alive && !draining_)) break;
  }
  boost::system::error_code ignored;
  stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream_.close();
}

asio::awaitable<bool> HttpServer::Connection::respond(app_api::HttpResponse response, bool head, unsigned version,
                                                      bool keep_alive) {
  if (server_->layer_) server_->layer_(response);
  http::response<http::string_body> message{static_cast<http::status>(response.status), version};
  for (auto& [name, value] : response.headers) message.insert(name, value);
  message.keep_alive(keep_alive);
  message.content_length(response.body.size());
  if (!head) message.body() = std::move(response.body);

  stream_.expires_after(kWriteTimeout);
  boost::system::error_code error;
  if (head) {
    http::response_serializer<http::string_body> serializer(message);
    std::tie(error, std::ignore) = co_await http::async_write_header(stream_, serializer, kUseTuple);
  } else {
    std::tie(error, std::ignore) = co_await http::async_write(stream_, message, kUseTuple);
  }
  co_return !error && keep_alive;
}

HttpServer::HttpServer(asio::io_context& io, asio::strand<asio::any_io_executor> strand, WorkPools& pools,
                       app_api::HttpHandler handler, ResponseLayer layer, unsigned max_connections)
    : strand_(strand),
      io_(io),
      pools_(pools),
      handler_(std::move(handler)),
      layer_(std::move(layer)),
      max_connections_(std::max(1u, max_connections)),
      acceptor_(strand),
      accept_pause_(strand),
      drained_(strand) {}

app_core::Result<std::shared_ptr<HttpServer>> HttpServer::bind(asio::io_context& io,
                                                               asio::strand<asio::any_io_executor> strand,
                                                               WorkPools& pools, const SocketAddress& address,
                                                               app_api::HttpHandler handler, ResponseLayer layer,
                                                               unsigned max_connections) {
  std::shared_ptr<HttpServer> server(
      new HttpServer(io, strand, pools, std::move(handler), std::move(layer), max_connections));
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
  std::lock_guard lock(mutex_);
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
    tcp::socket socket =
        co_await acceptor_.async_accept(asio::make_strand(io_), asio::redirect_error(asio::use_awaitable, error));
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
      std::lock_guard lock(mutex_);
      if (stopping_) co_return;  // the socket closes with `connection`
      connections_.insert(connection);
    }
    asio::co_spawn(connection->executor(), connection->run(),
                   [self, connection](std::exception_ptr) { self->closed(connection); });
  }
}

void HttpServer::closed(const std::shared_ptr<Connection>& connection) {
  {
    std::lock_guard lock(mutex_);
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
    std::lock_guard lock(mutex_);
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
