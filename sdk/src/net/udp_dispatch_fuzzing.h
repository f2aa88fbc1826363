// An entry into the UDP worker's datagram dispatch for the fuzz target of
// the dispatch: the real session binding, reliable delivery, stream parsing,
// request handling, P2P handshakes and relay answers, without the worker's
// passes, sockets or clock loop.
#pragma once

#include <cstdint>
#include <span>

#include "net/sock_addr.h"

namespace morvane {

struct FuzzDatagram {
  SockAddr from{};
  std::span<const uint8_t> bytes;
};

// Hands `datagrams`, in order, to the dispatch of a fresh UDP worker whose
// one socket is `fd` (-1: replies sent directly fail; queued ones are
// dropped with the worker). Sessions a hello binds join the global UDP
// session list; the caller clears it (DestroyAllSessions). Not for use
// while the workers run.
void DispatchUdpDatagramsForFuzzing(int fd, std::span<const FuzzDatagram> datagrams);

}  // namespace morvane
