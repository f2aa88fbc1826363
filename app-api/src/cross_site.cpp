/*
 * Parses Host headers and Origin values into name, port and bracket flag, and checks them against
 * the configured lists. check() runs the Host test first (421, health checks exempt), then, only
 * for preflights and state-changing methods, accepts an Origin matching the Host or the allow list
 * (403 otherwise). allowing(), preflight() and common_headers() then supply the CORS headers: with
 * "*" configured they go on every answer, otherwise the origin is echoed only to an allowed one.
 */
#include "app_api/cross_site.h"

#include <arpa/inet.h>

#include <algorithm>

#include "app_api/api.h"
#include "app_core/text.h"

namespace app_api {
namespace {

// A Host header or an origin's authority split into its name and port
// (empty when absent). A bracketed IPv6 literal keeps its brackets off and
// is marked as such.
struct Authority {
  std::string name;  // lower case, without a trailing dot
  std::string port;
  bool bracketed = false;
};

// ASCII-only lower-casing, independent of locale; bytes outside A-Z are kept as they are.
std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  return out;
}

bool all_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Fails on a missing ']', a second colon outside brackets (an unbracketed IPv6 literal), a port
// that is empty or not all digits, and an empty name. Example: "NAS.Example.:8080" gives name
// "nas.example", port "8080"; "host:" and ":80" fail.
std::optional<Authority> parse_authority(std::string_view text) {
  Authority out;
  std::string_view rest;
  if (text.starts_with('[')) {
    const auto close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    out.name = lower(text.substr(1, close - 1));
    out.bracketed = true;
    rest = text.substr(close + 1);
  } else {
    const auto colon = text.find(':');
    if (colon != std::string_view::npos && text.find(':', colon + 1) != std::string_view::npos) return std::nullopt;
    out.name = lower(text.substr(0, colon));
    rest = colon == std::string_view::npos ? std::string_view() : text.substr(colon);
  }
  if (!rest.empty()) {
    if (!rest.starts_with(':') || !all_digits(rest.substr(1))) return std::nullopt;
    out.port = std::string(rest.substr(1));
  }
  if (out.name.ends_with('.')) out.name.pop_back();
  if (out.name.empty()) return std::nullopt;
  return out;
}

bool is_ip_literal(const Authority& host) {
  unsigned char scratch[16];
  // Bracketed names are tried only as IPv6 and unbracketed ones only as dotted IPv4; inet_pton
  // returns 1 only for a complete valid address.
  return inet_pton(host.bracketed ? AF_INET6 : AF_INET, host.name.c_str(), scratch) == 1;
}

struct Origin {
  std::string scheme;
  Authority authority;
  std::string effective_port;  // the explicit port, else the scheme's default
};

std::optional<Origin> parse_origin(std::string_view text) {
  const auto separator = text.find("://");
  if (separator == std::string_view::npos) return std::nullopt;
  Origin out;
  out.scheme = lower(text.substr(0, separator));
  auto authority = parse_authority(text.substr(separator + 3));
  if (!authority) return std::nullopt;
  out.authority = std::move(*authority);
  // Schemes other than http and https without an explicit port keep an empty effective port.
  if (!out.authority.port.empty()) {
    out.effective_port = out.authority.port;
  } else if (out.scheme == "http") {
    out.effective_port = "80";
  } else if (out.scheme == "https") {
    out.effective_port = "443";
  }
  return out;
}

// Text from a request header, safe to put in a message: anything but
// printable ASCII becomes '?'.
std::string printable(std::string_view text) {
  // Cut to 200 bytes first; each byte outside 0x20 to 0x7e, UTF-8 sequences included, is replaced
  // one for one.
  std::string out(text.substr(0, 200));
  for (char& c : out) {
    if (c < 0x20 || c > 0x7e) c = '?';
  }
  return out;
}

// Any method but these three counts, so PATCH or an unknown method also goes through the Origin
// test.
bool changes_state(std::string_view method) { return method != "GET" && method != "HEAD" && method != "OPTIONS"; }

// Health checks (a container's curl, a monitor under any name) are served
// whatever Host they send: the answer holds nothing but the version.
bool is_health_check(std::string_view target) {
  constexpr std::string_view kHealth = "/v1/health";
  // Exempts "/v1/health" alone or with a query; "/v1/healthz" or "/v1/health/x" are not exempt.
  return target.starts_with(kHealth) && (target.size() == kHealth.size() || target[kHealth.size()] == '?');
}

}  // namespace

std::vector<std::string> CrossSiteSettings::parse_list(std::string_view text) {
  std::vector<std::string> out;
  // Example: " a, ,b\t" gives ["a", "b"]; only spaces and tabs are trimmed.
  while (!text.empty()) {
    const auto comma = text.find(',');
    std::string_view item = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (!item.empty()) out.emplace_back(item);
  }
  return out;
}

CrossSitePolicy::CrossSitePolicy(CrossSiteSettings settings) : settings_(std::move(settings)) {
  for (auto& origin : settings_.cors_origins) {
    if (origin == "*") any_origin_ = true;
    while (origin.ends_with('/')) origin.pop_back();
    origin = lower(origin);
  }
  for (auto& host : settings_.allowed_hosts) host = lower(host);
  settings_.host_name = lower(settings_.host_name);
}

bool CrossSitePolicy::host_allowed(std::string_view host) const {
  const auto authority = parse_authority(host);
  if (!authority) return false;
  const std::string& name = authority->name;
  if (is_ip_literal(*authority)) return true;
  if (authority->bracketed) return false;
  // Needs a label before ".local": a bare ".local" name is not accepted by this rule.
  if (name == "localhost" || (name.size() > 6 && name.ends_with(".local"))) return true;
  const std::string& own = settings_.host_name;
  // With host_name "nas.home.lan", both "nas.home.lan" and its first label "nas" are served, on
  // any port.
  if (!own.empty() && (name == own || name == own.substr(0, own.find('.')))) return true;
  // Entries match the name without its port or the whole lowered header, so an entry
  // "nas.example:8443" admits only that port.
  const std::string whole = lower(host);
  return std::any_of(settings_.allowed_hosts.begin(), settings_.allowed_hosts.end(),
                     [&](const std::string& allowed) { return allowed == name || allowed == whole; });
}

bool CrossSitePolicy::same_origin(std::string_view origin, std::string_view host) {
  const auto from = parse_origin(origin);
  const auto to = parse_authority(host);
  if (!from || !to || from->authority.name != to->name || from->authority.bracketed != to->bracketed) return false;
  // A Host without a port names the default port of the scheme the request
  // came in on, which a proxy in front may have changed: the origin's own
  // default counts as the same.
  if (to->port.empty()) return from->authority.port.empty() || from->authority.port == from->effective_port;
  return from->effective_port == to->port;
}

bool CrossSitePolicy::origin_allowed(std::string_view origin) const {
  if (any_origin_) return true;
  const std::string wanted = lower(origin);
  return std::find(settings_.cors_origins.begin(), settings_.cors_origins.end(), wanted) !=
         settings_.cors_origins.end();
}

std::optional<HttpResponse> CrossSitePolicy::check(const HttpRequest& request) const {
  const std::string_view host = request.header("Host");
  // A request without a Host header skips this test. Only preflights and state-changing methods
  // reach the Origin test, so a plain cross-origin GET passes here and whether the page may read
  // the answer is left to the CORS headers.
  if (!host.empty() && !is_health_check(request.target) && !host_allowed(host)) {
    return ApiError::misdirected("host name not served: " + printable(host) +
                                 "; to reach the server under this name, add it to NAS_ALLOWED_HOSTS")
        .response();
  }
  const std::string_view origin = request.header("Origin");
  if (origin.empty() || (!is_preflight(request) && !changes_state(request.method))) return std::nullopt;
  if (same_origin(origin, host) || origin_allowed(origin)) return std::nullopt;
  return ApiError::forbidden("cross-origin request refused: " + printable(origin) +
                             " is not an allowed origin; to allow it, add it to NAS_CORS_ORIGINS")
      .response();
}

HttpResponse CrossSitePolicy::preflight(const HttpRequest& request) const {
  // Carries allowing()'s headers, so under "*" the allow-origin comes from common_headers()
  // instead; any method and any header are allowed.
  HttpResponse response{200, allowing(request), {}, {}, nullptr};
  response.headers.emplace_back("Access-Control-Allow-Methods", "*");
  response.headers.emplace_back("Access-Control-Allow-Headers", "*");
  return response;
}

HttpHeaders CrossSitePolicy::allowing(const HttpRequest& request) const {
  // Returns none so an answer never carries both "*" and an echoed origin.
  if (any_origin_) return {};
  const std::string_view origin = request.header("Origin");
  if (origin.empty() || !origin_allowed(origin)) return {};
  // Echoes the Origin exactly as sent, so the browser's comparison with its own origin succeeds.
  return {{"Access-Control-Allow-Origin", std::string(origin)}, {"Access-Control-Expose-Headers", "*"}};
}

HttpHeaders CrossSitePolicy::common_headers() const {
  HttpHeaders headers;
  if (any_origin_) {
    headers = {{"Access-Control-Allow-Origin", "*"}, {"Access-Control-Expose-Headers", "*"}};
  }
  // Answers differ by origin (the allow-origin header), so caches must not
  // share them across origins.
  headers.emplace_back("Vary", "origin, access-control-request-method, access-control-request-headers");
  return headers;
}

bool is_preflight(const HttpRequest& request) {
  // An OPTIONS without this header is no preflight, and as a method that changes nothing it passes
  // check() without an Origin test.
  return request.method == "OPTIONS" && !request.header("Access-Control-Request-Method").empty();
}

}  // namespace app_api
