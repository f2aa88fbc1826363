/*
 * Decides whether a peer address counts as local. IPv4-mapped IPv6 peers are first turned into
 * plain IPv4. The address is then checked against fixed loopback, private and link-local ranges,
 * and last against this host's interface prefixes. The one-argument IsLocalPeer reads those
 * prefixes from getifaddrs on every call and passes them to the two-argument form.
 */
#include "net/local_peer.h"

#include <arpa/inet.h>
#include <ifaddrs.h>

#include <cstring>

namespace morvane {
namespace {

bool InRange4(uint32_t host, uint32_t network, int bits) {
  // With bits 0 the shift would move a 32-bit value by 32, which C++ leaves undefined, so that
  // case becomes an empty mask that matches everything; bits 12 gives 0xfff00000.
  const uint32_t mask = bits == 0 ? 0 : ~uint32_t{0} << (32 - bits);
  return (host & mask) == (network & mask);
}

bool IsLocal4(uint32_t a) {
  return InRange4(a, 0x7f000000, 8) || InRange4(a, 0x0a000000, 8) || InRange4(a, 0xac100000, 12) ||
         InRange4(a, 0xc0a80000, 16) || InRange4(a, 0xa9fe0000, 16);
}

bool IsLocal6(const in6_addr& a) {
  if (IN6_IS_ADDR_LOOPBACK(&a) || IN6_IS_ADDR_LINKLOCAL(&a)) return true;
  return (a.s6_addr[0] & 0xfe) == 0xfc;  // fc00::/7
}

bool InPrefix(const SockAddr& peer, const InterfacePrefix& p) {
  // A prefix of another family, or one whose netmask family differs from its address, never
  // matches.
  if (peer.sa.sa_family != p.address.sa.sa_family || p.netmask.sa.sa_family != p.address.sa.sa_family) return false;
  if (peer.sa.sa_family == AF_INET) {
    const uint32_t mask = p.netmask.v4.sin_addr.s_addr;
    return (peer.v4.sin_addr.s_addr & mask) == (p.address.v4.sin_addr.s_addr & mask);
  }
  for (int i = 0; i < 16; ++i) {
    const uint8_t mask = p.netmask.v6.sin6_addr.s6_addr[i];
    if ((peer.v6.sin6_addr.s6_addr[i] & mask) != (p.address.v6.sin6_addr.s6_addr[i] & mask)) return false;
  }
  return true;
}

// An IPv4-mapped IPv6 peer as the IPv4 address it is.
SockAddr Unmapped(const SockAddr& peer) {
  if (peer.sa.sa_family != AF_INET6 || !IN6_IS_ADDR_V4MAPPED(&peer.v6.sin6_addr)) return peer;
  in_addr v4{};
  std::memcpy(&v4, peer.v6.sin6_addr.s6_addr + 12, 4);
  return MakeSockAddr4(v4, ntohs(peer.v6.sin6_port));
}

}  // namespace

bool IsLocalPeer(const SockAddr& peer, const std::vector<InterfacePrefix>& prefixes) {
  const SockAddr a = Unmapped(peer);
  if (a.sa.sa_family == AF_INET && IsLocal4(ntohl(a.v4.sin_addr.s_addr))) return true;
  if (a.sa.sa_family == AF_INET6 && IsLocal6(a.v6.sin6_addr)) return true;
  for (const InterfacePrefix& p : prefixes) {
    if (InPrefix(a, p)) return true;
  }
  return false;
}

bool IsLocalPeer(const SockAddr& peer) {
  std::vector<InterfacePrefix> prefixes;
  ifaddrs* list = nullptr;
  // If getifaddrs fails, prefixes stays empty and only the fixed ranges decide.
  if (::getifaddrs(&list) == 0) {
    for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
      if (i->ifa_addr == nullptr || i->ifa_netmask == nullptr) continue;
      const int family = i->ifa_addr->sa_family;
      if (family != AF_INET && family != AF_INET6) continue;
      InterfacePrefix p;
      const size_t size = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
      std::memcpy(&p.address, i->ifa_addr, size);
      std::memcpy(&p.netmask, i->ifa_netmask, size);
      // InPrefix rejects a netmask whose family differs from its address, so the family is copied
      // from the address here.
      p.netmask.sa.sa_family = static_cast<sa_family_t>(family);
      prefixes.push_back(p);
    }
    ::freeifaddrs(list);
  }
  return IsLocalPeer(peer, prefixes);
}

}  // namespace morvane
