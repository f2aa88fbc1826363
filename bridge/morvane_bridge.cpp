// DESIGN: the C bridge over the link SDK.
//
// Gives libmorvane.so a flat C interface for a host that binds functions by
// name at run time, owns the SDK's four worker threads and routes every log
// line (the SDK's and its own) to one host callback.
// Threads: the four workers (UDP, TCP, resource scan, video read) are created
// by morvane_bridge_init after a successful InitMorvane and joined by
// morvane_bridge_uninit before UninitMorvane. They share the stop flag
// g_if_end and each has its own running flag.
// Locks: g_mutex serialises init and uninit and guards g_initialized and
// g_threads; no other export takes it, and nothing else is locked with it.
// Every other export forwards straight to the SDK, whose own mutexes apply.
#include "morvane/morvane_bridge.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "morvane/morvane.h"

namespace {

constexpr int kSdkTcpPort = 20330;
constexpr int kSdkUdpPort = 20331;
constexpr int kClientPort = 16008;
constexpr int kServerIdSize = 16;

std::atomic<morvane_bridge_log_callback> g_log_callback{nullptr};

// Serialises init and uninit; guards g_initialized and g_threads.
std::mutex g_mutex;
bool g_initialized = false;
std::vector<std::thread> g_threads;

// Shared stop flag and per-body running flags, passed to the SDK bodies.
std::atomic<bool> g_if_end{false};
std::atomic<bool> g_in_udp_thread{false};
std::atomic<bool> g_in_tcp_thread{false};
std::atomic<bool> g_in_scan_thread{false};
std::atomic<bool> g_in_video_thread{false};

const char* safe_cstr(const char* text) { return text != nullptr ? text : ""; }

void bridge_log(int level, const char* message) noexcept {
  morvane_bridge_log_callback callback = g_log_callback.load(std::memory_order_acquire);
  if (callback != nullptr) {
    callback(level, message);
    return;
  }
  std::fprintf(stderr, "[morvane-bridge] %s\n", message);
  std::fflush(stderr);
}

void bridge_log(int level, const std::string& message) noexcept { bridge_log(level, message.c_str()); }

// Registered with the SDK: its lines always arrive at information level.
void sdk_log_callback(const std::string& text) { bridge_log(kLogInfo, text.c_str()); }

// Points the SDK's log output away from the bridge again. The SDK stays
// mapped after the host unloads the bridge (its relay name resolver may
// still run), so it must hold no pointer into the bridge once the bridge no
// longer runs it: after uninit and after an init that failed.
void release_sdk_log() noexcept {
  try {
    SetLogOut(nullptr);
  } catch (...) {
  }
}

using SdkBody = void (*)(std::atomic<bool>*, std::atomic<bool>*);

void run_body(const char* name, SdkBody body, std::atomic<bool>* running) noexcept {
  try {
    bridge_log(kLogInfo, std::string(name) + " started");
    body(&g_if_end, running);
    bridge_log(kLogInfo, std::string(name) + " exited");
  } catch (...) {
    bridge_log(kLogError, std::string(name) + " terminated by an exception");
  }
}

void run_udp_thread() { run_body("Morvane UDP communication thread", NetUdpSendRecvRun, &g_in_udp_thread); }
void run_tcp_thread() { run_body("Morvane TCP communication thread", NetTcpSendRecvRun, &g_in_tcp_thread); }
void run_scan_thread() { run_body("Morvane resource scan thread", ResFileScanRun, &g_in_scan_thread); }
void run_video_thread() { run_body("Morvane video read thread", VideoFileReadRun, &g_in_video_thread); }

// Caller holds g_mutex.
void stop_threads_locked() {
  if (g_threads.empty()) {
    bridge_log(kLogInfo, "Morvane worker threads are already stopped");
    return;
  }
  bridge_log(kLogInfo, "Morvane worker thread shutdown requested");
  g_if_end.store(true, std::memory_order_release);
  bridge_log(kLogInfo, "waiting for Morvane worker threads to exit");
  for (std::thread& thread : g_threads) {
    if (thread.joinable()) thread.join();
  }
  g_threads.clear();
  bridge_log(kLogInfo, "all Morvane worker threads stopped");
}

// Caller holds g_mutex. True when all four threads run.
bool start_threads_locked() {
  for (auto* flag : {&g_if_end, &g_in_udp_thread, &g_in_tcp_thread, &g_in_scan_thread, &g_in_video_thread}) {
    flag->store(false);
  }
  try {
    g_threads.reserve(4);
    g_threads.emplace_back(run_udp_thread);
    g_threads.emplace_back(run_tcp_thread);
    g_threads.emplace_back(run_scan_thread);
    g_threads.emplace_back(run_video_thread);
  } catch (const std::exception& e) {
    bridge_log(kLogError, e.what());
    bridge_log(kLogError, "failed to create all Morvane worker threads; rolling back");
    stop_threads_locked();
    return false;
  } catch (...) {
    bridge_log(kLogError, "failed to create all Morvane worker threads; rolling back");
    stop_threads_locked();
    return false;
  }
  bridge_log(kLogInfo, "Morvane worker threads launched: UDP, TCP, resource scan, video read");
  return true;
}

// "<what> returned resource id=<id>" at error level for a negative id.
void log_add_result(const char* what, int id) {
  char text[96];
  std::snprintf(text, sizeof text, "%s returned resource id=%d", what, id);
  bridge_log(id < 0 ? kLogError : kLogInfo, text);
}

}  // namespace

extern "C" {

void morvane_bridge_set_log_callback(morvane_bridge_log_callback callback) {
  g_log_callback.store(callback, std::memory_order_release);
}

bool morvane_bridge_init(const char* self_name, const char* password, bool deletable) {
  try {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_initialized) {
      bridge_log(kLogWarn, "Morvane bridge initialization skipped: already initialized");
      return true;
    }
    bridge_log(kLogInfo, "Morvane bridge initialization started");
    SetLogOut(sdk_log_callback);
    bridge_log(kLogInfo, "Morvane SDK log callback registered");
    bridge_log(kLogInfo, "calling InitMorvane with TCP 20330, UDP 20331, client 16008");
    if (!InitMorvane(kSdkTcpPort, kSdkUdpPort, kClientPort, safe_cstr(self_name), safe_cstr(password), deletable)) {
      bridge_log(kLogError, "InitMorvane returned false");
      release_sdk_log();
      return false;
    }
    bridge_log(kLogInfo, "InitMorvane completed successfully");
    if (start_threads_locked()) {
      g_initialized = true;
      bridge_log(kLogInfo, "Morvane bridge initialization completed");
      return true;
    }
    bridge_log(kLogWarn, "calling UninitMorvane after worker thread startup failure");
    UninitMorvane();
    release_sdk_log();
    bridge_log(kLogInfo, "Morvane initialization rollback completed");
    return false;
  } catch (...) {
    release_sdk_log();
    return false;
  }
}

void morvane_bridge_uninit(void) {
  try {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!g_initialized) {
      bridge_log(kLogWarn, "Morvane bridge shutdown skipped: not initialized");
      return;
    }
    bridge_log(kLogInfo, "Morvane bridge shutdown started");
    stop_threads_locked();
    bridge_log(kLogInfo, "calling UninitMorvane");
    UninitMorvane();
    release_sdk_log();
    g_initialized = false;
    bridge_log(kLogInfo, "Morvane bridge shutdown completed");
  } catch (...) {
  }
}

int morvane_bridge_add_file_folder_resource(const char* path) {
  try {
    bridge_log(kLogInfo, std::string("AddFileFolderResource requested: ") + safe_cstr(path));
  } catch (...) {
  }
  const int id = AddFileFolderResource(safe_cstr(path));
  log_add_result("AddFileFolderResource", id);
  return id;
}

int morvane_bridge_add_http_resource(const char* url) {
  try {
    bridge_log(kLogInfo, std::string("AddHttpResource requested: ") + safe_cstr(url));
  } catch (...) {
  }
  const int id = AddHttpResource(safe_cstr(url));
  log_add_result("AddHttpResource", id);
  return id;
}

void morvane_bridge_refresh_resource(int id) {
  char text[80];
  std::snprintf(text, sizeof text, "RefreshResource requested for resource id=%d", id);
  bridge_log(kLogInfo, text);
  RefreshResource(id);
  bridge_log(kLogInfo, "RefreshResource call returned");
}

void morvane_bridge_remove_resource(int id) {
  char text[80];
  std::snprintf(text, sizeof text, "RemoveResource requested for resource id=%d", id);
  bridge_log(kLogInfo, text);
  RemoveResource(id);
  bridge_log(kLogInfo, "RemoveResource call returned");
}

void morvane_bridge_set_self_name(const char* self_name) { SetSelfName(safe_cstr(self_name)); }
void morvane_bridge_set_password(const char* password) { SetPassword(safe_cstr(password)); }
bool morvane_bridge_set_remote_link_enabled(bool enabled) { return SetRemoteLinkEnabled(enabled); }
bool morvane_bridge_is_remote_link_enabled(void) { return IsRemoteLinkEnabled(); }
void morvane_bridge_set_modifiable_from_vr(bool modifiable) { SetModifiableFromVR(modifiable); }
bool morvane_bridge_is_modifiable_from_vr(void) { return IsModifiableFromVR(); }

bool morvane_bridge_is_password_allowed_for_remote_link(const char* password) {
  return IsPasswordAllowedForRemoteLink(safe_cstr(password));
}

bool morvane_bridge_is_router_supporting_ipv6(void) { return IsRouterSupportingIPv6(); }

int morvane_bridge_get_self_name(char* buf, int size) { return GetSelfName(buf, size); }
int morvane_bridge_get_password(char* buf, int size) { return GetPassword(buf, size); }

int morvane_bridge_get_server_id(char* buf, int size) {
  if (buf == nullptr || size <= 0) return kServerIdSize;
  std::memset(buf, 0, static_cast<size_t>(size));
  return GetServerID(buf, size);
}

int morvane_bridge_get_all_device_guid(char* buf, int size) { return GetAllDeviceGuid(buf, size); }

int morvane_bridge_get_device_name(const char* guid, char* buf, int size) {
  return GetDeviceName(safe_cstr(guid), buf, size);
}

bool morvane_bridge_is_disconnected(const char* guid) { return IsDisconnected(safe_cstr(guid)); }
bool morvane_bridge_is_banned(const char* guid) { return IsBanned(safe_cstr(guid)); }
void morvane_bridge_ban_device(const char* guid, bool ban) { BanDevice(safe_cstr(guid), ban); }

bool morvane_bridge_get_scan_status(int id, morvane_scan_status* status) {
  if (status == nullptr) return false;
  MorvaneScanStatus s{};
  if (!GetResourceScanStatus(id, &s)) return false;
  *status = morvane_scan_status{s.state, s.folders, s.videos, s.lastScanMicros, s.scans};
  return true;
}

bool morvane_bridge_get_link_stats(morvane_link_stats* stats) {
  if (stats == nullptr) return false;
  MorvaneLinkStats s{};
  if (!GetLinkStats(&s)) return false;
  *stats = morvane_link_stats{s.tcpHeadsets, s.udpHeadsets, s.videoBytesSent, s.scanPasses};
  return true;
}

}  // extern "C"
