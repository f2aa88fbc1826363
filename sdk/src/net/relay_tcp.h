// The TCP side of the remote link: the server's outgoing connections to the
// relays. Each link is opened by a connection round (every 5 s, and at once
// after the relay list or the sockets changed), starts with the server's
// announce, reports the confirmed server ID until the relay acknowledges
// it, and reads the relays' frames: acknowledgements, refresh requests,
// further relay addresses (kept in netiptable4/6.ipdata) and addresses that
// should receive the LAN announce.
//
// TCP worker only: the links and the TCP relay targets of g_relayLink.
#pragma once

#include <poll.h>

#include <atomic>
#include <cstdint>
#include <vector>

#include "net/announce.h"
#include "net/relay_lists.h"
#include "net/sock_addr.h"

namespace morvane {

inline constexpr int64_t kRelayRoundEveryUs = 5'000'000;
inline constexpr int64_t kRelayConnectTimeoutUs = 60'000'000;
inline constexpr int64_t kRelayReportEveryUs = 2'000'000;
inline constexpr size_t kRelaySendPieceBytes = 131072;
// The largest frame a relay may send: a full relay table (two lists of 511
// texts). A longer frame ends the link before anything of it is buffered.
inline constexpr uint32_t kMaxRelayFrameLength = 4 + 511 * 128 + 4 + 511 * 128;

struct RelayTcpLink {
  int fd = -1;
  bool ipv6 = false;
  bool connected = false;
  int64_t createdUs = 0;
  int64_t lastReportUs = 0;
  uint64_t reportedCounter = 0;
  uint64_t acknowledgedCounter = 0;
  SockAddr relay{};
  std::vector<uint8_t> output;
  std::vector<uint8_t> input;
};

// Announce targets the relays named, waiting for the UDP worker (which owns
// the targets) under g_relayTextMutex; the counter moves when some arrive.
extern std::vector<SockAddr> g_pendingAnnounceTargets MORVANE_GUARDED_BY(g_relayTextMutex);
extern std::atomic<uint64_t> g_announceTargetCounter;
inline constexpr size_t kMaxPendingAnnounceTargets = 2 * 511;

// Handles every complete frame in `link.input` and removes it. False when
// the link must be closed: an unknown code, a frame too long or malformed.
bool ParseRelayFrames(RelayTcpLink& link, int64_t now);

// Adds the relay texts a relay provided: new ones go to the provided lists
// (at most kMaxProvidedRelayTexts each), the TCP relay targets, the UDP
// worker's pending lists, and the two table files, rewritten whole.
void AddProvidedRelayTexts(const std::vector<std::string>& v4, const std::vector<std::string>& v6);

class RelayTcp {
 public:
  ~RelayTcp() { CloseAll(); }

  // Closes every link (at a socket rebuild and at stop).
  void CloseAll();
  // A new announce record: every link gets it again.
  void SetRecord(std::vector<uint8_t> record);
  // Connection round, server ID reports; then the poll entries of the links
  // are appended to `polls` (links still connecting for 60 s are dropped).
  void Prepare(std::vector<pollfd>& polls, int64_t now);
  // I/O on the links whose entries start at `polls[first]`.
  void HandleIo(const std::vector<pollfd>& polls, size_t first, const std::atomic<bool>& stop, int64_t now);

  const std::vector<RelayTcpLink>& links() const { return links_; }

 private:
  void Round(int64_t now);
  void Connect(const SockAddr& relay, int64_t now);
  void OnConnected(RelayTcpLink& link, int64_t now);
  void Report(int64_t now);
  void Drop(RelayTcpLink& link);

  std::vector<RelayTcpLink> links_;
  std::vector<uint8_t> record_;
  int64_t lastRoundUs_ = 0;
  bool linkDropped_ = false;
};

}  // namespace morvane
