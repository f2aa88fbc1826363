#include "app_link/linux_backend.h"

#include <dlfcn.h>

#include <algorithm>
#include <cassert>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <vector>

#include "app_core/log.h"
#include "app_core/text.h"

namespace app_link {
namespace {

constexpr const char* kTarget = "app_link::linux";
constexpr const char* kBridgeTarget = "app_link::bridge";

constexpr const char* kRemoteOnMessage = "远程连接已开启";
constexpr const char* kLoadedMessage = "真实 morvane 后端已加载";

// Log levels of the bridge's callback.
constexpr int kBridgeLogWarn = 2;
constexpr int kBridgeLogError = 3;

// The C signatures of the bridge's exports. Strings go in as NUL-terminated
// UTF-8 owned by the caller; strings come out through (buffer, size) with a
// size query first (see query_sized).
using LogCallback = void (*)(int level, const char* message);
using SetLogCallbackFn = void(LogCallback);
using InitFn = bool(const char* self_name, const char* password, bool deletable);
using VoidFn = void();
using BoolFn = bool();
using SetBoolFn = void(bool);
using SetBoolReportFn = bool(bool);
using SetTextFn = void(const char*);
using TextQueryFn = bool(const char*);
using AddFn = int(const char*);
using ResourceFn = void(int);
using GetTextFn = int(char* buffer, int size);
using GetDeviceNameFn = int(const char* guid, char* buffer, int size);
using BanDeviceFn = void(const char* guid, bool ban);

// Mirrors of the bridge's morvane_scan_status and morvane_link_stats (C
// structs of plain members: the layouts must match the bridge's header).
struct BridgeScanStatus {
  int state;
  int folders;
  int videos;
  long long last_scan_micros;  // -1 before the first build
  long long scans;
};
struct BridgeLinkStats {
  int tcp_headsets;
  int udp_headsets;
  unsigned long long video_bytes_sent;
  unsigned long long scan_passes;
};
using GetScanStatusFn = bool(int id, BridgeScanStatus* status);
using GetLinkStatsFn = bool(BridgeLinkStats* stats);

// The bridge's scan states, in its numbering.
std::optional<ScanState> scan_state(int code) {
  switch (code) {
    case 0:
      return ScanState::kWaiting;
    case 1:
      return ScanState::kScanning;
    case 2:
      return ScanState::kBuilt;
    case 3:
      return ScanState::kCutShort;
    case 4:
      return ScanState::kCached;
    default:
      return std::nullopt;  // a state a newer bridge added: not known here
  }
}

// Registered with the bridge; runs on whichever thread logs, including the
// SDK's worker threads and the caller of morvane_bridge_init/uninit. The
// bridge is C, so nothing may propagate out of here.
void bridge_log_callback(int level, const char* message) noexcept {
  if (message == nullptr) return;
  const std::string text = app_core::to_utf8_lossy(message);
  switch (level) {
    case kBridgeLogWarn:
      LOG_WARN(kBridgeTarget, text);
      break;
    case kBridgeLogError:
      LOG_ERROR(kBridgeTarget, text);
      break;
    default:
      LOG_INFO(kBridgeTarget, text);
      break;
  }
}

// The dynamic loader's description of its last failure on this thread
// (dlerror keeps one per thread).
std::string loader_message() {
  const char* text = dlerror();
  return text != nullptr ? app_core::to_utf8_lossy(text) : std::string("unknown dynamic loader error");
}

// Run at each use: nothing is cached, so no table of function pointers has to
// be kept in step with the handle; each call pays one symbol lookup.
template <class Fn>
Result<Fn*> lookup(void* handle, const char* name) {
  dlerror();  // drop a stale message so the one read on failure belongs to this lookup
  void* symbol = dlsym(handle, name);
  if (symbol == nullptr) return Error(loader_message());
  return reinterpret_cast<Fn*>(symbol);
}

// The bridge takes NUL-terminated strings: text with a NUL inside would reach
// it cut short, so such text fails the operation instead. The message names
// the argument, never its content (it may be a password).
Status check_c_string(std::string_view text, std::string_view what) {
  const auto at = text.find('\0');
  if (at == std::string_view::npos) return {};
  return Error(std::string(what) + " contains a NUL byte at offset " + std::to_string(at));
}

// Rounds of size query and fill before a value that keeps changing is given up.
constexpr int kSizeQueryAttempts = 4;

// The size-query convention of the bridge's getters: a call without a buffer
// returns the size needed including the terminating NUL, a second call fills a
// zeroed buffer of that size and returns the size needed again. When the two
// sizes differ the value changed in between (a headset set a new password,
// say) and the buffer holds a cut-off or stale copy, so both calls are made
// again. Absent when either call reports failure (<= 0) or the value never
// holds still for kSizeQueryAttempts rounds.
template <class Call>
std::optional<std::vector<char>> query_sized(Call call) {
  for (int attempt = 0; attempt < kSizeQueryAttempts; ++attempt) {
    const int size = call(nullptr, 0);
    if (size <= 0) return std::nullopt;
    std::vector<char> buffer(static_cast<std::size_t>(size), '\0');
    const int filled = call(buffer.data(), size);
    if (filled <= 0) return std::nullopt;
    if (filled == size) return buffer;
  }
  return std::nullopt;
}

// The text before the first NUL; absent when there is no NUL or the text is
// not well-formed UTF-8.
std::optional<std::string> terminated_text(const std::vector<char>& buffer) {
  const auto end = std::find(buffer.begin(), buffer.end(), '\0');
  if (end == buffer.end()) return std::nullopt;
  std::string text(buffer.begin(), end);
  if (!app_core::is_valid_utf8(text)) return std::nullopt;
  return text;
}

std::optional<std::string> get_optional_string(void* handle, const char* name) {
  auto getter = lookup<GetTextFn>(handle, name);
  if (!getter.ok()) return std::nullopt;
  auto buffer = query_sized([&](char* data, int size) { return (*getter)(data, size); });
  if (!buffer) return std::nullopt;
  return terminated_text(*buffer);
}

// For the bridge's yes/no queries: a missing export answers no.
bool ask(void* handle, const char* name) {
  auto query = lookup<BoolFn>(handle, name);
  return query.ok() && (*query)();
}

std::string device_name(void* handle, const std::string& guid) {
  auto getter = lookup<GetDeviceNameFn>(handle, "morvane_bridge_get_device_name");
  if (!getter.ok()) return "";
  auto buffer = query_sized([&](char* data, int size) { return (*getter)(guid.c_str(), data, size); });
  if (!buffer) return "";
  return terminated_text(*buffer).value_or("");
}

// GUIDs of the list, one per NUL-terminated piece, in list order. The first
// empty piece ends the list (the terminating double NUL, or the zero padding);
// pieces that are not well-formed UTF-8 are skipped.
std::vector<std::string> split_guid_list(const std::vector<char>& buffer) {
  std::vector<std::string> guids;
  std::string_view rest(buffer.data(), buffer.size());
  while (true) {
    const auto end = rest.find('\0');
    const std::string_view piece = rest.substr(0, end);
    if (piece.empty()) break;
    if (app_core::is_valid_utf8(piece)) guids.emplace_back(piece);
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return guids;
}

Result<std::int32_t> add_resource(void* handle, const char* export_name, const std::string& target,
                                  std::string_view what, const char* failure) {
  if (auto checked = check_c_string(target, what); !checked.ok()) return std::move(checked).error();
  auto add = lookup<AddFn>(handle, export_name);
  if (!add.ok()) return std::move(add).error();
  const int link_id = (*add)(target.c_str());
  if (link_id < 0) return Error(failure);
  return link_id;
}

Status call_with_id(void* handle, const char* export_name, std::int32_t link_id) {
  auto call = lookup<ResourceFn>(handle, export_name);
  if (!call.ok()) return std::move(call).error();
  (*call)(link_id);
  return {};
}

}  // namespace

LinuxBackend::LinuxBackend(void* handle) : handle_(handle) { assert(handle_ != nullptr); }

Result<std::shared_ptr<LinuxBackend>> LinuxBackend::load(const AppSettings& settings) {
  // Raw bytes: the loader takes the path as it is; only the texts shown in
  // logs and errors are made well-formed.
  const char* configured = std::getenv("MORVANE_BRIDGE_PATH");
  const std::string path = configured != nullptr ? configured : kDefaultBridgePath;
  const std::string shown_path = app_core::to_utf8_lossy(path);
  LOG_INFO(kTarget, "loading Linux Morvane bridge: " + shown_path);

  void* handle = dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL);
  if (handle == nullptr) return Error(loader_message()).context("load " + shown_path + " failed");
  // From here on every early return drops `backend`, whose destructor undoes
  // what was started: shutdown() (uninit only once init succeeded), then
  // unloading the library.
  auto backend = std::make_shared<LinuxBackend>(handle);

  auto set_log_callback = lookup<SetLogCallbackFn>(handle, "morvane_bridge_set_log_callback");
  if (!set_log_callback.ok()) return std::move(set_log_callback).error();
  (*set_log_callback)(&bridge_log_callback);
  LOG_INFO(kTarget, "Morvane bridge log callback registered");

  auto init = lookup<InitFn>(handle, "morvane_bridge_init");
  if (!init.ok()) return std::move(init).error();
  if (auto checked = check_c_string(settings.self_name, "self name"); !checked.ok()) {
    return std::move(checked).error();
  }
  if (auto checked = check_c_string(settings.password, "password"); !checked.ok()) return std::move(checked).error();
  LOG_INFO(kTarget, "requesting Morvane SDK and worker thread initialization");
  if (!(*init)(settings.self_name.c_str(), settings.password.c_str(), settings.deletable)) {
    return Error("InitMorvane returned false");
  }
  backend->sdk_active_.store(true);
  LOG_INFO(kTarget, "Morvane SDK and worker thread initialization returned successfully");

  auto set_modifiable = lookup<SetBoolFn>(handle, "morvane_bridge_set_modifiable_from_vr");
  if (!set_modifiable.ok()) return std::move(set_modifiable).error();
  (*set_modifiable)(true);
  auto is_modifiable = lookup<BoolFn>(handle, "morvane_bridge_is_modifiable_from_vr");
  if (!is_modifiable.ok()) return std::move(is_modifiable).error();
  const bool modifiable = (*is_modifiable)();
  LOG_INFO(kTarget, "Morvane settings modification from VR configured", {{"modifiable_from_vr", modifiable}});

  if (auto applied = backend->apply_settings(settings); !applied.ok()) return std::move(applied).error();
  LOG_INFO(kTarget, "initial Morvane settings applied");
  return backend;
}

LinuxBackend::~LinuxBackend() {
  shutdown();
  if (dlclose(handle_) != 0) LOG_ERROR(kTarget, "unload Morvane bridge failed: " + loader_message());
}

LinkStatus LinuxBackend::status() {
  const bool remote_enabled = ask(handle_, "morvane_bridge_is_remote_link_enabled");
  return LinkStatus{
      .active = true,
      .backend = "morvane-linux",
      .message = remote_enabled ? kRemoteOnMessage : kLoadedMessage,
      .remote_code = get_optional_string(handle_, "morvane_bridge_get_server_id").value_or(""),
  };
}

Result<LinkStatus> LinuxBackend::apply_settings(const AppSettings& settings) {
  // Both strings are checked before the first call so that a bad one changes
  // nothing. `deletable` is deliberately absent: the SDK takes it only at
  // initialisation.
  if (auto checked = check_c_string(settings.self_name, "self name"); !checked.ok()) {
    return std::move(checked).error();
  }
  if (auto checked = check_c_string(settings.password, "password"); !checked.ok()) return std::move(checked).error();

  auto set_self_name = lookup<SetTextFn>(handle_, "morvane_bridge_set_self_name");
  if (!set_self_name.ok()) return std::move(set_self_name).error();
  (*set_self_name)(settings.self_name.c_str());
  auto set_password = lookup<SetTextFn>(handle_, "morvane_bridge_set_password");
  if (!set_password.ok()) return std::move(set_password).error();
  (*set_password)(settings.password.c_str());
  auto set_remote = lookup<SetBoolReportFn>(handle_, "morvane_bridge_set_remote_link_enabled");
  if (!set_remote.ok()) return std::move(set_remote).error();
  // Its answer is not needed: status() below reads the switch back, and an
  // SDK that refused to enable the link reports it as off there.
  (*set_remote)(settings.remote_enabled);
  return status();
}

LinkRuntimeSettings LinuxBackend::runtime_settings() {
  return LinkRuntimeSettings{
      .self_name = get_optional_string(handle_, "morvane_bridge_get_self_name"),
      .password = get_optional_string(handle_, "morvane_bridge_get_password"),
      .remote_enabled = ask(handle_, "morvane_bridge_is_remote_link_enabled"),
  };
}

bool LinuxBackend::password_allowed_for_remote(const std::string& password) {
  if (!check_c_string(password, "password").ok()) return false;
  auto allowed = lookup<TextQueryFn>(handle_, "morvane_bridge_is_password_allowed_for_remote_link");
  return allowed.ok() && (*allowed)(password.c_str());
}

Result<std::int32_t> LinuxBackend::add_file_folder_resource(const std::string& path) {
  return add_resource(handle_, "morvane_bridge_add_file_folder_resource", path, "path", "AddFileFolderResource failed");
}

Result<std::int32_t> LinuxBackend::add_http_resource(const std::string& url) {
  return add_resource(handle_, "morvane_bridge_add_http_resource", url, "URL", "AddHttpResource failed");
}

Status LinuxBackend::refresh_resource(std::int32_t link_id) {
  return call_with_id(handle_, "morvane_bridge_refresh_resource", link_id);
}

Status LinuxBackend::remove_resource(std::int32_t link_id) {
  return call_with_id(handle_, "morvane_bridge_remove_resource", link_id);
}

Result<std::vector<DeviceInfo>> LinuxBackend::devices() {
  std::vector<char> list;
  if (auto get_all = lookup<GetTextFn>(handle_, "morvane_bridge_get_all_device_guid"); get_all.ok()) {
    list = query_sized([&](char* data, int size) { return (*get_all)(data, size); }).value_or(std::vector<char>{});
  }
  const std::vector<std::string> guids = split_guid_list(list);

  auto is_disconnected = lookup<TextQueryFn>(handle_, "morvane_bridge_is_disconnected");
  if (!is_disconnected.ok()) return std::move(is_disconnected).error();
  auto is_banned = lookup<TextQueryFn>(handle_, "morvane_bridge_is_banned");
  if (!is_banned.ok()) return std::move(is_banned).error();

  // The GUIDs were split at NUL bytes, so none holds one and each passes to
  // the bridge unchanged.
  std::vector<DeviceInfo> devices;
  devices.reserve(guids.size());
  for (const std::string& guid : guids) {
    devices.push_back(DeviceInfo{
        .guid = guid,
        .name = device_name(handle_, guid),
        .connected = !(*is_disconnected)(guid.c_str()),
        .enabled = !(*is_banned)(guid.c_str()),
    });
  }
  return devices;
}

Status LinuxBackend::set_device_enabled(const std::string& guid, bool enabled) {
  if (auto checked = check_c_string(guid, "device GUID"); !checked.ok()) return checked;
  auto ban_device = lookup<BanDeviceFn>(handle_, "morvane_bridge_ban_device");
  if (!ban_device.ok()) return std::move(ban_device).error();
  (*ban_device)(guid.c_str(), !enabled);
  return {};
}

bool LinuxBackend::router_supporting_ipv6() { return ask(handle_, "morvane_bridge_is_router_supporting_ipv6"); }

std::optional<ScanStatus> LinuxBackend::scan_status(std::int32_t link_id) {
  auto get = lookup<GetScanStatusFn>(handle_, "morvane_bridge_get_scan_status");
  if (!get.ok()) return std::nullopt;
  BridgeScanStatus raw{};
  if (!(*get)(link_id, &raw)) return std::nullopt;
  const auto state = scan_state(raw.state);
  if (!state) return std::nullopt;
  return ScanStatus{
      .state = *state,
      .folders = raw.folders,
      .videos = raw.videos,
      .last_scan_micros = raw.last_scan_micros >= 0 ? std::optional<std::int64_t>(raw.last_scan_micros) : std::nullopt,
      .scans = raw.scans,
  };
}

std::optional<LinkStats> LinuxBackend::link_stats() {
  auto get = lookup<GetLinkStatsFn>(handle_, "morvane_bridge_get_link_stats");
  if (!get.ok()) return std::nullopt;
  BridgeLinkStats raw{};
  if (!(*get)(&raw)) return std::nullopt;
  return LinkStats{
      .tcp_headsets = raw.tcp_headsets,
      .udp_headsets = raw.udp_headsets,
      .video_bytes_sent = raw.video_bytes_sent,
      .scan_passes = raw.scan_passes,
  };
}

void LinuxBackend::shutdown() {
  // The exchange lets exactly one caller through, however many race here,
  // and none after a failed initialisation (the flag was never set).
  if (!sdk_active_.exchange(false)) return;
  LOG_INFO(kTarget, "requesting Morvane SDK shutdown");
  auto uninit = lookup<VoidFn>(handle_, "morvane_bridge_uninit");
  if (!uninit.ok()) {
    LOG_ERROR(kTarget, "load morvane_bridge_uninit failed: " + uninit.error().full_chain());
    return;
  }
  // Stops and joins the bridge's worker threads, then uninitialises the SDK;
  // the bridge may log through bridge_log_callback meanwhile.
  (*uninit)();
  LOG_INFO(kTarget, "Morvane SDK shutdown returned successfully");
}

}  // namespace app_link
