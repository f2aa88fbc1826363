/*
 * Implements the shared API frame: a version-keyed cache for the resource list, and the error and
 * success envelopes, both written through json_response. That function turns a failed dump (text
 * that is not UTF-8) into a plain-text 500 rather than throwing to the HTTP layer.
 */
#include "app_api/api.h"

#include "app_core/log.h"

namespace app_api {

std::shared_ptr<const std::string> ResourceListCache::find(std::uint64_t version) const {
  app_core::MutexLock lock(mutex_);
  return body_ && version_ == version ? body_ : nullptr;
}

void ResourceListCache::keep(std::uint64_t version, std::shared_ptr<const std::string> body) {
  app_core::MutexLock lock(mutex_);
  // A late body for version 5 never replaces one kept for version 7; an equal version replaces it.
  if (body_ && version_ > version) return;
  version_ = version;
  body_ = std::move(body);
}

ApiError ApiError::internal(const app_core::Error& error) {
  LOG_ERROR("app_api", "api error: " + error.full_chain());
  return ApiError(500, error.message());
}

HttpResponse json_response(unsigned status, const app_core::Json& body) {
  try {
    return HttpResponse::json(status, body.dump());
  } catch (const app_core::Json::exception& error) {
    return HttpResponse::text(500, error.what());
  }
}

HttpResponse ApiError::response() const {
  app_core::Json body = app_core::Json::object();
  body["ok"] = false;
  body["message"] = message_;
  return json_response(status_, body);
}

HttpResponse ok_response(app_core::Json payload) {
  app_core::Json body = app_core::Json::object();
  body["ok"] = true;
  // Moved, not copied: a payload can hold thousands of entries.
  for (auto& [key, value] : payload.items()) body[key] = std::move(value);
  return json_response(200, body);
}

}  // namespace app_api
