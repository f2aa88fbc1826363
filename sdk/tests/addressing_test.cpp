/*
 * Checks the address and interface rules against tables and a fake address source. It covers which
 * IPv4 and IPv6 addresses count as unusable, which interface names count as virtual and what
 * penalty a name and flags give. It also covers how CollectCandidates4 and CollectCandidates6
 * filter, score, de-duplicate and order addresses, and when they fall back to a host-name lookup.
 */
#include "net/addressing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/sock_addr.h"
#include "support/fake_network.h"

namespace morvane {
namespace {

using testing::FakeAddressSource;
using testing::Iface;
using testing::Ip;

TEST(Addressing, UnusableIPv4Table) {
  const struct {
    const char* address;
    bool unusable;
  } cases[] = {{"0.0.0.0", true},      {"255.255.255.255", true}, {"0.1.2.3", true},     {"224.0.0.1", true},
               {"240.1.1.1", true},    {"127.0.0.1", true},       {"127.255.1.1", true}, {"192.0.0.8", true},
               {"192.0.1.8", false},   {"169.254.3.4", false},    {"10.0.0.1", false},   {"223.255.255.254", false},
               {"192.168.1.20", false}};
  for (const auto& c : cases) EXPECT_EQ(IsUnusableIPv4(Ip(c.address).v4.sin_addr), c.unusable) << c.address;
}

TEST(Addressing, UnusableIPv6Table) {
  const struct {
    const char* address;
    bool unusable;
  } cases[] = {{"::", true},       {"::1", true},      {"ff02::1", true},         {"fe80::1", true},
               {"fec0::1", true},  {"ffff::1", true},  {"::ffff:10.0.0.1", true}, {"::10.0.0.1", true},
               {"fe7f::1", false}, {"fd00::1", false}, {"2001:db8::1", false},    {"1::1", false}};
  // fe7f::1, just below fe80, stays usable. Both the ::ffff: form and the bare :: form of an IPv4
  // address are refused.
  for (const auto& c : cases) EXPECT_EQ(IsUnusableIPv6(Ip(c.address).v6.sin6_addr), c.unusable) << c.address;
}

TEST(Addressing, VirtualNamesAndPenalties) {
  const struct {
    const char* name;
    unsigned flags;
    bool isVirtual;
    int32_t penalty;
  } cases[] = {
      {"eth0", IFF_BROADCAST, false, 0},
      {"eth0", 0, false, 100},
      {"ppp0", IFF_POINTOPOINT | IFF_BROADCAST, false, 800},
      {"docker0", IFF_BROADCAST, true, 1000},
      {"br-docker", IFF_BROADCAST, true, 1000},
      {"VETH12", IFF_BROADCAST, true, 1000},
      {"tap3", IFF_BROADCAST, true, 1000},
      {"Tailscale0", IFF_POINTOPOINT, true, 1800},
      {"wg-WireGuard", 0, true, 1100},
      {"tun0", IFF_POINTOPOINT, false, 1800},
      {"dummy0", IFF_BROADCAST, false, 1000},
      {"enp3s0", IFF_BROADCAST, false, 0},
      {"", IFF_BROADCAST, false, 0},
  };
  // The penalty does not follow the virtual flag. tun0 and dummy0 are not virtual yet carry
  // penalties, and eth0 gets 100 without IFF_BROADCAST. The empty name scores like an ordinary
  // name, while null gets kPenaltyNoName.
  for (const auto& c : cases) {
    EXPECT_EQ(IsVirtualInterfaceName(c.name), c.isVirtual) << c.name;
    EXPECT_EQ(InterfacePenalty(c.name, c.flags), c.penalty) << c.name;
  }
  EXPECT_EQ(InterfacePenalty(nullptr, IFF_BROADCAST), kPenaltyNoName);
  EXPECT_FALSE(IsVirtualInterfaceName(nullptr));
}

// Renders each candidate as address/score so that a whole ranked list compares in one EXPECT. Only
// the v4 member of the zeroed SockAddr is set.
std::vector<std::string> Texts4(const std::vector<AddrCandidate4>& list) {
  std::vector<std::string> out;
  for (const auto& c : list) {
    SockAddr a{};
    a.v4 = c.addr;
    out.push_back(AddressText(a) + "/" + std::to_string(c.score));
  }
  return out;
}

std::vector<std::string> Texts6(const std::vector<AddrCandidate6>& list) {
  std::vector<std::string> out;
  for (const auto& c : list) {
    SockAddr a{};
    a.v6 = c.addr;
    out.push_back(AddressText(a) + "/" + std::to_string(c.score));
  }
  return out;
}

TEST(Candidates, FilteredScoredAndRanked4) {
  FakeAddressSource net;
  const unsigned up = IFF_UP | IFF_BROADCAST;
  net.interfaces = {
      Iface("lo", "127.0.0.1", IFF_UP | IFF_LOOPBACK),
      Iface("docker0", "172.17.0.1", up),
      Iface("eth0", "192.168.1.20", up),
      Iface("eth1", "169.254.10.1", up),
      Iface("eth2", "10.0.0.5", IFF_BROADCAST),  // down
      Iface("wlan0", "192.168.1.30", up),
      Iface("br0", "172.17.0.1", up),  // same address as docker0: lower score kept
      Iface("eth0", "fd00::5", up),    // other family
      Iface("ppp0", "100.64.0.1", IFF_UP | IFF_POINTOPOINT),
  };
  InterfaceAddress noAddress = Iface("eth9", "10.9.9.9", up);
  noAddress.hasAddress = false;
  net.interfaces.push_back(noAddress);

  std::vector<AddrCandidate4> out;
  ASSERT_TRUE(CollectCandidates4("testhost", out));
  EXPECT_EQ(Texts4(out), (std::vector<std::string>{"172.17.0.1/0", "192.168.1.20/0", "192.168.1.30/0",
                                                   "169.254.10.1/200", "100.64.0.1/800"}));
}

TEST(Candidates, FilteredScoredAndRanked6) {
  FakeAddressSource net;
  const unsigned up = IFF_UP | IFF_BROADCAST;
  net.interfaces = {
      Iface("eth0", "fe80::1", up, 2), Iface("eth0", "2001:db8::2", up),    Iface("eth0", "fd00::2", up),
      Iface("eth0", "3fff::1", up),    Iface("docker0", "2001:db8::1", up), Iface("eth0", "4000::1", up),
  };
  std::vector<AddrCandidate6> out;
  ASSERT_TRUE(CollectCandidates6("testhost", out));
  // fe80::1 is dropped. fd00::2 scores 50 and 4000::1 scores 100, against 0 for 2001:db8::2 and
  // 3fff::1, and docker0's penalty puts its address last.
  EXPECT_EQ(Texts6(out),
            (std::vector<std::string>{"2001:db8::2/0", "3fff::1/0", "fd00::2/50", "4000::1/100", "2001:db8::1/1000"}));
}

TEST(Candidates, HostNameFallbackOnlyWhenNoInterfaceList) {
  FakeAddressSource net;
  net.hosts["testhost"] = {Ip("10.1.1.1"), Ip("169.254.1.1"), Ip("127.0.1.1"), Ip("fd00::9"), Ip("2001:db8::9")};
  std::vector<AddrCandidate4> out4;
  std::vector<AddrCandidate6> out6;

  net.interfacesReadable = false;
  ASSERT_TRUE(CollectCandidates4("testhost", out4));
  EXPECT_EQ(Texts4(out4), (std::vector<std::string>{"10.1.1.1/5000", "169.254.1.1/5200"}));
  ASSERT_TRUE(CollectCandidates6("testhost", out6));
  EXPECT_EQ(Texts6(out6), (std::vector<std::string>{"2001:db8::9/5000", "fd00::9/5050"}));

  net.interfacesReadable = true;  // readable but empty: still the fallback
  ASSERT_TRUE(CollectCandidates4("testhost", out4));
  // Two again, not four: the call replaces what out4 held instead of appending to it.
  EXPECT_EQ(out4.size(), 2u);

  net.interfaces = {Iface("lo", "127.0.0.1", IFF_UP | IFF_LOOPBACK)};  // non-empty: no fallback
  ASSERT_TRUE(CollectCandidates4("testhost", out4));
  EXPECT_TRUE(out4.empty());

  net.interfaces.clear();
  // An unknown host with an empty interface list is the only case here that returns false.
  EXPECT_FALSE(CollectCandidates4("unknown-host", out4));
}

}  // namespace
}  // namespace morvane
