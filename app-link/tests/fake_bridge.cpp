// A stand-in for libmorvane_bridge.so with the same C exports, steered and
// observed by the tests through the State returned by fake_bridge_state().
// Built three times: complete, with FAKE_BRIDGE_SPARSE (without the exports
// that have a documented fallback, and without uninit) and with
// FAKE_BRIDGE_NO_REMOTE_SWITCH (without morvane_bridge_set_remote_link_enabled).
//
// Not thread-safe beyond the two call counters: the tests call into it from
// one thread, except for concurrent shutdowns, which must reach uninit once.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>

#include "fake_bridge.h"

#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// All exports read and write this one object, which tests reach through fake_bridge_state().
fake_bridge::State g_state;

template <std::size_t N>
void copy_text(char (&to)[N], const char* from) {
  // snprintf with %s stops at N-1 bytes and always writes the NUL, so an overlong text is cut
  // rather than overrunning the array; a null pointer becomes empty text.
  std::snprintf(to, N, "%s", from != nullptr ? from : "");
}

// Appends the entry and a space, so tests can compare the order of calls as one string; once
// journal is full, later entries are cut short or dropped by snprintf.
void record(const char* entry) {
  const std::size_t used = std::strlen(g_state.journal);
  std::snprintf(g_state.journal + used, sizeof g_state.journal - used, "%s ", entry);
}

void log(const char* message) {
  // Level 1 is neither the warn level (2) nor the error level (3), so LinuxBackend's callback logs
  // these messages as info.
  if (g_state.log_callback != nullptr) g_state.log_callback(1, message);
}

// The bridge's output rule: copy what fits with a NUL, return the full size.
int copy_out(const char* text, char* buffer, int size) {
  // For example, text abc gives needed 4: a size query with a null buffer returns 4, and a fill
  // with size 2 writes a and a NUL and still returns 4, which query_sized reads as a changed
  // value.
  const int needed = static_cast<int>(std::strlen(text)) + 1;
  if (buffer != nullptr && size > 0) {
    const int count = std::min(needed, size);
    std::memcpy(buffer, text, static_cast<std::size_t>(count));
    buffer[count - 1] = '\0';
  }
  return needed;
}

// Linear search by exact GUID over the first device_count entries; null when none matches, which
// each caller below turns into its own fixed answer.
const fake_bridge::Device* find_device(const char* guid) {
  for (int i = 0; i < g_state.device_count; ++i) {
    if (std::strcmp(g_state.devices[i].guid, guid) == 0) return &g_state.devices[i];
  }
  return nullptr;
}

}  // namespace

FAKE_EXPORT fake_bridge::State* fake_bridge_state() { return &g_state; }

FAKE_EXPORT void morvane_bridge_set_log_callback(fake_bridge::LogCallback callback) {
  g_state.log_callback = callback;
  record("set_log_callback");
}

FAKE_EXPORT bool morvane_bridge_init(const char* self_name, const char* password, bool deletable) {
  // The counter goes up before anything else, so it counts calls even when init_result then
  // reports failure.
  std::atomic_ref<int>(g_state.init_calls).fetch_add(1);
  record("init");
  log("fake bridge: init");
  copy_text(g_state.init_self_name, self_name);
  copy_text(g_state.init_password, password);
  g_state.init_deletable = deletable;
  // With init_result false, LinuxBackend::load fails before marking the SDK active, so the
  // backend's destructor must not reach uninit.
  return g_state.init_result;
}

FAKE_EXPORT void morvane_bridge_set_modifiable_from_vr(bool modifiable) {
  g_state.modifiable_from_vr = modifiable;
  record(modifiable ? "set_modifiable_from_vr(1)" : "set_modifiable_from_vr(0)");
}

FAKE_EXPORT bool morvane_bridge_is_modifiable_from_vr() { return g_state.modifiable_from_vr; }

FAKE_EXPORT void morvane_bridge_set_self_name(const char* name) {
  copy_text(g_state.self_name, name);
  record("set_self_name");
}

FAKE_EXPORT void morvane_bridge_set_password(const char* password) {
  copy_text(g_state.password, password);
  record("set_password");
}

FAKE_EXPORT int morvane_bridge_get_all_device_guid(char* buffer, int size) {
  if (buffer != nullptr && size > 0) {
    // Copies raw bytes without adding a NUL and returns guid_list_size, so tests control the exact
    // list, its terminating double NUL and any padding; a smaller size cuts the list short.
    std::memcpy(buffer, g_state.guid_list, static_cast<std::size_t>(std::min(size, g_state.guid_list_size)));
  }
  return g_state.guid_list_size;
}

FAKE_EXPORT int morvane_bridge_get_device_name(const char* guid, char* buffer, int size) {
  const fake_bridge::Device* device = find_device(guid);
  // An unknown GUID returns 0, which query_sized treats as failure, so device_name falls back to
  // an empty name.
  return device != nullptr ? copy_out(device->name, buffer, size) : 0;
}

FAKE_EXPORT bool morvane_bridge_is_disconnected(const char* guid) {
  const fake_bridge::Device* device = find_device(guid);
  // Unknown GUIDs count as disconnected, whereas is_banned below treats them as not banned.
  return device == nullptr || device->disconnected;
}

#ifndef FAKE_BRIDGE_NO_REMOTE_SWITCH
FAKE_EXPORT bool morvane_bridge_set_remote_link_enabled(bool enabled) {
  // With remote_switch_works cleared, enabling leaves the switch off and the return value reports
  // the mismatch; LinuxBackend ignores that value and reads the switch back through status().
  g_state.remote_enabled = enabled && g_state.remote_switch_works;
  record(enabled ? "set_remote_link_enabled(1)" : "set_remote_link_enabled(0)");
  return g_state.remote_enabled == enabled;
}
#endif

#ifndef FAKE_BRIDGE_SPARSE
FAKE_EXPORT void morvane_bridge_uninit() {
  std::atomic_ref<int>(g_state.uninit_calls).fetch_add(1);
  record("uninit");
  log("fake bridge: uninit");
}

FAKE_EXPORT bool morvane_bridge_is_remote_link_enabled() { return g_state.remote_enabled; }

FAKE_EXPORT int morvane_bridge_get_self_name(char* buffer, int size) {
  const int needed = static_cast<int>(std::strlen(g_state.self_name)) + 1;
  // Each mode drives one path of query_sized: kSizeQueryFails ends it at the first call and
  // kFillFails at the second, while kNoTerminator fills the buffer with x and reports the same
  // size, so query_sized accepts it but terminated_text finds no NUL.
  switch (g_state.self_name_mode) {
    case fake_bridge::TextMode::kNormal:
      return copy_out(g_state.self_name, buffer, size);
    case fake_bridge::TextMode::kSizeQueryFails:
      return 0;
    case fake_bridge::TextMode::kFillFails:
      return buffer != nullptr ? -1 : needed;
    case fake_bridge::TextMode::kNoTerminator:
      if (buffer != nullptr && size > 0) std::memset(buffer, 'x', static_cast<std::size_t>(size));
      return needed;
  }
  return 0;
}

// A headset may change the password between the size query and the fill:
// with password_flips set, each size query is followed by such a change
// (password and password_next trade places).
FAKE_EXPORT int morvane_bridge_get_password(char* buffer, int size) {
  const int answer = copy_out(g_state.password, buffer, size);
  // The swap follows only a size query, so the next fill copies the other password and returns its
  // size; when the two lengths differ query_sized retries, each retry spends one flip, and at
  // least 4 flips make the read fail.
  if (buffer == nullptr && g_state.password_flips > 0) {
    --g_state.password_flips;
    char previous[sizeof g_state.password];
    copy_text(previous, g_state.password);
    copy_text(g_state.password, g_state.password_next);
    copy_text(g_state.password_next, previous);
  }
  return answer;
}

// As the real bridge: a size query answers 16 without asking the SDK, a fill
// zeroes the whole buffer first.
FAKE_EXPORT int morvane_bridge_get_server_id(char* buffer, int size) {
  // An empty server_id returns 0, so status() reports an empty remote code; otherwise both calls
  // return 16 whatever the id's length, so the sizes match and the zeroed tail supplies the NUL.
  if (g_state.server_id[0] == '\0') return 0;
  if (buffer == nullptr || size <= 0) return 16;
  std::memset(buffer, 0, static_cast<std::size_t>(size));
  copy_out(g_state.server_id, buffer, size);
  return 16;
}

FAKE_EXPORT bool morvane_bridge_is_password_allowed_for_remote_link(const char*) {
  // Recorded so tests can show whether the engine's local policy stopped a password before the
  // bridge was asked.
  record("is_password_allowed_for_remote_link");
  return g_state.password_allowed;
}

FAKE_EXPORT bool morvane_bridge_is_router_supporting_ipv6() { return g_state.supports_ipv6; }

FAKE_EXPORT int morvane_bridge_add_file_folder_resource(const char* path) {
  char entry[96];
  std::snprintf(entry, sizeof entry, "add_file_folder_resource(%s)", path);
  record(entry);
  // A negative add_result makes LinuxBackend's add_resource return its failure message instead of
  // an id.
  return g_state.add_result;
}

FAKE_EXPORT int morvane_bridge_add_http_resource(const char* url) {
  char entry[96];
  std::snprintf(entry, sizeof entry, "add_http_resource(%s)", url);
  record(entry);
  return g_state.add_result;
}

FAKE_EXPORT void morvane_bridge_refresh_resource(int id) {
  char entry[48];
  std::snprintf(entry, sizeof entry, "refresh_resource(%d)", id);
  record(entry);
}

FAKE_EXPORT void morvane_bridge_remove_resource(int id) {
  char entry[48];
  std::snprintf(entry, sizeof entry, "remove_resource(%d)", id);
  record(entry);
}

FAKE_EXPORT bool morvane_bridge_is_banned(const char* guid) {
  const fake_bridge::Device* device = find_device(guid);
  return device != nullptr && device->banned;
}

FAKE_EXPORT void morvane_bridge_ban_device(const char* guid, bool ban) {
  char entry[64];
  // Records the request but changes no device, so is_banned keeps its earlier answer.
  std::snprintf(entry, sizeof entry, "ban_device(%s,%d)", guid, ban ? 1 : 0);
  record(entry);
}

// The layouts of the bridge header's morvane_scan_status and morvane_link_stats.
struct FakeScanStatus {
  int state;
  int folders;
  int videos;
  long long last_scan_micros;
  long long scans;
};
struct FakeLinkStats {
  int tcp_headsets;
  int udp_headsets;
  unsigned long long video_bytes_sent;
  unsigned long long scan_passes;
};

FAKE_EXPORT bool morvane_bridge_get_scan_status(int id, FakeScanStatus* status) {
  // Only the single id in scan_id is answered; any other id, or a null pointer, returns false, and
  // LinuxBackend::scan_status then reports absent.
  if (status == nullptr || id != g_state.scan_id) return false;
  *status = FakeScanStatus{g_state.scan_state, g_state.scan_folders, g_state.scan_videos, g_state.scan_micros,
                           g_state.scan_count};
  return true;
}

FAKE_EXPORT bool morvane_bridge_get_link_stats(FakeLinkStats* stats) {
  // Clearing stats_result makes LinuxBackend::link_stats report absent.
  if (stats == nullptr || !g_state.stats_result) return false;
  *stats = FakeLinkStats{g_state.tcp_headsets, g_state.udp_headsets, g_state.video_bytes_sent, g_state.scan_passes};
  return true;
}
#endif
