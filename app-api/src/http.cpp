#include "app_api/http.h"

#include "app_core/text.h"

namespace app_api {

std::string_view HttpRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (app_core::equals_ignoring_ascii_case(key, name)) return value;
  }
  return {};
}

HttpResponse HttpResponse::text(unsigned status, std::string body) {
  return HttpResponse{status, {{"Content-Type", "text/plain; charset=utf-8"}}, std::move(body)};
}

HttpResponse HttpResponse::json(unsigned status, std::string body) {
  return HttpResponse{status, {{"Content-Type", "application/json"}}, std::move(body)};
}

}  // namespace app_api
