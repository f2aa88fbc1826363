#include "net/local_peer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

namespace morvane {
namespace {

// Tries IPv4 first, then IPv6, always with port 1. Text in neither form fails the EXPECT but still
// returns the address built from the zeroed in6_addr.
SockAddr Parse(const char* text) {
  in_addr v4{};
  if (::inet_pton(AF_INET, text, &v4) == 1) return MakeSockAddr4(v4, 1);
  in6_addr v6{};
  EXPECT_EQ(::inet_pton(AF_INET6, text, &v6), 1) << text;
  return MakeSockAddr6(v6, 1, 0);
}

TEST(LocalPeerTest, HomeAddressesAndTheHostsOwnPrefixes) {
  InterfacePrefix office;
  office.address = Parse("203.0.113.10");
  office.netmask = Parse("255.255.255.0");
  const std::vector<InterfacePrefix> prefixes{office};
  const std::pair<const char*, bool> cases[] = {
      {"127.0.0.1", true},       {"10.1.2.3", true},     {"172.16.0.1", true},
      {"172.31.255.1", true},    {"172.32.0.1", false},  {"192.168.1.20", true},
      {"169.254.7.7", true},     {"203.0.113.99", true}, {"203.0.114.1", false},
      {"8.8.8.8", false},        {"::1", true},          {"fe80::1", true},
      {"fd12::5", true},         {"2001:db8::1", false}, {"::ffff:10.0.0.1", true},
      {"::ffff:8.8.4.4", false},
  };
  for (const auto& [text, local] : cases) EXPECT_EQ(IsLocalPeer(Parse(text), prefixes), local) << text;
}

}  // namespace
}  // namespace morvane
