// UDP socket helpers (see udp_socket.h).
#include "udp_socket.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace morvane_headset::detail {

// The text is copied into a std::string at once, since strerror's buffer may be reused by a later
// call.
std::string os_error(int error_number) { return std::strerror(error_number); }

// ss_family picks the layout, and anything other than AF_INET6 is read as IPv4. IPv6 text is
// bracketed to keep the port separate, as in [::1]:5.
std::string SocketAddress::text() const {
  char host[INET6_ADDRSTRLEN] = {};
  if (storage.ss_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&storage);
    ::inet_ntop(AF_INET6, &v6->sin6_addr, host, sizeof host);
    return "[" + std::string(host) + "]:" + std::to_string(ntohs(v6->sin6_port));
  }
  const auto* v4 = reinterpret_cast<const sockaddr_in*>(&storage);
  ::inet_ntop(AF_INET, &v4->sin_addr, host, sizeof host);
  return std::string(host) + ":" + std::to_string(ntohs(v4->sin_port));
}

// Only address bytes are compared. Ports, IPv6 flow info and scope are ignored, and an IPv4
// address never equals an IPv6 one.
bool SocketAddress::same_host(const SocketAddress& other) const {
  if (storage.ss_family != other.storage.ss_family) return false;
  if (storage.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&storage);
    const auto* b = reinterpret_cast<const sockaddr_in6*>(&other.storage);
    return std::memcmp(&a->sin6_addr, &b->sin6_addr, sizeof a->sin6_addr) == 0;
  }
  const auto* a = reinterpret_cast<const sockaddr_in*>(&storage);
  const auto* b = reinterpret_cast<const sockaddr_in*>(&other.storage);
  return a->sin_addr.s_addr == b->sin_addr.s_addr;
}

Result<SocketAddress> resolve_udp(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* addresses = nullptr;
  const std::string port_text = std::to_string(port);
  if (const int rc = ::getaddrinfo(host.c_str(), port_text.c_str(), &hints, &addresses); rc != 0) {
    return Status::failure("cannot resolve " + host + ": " + ::gai_strerror(rc));
  }
  SocketAddress address;
  // Only the first getaddrinfo result is used. Its length is capped at the storage size before the
  // copy, and the list is freed before returning.
  address.length = static_cast<socklen_t>(std::min<std::size_t>(addresses->ai_addrlen, sizeof address.storage));
  std::memcpy(&address.storage, addresses->ai_addr, address.length);
  ::freeaddrinfo(addresses);
  return address;
}

UdpSocket::~UdpSocket() { close(); }

// The moved-from socket is left at -1, so its destructor closes nothing.
UdpSocket::UdpSocket(UdpSocket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

UdpSocket& UdpSocket::operator=(UdpSocket&& other) noexcept {
  // Self-assignment is skipped; otherwise close() would close the very descriptor being kept.
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void UdpSocket::close() {
  // Resetting fd_ lets close run more than once, as the destructor and the transport's close both
  // may.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Result<UdpSocket> UdpSocket::bound(const std::string& address, std::uint16_t port, bool reuse_address) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  // With AI_NUMERICHOST the listen address must be a literal; no name lookup is done.
  hints.ai_flags = AI_NUMERICHOST | AI_PASSIVE;
  addrinfo* addresses = nullptr;
  const std::string port_text = std::to_string(port);
  if (const int rc = ::getaddrinfo(address.c_str(), port_text.c_str(), &hints, &addresses); rc != 0) {
    return Status::failure("bad listen address " + address + ": " + ::gai_strerror(rc));
  }
  // The descriptor is owned at once, so any failure below closes it when socket goes out of scope.
  UdpSocket socket(::socket(addresses->ai_family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  // errno is captured right away, and each later step runs only while error is 0, so freeaddrinfo
  // runs on every path.
  int error = socket.fd_ < 0 ? errno : 0;
  const int on = 1;
  if (error == 0 && reuse_address && ::setsockopt(socket.fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
    error = errno;
  }
  if (error == 0 && ::bind(socket.fd_, addresses->ai_addr, addresses->ai_addrlen) != 0) error = errno;
  ::freeaddrinfo(addresses);
  if (error != 0) return Status::failure("cannot listen on " + address + " port " + port_text + ": " + os_error(error));
  return socket;
}

Result<UdpSocket> UdpSocket::toward(const SocketAddress& peer, bool connect) {
  // SOCK_CLOEXEC keeps the descriptor from passing to child processes across exec.
  UdpSocket socket(::socket(peer.storage.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (socket.fd_ < 0) return Status::failure("cannot open a UDP socket: " + os_error(errno));
  if (connect && ::connect(socket.fd_, peer.get(), peer.length) != 0) {
    return Status::failure("cannot address " + peer.text() + ": " + os_error(errno));
  }
  return socket;
}

// Returns 0 when getsockname fails, the same value an unbound socket reports.
std::uint16_t UdpSocket::local_port() const {
  SocketAddress local;
  local.length = sizeof local.storage;
  if (::getsockname(fd_, local.get(), &local.length) != 0) return 0;
  if (local.storage.ss_family == AF_INET6)
    return ntohs(reinterpret_cast<const sockaddr_in6*>(&local.storage)->sin6_port);
  return ntohs(reinterpret_cast<const sockaddr_in*>(&local.storage)->sin_port);
}

Status UdpSocket::send(ByteView datagram, const SocketAddress* to) const {
  for (;;) {
    const ssize_t n = to != nullptr
                          ? ::sendto(fd_, datagram.data(), datagram.size(), MSG_NOSIGNAL, to->get(), to->length)
                          : ::send(fd_, datagram.data(), datagram.size(), MSG_NOSIGNAL);
    // A UDP send carries the whole datagram or fails, so any non-negative count is success.
    if (n >= 0) return {};
    if (errno == EINTR) continue;
    // A full send buffer loses the datagram as the network might; the
    // protocol resends what matters.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) return {};
    return Status::failure("cannot send to the server: " + os_error(errno));
  }
}

ReceiveOutcome UdpSocket::receive(std::span<std::uint8_t> buffer,
                                  std::chrono::steady_clock::time_point deadline) const {
  for (;;) {
    Received received;
    received.from.length = sizeof received.from.storage;
    // With MSG_TRUNC, recvfrom returns the datagram's full length even when buffer is smaller.
    const ssize_t n = ::recvfrom(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT | MSG_TRUNC, received.from.get(),
                                 &received.from.length);
    if (n >= 0) {
      // A truncated datagram reports its whole length; the length check then fails it.
      received.bytes = std::min(static_cast<std::size_t>(n), buffer.size());
      return received;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return SocketFailed{errno};
    // It waits only when the socket is empty, rounded up to whole milliseconds; a deadline already
    // reached returns WaitTimedOut without polling.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return WaitTimedOut{};
    pollfd waiter{fd_, POLLIN, 0};
    const int ready = ::poll(&waiter, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 1 << 30)));
    // After poll reports data, or after EINTR, the loop tries recvfrom again.
    if (ready == 0) return WaitTimedOut{};
    if (ready < 0 && errno != EINTR) return SocketFailed{errno};
  }
}

}  // namespace morvane_headset::detail
