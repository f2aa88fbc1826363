// Test doubles for the address source and the clock.
#pragma once

#include <arpa/inet.h>
#include <net/if.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "clock.h"
#include "net/address_source.h"

namespace morvane::testing {

inline SockAddr Ip(const std::string& text, uint32_t scope = 0) {
  SockAddr a{};
  in6_addr a6{};
  in_addr a4{};
  if (inet_pton(AF_INET, text.c_str(), &a4) == 1) return MakeSockAddr4(a4, 0);
  if (inet_pton(AF_INET6, text.c_str(), &a6) == 1) return MakeSockAddr6(a6, 0, scope);
  return a;
}

inline InterfaceAddress Iface(const std::string& name, const std::string& address,
                              unsigned flags = IFF_UP | IFF_BROADCAST, uint32_t scope = 0) {
  InterfaceAddress entry;
  entry.hasName = true;
  entry.name = name;
  entry.flags = flags;
  entry.hasAddress = true;
  entry.address = Ip(address, scope);
  return entry;
}

// Serves a made-up interface list and host name resolution table; installs
// itself for its lifetime.
class FakeAddressSource : public AddressSource {
 public:
  FakeAddressSource() { SetAddressSourceForTesting(this); }
  ~FakeAddressSource() override { SetAddressSourceForTesting(nullptr); }

  bool ListInterfaces(std::vector<InterfaceAddress>& out) override {
    std::lock_guard<std::mutex> lock(mutex);
    if (!interfacesReadable) return false;
    out = interfaces;
    return true;
  }
  bool Resolve(const std::string& host, int family, std::vector<SockAddr>& out) override {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = hosts.find(host);
    if (it == hosts.end()) return false;
    for (const SockAddr& a : it->second) {
      if (family == AF_UNSPEC || a.sa.sa_family == family) out.push_back(a);
    }
    return true;
  }
  std::string HostName() override {
    std::lock_guard<std::mutex> lock(mutex);
    return hostName;
  }

  // Guards the fields below when SDK threads read them while a test edits.
  std::mutex mutex;
  bool interfacesReadable = true;
  std::vector<InterfaceAddress> interfaces;
  std::map<std::string, std::vector<SockAddr>> hosts;
  std::string hostName = "testhost";
};

// A clock that moves only when told to; sleeping advances it at once.
class FakeClock : public Clock {
 public:
  FakeClock() { SetClockForTesting(this); }
  ~FakeClock() override { SetClockForTesting(nullptr); }
  int64_t NowMicros() override { return now; }
  void SleepMicros(int64_t micros) override { now += micros; }
  std::atomic<int64_t> now{1000000};
};

}  // namespace morvane::testing
