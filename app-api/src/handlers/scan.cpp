#include <optional>
#include <string_view>

#include "handlers.h"

namespace app_api::handlers {
namespace {

std::string_view scan_state_name(const std::optional<app_link::ScanStatus>& status) {
  if (!status) return "unknown";
  switch (status->state) {
    case app_link::ScanState::kWaiting:
      return "waiting";
    case app_link::ScanState::kScanning:
      return "scanning";
    case app_link::ScanState::kBuilt:
      return "built";
    case app_link::ScanState::kCutShort:
      return "cut_short";
    case app_link::ScanState::kCached:
      return "cached";
  }
  return "unknown";
}

}  // namespace

// One entry per file or folder resource, in storage order; URL resources are
// never scanned and are left out. A resource without a link id (it failed
// to register), or whose status the engine cannot tell (the stand-in
// backend, an older bridge), is "unknown" with null counts.
HttpReply scan_status(const ApiState& state, RouteRequest&) {
  return HttpReply::defer([state] {
    app_core::Json list = app_core::Json::array();
    for (const auto& resource : state.storage.list_resources()) {
      if (resource.kind != app_core::ResourceKind::FileFolder) continue;
      std::optional<app_link::ScanStatus> status;
      if (resource.link_id) status = state.engine.scan_status(*resource.link_id);
      app_core::Json entry = app_core::Json::object();
      entry["id"] = resource.id;
      entry["state"] = scan_state_name(status);
      entry["folders"] = status ? app_core::Json(status->folders) : app_core::Json(nullptr);
      entry["videos"] = status ? app_core::Json(status->videos) : app_core::Json(nullptr);
      entry["last_scan_ms"] = status && status->last_scan_micros ? app_core::Json(*status->last_scan_micros / 1000)
                                                                 : app_core::Json(nullptr);
      list.push_back(std::move(entry));
    }
    app_core::Json payload = app_core::Json::object();
    payload["resources"] = std::move(list);
    return ok_response(std::move(payload));
  });
}

}  // namespace app_api::handlers
