// One socket address of either family, as stored in socket lists, sessions
// and relay entries (IPv4 16 bytes, IPv6 28 bytes; port in network order).
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <string>

namespace morvane {

union SockAddr {
  sockaddr sa;
  sockaddr_in v4;
  sockaddr_in6 v6;
};

SockAddr MakeSockAddr4(const in_addr& address, int port);
SockAddr MakeSockAddr6(const in6_addr& address, int port, uint32_t scopeId);
socklen_t SockAddrLength(const SockAddr& a);
int SockAddrPort(const SockAddr& a);
// Same family, port and address (IPv6: and scope id).
bool SameEndpoint(const SockAddr& a, const SockAddr& b);
// Same family and address, any port.
bool SameHost(const SockAddr& a, const SockAddr& b);
// Numeric address text from inet_ntop, empty for an unknown family.
std::string AddressText(const SockAddr& a);
bool IsWildcard(const SockAddr& a);

}  // namespace morvane
