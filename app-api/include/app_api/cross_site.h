// Protection of the console and the API against other web pages the owner
// opens: which origins may read answers cross-origin (CORS), which Host
// names the server answers to (a DNS-rebinding page sends its own name),
// and which state-changing requests are refused for their Origin.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_api/http.h"

namespace app_api {

struct CrossSiteSettings {
  // Origins allowed to make cross-origin requests, as browsers send them
  // ("http://host:port"). "*" among them allows every origin and answers
  // with "Access-Control-Allow-Origin: *".
  std::vector<std::string> cors_origins;
  // Host names served besides IP literals, localhost, `host_name` and
  // names under .local.
  std::vector<std::string> allowed_hosts;
  // The machine's host name (may be empty).
  std::string host_name;

  // A comma-separated list, entries trimmed of spaces, empty ones dropped.
  static std::vector<std::string> parse_list(std::string_view text);
};

class CrossSitePolicy {
 public:
  explicit CrossSitePolicy(CrossSiteSettings settings);

  bool any_origin() const { return any_origin_; }

  // The refusal of a request, or none when it may go on: 421 for a Host the
  // server does not serve, 403 for a preflight from an origin not allowed
  // and for POST, PUT or DELETE from another origin. Answers in the API's
  // error body.
  std::optional<HttpResponse> check(const HttpRequest& request) const;

  // The answer to a preflight that passed check().
  HttpResponse preflight(const HttpRequest& request) const;

  // The headers that let the request's origin read the answer: none when
  // it sent no Origin, its origin is not allowed, or any_origin() (whose
  // header is among common_headers()).
  HttpHeaders allowing(const HttpRequest& request) const;

  // The headers the HTTP layer adds to every answer, its own rejections
  // (413, 431, 400, 500) included: "Access-Control-Allow-Origin: *" when
  // any_origin(), and Vary on the origin always.
  HttpHeaders common_headers() const;

  bool host_allowed(std::string_view host) const;
  // Whether `origin` names the site the request was sent to (its Host).
  static bool same_origin(std::string_view origin, std::string_view host);
  bool origin_allowed(std::string_view origin) const;

 private:
  CrossSiteSettings settings_;
  bool any_origin_ = false;
};

// A CORS preflight: OPTIONS with Access-Control-Request-Method.
bool is_preflight(const HttpRequest& request);

}  // namespace app_api
