// Settings getters and setters, counters and the SDK log function.
#include "settings.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "morvane/morvane.h"

namespace morvane {

Mutex g_settingsMutex;
Settings g_settings;
std::atomic<uint64_t> g_settingsVersion{1};
std::atomic<uint64_t> g_resourceVersion{1};
NetworkParameters g_netParams;
std::atomic<bool> g_initialized{false};
std::atomic<bool> g_relayTrafficAllowed{false};
std::atomic<LogOutFn> g_logOut{nullptr};
std::atomic<DeleteResourceFn> g_deleteResourceCallback{nullptr};

bool MorvaneLog(const char* format, ...) {
  LogOutFn out = g_logOut.load(std::memory_order_acquire);
  if (out == nullptr || format == nullptr) return false;
  char buffer[4096] = {};
  va_list args;
  va_start(args, format);
  vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  try {
    out(std::string(buffer));
  } catch (...) {
    // A throwing callback must not unwind through the SDK's threads.
  }
  return true;
}

int CopyTextOut(const std::string& text, char* buf, int size) {
  if (buf != nullptr && size > 0) {
    const size_t n = std::min(text.size(), static_cast<size_t>(size) - 1);
    std::memcpy(buf, text.data(), n);
    buf[n] = '\0';
  }
  return static_cast<int>(text.size()) + 1;
}

namespace {

// Stores `value` into `field` when it differs and moves the settings version.
void SetFlag(int32_t& field, bool value) MORVANE_REQUIRES(g_settingsMutex) {
  const int32_t v = value ? 1 : 0;
  if (field != v) {
    field = v;
    BumpSettingsVersion();
  }
}

}  // namespace

bool ApplyRemoteAccessRequest(const std::string& currentPassword, const std::string& newPassword, bool enable) {
  MutexLock lock(g_settingsMutex);
  if (currentPassword != g_settings.password) return false;
  // The password travels as a C string everywhere else.
  if (newPassword.find('\0') != std::string::npos) return false;
  if (enable && !IsPasswordAllowedForRemoteLink(newPassword.c_str())) return false;
  // Disabling may set any new password, an empty one included.
  if (newPassword != g_settings.password) {
    g_settings.password = newPassword;
    g_settings.remoteLinkEnabled = enable ? 1 : 0;
    BumpSettingsVersion();
  } else {
    SetFlag(g_settings.remoteLinkEnabled, enable);
  }
  return true;
}

}  // namespace morvane

using namespace morvane;

void SetLogOut(void (*logOut)(const std::string&)) { g_logOut.store(logOut, std::memory_order_release); }

void SetDeleteResourceCallBack(void (*onDelete)(int, int)) {
  g_deleteResourceCallback.store(onDelete, std::memory_order_release);
}

void SetDeletable(bool deletable) {
  MutexLock lock(g_settingsMutex);
  SetFlag(g_settings.deletable, deletable);
}

bool IsDeletable() {
  MutexLock lock(g_settingsMutex);
  return g_settings.deletable != 0;
}

void SetModifiableFromVR(bool modifiable) {
  MutexLock lock(g_settingsMutex);
  SetFlag(g_settings.modifiableFromVR, modifiable);
}

bool IsModifiableFromVR() {
  MutexLock lock(g_settingsMutex);
  return g_settings.modifiableFromVR != 0;
}

bool SetRemoteLinkEnabled(bool enable) {
  bool on;
  {
    MutexLock lock(g_settingsMutex);
    // Switching on always checks the password, also when the switch is
    // already on: it may hold the default of a fresh start, not a choice
    // made with this password. A refused switch-on leaves the link off.
    on = enable && !g_settings.password.empty() && IsPasswordAllowedForRemoteLink(g_settings.password.c_str());
    SetFlag(g_settings.remoteLinkEnabled, on);
  }
  g_relayTrafficAllowed.store(true, std::memory_order_release);
  return on == enable;
}

bool IsRemoteLinkEnabled() {
  MutexLock lock(g_settingsMutex);
  return g_settings.remoteLinkEnabled != 0;
}

int GetSelfName(char* buf, int size) {
  try {
    MutexLock lock(g_settingsMutex);
    return CopyTextOut(g_settings.selfName, buf, size);
  } catch (...) {
    return 1;
  }
}

int GetPassword(char* buf, int size) {
  try {
    MutexLock lock(g_settingsMutex);
    return CopyTextOut(g_settings.password, buf, size);
  } catch (...) {
    return 1;
  }
}

void SetSelfName(const char* selfName) {
  if (selfName == nullptr || *selfName == '\0') return;
  try {
    MutexLock lock(g_settingsMutex);
    if (g_settings.selfName != selfName) {
      g_settings.selfName = selfName;
      BumpSettingsVersion();
    }
  } catch (...) {
  }
}

void SetPassword(const char* password) {
  if (password == nullptr) return;
  try {
    MutexLock lock(g_settingsMutex);
    if (g_settings.password != password) {
      g_settings.password = password;
      BumpSettingsVersion();
    }
  } catch (...) {
  }
}
