// The server's only path to the SDK: LinkEngine, a shared handle over one
// LinkBackend chosen once at start-up.
//
// Thread-safety: every backend is used from many threads at once (request
// handlers, the start-up restore, the settings synchronisation) and must
// tolerate shutdown() being called more than once.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_core/error.h"
#include "app_core/model.h"
#include "app_core/thread_annotations.h"

namespace app_link {

using app_core::AppSettings;
using app_core::DeviceInfo;
using app_core::Error;
using app_core::LinkStatus;
using app_core::Result;
using app_core::Status;

// The settings as the SDK currently sees them.
struct LinkRuntimeSettings {
  std::optional<std::string> self_name;  // absent when it cannot be read
  std::optional<std::string> password;   // absent when it cannot be read
  bool remote_enabled = false;

  bool operator==(const LinkRuntimeSettings&) const = default;
};

// Where the listing of one file or folder resource stands.
enum class ScanState {
  kWaiting,   // no listing yet
  kScanning,  // being built; the counts are the ones found so far
  kBuilt,     // built from the disk
  kCutShort,  // built, but the scan's time budget ended it early: some videos are missing
  kCached,    // loaded from its cache file
};

struct ScanStatus {
  ScanState state = ScanState::kWaiting;
  std::int64_t folders = 0;  // below the shared folder
  std::int64_t videos = 0;
  std::optional<std::int64_t> last_scan_micros;  // duration of the last build; absent before the first
  std::int64_t scans = 0;                        // listings built since the link started

  bool operator==(const ScanStatus&) const = default;
};

// Figures of the link as a whole, for dashboards.
struct LinkStats {
  std::int64_t tcp_headsets = 0;  // connected now
  std::int64_t udp_headsets = 0;
  std::uint64_t video_bytes_sent = 0;  // since the link started
  std::uint64_t scan_passes = 0;

  bool operator==(const LinkStats&) const = default;
};

class LinkBackend {
 public:
  virtual ~LinkBackend() = default;
  virtual LinkStatus status() = 0;
  virtual Result<LinkStatus> apply_settings(const AppSettings& settings) = 0;
  virtual LinkRuntimeSettings runtime_settings() = 0;
  virtual bool password_allowed_for_remote(const std::string& password) = 0;
  virtual Result<std::int32_t> add_file_folder_resource(const std::string& path) = 0;
  virtual Result<std::int32_t> add_http_resource(const std::string& url) = 0;
  virtual Status refresh_resource(std::int32_t link_id) = 0;
  virtual Status remove_resource(std::int32_t link_id) = 0;
  virtual Result<std::vector<DeviceInfo>> devices() = 0;
  virtual Status set_device_enabled(const std::string& guid, bool enabled) = 0;
  virtual bool router_supporting_ipv6() = 0;
  virtual void shutdown() = 0;
  // Absent when the backend cannot tell (an older bridge, an id that is no
  // file or folder resource); by default it cannot.
  virtual std::optional<ScanStatus> scan_status(std::int32_t /*link_id*/) { return std::nullopt; }
  // Absent when the backend cannot tell; by default it cannot.
  virtual std::optional<LinkStats> link_stats() { return std::nullopt; }
};

// 8 to 32 characters (Unicode scalar values) of which at least three of the
// four classes occur: A-Z, a-z, 0-9, and anything that is neither an ASCII
// letter or digit nor white space. Invalid UTF-8 never meets the policy.
bool remote_password_meets_policy(std::string_view password);

// The in-process stand-in used when the bridge cannot be loaded: keeps
// resources in memory, never talks to headsets, never fails. It scans
// nothing, so it knows no scan status (always absent) and its link figures
// are all zero.
class MockBackend final : public LinkBackend {
 public:
  static constexpr std::string_view kStatusMessage = "真实 morvane bridge 未加载，当前使用本地 mock 后端";

  explicit MockBackend(AppSettings settings);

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
  void shutdown() override;
  std::optional<ScanStatus> scan_status(std::int32_t link_id) override;
  std::optional<LinkStats> link_stats() override;

 private:
  std::int32_t add_link(const std::string& target);

  std::atomic<std::int32_t> next_link_id_{1000};  // fetch-and-increment; ids are never reused

  app_core::Mutex links_mutex_;  // guards links_
  std::map<std::int32_t, std::string> links_ APP_GUARDED_BY(links_mutex_);

  app_core::Mutex state_mutex_;  // guards mock_state_
  AppSettings mock_state_ APP_GUARDED_BY(state_mutex_);
};

class LinkEngine {
 public:
  // Loads the bridge (LinuxBackend::load); on failure logs the WARN
  // "load linux morvane backend failed: <chain>" and uses a MockBackend.
  // Never fails.
  static LinkEngine create(const AppSettings& settings);
  explicit LinkEngine(std::shared_ptr<LinkBackend> backend);

  LinkStatus status() const;
  Result<LinkStatus> apply_settings(const AppSettings& settings) const;
  LinkRuntimeSettings runtime_settings() const;
  // False at once when the password fails remote_password_meets_policy;
  // only otherwise asks the backend.
  bool password_allowed_for_remote(const std::string& password) const;
  Result<std::int32_t> add_file_folder_resource(const std::string& path) const;
  Result<std::int32_t> add_http_resource(const std::string& url) const;
  Status refresh_resource(std::int32_t link_id) const;
  Status remove_resource(std::int32_t link_id) const;
  Result<std::vector<DeviceInfo>> devices() const;
  Status set_device_enabled(const std::string& guid, bool enabled) const;
  bool router_supporting_ipv6() const;
  void shutdown() const;
  std::optional<ScanStatus> scan_status(std::int32_t link_id) const;
  std::optional<LinkStats> link_stats() const;

 private:
  std::shared_ptr<LinkBackend> backend_;
};

}  // namespace app_link
