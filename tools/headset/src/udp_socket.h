// A UDP socket owned by one object: name resolution, bind or connect,
// datagram send, and a receive that waits until a deadline. Not
// thread-safe; one thread per socket.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <variant>

#include "morvane_headset/result.h"
#include "morvane_headset/wire.h"

namespace morvane_headset::detail {

// An IPv4 or IPv6 socket address.
struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;

  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
  sockaddr* get() { return reinterpret_cast<sockaddr*>(&storage); }
  // "1.2.3.4:5" or "[::1]:5".
  std::string text() const;
  // Same address, ports aside.
  bool same_host(const SocketAddress& other) const;
};

// Resolves a numeric address or a name for UDP (the first result).
Result<SocketAddress> resolve_udp(const std::string& host, std::uint16_t port);

struct Received {
  std::size_t bytes = 0;
  SocketAddress from;
};
struct WaitTimedOut {};
struct SocketFailed {
  int error = 0;
};
using ReceiveOutcome = std::variant<Received, WaitTimedOut, SocketFailed>;

class UdpSocket {
 public:
  UdpSocket() = default;
  ~UdpSocket();
  UdpSocket(UdpSocket&& other) noexcept;
  UdpSocket& operator=(UdpSocket&& other) noexcept;
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  // Bound to `address`:`port` (port 0 picks one), SO_REUSEADDR if asked.
  static Result<UdpSocket> bound(const std::string& address, std::uint16_t port, bool reuse_address);
  // Unbound, of the family of `peer`, connected to it if asked.
  static Result<UdpSocket> toward(const SocketAddress& peer, bool connect);

  int fd() const { return fd_; }
  bool open() const { return fd_ >= 0; }
  std::uint16_t local_port() const;
  // Sends one datagram (to the connected peer when `to` is null).
  Status send(ByteView datagram, const SocketAddress* to = nullptr) const;
  // One datagram into `buffer`, waiting until `deadline` for it.
  ReceiveOutcome receive(std::span<std::uint8_t> buffer, std::chrono::steady_clock::time_point deadline) const;
  void close();

 private:
  explicit UdpSocket(int fd) : fd_(fd) {}
  int fd_ = -1;
};

std::string os_error(int error_number);

// The socket of an opened remote path and the server's public address.
struct RemoteSocket {
  UdpSocket socket;
  SocketAddress server;
};

}  // namespace morvane_headset::detail
