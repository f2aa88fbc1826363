/*
 * Keeps the host's self IP string and the network generation. ComputeSelfIPString resolves the
 * host name into a sorted, deduplicated list of usable addresses. CheckSelfIPChange, polled under
 * the socket mutex, replaces the string and bumps the generation only after repeated differing
 * results, and InitSelfIP seeds the string and restarts that timing.
 */
#include "net/self_ip.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "clock.h"
#include "morvane/morvane.h"
#include "net/address_source.h"
#include "net/addressing.h"

namespace morvane {

std::string g_strSelfIP;
std::atomic<uint64_t> g_networkGeneration{1};
std::atomic<uint8_t> g_ipv6Supported{0};

namespace {

// Timing of CheckSelfIPChange, guarded by the socket mutex like the string.
bool g_checkedOnce MORVANE_GUARDED_BY(g_socketMutex) = false;
int64_t g_lastCheckUs MORVANE_GUARDED_BY(g_socketMutex) = 0;
int g_mismatchCount MORVANE_GUARDED_BY(g_socketMutex) = 0;

}  // namespace

std::string ComputeSelfIPString() {
  AddressSource& source = GetAddressSource();
  std::vector<SockAddr> resolved;
  if (!source.Resolve(source.HostName(), AF_UNSPEC, resolved)) return {};
  std::vector<std::string> items;
  for (const SockAddr& a : resolved) {
    if (a.sa.sa_family == AF_INET && !IsUnusableIPv4(a.v4.sin_addr)) {
      items.push_back("4:" + AddressText(a));
    } else if (a.sa.sa_family == AF_INET6 && !IsUnusableIPv6(a.v6.sin6_addr)) {
      items.push_back("6:" + AddressText(a));
    }
  }
  // Sorting and removing duplicates makes the string independent of the resolver's order, so only
  // a real change compares unequal.
  std::sort(items.begin(), items.end());
  items.erase(std::unique(items.begin(), items.end()), items.end());
  std::string joined;
  for (const std::string& item : items) {
    if (!joined.empty()) joined += ';';
    joined += item;
  }
  return joined;
}

uint64_t CheckSelfIPChange() {
  const int64_t now = NowMicros();
  // Within 200 ms of the last check, the generation is returned without resolving.
  if (g_checkedOnce && now - g_lastCheckUs < kSelfIPCheckIntervalUs) return g_networkGeneration.load();
  g_checkedOnce = true;
  g_lastCheckUs = now;
  const std::string current = ComputeSelfIPString();
  if (current == g_strSelfIP) {
    g_mismatchCount = 0;
  } else if (++g_mismatchCount >= kSelfIPMismatchesToSwitch) {
    std::printf("strNewIP=%s\n", current.c_str());
    std::printf("g_strSelfIP=%s\n", g_strSelfIP.c_str());
    std::fflush(stdout);
    g_strSelfIP = current;
    g_networkGeneration.fetch_add(1);
    g_mismatchCount = 0;
  }
  return g_networkGeneration.load();
}

void InitSelfIP() {
  g_strSelfIP = ComputeSelfIPString();
  // Clearing g_checkedOnce makes the next CheckSelfIPChange resolve at once.
  g_checkedOnce = false;
  g_mismatchCount = 0;
}

}  // namespace morvane

bool IsRouterSupportingIPv6() { return morvane::g_ipv6Supported.load() != 0; }
