/*
 * Decides which local IPv4 and IPv6 addresses are listening candidates and ranks them by a score
 * where lower is better. CollectCandidates4 and CollectCandidates6 read the interface list from
 * the process-wide AddressSource, or resolve the host name when that list is unreadable or empty.
 * Each kept address gets an interface penalty (or the host-name base) plus a kind score, is merged
 * through AddOrKeepLower, and the result is sorted by Less4 or Less6. The classifiers for unusable
 * ranges, link-local addresses and IPv6 kinds are also used by the bound-socket code to rank
 * addresses that are no longer candidates.
 */
#include "net/addressing.h"

#include <arpa/inet.h>
#include <net/if.h>

#include <algorithm>
#include <cstring>
#include <type_traits>

#include "net/address_source.h"

namespace morvane {
namespace {

char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string LowerCopy(const char* text) {
  std::string s(text);
  for (char& c : s) c = LowerAscii(c);
  return s;
}

// rfind from position 0 can only match at the start, so this is a prefix test.
bool StartsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

// Linear de-duplication by address, plus scope id for IPv6, so one link-local address on two
// interfaces stays twice; a duplicate with a lower score overwrites the listed entry's score and
// order, an equal or higher one is dropped.
template <typename Candidate>
void AddOrKeepLower(std::vector<Candidate>& list, const Candidate& c) {
  for (Candidate& existing : list) {
    bool same;
    if constexpr (std::is_same_v<Candidate, AddrCandidate4>) {
      same = existing.addr.sin_addr.s_addr == c.addr.sin_addr.s_addr;
    } else {
      same = std::memcmp(&existing.addr.sin6_addr, &c.addr.sin6_addr, sizeof(in6_addr)) == 0 &&
             existing.addr.sin6_scope_id == c.addr.sin6_scope_id;
    }
    if (same) {
      if (c.score < existing.score) {
        existing.score = c.score;
        existing.order = c.order;
      }
      return;
    }
  }
  list.push_back(c);
}

bool Less4(const AddrCandidate4& a, const AddrCandidate4& b) {
  if (a.score != b.score) return a.score < b.score;
  const uint32_t x = ntohl(a.addr.sin_addr.s_addr), y = ntohl(b.addr.sin_addr.s_addr);
  if (x != y) return x < y;
  return a.order < b.order;
}

bool Less6(const AddrCandidate6& a, const AddrCandidate6& b) {
  if (a.score != b.score) return a.score < b.score;
  const int c = std::memcmp(&a.addr.sin6_addr, &b.addr.sin6_addr, sizeof(in6_addr));
  if (c != 0) return c < 0;
  if (a.addr.sin6_scope_id != b.addr.sin6_scope_id) return a.addr.sin6_scope_id < b.addr.sin6_scope_id;
  return a.order < b.order;
}

// Interface entries that can carry a usable address of `family`.
bool EligibleInterface(const InterfaceAddress& entry, int family) {
  // Only named, up, non-loopback entries whose address matches `family` pass.
  return entry.hasAddress && entry.hasName && (entry.flags & IFF_UP) != 0 && (entry.flags & IFF_LOOPBACK) == 0 &&
         entry.address.sa.sa_family == family;
}

}  // namespace

bool IsUnusableIPv4(const in_addr& address) {
  const uint32_t a = ntohl(address.s_addr);
  const uint32_t first = a >> 24;
  if (a == 0 || a == 0xffffffffu) return true;
  if (first == 0 || first >= 224 || first == 127) return true;
  return (a & 0xffffff00u) == 0xc0000000u;  // 192.0.0.0/24
}

bool IsUnusableIPv6(const in6_addr& address) {
  const uint8_t* b = address.s6_addr;
  static const uint8_t kZero12[12] = {};
  static const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(b, kZero12, 12) == 0) return true;  // ::/96, with :: and ::1
  if (b[0] == 0xff) return true;                      // multicast
  if (b[0] == 0xfe && b[1] >= 0x80) return true;      // fe80::/9
  return std::memcmp(b, kMapped, 12) == 0;            // ::ffff:0:0/96
}

bool IsLinkLocal4(const in_addr& address) { return (ntohl(address.s_addr) & 0xffff0000u) == 0xa9fe0000u; }

int32_t IPv6KindScore(const in6_addr& address) {
  const uint8_t first = address.s6_addr[0];
  // Masking 0xfe matches first bytes 0xfc and 0xfd; masking 0xe0 against 0x20 matches 0x20 through
  // 0x3f.
  if ((first & 0xfe) == 0xfc) return kScoreUniqueLocal6;
  if ((first & 0xe0) == 0x20) return kScoreGlobal6;
  return kScoreOther6;
}

bool IsVirtualInterfaceName(const char* name) {
  if (name == nullptr) return false;
  const std::string n = LowerCopy(name);
  // Tests run on the lower-cased name, so "Docker0" and "vEthernet (WSL)" both match; the
  // substring list catches names where the marker is not at the start.
  for (const char* prefix : {"tap", "veth", "docker", "vmnet", "vbox"}) {
    if (StartsWith(n, prefix)) return true;
  }
  for (const char* part : {"virtual", "hyper-v", "vethernet", "vmware", "virtualbox", "wintun", "wireguard", "openvpn",
                           "tailscale", "zerotier", "docker", "wsl"}) {
    if (n.find(part) != std::string::npos) return true;
  }
  return false;
}

int32_t InterfacePenalty(const char* name, unsigned flags) {
  if (name == nullptr) return kPenaltyNoName;
  // Base by flags: point-to-point 800, else broadcast 0, else 100. A dummy, tun or virtual name
  // adds 1000, so a broadcast docker0 scores 1000 and a point-to-point tun0 scores 1800.
  int32_t penalty = (flags & IFF_POINTOPOINT) != 0 ? kPenaltyPointToPoint
                    : (flags & IFF_BROADCAST) != 0 ? 0
                                                   : kPenaltyNoBroadcast;
  // An empty name skips the name tests and keeps only the flag penalty.
  if (*name != '\0') {
    const std::string n = LowerCopy(name);
    if (StartsWith(n, "dummy") || StartsWith(n, "tun") || IsVirtualInterfaceName(name)) penalty += kPenaltyVirtual;
  }
  return penalty;
}

bool CollectCandidates4(const std::string& hostName, std::vector<AddrCandidate4>& out) {
  out.clear();
  AddressSource& source = GetAddressSource();
  std::vector<InterfaceAddress> interfaces;
  int32_t order = 0;
  // The host-name lookup is only a fallback: when any entry is listed, even if none is eligible,
  // out may end empty and true is still returned.
  if (source.ListInterfaces(interfaces) && !interfaces.empty()) {
    for (const InterfaceAddress& entry : interfaces) {
      if (!EligibleInterface(entry, AF_INET) || IsUnusableIPv4(entry.address.v4.sin_addr)) continue;
      AddrCandidate4 c{};
      c.addr.sin_family = AF_INET;
      c.addr.sin_addr = entry.address.v4.sin_addr;
      c.score =
          InterfacePenalty(entry.name.c_str(), entry.flags) + (IsLinkLocal4(c.addr.sin_addr) ? kScoreLinkLocal4 : 0);
      c.order = order++;
      AddOrKeepLower(out, c);
    }
  } else {
    std::vector<SockAddr> resolved;
    // False leaves out empty; RebuildBoundSockets then leaves its existing sockets unmarked.
    if (!source.Resolve(hostName, AF_INET, resolved)) return false;
    for (const SockAddr& a : resolved) {
      if (a.sa.sa_family != AF_INET || IsUnusableIPv4(a.v4.sin_addr)) continue;
      AddrCandidate4 c{};
      c.addr.sin_family = AF_INET;
      c.addr.sin_addr = a.v4.sin_addr;
      // No interface flags are known here, so the 5000 base plus the link-local weight is the
      // whole score.
      c.score = kScoreByHostName + (IsLinkLocal4(c.addr.sin_addr) ? kScoreLinkLocal4 : 0);
      c.order = order++;
      AddOrKeepLower(out, c);
    }
  }
  // order, the discovery position, is the last tie-break, so equal scores and addresses still sort
  // the same way each time.
  std::sort(out.begin(), out.end(), Less4);
  return true;
}

bool CollectCandidates6(const std::string& hostName, std::vector<AddrCandidate6>& out) {
  out.clear();
  AddressSource& source = GetAddressSource();
  std::vector<InterfaceAddress> interfaces;
  int32_t order = 0;
  if (source.ListInterfaces(interfaces) && !interfaces.empty()) {
    for (const InterfaceAddress& entry : interfaces) {
      if (!EligibleInterface(entry, AF_INET6) || IsUnusableIPv6(entry.address.v6.sin6_addr)) continue;
      AddrCandidate6 c{};
      c.addr.sin6_family = AF_INET6;
      c.addr.sin6_addr = entry.address.v6.sin6_addr;
      c.addr.sin6_scope_id = entry.address.v6.sin6_scope_id;
      // Example: on a broadcast eth0, 2001:db8::1 scores 0 and fd00::1 scores 50; the same global
      // address on tun0 scores 1800.
      c.score = InterfacePenalty(entry.name.c_str(), entry.flags) + IPv6KindScore(c.addr.sin6_addr);
      c.order = order++;
      AddOrKeepLower(out, c);
    }
  } else {
    std::vector<SockAddr> resolved;
    if (!source.Resolve(hostName, AF_INET6, resolved)) return false;
    for (const SockAddr& a : resolved) {
      if (a.sa.sa_family != AF_INET6 || IsUnusableIPv6(a.v6.sin6_addr)) continue;
      AddrCandidate6 c{};
      c.addr.sin6_family = AF_INET6;
      c.addr.sin6_addr = a.v6.sin6_addr;
      c.addr.sin6_scope_id = a.v6.sin6_scope_id;
      c.score = kScoreByHostName + IPv6KindScore(c.addr.sin6_addr);
      c.order = order++;
      AddOrKeepLower(out, c);
    }
  }
  std::sort(out.begin(), out.end(), Less6);
  return true;
}

}  // namespace morvane
