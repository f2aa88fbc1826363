/*
 * Supplies the process-wide AddressSource: a system implementation over getifaddrs, getaddrinfo
 * and gethostname, plus an atomic pointer that GetAddressSource reads and
 * SetAddressSourceForTesting replaces. ListInterfaces turns every ifaddrs entry into an
 * InterfaceAddress, copying IPv4 and IPv6 socket addresses whole and keeping other families with
 * only their family set. Resolve keeps only IPv4 and IPv6 results whose length covers the full
 * socket address. Both append to the caller's vector without clearing it.
 */
#include "net/address_source.h"

#include <ifaddrs.h>
#include <netdb.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

namespace morvane {
namespace {

class SystemAddressSource final : public AddressSource {
 public:
  bool ListInterfaces(std::vector<InterfaceAddress>& out) override {
    ifaddrs* list = nullptr;
    // On failure nothing has been appended and there is no list to free.
    if (::getifaddrs(&list) != 0) return false;
    for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
      InterfaceAddress entry;
      entry.hasName = it->ifa_name != nullptr;
      if (entry.hasName) entry.name = it->ifa_name;
      entry.flags = it->ifa_flags;
      if (it->ifa_addr != nullptr) {
        if (it->ifa_addr->sa_family == AF_INET) {
          entry.hasAddress = true;
          std::memcpy(&entry.address.v4, it->ifa_addr, sizeof(sockaddr_in));
        } else if (it->ifa_addr->sa_family == AF_INET6) {
          entry.hasAddress = true;
          std::memcpy(&entry.address.v6, it->ifa_addr, sizeof(sockaddr_in6));
        } else {
          // Link-layer and other families: kept, with their family only, so
          // the caller sees the same list getifaddrs gave.
          entry.hasAddress = true;
          entry.address.sa.sa_family = it->ifa_addr->sa_family;
        }
      }
      out.push_back(std::move(entry));
    }
    ::freeifaddrs(list);
    return true;
  }

  bool Resolve(const std::string& host, int family, std::vector<SockAddr>& out) override {
    addrinfo hints{};
    hints.ai_flags = AI_PASSIVE;
    hints.ai_family = family;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* result = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &result) != 0) return false;
    for (addrinfo* it = result; it != nullptr; it = it->ai_next) {
      SockAddr a;
      std::memset(&a, 0, sizeof a);
      // The length check keeps a short ai_addr from being read past its end; unlike
      // ListInterfaces, other families are skipped here rather than kept.
      if (it->ai_family == AF_INET && it->ai_addrlen >= sizeof(sockaddr_in)) {
        std::memcpy(&a.v4, it->ai_addr, sizeof(sockaddr_in));
      } else if (it->ai_family == AF_INET6 && it->ai_addrlen >= sizeof(sockaddr_in6)) {
        std::memcpy(&a.v6, it->ai_addr, sizeof(sockaddr_in6));
      } else {
        continue;
      }
      out.push_back(a);
    }
    ::freeaddrinfo(result);
    return true;
  }

  std::string HostName() override {
    char name[256] = {};
    // Passing one byte less than the zeroed buffer leaves a terminating NUL even when the name is
    // truncated.
    if (::gethostname(name, sizeof name - 1) != 0) return {};
    return name;
  }
};

SystemAddressSource g_systemSource;
std::atomic<AddressSource*> g_source{&g_systemSource};

}  // namespace

AddressSource& GetAddressSource() { return *g_source.load(std::memory_order_acquire); }

void SetAddressSourceForTesting(AddressSource* source) {
  // nullptr restores the system source, so GetAddressSource never dereferences null; the release
  // store pairs with its acquire load.
  g_source.store(source != nullptr ? source : &g_systemSource, std::memory_order_release);
}

}  // namespace morvane
