// The server's self-description (ServerAnnounce record) in its two forms:
// the LAN announce the UDP worker broadcasts, and the record the TCP worker
// sends to the relays.
#pragma once

#include <cstdint>
#include <vector>

#include "net/bound_sockets.h"
#include "net/sock_addr.h"

namespace morvane {

struct ListenerAddresses {
  std::vector<SockAddr> tcp4, tcp6, udp4, udp6;
};
ListenerAddresses CopyListenerAddresses() MORVANE_REQUIRES(g_socketMutex);

enum class AnnounceForm {
  kLan,    // live server ID and UUID (the UDP worker, their writer, builds it)
  kRelay,  // the server ID and UUID as last published to the other threads
};

// The record, not scrambled. Neither form carries the password itself: the
// text field holds a dummy, and a headset that knows the password checks it
// against the two proofs.
std::vector<uint8_t> BuildAnnounceRecord(AnnounceForm form, const ListenerAddresses& listeners, int64_t nowUs);

}  // namespace morvane
