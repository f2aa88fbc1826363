// The UDP worker's view of one of its sockets: the output queue and the
// times of the periodic sends made from it. UDP worker only; no lock.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <deque>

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
};

}  // namespace morvane
