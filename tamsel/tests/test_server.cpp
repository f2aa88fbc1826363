/*
 * Runs the real HTTP server inside the test process and gives tests a blocking socket client to
 * talk to it. TestServer binds to an ephemeral loopback port and spawns the server's serve
 * coroutine on a strand of a single io_context, which one thread runs; it also starts the
 * connection loops. begin_stop asks the server to drain. When serve finishes, its completion stops
 * the io_context, and the destructor then joins the threads in order. HttpClient writes requests
 * with plain send calls and parses answers out of a buffer kept across calls, so bytes of a later
 * answer that arrive early stay there for the next receive.
 */
#include "test_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <future>
#include <stdexcept>
#include <thread>

#include "http_server.h"
#include "tamsel/router.h"

namespace tamsel_test {

namespace asio = boost::asio;

struct TestServer::Impl {
  // Before io: a connection accepted but not yet handed over when io goes
  // holds a socket of a loop.
  tamsel::IoLoops loops{2};  // connections, as in the real server
  // The concurrency hint is 1 because the single thread started in the constructor is the only one
  // that runs this context.
  asio::io_context io{1};
  tamsel::WorkPools pools;  // sized as in the real server
  // Work bound to main runs one handler at a time, in order.
  asio::strand<asio::any_io_executor> main = asio::make_strand(io.get_executor());
  std::shared_ptr<tamsel::HttpServer> server;
  std::vector<std::thread> threads;
};

TestServer::TestServer(app_api::ApiState state, app_api::CrossSiteSettings cross_site)
    : impl_(std::make_unique<Impl>()) {
  auto policy = std::make_shared<const app_api::CrossSitePolicy>(std::move(cross_site));
  // Port 0 lets the kernel choose a free port, and port() reads back the one it chose.
  auto bound = tamsel::HttpServer::bind(impl_->main, impl_->loops, impl_->pools, {"127.0.0.1", 0, false},
                                        tamsel::build_router(std::move(state), policy), policy->common_headers());
  if (!bound) throw std::runtime_error(bound.error().full_chain());
  impl_->server = *bound;
  // When serve finishes, normally or by exception, this handler stops io so that the io thread
  // returns and the destructor's join can complete.
  asio::co_spawn(impl_->main, impl_->server->serve(), [this](std::exception_ptr) { impl_->io.stop(); });
  impl_->loops.start();
  impl_->threads.emplace_back([this] { impl_->io.run(); });
}

// Stopping comes first so serve ends and io stops. Only then is the io thread joined, and after
// that the loops are stopped and the pools joined.
TestServer::~TestServer() {
  begin_stop();
  for (auto& thread : impl_->threads) thread.join();
  impl_->loops.stop();
  impl_->pools.join();
}

unsigned TestServer::port() const { return impl_->server->local_address().port; }

void TestServer::begin_stop() { impl_->server->stop(); }

std::string HttpAnswer::header(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    // Names are compared without regard to letter case. The first match wins, so for a repeated
    // header only its first value is returned.
    if (strcasecmp(key.c_str(), name.c_str()) == 0) return value;
  }
  return {};
}

HttpClient::HttpClient(unsigned port) {
  // The socket is blocking. If socket() fails, fd_ is negative, connect fails on it, and the
  // constructor throws.
  fd_ = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    throw std::runtime_error("connect failed");
  }
}

HttpClient::~HttpClient() {
  if (fd_ >= 0) close(fd_);
}

namespace {

// Reads more bytes into `buffer`; false at end of stream or after 30 s of silence.
bool read_more(int fd, std::string& buffer) {
  pollfd waiting{fd, POLLIN, 0};
  // The 30000 ms limit applies to each wait for the next chunk, not to a whole answer.
  if (poll(&waiting, 1, 30000) <= 0) return false;
  char chunk[65536];
  const ssize_t n = read(fd, chunk, sizeof chunk);
  if (n <= 0) return false;
  buffer.append(chunk, static_cast<std::size_t>(n));
  return true;
}

}  // namespace

HttpAnswer HttpClient::request(const std::string& method, const std::string& target, const std::string& body,
                               const std::map<std::string, std::string>& headers) {
  send(method, target, body, headers);
  // An answer to HEAD can carry Content-Length without any body, so receive must not wait for body
  // bytes.
  return receive(method == "HEAD");
}

void HttpClient::send(const std::string& method, const std::string& target, const std::string& body,
                      const std::map<std::string, std::string>& headers) {
  std::string message = method + " " + target + " HTTP/1.1\r\n";
  // Host is added unless the caller supplies one, because HTTP/1.1 requires it.
  if (!headers.contains("Host")) message += "Host: 127.0.0.1\r\n";
  for (const auto& [name, value] : headers) message += name + ": " + value + "\r\n";
  // POST and PUT always send a length, even 0, so an empty body is still framed; other methods
  // send a length only when there is a body.
  if (!body.empty() || method == "POST" || method == "PUT") {
    message += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  message += "\r\n" + body;
  send_raw(message);
}

void HttpClient::send_raw(const std::string& bytes) {
  // MSG_NOSIGNAL: a server that already closed must fail the write, not
  // kill the test program with SIGPIPE.
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    // On EINTR the same chunk is retried. A partial write moves sent forward and the loop sends
    // the rest.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("write failed");
    sent += static_cast<std::size_t>(n);
  }
}

HttpAnswer HttpClient::receive(bool head) {
  std::size_t end;
  // Reads until the blank line that ends the head; buffer_ may already hold it from an earlier
  // read.
  while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
    if (!read_more(fd_, buffer_)) throw std::runtime_error("connection closed before an answer: " + buffer_);
  }
  HttpAnswer answer;
  const std::string head_text = buffer_.substr(0, end);
  // The head and its blank line leave the buffer. What follows is the start of this body or of a
  // later answer.
  buffer_.erase(0, end + 4);

  std::size_t line_end = head_text.find("\r\n");
  const std::string status_line = head_text.substr(0, line_end);
  // Takes the three characters after the first space: "HTTP/1.1 204 No Content" gives 204.
  answer.status = static_cast<unsigned>(std::stoul(status_line.substr(status_line.find(' ') + 1, 3)));
  while (line_end != std::string::npos) {
    const std::size_t start = line_end + 2;
    line_end = head_text.find("\r\n", start);
    const std::string line = head_text.substr(start, line_end == std::string::npos ? std::string::npos : line_end - start);
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    // Only leading spaces are trimmed; trailing characters stay in the value.
    value.erase(0, value.find_first_not_of(' '));
    answer.headers.emplace_back(line.substr(0, colon), value);
  }
  if (head) return answer;
  const std::string length_text = answer.header("Content-Length");
  // Without a Content-Length header the body is taken as empty.
  const std::size_t length = length_text.empty() ? 0 : std::stoul(length_text);
  while (buffer_.size() < length) {
    if (!read_more(fd_, buffer_)) throw std::runtime_error("connection closed inside a body");
  }
  answer.body = buffer_.substr(0, length);
  // Only this answer's body is removed, so answers pipelined behind it stay in the buffer.
  buffer_.erase(0, length);
  return answer;
}

std::string HttpClient::raw(const std::string& bytes) {
  send_raw(bytes);
  // Reads until end of stream or 30 s of silence. The whole buffer is returned and emptied,
  // including bytes left over from earlier answers.
  while (read_more(fd_, buffer_)) {
  }
  std::string all = std::move(buffer_);
  buffer_.clear();
  return all;
}

bool HttpClient::readable(std::chrono::milliseconds within) {
  // Bytes already buffered count as readable without polling.
  if (!buffer_.empty()) return true;
  pollfd waiting{fd_, POLLIN, 0};
  // End of stream also makes the socket readable, so true does not guarantee data.
  return poll(&waiting, 1, static_cast<int>(within.count())) > 0;
}

bool HttpClient::closed_by_peer() {
  pollfd waiting{fd_, POLLIN, 0};
  if (poll(&waiting, 1, 30000) <= 0) return false;
  char byte;
  // A zero-byte read means end of stream. If a data byte arrives instead, this returns false and
  // that byte is consumed without being buffered.
  return read(fd_, &byte, 1) == 0;
}

}  // namespace tamsel_test
