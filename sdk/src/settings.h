// Process-wide settings, change counters, network parameters, callbacks and
// the SDK log function.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "thread_annotations.h"

namespace morvane {

// Owner's settings. Every reader and writer holds g_settingsMutex for its
// whole body; the mutex is taken alone (never together with another SDK mutex).
struct Settings {
  std::string selfName;
  std::string password;
  int32_t deletable = 0;
  int32_t modifiableFromVR = 1;
  int32_t remoteLinkEnabled = 1;
};
extern Mutex g_settingsMutex;
extern Settings g_settings MORVANE_GUARDED_BY(g_settingsMutex);

// Change counters: changed only by atomic increment, polled without a lock by
// the worker loops, which compare them with the value they saw last.
// Settings version: every effective settings change and the identity reset.
extern std::atomic<uint64_t> g_settingsVersion;
// Resource version: starts at 1; every InitMorvane and registry change.
extern std::atomic<uint64_t> g_resourceVersion;

inline void BumpSettingsVersion() { g_settingsVersion.fetch_add(1); }
inline void BumpResourceVersion() { g_resourceVersion.fetch_add(1); }

// Network parameters: written by InitMorvane before any worker thread starts,
// read by the workers afterwards (relaxed atomics keep those reads race-free).
struct NetworkParameters {
  std::atomic<int> tcpPort{0};
  std::atomic<int> udpPort{0};
  std::atomic<int> clientPort{16008};
  std::atomic<int> relayTcpPort{25524};
  std::atomic<int> relayUdpPort{25528};
  std::atomic<int> relayProbeBasePort{25532};
};
extern NetworkParameters g_netParams;

// True between a successful InitMorvane and UninitMorvane; the worker bodies
// wait for it before their main loops.
extern std::atomic<bool> g_initialized;

// Nothing goes to a relay (links, registrations, keep-alives, probes) until
// the host has applied its stored settings, which it ends with
// SetRemoteLinkEnabled: until then the remote switch holds the default, not
// the owner's choice. Lowered by InitMorvane, raised by SetRemoteLinkEnabled.
extern std::atomic<bool> g_relayTrafficAllowed;

// Callbacks: plain function pointers, no lock (atomic so a late SetLogOut
// racing a logging thread is still well defined).
using LogOutFn = void (*)(const std::string&);
using DeleteResourceFn = void (*)(int kind, int id);
extern std::atomic<LogOutFn> g_logOut;
extern std::atomic<DeleteResourceFn> g_deleteResourceCallback;

// A headset's request to change the remote password and switch: ignored
// unless `currentPassword` equals the stored password and, when enabling,
// `newPassword` passes the remote password policy. Stores the new password
// and the switch; the settings version moves when either changed. Returns
// whether the request was applied.
bool ApplyRemoteAccessRequest(const std::string& currentPassword, const std::string& newPassword, bool enable)
    MORVANE_EXCLUDES(g_settingsMutex);

// The SDK log function: formats into a zero-filled 4096-byte buffer (longer
// text is cut to 4095 characters) and hands the line to the log callback on
// the calling thread. False when no callback is set or format is null.
bool MorvaneLog(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The text-out rule of every getter: when buf is not null and size > 0 copy
// min(length, size - 1) bytes and a NUL; always return length + 1.
int CopyTextOut(const std::string& text, char* buf, int size);

}  // namespace morvane
