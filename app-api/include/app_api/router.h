// A small HTTP router: routes by method and path pattern, with ":name"
// segments captured, a fallback for unmatched paths and the two rules every
// route shares:
// - a route registered for GET also answers HEAD (the HTTP layer drops the
//   body and keeps the headers);
// - a path that matches with another method is answered 405 with an Allow
//   header listing the methods it accepts.
// Patterns match the path as sent (percent-encoded); a captured segment is
// never empty and is handed over raw, for the extractors to decode.
//
// Thread-safety: dispatch() is const and may run on many threads at once.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "app_api/http.h"

namespace app_api {

// Captured segments of a path: a few at most, kept inline.
using RouteParams = boost::container::small_vector<std::pair<std::string_view, std::string_view>, 4>;

struct RouteRequest {
  HttpRequest& http;
  std::string_view path;   // as sent, without the query
  std::string_view query;  // as sent, without the '?'; empty when there is none
  RouteParams params;      // name -> raw segment

  std::string_view param(std::string_view name) const;
};

using RouteHandler = std::function<HttpReply(RouteRequest&)>;

class Router {
 public:
  Router& route(std::string_view method, std::string_view pattern, RouteHandler handler);
  // Appends the routes of `other` after this router's own.
  Router& merge(Router other);
  Router& fallback(RouteHandler handler);

  // Sets request.route to the matched pattern (also for a 405), or empty.
  HttpReply dispatch(HttpRequest& request) const;

 private:
  struct Route {
    std::string method;
    std::vector<std::string> segments;  // ":name" captures one segment
    RouteHandler handler;
    std::string pattern;  // as registered; requests point to it (HttpRequest::route)
  };
  using Segments = boost::container::small_vector<std::string_view, 8>;
  static bool match(const Route& route, const Segments& segments, RouteParams& params);

  std::vector<Route> routes_;
  RouteHandler fallback_;
};

}  // namespace app_api
