// The UDP worker's view of one of its sockets: the output queue and the
// times of the periodic sends made from it. UDP worker only; no lock.
#pragma once

#include <sys/socket.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <vector>

#include "net/limits.h"
#include "net/reliable_udp.h"

namespace morvane {

struct UdpSocketState {
  int fd = -1;
  int family = AF_INET;
  int index = 0;  // position in its family's socket list
  std::deque<QueuedDatagram> queue;
  int64_t lastAnnounceUs = 0;
  int64_t lastRelayKeepAliveUs = 0;
  bool readable = false;
  bool writable = false;

  // Queues a datagram of no session (a probe reply, a relay message) unless
  // kMaxSessionlessQueued of them wait already: nobody outside a session can
  // fill the queue.
  void QueueSessionless(const SockAddr& to, std::vector<uint8_t> bytes) {
    const auto waiting =
        std::count_if(queue.begin(), queue.end(), [](const QueuedDatagram& d) { return d.sessionNumber == 0; });
    if (static_cast<size_t>(waiting) >= kMaxSessionlessQueued) return;
    QueuedDatagram d;
    d.to = to;
    d.bytes = std::move(bytes);
    queue.push_back(std::move(d));
  }
};

}  // namespace morvane
