/*
 * Case-insensitive header lookup plus constructors for plain-text and JSON responses.
 */
#include "app_api/http.h"

#include "app_core/text.h"

namespace app_api {

// Returns the first matching header. An absent header and one with an empty value both give an
// empty view.
std::string_view HttpRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (app_core::equals_ignoring_ascii_case(key, name)) return value;
  }
  return {};
}

HttpResponse HttpResponse::text(unsigned status, std::string body) {
  return HttpResponse{status, {}, std::move(body), "text/plain; charset=utf-8", nullptr};
}

HttpResponse HttpResponse::json(unsigned status, std::string body) {
  return HttpResponse{status, {}, std::move(body), "application/json", nullptr};
}

// The owned body string stays empty; the shared pointer carries the content, so cached bodies can
// be handed out as they are.
HttpResponse HttpResponse::json(unsigned status, std::shared_ptr<const std::string> body) {
  return HttpResponse{status, {}, {}, "application/json", std::move(body)};
}

}  // namespace app_api
