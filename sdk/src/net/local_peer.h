// Whether a peer address is on the home side of the network. Remote access
// (a headset away from home) is gated by the owner's switch and password;
// headsets on the LAN are not.
#pragma once

#include <vector>

#include "net/sock_addr.h"

namespace morvane {

// A network prefix of one of this host's interfaces.
struct InterfacePrefix {
  SockAddr address{};
  SockAddr netmask{};
};

// Loopback, private IPv4 (10/8, 172.16/12, 192.168/16), link-local
// (169.254/16, fe80::/10), IPv6 unique-local (fc00::/7), or inside one of
// `prefixes` (IPv4-mapped IPv6 addresses are judged as IPv4).
bool IsLocalPeer(const SockAddr& peer, const std::vector<InterfacePrefix>& prefixes);
// The same against the host's interfaces as they are now.
bool IsLocalPeer(const SockAddr& peer);

}  // namespace morvane
