// P2P peers: remote headsets punching a hole to the server. A peer is known
// from a relay's peer-address message or from the headset's own handshake;
// the server answers the handshake every 50 ms (150 ms once the headset set
// its flag) until five replies of the final state went out or the peer is
// 6 s old. UDP worker only; no lock.
//
// Bounds: at most kMaxP2PPeers peers; a host whose handshakes carried a
// wrong password kMaxWrongPasswords times is not answered for a minute
// (online guessing of the remote password).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "net/relay_messages.h"
#include "net/sock_addr.h"

namespace morvane {

inline constexpr size_t kMaxP2PPeers = 64;
inline constexpr int kMaxWrongPasswords = 3;
inline constexpr int64_t kWrongPasswordSilenceUs = 60'000'000;

enum P2PResult : int32_t {
  kP2PAccepted = 0,
  kP2PServerIdDiffers = 3,
  kP2PPasswordWrong = 4,
  kP2PRemoteDisabled = 5,
};

struct P2PPeer {
  B16 requestedId{};
  std::string password;
  int32_t state = 0;  // 0 known from a relay only, 1 handshake without flag, 2 with flag
  int32_t replies = 0;
  int64_t lastReplyUs = 0;  // 0: due now
  int64_t createdUs = 0;
  int socket = -1;
  SockAddr addr{};
};

// What the replies are judged against, taken once per pass.
struct P2PContext {
  bool remoteEnabled = false;
  std::string password;
  std::string serverName;
  B16 serverId{};
};

struct P2PReply {
  int socket;
  SockAddr to;
  std::vector<uint8_t> bytes;
  int32_t state;
};

class P2PPeers {
 public:
  // A relay told us a headset's public address, seen on `socket`.
  void OnPeerAddress(const SockAddr& addr, int socket, int64_t now);
  // A headset's handshake from `from` on `socket`.
  void OnHandshake(const P2PHandshake& h, const SockAddr& from, int socket, const std::string& currentPassword,
                   int64_t now);
  // Replies due now (the caller sends each and reports with Sent).
  std::vector<P2PReply> DueReplies(const P2PContext& context, int64_t now);
  // A reply went out whole: counts it, and drops a peer in the final state
  // after its fifth.
  void Sent(const SockAddr& to, int64_t now);
  // Drops peers older than 6 s and forgets old wrong-password counts.
  void Expire(int64_t now);
  // Microseconds until the next reply is due (0 when one is due), or -1.
  int64_t NextDueIn(int64_t now) const;
  // Whether `addr` completed a handshake with result 0 at or after `since`.
  bool Accepted(const SockAddr& addr, int64_t since) const;

  const std::vector<P2PPeer>& peers() const { return peers_; }

 private:
  struct Guesser {
    SockAddr host{};
    int wrong = 0;
    int64_t silentUntilUs = 0;
    int64_t lastUs = 0;
  };
  struct Accept {
    SockAddr addr{};
    int64_t atUs = 0;
  };
  P2PPeer* Find(const SockAddr& addr);
  P2PPeer* FindOrCreate(const SockAddr& addr, int64_t now);
  Guesser* GuesserOf(const SockAddr& host);
  bool Silenced(const SockAddr& addr, int64_t now) const;
  static int64_t Interval(const P2PPeer& p);
  static bool Due(const P2PPeer& p, int64_t now);

  std::vector<P2PPeer> peers_;
  std::vector<Guesser> guessers_;
  std::vector<Accept> accepted_;
};

}  // namespace morvane
