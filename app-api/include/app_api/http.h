// Plain HTTP request and response types: what the router and the handlers
// see. The HTTP layer (Boost.Beast, in tamsel) converts to and from the wire.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace app_api {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method;  // as sent, e.g. "GET"
  std::string target;  // origin form: path and query, not decoded
  HttpHeaders headers;
  std::string body;
  // The client's IP address (numeric, without brackets or port) as the
  // connection shows it: behind a reverse proxy, the proxy's.
  std::string peer_address = {};

  // The first header with this name (compared without letter case), or empty.
  std::string_view header(std::string_view name) const;

  // Set by the router: the pattern of the route that served the request
  // ("/v1/resources/:id"), pointing into the router's own copy; empty when
  // none did. For counting requests by route.
  std::string_view route = {};
};

struct HttpResponse {
  unsigned status = 200;
  HttpHeaders headers;  // Content-Length is set by the HTTP layer
  std::string body;
  // The Content-Type header, sent first; must point to text that outlives
  // every response (a literal or a constant). Empty: none.
  std::string_view content_type;
  // A body shared with other responses (a cached listing, say), sent as it
  // is without a copy; when set, `body` is ignored.
  std::shared_ptr<const std::string> shared_body;

  std::string_view body_view() const { return shared_body ? std::string_view(*shared_body) : std::string_view(body); }

  static HttpResponse text(unsigned status, std::string body);
  static HttpResponse json(unsigned status, std::string body);
  static HttpResponse json(unsigned status, std::shared_ptr<const std::string> body);
};

// Where work that may block runs (the server sizes each pool; see tamsel's
// main.cpp for which work goes where and why).
enum class WorkPool {
  kBlocking,    // file system, store writes, SDK calls: short waits, many at once
  kThumbnails,  // ffmpeg runs: long and CPU-heavy, a few at a time, the rest queue
};

// What the router gives back for a request: a response ready now, or work
// that may block and therefore runs on one of the server's pools. The work
// may itself hand over to further work (on another pool, say), so a request
// can do its quick checks on one pool and its long part on another.
struct HttpReply {
  HttpReply(HttpResponse ready) : response(std::move(ready)) {}
  static HttpReply defer(std::function<HttpReply()> work, WorkPool pool = WorkPool::kBlocking) {
    HttpReply reply{HttpResponse{}};
    reply.blocking = std::move(work);
    reply.pool = pool;
    return reply;
  }

  HttpResponse response;
  std::function<HttpReply()> blocking;  // when set, `response` is ignored
  WorkPool pool = WorkPool::kBlocking;
};

// Called on a request thread; must not block.
using HttpHandler = std::function<HttpReply(HttpRequest&)>;

}  // namespace app_api
