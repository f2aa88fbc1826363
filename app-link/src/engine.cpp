/*
 * LinkEngine passes each call to one backend picked in create; only password_allowed_for_remote
 * adds a check of its own. Copies of an engine share that backend through the shared_ptr.
 */
#include "app_link/engine.h"

#include "app_core/log.h"
#include "app_link/linux_backend.h"

namespace app_link {

// Whatever load reports, an engine comes back; failure only changes which backend it holds.
LinkEngine LinkEngine::create(const AppSettings& settings) {
  // The one attempt at the bridge: there is no retry, and the backend never
  // changes afterwards, so replacing the bridge file takes a restart.
  auto loaded = LinuxBackend::load(settings);
  if (loaded.ok()) {
    LOG_INFO("app_link", "linux morvane backend loaded");
    return LinkEngine(std::move(loaded).value());
  }
  // full_chain keeps every context layer from load in the log line.
  LOG_WARN("app_link", "load linux morvane backend failed: " + loaded.error().full_chain());
  // The mock starts from the same settings the bridge would have been given.
  return LinkEngine(std::make_shared<MockBackend>(settings));
}

// Every method dereferences backend_ without a check, so it must not be null.
LinkEngine::LinkEngine(std::shared_ptr<LinkBackend> backend) : backend_(std::move(backend)) {}

LinkStatus LinkEngine::status() const { return backend_->status(); }

Result<LinkStatus> LinkEngine::apply_settings(const AppSettings& settings) const {
  return backend_->apply_settings(settings);
}

LinkRuntimeSettings LinkEngine::runtime_settings() const { return backend_->runtime_settings(); }

bool LinkEngine::password_allowed_for_remote(const std::string& password) const {
  // && stops early, so a password that fails the local policy never reaches the backend, mock or
  // real.
  return remote_password_meets_policy(password) && backend_->password_allowed_for_remote(password);
}

Result<std::int32_t> LinkEngine::add_file_folder_resource(const std::string& path) const {
  return backend_->add_file_folder_resource(path);
}

Result<std::int32_t> LinkEngine::add_http_resource(const std::string& url) const {
  return backend_->add_http_resource(url);
}

Status LinkEngine::refresh_resource(std::int32_t link_id) const { return backend_->refresh_resource(link_id); }

Status LinkEngine::remove_resource(std::int32_t link_id) const { return backend_->remove_resource(link_id); }

Result<std::vector<DeviceInfo>> LinkEngine::devices() const { return backend_->devices(); }

Status LinkEngine::set_device_enabled(const std::string& guid, bool enabled) const {
  return backend_->set_device_enabled(guid, enabled);
}

bool LinkEngine::router_supporting_ipv6() const { return backend_->router_supporting_ipv6(); }

// Forwarded on every call; a repeated shutdown is left to the backend to tolerate.
void LinkEngine::shutdown() const { backend_->shutdown(); }

std::optional<ScanStatus> LinkEngine::scan_status(std::int32_t link_id) const { return backend_->scan_status(link_id); }

std::optional<LinkStats> LinkEngine::link_stats() const { return backend_->link_stats(); }

}  // namespace app_link
