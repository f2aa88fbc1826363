// LinuxBackend drives the real SDK through libmorvane_bridge.so, loaded at
// run time by path (MORVANE_BRIDGE_PATH, default
// /opt/morvane/lib/libmorvane_bridge.so) with lazy binding and local
// visibility. Bridge functions are looked up by name at each use.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "app_link/engine.h"

namespace app_link {

inline constexpr const char* kDefaultBridgePath = "/opt/morvane/lib/libmorvane_bridge.so";

class LinuxBackend final : public LinkBackend {
 public:
  // Loads the library, registers the log callback, initialises the SDK and
  // applies `settings`. Any failure after the library was opened shuts down
  // what was started and unloads it. Errors: "load <path> failed: <loader
  // message>", "InitMorvane returned false", a missing export's loader text.
  static Result<std::shared_ptr<LinuxBackend>> load(const AppSettings& settings);

  ~LinuxBackend() override;  // shutdown(), then unloads the library

  LinkStatus status() override;
  Result<LinkStatus> apply_settings(const AppSettings& settings) override;
  LinkRuntimeSettings runtime_settings() override;
  bool password_allowed_for_remote(const std::string& password) override;
  Result<std::int32_t> add_file_folder_resource(const std::string& path) override;
  Result<std::int32_t> add_http_resource(const std::string& url) override;
  Status refresh_resource(std::int32_t link_id) override;
  Status remove_resource(std::int32_t link_id) override;
  Result<std::vector<DeviceInfo>> devices() override;
  Status set_device_enabled(const std::string& guid, bool enabled) override;
  bool router_supporting_ipv6() override;
  // Calls morvane_bridge_uninit at most once, however often it is called.
  void shutdown() override;
  // Both use exports that older bridges lack: absent then.
  std::optional<ScanStatus> scan_status(std::int32_t link_id) override;
  std::optional<LinkStats> link_stats() override;

  explicit LinuxBackend(void* handle);  // takes ownership of a dlopen handle

 private:
  void* handle_;                       // constant after construction
  std::atomic<bool> sdk_active_{false};
};

}  // namespace app_link
