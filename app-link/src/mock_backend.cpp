/*
 * Keeps the applied settings and the added link targets in memory and answers device, scan and
 * statistics queries with fixed values, so the engine can run without the bridge library.
 * apply_settings and runtime_settings share mock_state_ under state_mutex_, while adding and
 * removing links share links_ under links_mutex_, with ids drawn from an atomic counter. status
 * reports an inactive mock backend whatever settings were applied.
 */
#include "app_core/log.h"
#include "app_link/engine.h"

namespace app_link {

MockBackend::MockBackend(AppSettings settings) : mock_state_(std::move(settings)) {}

LinkStatus MockBackend::status() {
  return LinkStatus{.active = false, .backend = "mock", .message = std::string(kStatusMessage), .remote_code = ""};
}

Result<LinkStatus> MockBackend::apply_settings(const AppSettings& settings) {
  {
    app_core::MutexLock lock(state_mutex_);
    mock_state_ = settings;
  }
  // status() takes no lock, so it is called after the inner scope has released state_mutex_; it
  // reads nothing from the new settings.
  return status();
}

LinkRuntimeSettings MockBackend::runtime_settings() {
  app_core::MutexLock lock(state_mutex_);
  return LinkRuntimeSettings{
      .self_name = mock_state_.self_name,
      .password = mock_state_.password,
      .remote_enabled = mock_state_.remote_enabled,
  };
}

bool MockBackend::password_allowed_for_remote(const std::string& password) {
  // Only the local policy decides here; no library is asked, so the answer depends on the password
  // alone.
  return remote_password_meets_policy(password);
}

std::int32_t MockBackend::add_link(const std::string& target) {
  // Taken outside the map lock: the counter alone makes ids distinct.
  const std::int32_t link_id = next_link_id_.fetch_add(1);
  app_core::MutexLock lock(links_mutex_);
  // emplace leaves the map unchanged if the id is already present.
  links_.emplace(link_id, target);
  return link_id;
}

Result<std::int32_t> MockBackend::add_file_folder_resource(const std::string& path) { return add_link(path); }

Result<std::int32_t> MockBackend::add_http_resource(const std::string& url) { return add_link(url); }

Status MockBackend::refresh_resource(std::int32_t) { return {}; }

Status MockBackend::remove_resource(std::int32_t link_id) {
  app_core::MutexLock lock(links_mutex_);
  // Erasing an id that was never added, or was already removed, does nothing and still succeeds.
  links_.erase(link_id);
  return {};
}

Result<std::vector<DeviceInfo>> MockBackend::devices() { return std::vector<DeviceInfo>{}; }

Status MockBackend::set_device_enabled(const std::string&, bool) { return {}; }

bool MockBackend::router_supporting_ipv6() { return false; }

std::optional<ScanStatus> MockBackend::scan_status(std::int32_t) { return std::nullopt; }

// Statistics are present but all zero, whereas scan_status reports absent for every id.
std::optional<LinkStats> MockBackend::link_stats() { return LinkStats{}; }

void MockBackend::shutdown() { LOG_INFO("app_link", "mock Morvane backend shutdown completed"); }

}  // namespace app_link
