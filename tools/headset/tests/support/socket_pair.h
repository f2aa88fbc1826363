// A Client wired to a peer socket the test plays the server on, over a
// Unix socket pair (no network at all). Bytes written to the peer are
// readable by the client as soon as write() returns, so a test can feed a
// stream piece by piece and poll with a zero timeout deterministically.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>

#include "morvane_headset/client.h"
#include "support/frames.h"

namespace morvane_headset::test {

inline constexpr std::chrono::milliseconds kNoWait{0};
// Generous bound for waits that only end early when something is broken.
inline constexpr std::chrono::milliseconds kPatience{10000};

class SocketPair {
 public:
  SocketPair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) throw std::runtime_error("socketpair");
    client = Client::adopt(fds[0], kPatience);
    peer_ = fds[1];
  }
  ~SocketPair() { close_peer(); }
  SocketPair(const SocketPair&) = delete;
  SocketPair& operator=(const SocketPair&) = delete;

  void write(const Bytes& bytes) const {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(peer_, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) throw std::runtime_error("peer write failed");
      done += static_cast<std::size_t>(n);
    }
  }
  // Everything the client has sent so far.
  Bytes drain() const {
    Bytes out;
    std::uint8_t buffer[4096];
    for (;;) {
      const ssize_t n = ::recv(peer_, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n <= 0) return out;
      out.insert(out.end(), buffer, buffer + n);
    }
  }
  void close_peer() {
    if (peer_ >= 0) ::close(peer_);
    peer_ = -1;
  }

  Client client;

 private:
  int peer_ = -1;
};

}  // namespace morvane_headset::test
