/*
 * HTTP handlers that list the engine's devices and switch one on or off. Request parsing runs on
 * the calling thread; engine work runs in a deferred task, and both handlers answer with the full
 * device list.
 */
#include <array>

#include "app_api/extract.h"
#include "app_core/text.h"
#include "handlers.h"

namespace app_api::handlers {
namespace {

struct SetDeviceEnabledRequest {
  static constexpr std::array<std::string_view, 1> kFields{"enabled"};
  // kFields names the only field accepted; the flag is read through reader.boolean.
  static SetDeviceEnabledRequest read(app_core::FieldReader& reader) { return {reader.boolean("enabled")}; }
  bool enabled = false;
};

// An engine error becomes an internal error; otherwise the answer is {"devices":[...]}, with each
// device converted by to_json.
HttpResponse devices_body(const app_link::LinkEngine& engine) {
  auto devices = engine.devices();
  if (!devices) return ApiError::internal(devices.error()).response();
  app_core::Json list = app_core::Json::array();
  for (const auto& device : *devices) list.push_back(app_core::to_json(device));
  app_core::Json payload = app_core::Json::object();
  payload["devices"] = std::move(list);
  return ok_response(std::move(payload));
}

}  // namespace

HttpReply list_devices(const ApiState& state, RouteRequest&) {
  // State is captured by value so that the deferred task can outlive this call.
  return HttpReply::defer([state] { return devices_body(state.engine); });
}

HttpReply set_device_enabled(const ApiState& state, RouteRequest& request) {
  std::string guid;
  // The path and body are extracted before deferring, so a malformed request is rejected without
  // queueing work.
  if (auto rejection = path_text(request, "guid", guid)) return *rejection;
  SetDeviceEnabledRequest body;
  if (auto rejection = json_body(request.http, body)) return *rejection;
  return HttpReply::defer([state, guid = std::move(guid), body] {
    // The blank test uses a trimmed view; a GUID of only whitespace gets 400.
    if (app_core::trim_unicode(guid).empty()) return ApiError::bad_request("device guid is required").response();
    // The GUID goes to the engine exactly as received, blanks included.
    if (auto changed = state.engine.set_device_enabled(guid, body.enabled); !changed) {
      return ApiError::internal(changed.error()).response();
    }
    // Answers with the refreshed list, so the client sees the new state.
    return devices_body(state.engine);
  });
}

}  // namespace app_api::handlers
