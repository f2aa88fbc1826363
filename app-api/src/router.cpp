/*
 * Routes requests by splitting the target's path into segments and comparing them with registered
 * patterns, where a segment starting with ':' captures any non-empty segment as a named parameter.
 * Routes keep their registration order, and merge appends another router's routes after these.
 * dispatch first picks the matching pattern with the fewest captures and stores its text in
 * request.route, then picks a route for the method on that pattern. If no route there serves the
 * method it answers 405 with an Allow list; if no pattern matches, the fallback answers, or else a
 * 404.
 */
#include "app_api/router.h"

#include <algorithm>
#include <cstdint>

namespace app_api {
namespace {

template <class Out>
void split_path(std::string_view path, Out& segments) {
  // Only one leading slash is dropped and every other slash ends a segment, so "/a//b/" gives "a",
  // "", "b", "", and "" or "/" gives one empty segment; a trailing slash therefore matches neither
  // "/x" nor "/x/:id".
  if (path.starts_with('/')) path.remove_prefix(1);
  for (;;) {
    const auto slash = path.find('/');
    segments.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
}

}  // namespace

// Linear search that returns the first capture with that name; captures are never empty, so an
// empty result means the name is absent.
std::string_view RouteRequest::param(std::string_view name) const {
  for (const auto& [key, value] : params) {
    if (key == name) return value;
  }
  return {};
}

Router& Router::route(std::string_view method, std::string_view pattern, RouteHandler handler) {
  std::vector<std::string_view> pieces;
  split_path(pattern, pieces);
  // Owned copies, since the pieces only view `pattern`, which the caller may free after this
  // returns.
  std::vector<std::string> segments(pieces.begin(), pieces.end());
  routes_.push_back(Route{std::string(method), std::move(segments), std::move(handler), std::string(pattern)});
  return *this;
}

Router& Router::merge(Router other) {
  // Merged routes come after this router's own, so they lose ties in dispatch; the other router's
  // fallback is dropped.
  for (auto& route : other.routes_) routes_.push_back(std::move(route));
  return *this;
}

Router& Router::fallback(RouteHandler handler) {
  fallback_ = std::move(handler);
  return *this;
}

bool Router::match(const Route& route, const Segments& segments, RouteParams& params) {
  if (route.segments.size() != segments.size()) return false;
  // On a mismatch partway through, params keep partial captures, which is why dispatch matches the
  // chosen route again.
  params.clear();
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const std::string& expected = route.segments[i];
    if (expected.starts_with(':')) {
      if (segments[i].empty()) return false;
      params.emplace_back(std::string_view(expected).substr(1), segments[i]);
    } else if (expected != segments[i]) {
      return false;
    }
  }
  return true;
}

HttpReply Router::dispatch(HttpRequest& request) const {
  const std::string_view target = request.target;
  const auto question = target.find('?');
  RouteRequest route_request{request, target.substr(0, question),
                             question == std::string_view::npos ? std::string_view() : target.substr(question + 1),
                             {}};
  Segments segments;
  split_path(route_request.path, segments);
  const std::string_view method = request.method;

  // As in most routers, a literal segment beats a capture: the path picks
  // its most literal matching pattern first, and only then the method.
  // (DELETE /v1/resources/file-folder is a 405, not a delete of id "file-folder".)
  const std::vector<std::string>* pattern = nullptr;
  std::size_t fewest_captures = SIZE_MAX;
  request.route = {};
  for (const Route& route : routes_) {
    if (!match(route, segments, route_request.params)) continue;
    // Strictly fewer wins, so on a tie the earliest registered pattern is kept;
    // "/v1/resources/file-folder" (0 captures) beats "/v1/resources/:id" (1).
    if (route_request.params.size() < fewest_captures) {
      fewest_captures = route_request.params.size();
      pattern = &route.segments;
      request.route = route.pattern;
    }
  }

  const Route* found = nullptr;
  if (pattern) {
    for (const Route& route : routes_) {
      // Whole segment lists are compared, so "/a/:id" and "/a/:name" count as different patterns.
      if (route.segments != *pattern) continue;
      const bool serves = route.method == method || (method == "HEAD" && route.method == "GET");
      // A GET route serves HEAD only until a route registered for the exact method is found, which
      // then takes over.
      if (serves && (!found || route.method == method)) found = &route;
    }
  }
  if (found) {
    // Refills params, since the selection loop left them from whichever route it matched last.
    match(*found, segments, route_request.params);
    return found->handler(route_request);
  }
  if (pattern) {
    // The path exists with other methods.
    std::vector<std::string_view> allowed;
    for (const Route& route : routes_) {
      if (route.segments != *pattern) continue;
      allowed.push_back(route.method);
      if (route.method == "GET") allowed.emplace_back("HEAD");
    }
    // Sorted and deduplicated, then joined with bare commas: GET and DELETE routes give
    // "DELETE,GET,HEAD".
    std::sort(allowed.begin(), allowed.end());
    allowed.erase(std::unique(allowed.begin(), allowed.end()), allowed.end());
    std::string allow;
    for (const auto name : allowed) allow.append(allow.empty() ? "" : ",").append(name);
    return HttpResponse{405, {{"Allow", allow}}, {}, {}, nullptr};
  }
  // The fallback must not see captures left over from failed match attempts.
  route_request.params.clear();
  if (fallback_) return fallback_(route_request);
  return HttpResponse::text(404, "not found");
}

}  // namespace app_api
