// A UDP socket on 127.0.0.1 that a test plays the server (or a sender) on.
// Receives wait at most kPatience, so a broken client fails a test instead
// of hanging it; nothing passes or fails on timing.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <stdexcept>

#include "support/frames.h"
#include "support/socket_pair.h"

namespace morvane_headset::test {

class UdpPeer {
 public:
  UdpPeer() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopback(0);
    socklen_t length = sizeof address;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("udp peer cannot bind");
    }
    port_ = ntohs(address.sin_port);
  }
  ~UdpPeer() { ::close(fd_); }
  UdpPeer(const UdpPeer&) = delete;
  UdpPeer& operator=(const UdpPeer&) = delete;

  std::uint16_t port() const { return port_; }
  // Port of the last datagram's sender.
  std::uint16_t last_sender() const { return last_sender_; }

  void send_to(std::uint16_t port, const Bytes& datagram) const {
    const sockaddr_in address = loopback(port);
    ::sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  }
  // Replies to the sender of the last datagram received.
  void reply(const Bytes& datagram) const { send_to(last_sender_, datagram); }

  // The next datagram, or nothing after `patience`.
  std::optional<Bytes> receive(std::chrono::milliseconds patience = kPatience) {
    pollfd waiter{fd_, POLLIN, 0};
    if (::poll(&waiter, 1, static_cast<int>(patience.count())) <= 0) return std::nullopt;
    Bytes buffer(65536);
    sockaddr_in from{};
    socklen_t length = sizeof from;
    const ssize_t n = ::recvfrom(fd_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &length);
    if (n < 0) return std::nullopt;
    last_sender_ = ntohs(from.sin_port);
    buffer.resize(static_cast<std::size_t>(n));
    return buffer;
  }
  // Whatever has already arrived, without waiting.
  std::optional<Bytes> poll_now() { return receive(std::chrono::milliseconds(0)); }

  static sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    return address;
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::uint16_t last_sender_ = 0;
};

}  // namespace morvane_headset::test
