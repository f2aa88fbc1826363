/*
 * Builds, compares and prints the SockAddr union, picking the IPv4 or IPv6 member by the family
 * field in the shared sockaddr header. Any family other than AF_INET and AF_INET6 never matches
 * and prints as empty text.
 */
#include "net/sock_addr.h"

#include <arpa/inet.h>

#include <cstring>

namespace morvane {

SockAddr MakeSockAddr4(const in_addr& address, int port) {
  SockAddr a;
  // Zeroing the whole union first leaves sin_zero, sin6_flowinfo and any unused tail bytes at
  // zero.
  std::memset(&a, 0, sizeof a);
  a.v4.sin_family = AF_INET;
  // The port is cut to 16 bits, so a value outside 0..65535 wraps, e.g. 65536 becomes 0.
  a.v4.sin_port = htons(static_cast<uint16_t>(port));
  a.v4.sin_addr = address;
  return a;
}

SockAddr MakeSockAddr6(const in6_addr& address, int port, uint32_t scopeId) {
  SockAddr a;
  std::memset(&a, 0, sizeof a);
  a.v6.sin6_family = AF_INET6;
  a.v6.sin6_port = htons(static_cast<uint16_t>(port));
  a.v6.sin6_addr = address;
  a.v6.sin6_scope_id = scopeId;
  return a;
}

socklen_t SockAddrLength(const SockAddr& a) {
  // Every family other than AF_INET6, including an unset family 0, gets the IPv4 length.
  return a.sa.sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

int SockAddrPort(const SockAddr& a) { return ntohs(a.sa.sa_family == AF_INET6 ? a.v6.sin6_port : a.v4.sin_port); }

bool SameEndpoint(const SockAddr& a, const SockAddr& b) {
  if (a.sa.sa_family != b.sa.sa_family) return false;
  if (a.sa.sa_family == AF_INET) {
    // Both fields are compared in network order as stored; equality needs no byte swap.
    return a.v4.sin_port == b.v4.sin_port && a.v4.sin_addr.s_addr == b.v4.sin_addr.s_addr;
  }
  if (a.sa.sa_family == AF_INET6) {
    return a.v6.sin6_port == b.v6.sin6_port && a.v6.sin6_scope_id == b.v6.sin6_scope_id &&
           std::memcmp(&a.v6.sin6_addr, &b.v6.sin6_addr, sizeof(in6_addr)) == 0;
  }
  return false;
}

bool SameHost(const SockAddr& a, const SockAddr& b) {
  if (a.sa.sa_family != b.sa.sa_family) return false;
  if (a.sa.sa_family == AF_INET) return a.v4.sin_addr.s_addr == b.v4.sin_addr.s_addr;
  if (a.sa.sa_family == AF_INET6) return std::memcmp(&a.v6.sin6_addr, &b.v6.sin6_addr, sizeof(in6_addr)) == 0;
  return false;
}

std::string AddressText(const SockAddr& a) {
  char text[INET6_ADDRSTRLEN] = {};
  if (a.sa.sa_family == AF_INET) {
    inet_ntop(AF_INET, &a.v4.sin_addr, text, sizeof text);
  } else if (a.sa.sa_family == AF_INET6) {
    inet_ntop(AF_INET6, &a.v6.sin6_addr, text, sizeof text);
  }
  // The buffer starts zeroed, so an unknown family or a failed inet_ntop yields an empty string.
  return text;
}

bool IsWildcard(const SockAddr& a) {
  if (a.sa.sa_family == AF_INET) return a.v4.sin_addr.s_addr == htonl(INADDR_ANY);
  if (a.sa.sa_family == AF_INET6) return std::memcmp(&a.v6.sin6_addr, &in6addr_any, sizeof(in6_addr)) == 0;
  return false;
}

}  // namespace morvane
