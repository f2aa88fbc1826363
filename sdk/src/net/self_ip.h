// The host's self IP string and the network generation: the worker loops
// notice address changes by polling CheckSelfIPChange and rebuild their
// sockets when the generation moves.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "net/bound_sockets.h"
#include "thread_annotations.h"

namespace morvane {

inline constexpr int64_t kSelfIPCheckIntervalUs = 200000;
inline constexpr int kSelfIPMismatchesToSwitch = 6;

// "4:<addr>" / "6:<addr>" items of the usable addresses of the host name,
// sorted, unique, joined by ';'. Guarded by the socket mutex.
extern std::string g_strSelfIP MORVANE_GUARDED_BY(g_socketMutex);
// Starts at 1; incremented each time g_strSelfIP is replaced.
extern std::atomic<uint64_t> g_networkGeneration;
// 1 once IPv6 relay connectivity has been seen (set by the TCP service).
extern std::atomic<uint8_t> g_ipv6Supported;

// Resolves the host name (from the address source) and forms the string;
// empty when the name cannot be resolved.
std::string ComputeSelfIPString();

// At most once per 200 ms recomputes the string; the sixth consecutive
// differing result replaces g_strSelfIP and moves the generation. Returns
// the current generation.
uint64_t CheckSelfIPChange() MORVANE_REQUIRES(g_socketMutex);

// Sets g_strSelfIP at initialisation and restarts the check's timing.
void InitSelfIP() MORVANE_REQUIRES(g_socketMutex);

}  // namespace morvane
