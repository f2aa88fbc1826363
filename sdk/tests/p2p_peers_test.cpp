// P2P peers as a pure state machine with a driven clock: result codes,
// reply pacing, the fifth final reply, expiry, the cap and the silence
// after repeated wrong passwords.
#include "net/p2p_peers.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>

namespace morvane {
namespace {

// The clock runs in microseconds.
constexpr int64_t kMs = 1000;

// Copies the text into a zeroed 16-byte id; the bytes after the text stay zero.
B16 Id(const char* text) {
  B16 id{};
  std::memcpy(id.data(), text, std::strlen(text));
  return id;
}

// Address 203.0.113.last with the given port.
SockAddr Peer(int last, int port = 5000) { return MakeSockAddr4(in_addr{htonl(0xcb007100u + last)}, port); }

P2PHandshake Handshake(const char* id, const char* password, int32_t flag) {
  P2PHandshake h;
  h.serverId = Id(id);
  h.password = password;
  h.flag = flag;
  return h;
}

int32_t ResultOf(const P2PReply& r) {
  int32_t result = 0;
  // The result is the i32 at byte 28, after an 8-byte frame header, the 16-byte server id and one
  // 4-byte field.
  std::memcpy(&result, r.bytes.data() + 8 + 16 + 4, 4);
  return result;
}

TEST(P2PPeersTest, ResultCodes) {
  struct Case {
    const char* name;
    bool remote;
    const char* requested;
    const char* password;
    int32_t result;
  };
  const Case cases[] = {
      {"accepted", true, "NAS-ID", "Secret-123", kP2PAccepted},
      {"remote switched off", false, "NAS-ID", "Secret-123", kP2PRemoteDisabled},
      {"another server", true, "OTHER", "Secret-123", kP2PServerIdDiffers},
      {"wrong password", true, "NAS-ID", "guess", kP2PPasswordWrong},
      {"empty password", true, "NAS-ID", "", kP2PPasswordWrong},
  };
  // Each case uses fresh peers, so no earlier attempt affects the result.
  for (const Case& c : cases) {
    P2PPeers peers;
    peers.OnHandshake(Handshake(c.requested, c.password, 0), Peer(1), 7, "Secret-123", 100 * kMs);
    const P2PContext context{c.remote, "Secret-123", "NAS", Id("NAS-ID")};
    const auto replies = peers.DueReplies(context, 100 * kMs);
    ASSERT_EQ(replies.size(), 1u) << c.name;
    EXPECT_EQ(ResultOf(replies[0]), c.result) << c.name;
    // The reply goes out on the socket the handshake arrived on.
    EXPECT_EQ(replies[0].socket, 7) << c.name;
    EXPECT_EQ(peers.Accepted(Peer(1), 0), c.result == kP2PAccepted) << c.name;
  }
}

TEST(P2PPeersTest, RepliesArePacedAndEndAfterTheFifthFinalOne) {
  P2PPeers peers;
  const P2PContext context{true, "Secret-123", "NAS", Id("NAS-ID")};
  int64_t now = 1000 * kMs;
  peers.OnHandshake(Handshake("NAS-ID", "Secret-123", 0), Peer(2), 7, "Secret-123", now);
  EXPECT_EQ(peers.DueReplies(context, now).size(), 1u);
  // Before the flag, a reply is due only once more than 50 ms have passed: nothing at +50 ms, one
  // at +51.
  EXPECT_TRUE(peers.DueReplies(context, now + 50 * kMs).empty());  // every 50 ms before the flag
  EXPECT_EQ(peers.DueReplies(context, now + 51 * kMs).size(), 1u);
  now += 60 * kMs;
  // Flag 1 raises the peer to state 2 and makes a reply due immediately, not after the pacing
  // interval.
  peers.OnHandshake(Handshake("NAS-ID", "Secret-123", 1), Peer(2), 7, "Secret-123", now);  // the state rises: due now
  for (int i = 0; i < 5; ++i) {
    const auto due = peers.DueReplies(context, now);
    ASSERT_EQ(due.size(), 1u) << i;
    EXPECT_EQ(due[0].state, 2);
    peers.Sent(due[0].to, now);
    // Once flagged, replies are due after more than 150 ms; calling Sent records the time used for
    // pacing. After the fifth such reply the peer is dropped.
    now += 151 * kMs;  // every 150 ms once flagged
  }
  EXPECT_TRUE(peers.peers().empty());
}

TEST(P2PPeersTest, PeersExpireAreCappedAndGuessersAreSilenced) {
  P2PPeers peers;
  peers.OnPeerAddress(Peer(3), 7, 0);
  // A peer seen at time 0 is still kept at exactly 6000 ms and is gone at 6001 ms.
  peers.Expire(6000 * kMs);
  EXPECT_EQ(peers.peers().size(), 1u);
  peers.Expire(6001 * kMs);
  EXPECT_TRUE(peers.peers().empty());

  // A hundred ports on one host are a hundred peers, and only kMaxP2PPeers of them are kept.
  for (int i = 0; i < 100; ++i) peers.OnPeerAddress(Peer(4, 1000 + i), 7, 0);
  EXPECT_EQ(peers.peers().size(), kMaxP2PPeers);

  P2PPeers guessed;
  const P2PContext context{true, "Secret-123", "NAS", Id("NAS-ID")};
  int64_t now = 0;
  for (int i = 0; i < kMaxWrongPasswords; ++i) {
    // Each wrong guess comes from a new port, so every one counts. Up to kMaxWrongPasswords of
    // them are still answered.
    guessed.OnHandshake(Handshake("NAS-ID", "guess", 0), Peer(5, 6000 + i), 7, "Secret-123", now += kMs);
  }
  EXPECT_FALSE(guessed.DueReplies(context, now).empty());
  guessed.OnHandshake(Handshake("NAS-ID", "guess", 0), Peer(5, 7000), 7, "Secret-123", now += kMs);
  // Even the right password goes unanswered from that host for a minute.
  guessed.OnHandshake(Handshake("NAS-ID", "Secret-123", 0), Peer(5, 7001), 7, "Secret-123", now += kMs);
  EXPECT_TRUE(guessed.DueReplies(context, now += 100 * kMs).empty());
  // More than a minute after the silencing, the host is answered again.
  guessed.OnHandshake(Handshake("NAS-ID", "Secret-123", 0), Peer(5, 7002), 7, "Secret-123", now + 61'000 * kMs);
  EXPECT_EQ(guessed.DueReplies(context, now + 61'000 * kMs).size(), 1u);

  // A client repeating one wrong handshake until it hears back makes one
  // guess: it still gets its "wrong password" answer.
  P2PPeers repeating;
  now = 0;
  for (int i = 0; i < 3 * kMaxWrongPasswords; ++i) {
    // One address and port repeating the same wrong password counts as a single guess, so it is
    // never silenced.
    repeating.OnHandshake(Handshake("NAS-ID", "typo", 0), Peer(6, 6000), 7, "Secret-123", now += kMs);
  }
  const std::vector<P2PReply> replies = repeating.DueReplies(context, now);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(ResultOf(replies[0]), kP2PPasswordWrong);
}

}  // namespace
}  // namespace morvane
