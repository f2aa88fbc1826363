// The API frame shared by every /v1 handler: the state handlers receive,
// the success envelope {"ok":true, ...payload members} and ApiError with
// its body {"ok":false,"message":...}.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "app_api/http.h"
#include "app_api/logging.h"
#include "app_api/login.h"
#include "app_api/metrics.h"
#include "app_core/error.h"
#include "app_core/model.h"
#include "app_core/thread_annotations.h"
#include "app_link/engine.h"
#include "app_storage/storage.h"

namespace app_api {

inline constexpr std::string_view kServiceName = "morvane-nas-web";
inline constexpr std::string_view kServiceVersion = "2.0.1";

// How long one ffmpeg run may take before it is killed: a still of one frame
// takes well under a second; a run still going after this is stuck on a
// broken file or a stalled mount.
inline constexpr std::chrono::milliseconds kThumbnailTimeLimit{30'000};

// The serialised answer of GET /v1/resources for one version of the store's
// list, kept until the list changes. Thread-safe.
class ResourceListCache {
 public:
  // The body for `version`, or null when the one kept is for another.
  std::shared_ptr<const std::string> find(std::uint64_t version) const;
  // Keeps `body` unless a body for a newer version is kept already.
  void keep(std::uint64_t version, std::shared_ptr<const std::string> body);

 private:
  mutable app_core::Mutex mutex_;  // guards version_ and body_
  std::uint64_t version_ APP_GUARDED_BY(mutex_) = 0;
  std::shared_ptr<const std::string> body_ APP_GUARDED_BY(mutex_);
};

// What every handler receives; all members are shared, thread-safe handles
// or small paths, so copies are cheap. Nothing replaces a member after
// start-up.
struct ApiState {
  std::filesystem::path browse_root;
  std::filesystem::path thumb_dir;
  app_storage::AppStorage storage;
  app_link::LinkEngine engine;
  RuntimeLogBuffer logs;
  // Not in the server's configuration: tests shorten it.
  std::chrono::milliseconds thumbnail_time_limit = kThumbnailTimeLimit;
  // The owner login (NAS_CONSOLE_PASSWORD); null or not enabled: none.
  std::shared_ptr<ConsoleLogin> login = nullptr;
  // Shared by every copy of this state (and so by every handler).
  std::shared_ptr<ResourceListCache> resource_list_cache = std::make_shared<ResourceListCache>();

  // The server's counters, shared with the HTTP layer (which counts the
  // requests) and by every copy of this state.
  std::shared_ptr<ServerMetrics> metrics = std::make_shared<ServerMetrics>();
};

class ApiError {
 public:
  static ApiError bad_request(std::string message) { return ApiError(400, std::move(message)); }
  static ApiError service_unavailable(std::string message) { return ApiError(503, std::move(message)); }
  static ApiError not_found() { return ApiError(404, "resource not found"); }
  static ApiError forbidden(std::string message) { return ApiError(403, std::move(message)); }
  static ApiError unauthorized(std::string message) { return ApiError(401, std::move(message)); }
  static ApiError too_many_requests(std::string message) { return ApiError(429, std::move(message)); }
  // 421: the request was sent to a name this server does not answer to.
  static ApiError misdirected(std::string message) { return ApiError(421, std::move(message)); }
  // Logs ERROR "api error: <whole chain>" (target app_api) and answers 500
  // with the outermost message only.
  static ApiError internal(const app_core::Error& error);

  unsigned status() const { return status_; }
  const std::string& message() const { return message_; }
  HttpResponse response() const;

 private:
  ApiError(unsigned status, std::string message) : status_(status), message_(std::move(message)) {}
  unsigned status_;
  std::string message_;
};

// 200 with {"ok":true} followed by the members of `payload` (an object) in
// their order.
HttpResponse ok_response(app_core::Json payload);

// `body` as compact JSON with `status`; a body that cannot be written (text
// that is not UTF-8) answers 500 in plain text with the writer's message.
HttpResponse json_response(unsigned status, const app_core::Json& body);

}  // namespace app_api
