// Private network namespaces for tests that run tamsel with the real link
// SDK. The SDK binds fixed ports (TCP 20330, UDP 20331) on every usable
// address and announces itself on the LAN, so such a test must never share
// the machine's network: it moves itself into a fresh namespace first, and
// every process it starts afterwards inherits it.
#pragma once

#include <string>
#include <vector>

namespace tamsel_test {

enum class Network {
  // Loopback up, nothing else: the SDK finds no usable address.
  kLoopbackOnly,
  // Loopback up plus a veth pair lan0/lan1 with 10.77.0.1/24, 10.77.0.2/24,
  // 169.254.10.1/16 and fd77::1/64 on lan0 (dummy interfaces cannot be
  // created here): the SDK finds four usable addresses, all local to the
  // namespace.
  kLan,
};

// Moves the calling thread into a fresh network namespace (a fresh user
// namespace too when not privileged) shaped as `network`. Each call gives a
// new, empty namespace; the previous one goes away with its last process.
// Returns an empty text on success, else what failed: the caller must then
// start nothing.
std::string enter_private_network(Network network);

// A socket of the calling thread's namespace as the kernel lists it.
struct KernelSocket {
  std::string address;  // numeric text ("10.77.0.1", "fd77::1", "0.0.0.0", "::")
  unsigned port;
  unsigned state;  // TCP state number (10 = listening, 6 = TIME_WAIT); 7 for unconnected UDP
};

// The sockets of "tcp" or "udp" (both address families), from /proc.
std::vector<KernelSocket> kernel_sockets(const std::string& protocol);

}  // namespace tamsel_test
