/*
 * Turns parts of an HTTP request (JSON body, path parameters, query string) into values. Each
 * extractor returns an empty Rejection on success, or a plain-text HttpResponse naming what
 * failed. The private helpers are shared by the extractors: the content-type test,
 * percent-decoding checked for UTF-8, and the unsigned parse used for path ids and query numbers.
 * query_params must run before query_u64, which only reads the map that query_params filled.
 */
#include "app_api/extract.h"

#include <algorithm>
#include <charconv>

#include <boost/url/decode_view.hpp>
#include <boost/url/encoding_opts.hpp>
#include <boost/url/pct_string_view.hpp>

#include "app_core/text.h"

namespace app_api {
namespace {

// Every extractor failure goes through here, so each rejection is plain text with the given
// status.
HttpResponse rejection(unsigned status, std::string message) { return HttpResponse::text(status, std::move(message)); }

// Strips only spaces and tabs, and only at the ends: " json\t" becomes "json", while a newline or
// an inner blank stays.
std::string_view trim_ascii(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// application/json, or any application/<name>+json, with any parameters.
bool is_json_content_type(std::string_view value) {
  // Only the text before the first ';' counts, so "application/json; charset=utf-8" has the
  // essence "application/json".
  const std::string_view essence = trim_ascii(value.substr(0, value.find(';')));
  const auto slash = essence.find('/');
  if (slash == std::string_view::npos || !app_core::equals_ignoring_ascii_case(essence.substr(0, slash), "application"))
    return false;
  const std::string_view subtype = essence.substr(slash + 1);
  // The size test needs at least one character before "+json": "application/ld+json" passes,
  // "application/+json" does not.
  return app_core::equals_ignoring_ascii_case(subtype, "json") ||
         (subtype.size() > 5 && app_core::equals_ignoring_ascii_case(subtype.substr(subtype.size() - 5), "+json"));
}

// Percent-decodes `text`; absent for malformed escapes or a result that is
// not UTF-8.
std::optional<std::string> percent_decode(std::string_view text, bool plus_as_space) {
  // Fails on a '%' that is not followed by two hex digits, such as "%zz" or a trailing "%".
  auto checked = boost::urls::make_pct_string_view(text);
  if (!checked) return std::nullopt;
  boost::urls::encoding_opts options;
  options.space_as_plus = plus_as_space;
  std::string decoded;
  decoded.reserve(checked->decoded_size());
  for (char c : boost::urls::decode_view(*checked, options)) decoded.push_back(c);
  // An escape can produce any byte: "%FF" alone decodes to a byte that is not UTF-8, so it is
  // refused.
  if (!app_core::is_valid_utf8(decoded)) return std::nullopt;
  return decoded;
}

std::optional<std::uint64_t> parse_u64(std::string_view text) {
  // from_chars takes no sign, so one leading '+' is stripped by hand: "+7" gives 7, while "++7",
  // "-1" and a lone "+" all fail.
  if (text.starts_with('+')) text.remove_prefix(1);
  std::uint64_t value = 0;
  if (text.empty()) return std::nullopt;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be consumed ("12a" stops at 'a'), and a value above 2^64-1 reports out of
  // range; both are refused.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

Rejection parse_json_body(const HttpRequest& request, std::span<const std::string_view> fields,
                          app_core::JsonValue& body) {
  // The media type is checked first: a wrong type gets 415 and the body is not parsed.
  if (!is_json_content_type(request.header("Content-Type"))) {
    return rejection(415, "Expected request with `Content-Type: application/json`");
  }
  if (auto failure = app_core::parse_json_record(request.body, 1, fields, body)) {
    // Malformed JSON gets 400; JSON that parses but does not fit the fields gets 422 through
    // json_data_rejection.
    if (failure->syntax) return rejection(400, "Failed to parse the request body as JSON: " + failure->message);
    return json_data_rejection(failure->message);
  }
  return std::nullopt;
}

HttpResponse json_data_rejection(const std::string& message) {
  // 422, with the same prefix as data failures found while parsing.
  return rejection(422, "Failed to deserialize the JSON body into the target type: " + message);
}

Rejection path_text(const RouteRequest& request, std::string_view name, std::string& out) {
  // Path parameters keep '+' as a literal plus; only the query decodes it as a space.
  auto decoded = percent_decode(request.param(name), false);
  if (!decoded) return rejection(400, "Invalid URL: cannot decode path parameter `" + std::string(name) + "`");
  out = std::move(*decoded);
  return std::nullopt;
}

Rejection path_id(const RouteRequest& request, std::string_view name, std::uint64_t& out) {
  std::string text;
  // Decoded before parsing, so "%31%32" yields 12.
  if (auto failure = path_text(request, name, text)) return failure;
  auto value = parse_u64(text);
  if (!value) return rejection(400, "Invalid URL: cannot parse `" + text + "` to a `u64`");
  out = *value;
  return std::nullopt;
}

Rejection query_params(const RouteRequest& request, std::span<const std::string_view> known,
                       std::map<std::string, std::string, std::less<>>& out) {
  // On rejection, `out` keeps the pairs accepted before the failing one.
  out.clear();
  // Split by hand so that a malformed parameter the endpoint does not know
  // cannot fail the request: only known ones are decoded, and a key whose
  // escapes are malformed cannot be a known one.
  std::string_view rest = request.query;
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    // A trailing '&' or "&&" leaves empty pairs, which are skipped.
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    if (pair.empty()) continue;
    const auto equals = pair.find('=');
    // '+' decodes to a space here, so "a+b" becomes "a b". A pair without '=' is a key only.
    auto key = percent_decode(pair.substr(0, equals), true);
    if (!key || std::find(known.begin(), known.end(), *key) == known.end()) continue;
    // A key without '=' gets an empty value: "?limit" stores limit = "", which query_u64 then
    // refuses.
    auto value = percent_decode(equals == std::string_view::npos ? std::string_view() : pair.substr(equals + 1), true);
    if (!value) return rejection(400, "Failed to deserialize query string: invalid encoding in `" + *key + "`");
    // Only known keys are checked for repeats: "path=a&path=b" gets 400, but repeated unknown keys
    // were already skipped.
    if (!out.emplace(*key, std::move(*value)).second) {
      return rejection(400, "Failed to deserialize query string: duplicate field `" + *key + "`");
    }
  }
  return std::nullopt;
}

Rejection query_u64(const std::map<std::string, std::string, std::less<>>& params, std::string_view name,
                    std::optional<std::uint64_t>& out) {
  // Reset first, so a missing parameter never leaves the caller's earlier value in place.
  out.reset();
  auto it = params.find(name);
  if (it == params.end()) return std::nullopt;
  // Uses the same parser as path ids, so a present but empty value fails here.
  out = parse_u64(it->second);
  if (!out) {
    return rejection(400, "Failed to deserialize query string: invalid digit found in `" + std::string(name) + "`");
  }
  return std::nullopt;
}

}  // namespace app_api
