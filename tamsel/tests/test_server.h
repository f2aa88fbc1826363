// The real HTTP server and router, in process, on an ephemeral loopback
// port, over a store in a temporary folder and a backend of the test's
// choice; and a small HTTP/1.1 client that speaks to it over real sockets.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app_api/api.h"
#include "app_api/cross_site.h"

namespace tamsel_test {

class TestServer {
 public:
  // Serves build_router(state) on 127.0.0.1 with its own io_context threads
  // and blocking pool, under the cross-site policy made of `cross_site`.
  explicit TestServer(app_api::ApiState state, app_api::CrossSiteSettings cross_site = {});
  ~TestServer();  // stops, drains and joins

  unsigned port() const;
  // Starts the graceful drain; returns at once. The destructor waits for it.
  void begin_stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

struct HttpAnswer {
  unsigned status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first header with this name (any letter case), or empty.
  std::string header(const std::string& name) const;
};

// One connection; requests are sent one after another on it (keep-alive).
class HttpClient {
 public:
  explicit HttpClient(unsigned port);
  ~HttpClient();

  HttpAnswer request(const std::string& method, const std::string& target, const std::string& body = {},
                     const std::map<std::string, std::string>& headers = {});
  // The two halves of request(): send writes the request without waiting;
  // receive reads the next answer (without a body for a HEAD request).
  // Throws when the server closes the connection before a whole answer.
  void send(const std::string& method, const std::string& target, const std::string& body = {},
            const std::map<std::string, std::string>& headers = {});
  HttpAnswer receive(bool head = false);
  // Writes raw bytes without waiting for anything (e.g. pipelined requests).
  void send_raw(const std::string& bytes);
  // Sends raw bytes; returns whatever arrives until the peer closes (or is
  // silent for 30 s).
  std::string raw(const std::string& bytes);
  bool closed_by_peer();  // true when the server closed the connection
  // Whether something of an answer (or the end of the connection) has
  // arrived, waiting at most `within` for it.
  bool readable(std::chrono::milliseconds within);

 private:
  int fd_ = -1;
  std::string buffer_;
};

}  // namespace tamsel_test
