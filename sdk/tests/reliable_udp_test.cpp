// Reliable UDP delivery as pure functions of a session's state and a given
// time: segmenting, the receive window, duplicates, resend time-outs, rate
// control and the in-flight caps.
#include "net/reliable_udp.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "net/limits.h"
#include "net/udp_messages.h"

namespace morvane {
namespace {

using Bytes = std::vector<uint8_t>;
// Times are in microseconds: kSecond is one million, so `10 * kSecond` is ten seconds on the same
// scale as lastSendUs, holdOffEndUs and the `now` passed to every call below.
constexpr int64_t kSecond = 1'000'000;

// Byte i is the low 8 bits of i * 13 (byte 20 is 260 mod 256 = 4), so bytes at different offsets
// differ and the memcmp of the third segment shows it starts at the right place.
Bytes Message(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 13);
  return b;
}

// Every send pass in these tests is given this same session identity, with an IPv4 peer on port
// 4000.
UdpSessionIdentity Identity() {
  UdpSessionIdentity id;
  id.sessionKey = 7;
  id.initTag = 3;
  id.sessionNumber = 1;
  id.peer = MakeSockAddr4(in_addr{htonl(0x0a000002)}, 4000);
  return id;
}

// Sequences of the data segments queued.
std::vector<int64_t> DataSequences(const std::deque<QueuedDatagram>& queue) {
  // Queue order is kept; datagrams with a negative segmentSequence carry no data segment, like the
  // acknowledgement packet counted in SendPassBudgetAcksAndResends, and are skipped.
  std::vector<int64_t> out;
  for (const QueuedDatagram& d : queue) {
    if (d.segmentSequence >= 0) out.push_back(d.segmentSequence);
  }
  return out;
}

// What the socket flush does once a datagram left.
void Transmit(ReliableUdpState& s, std::deque<QueuedDatagram>& queue, int64_t now) {
  // Each queued sequence must still be in the send list, since FindSegment's result is used at
  // once. firstSendUs is set only while it is 0, so a resend keeps the first time, which the 20 s
  // reset is measured from.
  for (const QueuedDatagram& d : queue) {
    if (d.segmentSequence < 0) continue;
    UdpSegment* seg = FindSegment(s, d.segmentSequence);
    seg->state = UdpSendState_SendNoAck;
    seg->lastSendUs = now;
    if (seg->firstSendUs == 0) seg->firstSendUs = now;
  }
  queue.clear();
}

TEST(ReliableUdpTest, MessagesAreCutIntoConsecutiveSegments) {
  ReliableUdpState s;
  // 2500 bytes at 1024 per segment give 1024 + 1024 + 452; the 10-byte message starts its own
  // segment instead of filling the third, so sequences run 0 to 3 while message numbers go 0, 0,
  // 0, 1.
  UdpEnqueue(s, Message(2500));
  UdpEnqueue(s, Message(10));
  ASSERT_EQ(s.sendList.size(), 4u);
  const int32_t lengths[] = {1024, 1024, 452, 10};
  const int64_t messages[] = {0, 0, 0, 1};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(s.sendList[i]->sequence, static_cast<int64_t>(i));
    EXPECT_EQ(s.sendList[i]->length, lengths[i]);
    EXPECT_EQ(s.sendList[i]->messageNumber, messages[i]);
  }
  // Each segment keeps the whole message's length; the third segment's bytes start at 2 × 1024 =
  // 2048 in the message.
  EXPECT_EQ(s.sendList[2]->messageLength, 2500);
  EXPECT_EQ(std::memcmp(s.sendList[2]->data, Message(2500).data() + 2048, 452), 0);
  EXPECT_EQ(s.notSent, 4);
}

TEST(ReliableUdpTest, TheReceiveWindowAndDuplicates) {
  struct Case {
    const char* name;
    int64_t sequence;
    int32_t length;
    size_t bytes;
    DataVerdict verdict;
  };
  // With nextExpected 10 the window reaches 0x40000 past it: 10 + 0x40000 is accepted and one more
  // aborts. An old sequence is accepted, while a declared length other than the byte count, a
  // length outside 1 to 1024, or a negative sequence aborts the session.
  const Case cases[] = {
      {"the next one", 10, 4, 4, DataVerdict::kAccepted},
      {"the window's far edge", 10 + 0x40000, 4, 4, DataVerdict::kAccepted},
      {"one beyond the edge", 10 + 0x40001, 4, 4, DataVerdict::kAbort},
      {"an old one", 3, 4, 4, DataVerdict::kAccepted},
      {"declared length differs from the bytes", 10, 5, 4, DataVerdict::kAbort},
      {"empty", 10, 0, 0, DataVerdict::kAbort},
      {"longer than a segment", 10, 1025, 1025, DataVerdict::kAbort},
      {"negative", -1, 4, 4, DataVerdict::kAbort},
  };
  for (const Case& c : cases) {
    ReliableUdpState s;
    s.nextExpected = 10;
    Bytes stream;
    EXPECT_EQ(UdpOnDataSegment(s, c.sequence, c.length, Bytes(c.bytes, 'x'), stream, 0), c.verdict) << c.name;
  }

  // Out of order, then a duplicate: delivered once in order, acknowledged
  // every time it came.
  ReliableUdpState s;
  Bytes stream;
  // Order 1, 0, 1, 2: 1 is held; 0 delivers 'a' and then the held 'b'; the second 1 delivers
  // nothing; 2 delivers 'c'. ackList gets every arrival in arrival order, the duplicate too.
  for (int64_t seq : {1, 0, 1, 2}) {
    const Bytes b{static_cast<uint8_t>('a' + seq)};
    ASSERT_EQ(UdpOnDataSegment(s, seq, 1, b, stream, 0), DataVerdict::kAccepted);
  }
  EXPECT_EQ(stream, (Bytes{'a', 'b', 'c'}));
  EXPECT_EQ(s.ackList, (std::vector<int64_t>{1, 0, 1, 2}));
  EXPECT_EQ(s.nextExpected, 3);
}

TEST(ReliableUdpTest, AReorderFloodIsDroppedUnacknowledged) {
  ReliableUdpState s;
  Bytes stream;
  // With 0 missing, only the first kMaxReorderSegments are held; the last 100 still return
  // kAccepted but are neither kept nor acknowledged, so the sender has to send them again.
  // Sequence 0 then delivers itself plus the held run.
  for (int64_t seq = 1; seq <= static_cast<int64_t>(kMaxReorderSegments) + 100; ++seq) {
    ASSERT_EQ(UdpOnDataSegment(s, seq, 1, Bytes{1}, stream, 0), DataVerdict::kAccepted);
  }
  EXPECT_EQ(s.reorder.size(), kMaxReorderSegments);
  EXPECT_EQ(s.ackList.size(), kMaxReorderSegments);  // the dropped ones are not acknowledged
  // The gap fills: everything held is delivered.
  ASSERT_EQ(UdpOnDataSegment(s, 0, 1, Bytes{1}, stream, 0), DataVerdict::kAccepted);
  EXPECT_EQ(stream.size(), kMaxReorderSegments + 1);
  EXPECT_TRUE(s.reorder.empty());
}

TEST(ReliableUdpTest, SendPassBudgetAcksAndResends) {
  ReliableUdpState s;
  // Marked as acknowledged by the peer, so this pass is not held to kMaxUnconfirmedInFlight as in
  // FewSegmentsTravelBeforeTheFirstAcknowledgement.
  s.peerAcknowledged = true;
  for (int i = 0; i < 300; ++i) UdpEnqueue(s, Message(1000));
  s.ackList = {5, 6, 7};
  std::deque<QueuedDatagram> queue;
  int64_t now = 10 * kSecond;
  ASSERT_EQ(UdpSendPass(s, Identity(), queue, now), SendPassResult::kDone);
  // ceil(200 x 0.8) = 160, limited to 100 sends: one acknowledgement packet
  // and 99 segments.
  EXPECT_EQ(queue.size(), 100u);
  // The three pending acknowledgements share one packet, which uses one of the 100 sends, and the
  // ack list is emptied; notSent falls by the 99 segments queued.
  EXPECT_EQ(DataSequences(queue).size(), 99u);
  EXPECT_TRUE(s.ackList.empty());
  EXPECT_EQ(s.notSent, 300 - 99);

  // A full socket queue leaves no budget.
  std::deque<QueuedDatagram> full(200);
  // Nothing is added to the full queue, and the pass still reports kDone.
  ASSERT_EQ(UdpSendPass(s, Identity(), full, now), SendPassResult::kDone);
  EXPECT_EQ(full.size(), 200u);

  // Unacknowledged 20 s after the first transmission: the session ends.
  Transmit(s, queue, now);
  EXPECT_EQ(UdpSendPass(s, Identity(), queue, now + 20 * kSecond + 1), SendPassResult::kReset);
}

TEST(ReliableUdpTest, ALoneSegmentIsResentAfterTwoSeconds) {
  ReliableUdpState s;
  UdpEnqueue(s, Message(10));
  std::deque<QueuedDatagram> queue;
  const int64_t now = 10 * kSecond;
  // The time-out is strict: at exactly 2 s nothing is queued, at 2 s + 1 µs segment 0 goes again,
  // and sendCount counts both transmissions.
  UdpSendPass(s, Identity(), queue, now);
  Transmit(s, queue, now);
  UdpSendPass(s, Identity(), queue, now + 2 * kSecond);
  EXPECT_TRUE(queue.empty());
  UdpSendPass(s, Identity(), queue, now + 2 * kSecond + 1);
  EXPECT_EQ(DataSequences(queue), std::vector<int64_t>{0});
  EXPECT_EQ(FindSegment(s, 0)->sendCount, 2);
}

TEST(ReliableUdpTest, FewSegmentsTravelBeforeTheFirstAcknowledgement) {
  ReliableUdpState s;
  for (int i = 0; i < 100; ++i) UdpEnqueue(s, Message(1000));
  std::deque<QueuedDatagram> queue;
  // Before any acknowledgement one pass queues exactly kMaxUnconfirmedInFlight segments, and while
  // they are out the next pass queues none; once segment 0 is acknowledged and recycled, more than
  // that go out.
  UdpSendPass(s, Identity(), queue, kSecond);
  EXPECT_EQ(DataSequences(queue).size(), kMaxUnconfirmedInFlight);
  Transmit(s, queue, kSecond);
  UdpSendPass(s, Identity(), queue, kSecond + 1000);
  EXPECT_TRUE(queue.empty());

  const int64_t first[] = {0};
  UdpOnAck(s, first, kSecond + 2000);
  UdpRecycleAcked(s);
  UdpSendPass(s, Identity(), queue, kSecond + 3000);
  EXPECT_GT(DataSequences(queue).size(), kMaxUnconfirmedInFlight);
}

TEST(ReliableUdpTest, AcknowledgementsConfirmAndMeasureTheRoundTrip) {
  ReliableUdpState s;
  UdpEnqueue(s, Message(3000));
  std::deque<QueuedDatagram> queue;
  // 3000 bytes make segments 0, 1 and 2. The ack at kSecond + 1500 confirms only 1 and gives a
  // 1500 µs round trip from its send at kSecond; 99 and -4 match no segment.
  UdpSendPass(s, Identity(), queue, kSecond);
  Transmit(s, queue, kSecond);
  const int64_t acks[] = {1, 99, -4};  // unknown ones are ignored
  UdpOnAck(s, acks, kSecond + 1500);
  EXPECT_EQ(FindSegment(s, 1)->state, UdpSendState_AckConfirm);
  EXPECT_EQ(FindSegment(s, 0)->state, UdpSendState_SendNoAck);
  EXPECT_EQ(s.timeout.maxRttUs, 1500);
  EXPECT_EQ(s.timeout.ackSamples, 1);
  // Recycling takes the confirmed segment out of the send list (3 to 2) into the pool; a state
  // value with no name reads as "Unknown".
  UdpRecycleAcked(s);
  EXPECT_EQ(s.sendList.size(), 2u);
  EXPECT_EQ(s.pool.size(), 1u);
  EXPECT_STREQ(UdpSendStateName(UdpSendState_AckConfirm), "UdpSendState_AckConfirm");
  EXPECT_STREQ(UdpSendStateName(9), "Unknown");
}

TEST(ReliableUdpTest, RateFollowsLoss) {
  struct Case {
    const char* name;
    int32_t sent, lost;
    float before;
    float after;
    int64_t holdOff;
  };
  // 0.776 is 3% under 0.8 and 0.832 is 4% over it; 10000 sent is too few samples to change
  // anything; half lost at 0.2 multiplies by 0.8775 with a 3 s hold-off; 0.99 raised by 4% would
  // pass 1.0 and is held at 1.0.
  const Case cases[] = {
      {"10% loss", 20001, 2000, 0.8f, 0.776f, kSecond},
      {"too few samples", 10000, 5000, 0.8f, 0.8f, 0},
      {"no loss speeds up", 20001, 0, 0.8f, 0.832f, 0},
      {"heavy loss at a low factor", 30000, 15000, 0.2f, 0.2f * 0.87750f, 3 * kSecond},
      {"never above 1", 20001, 0, 0.99f, 1.0f, 0},
  };
  for (const Case& c : cases) {
    ReliableUdpState s;
    s.rate.factor = c.before;
    s.rate.sent = c.sent;
    s.rate.lost = c.lost;
    s.rate.holdOffEndUs = 0;
    const int64_t now = 100 * kSecond;
    UdpRateUpdate(s, now);
    EXPECT_NEAR(s.rate.factor, c.after, 0.0005) << c.name;
    // Only when the factor moved do the hold-off end and the restarted sent count get checked.
    if (c.after != c.before) {
      EXPECT_EQ(s.rate.holdOffEndUs, now + c.holdOff) << c.name;
      EXPECT_EQ(s.rate.sent, 0) << c.name;
    }
  }
}

TEST(ReliableUdpTest, ResendTimeoutLevels) {
  ReliableUdpState s;
  // A fresh state gives 2 s; level and cap both at 18 give 10 s.
  EXPECT_EQ(UdpResendTimeout(s, kSecond), 2 * kSecond);  // level 2
  s.timeout.level = 18;
  s.timeout.cap = 18;
  EXPECT_EQ(UdpResendTimeout(s, kSecond), 10 * kSecond);

  // Many overdue segments raise the level.
  ReliableUdpState late;
  for (int i = 0; i < 10; ++i) UdpEnqueue(late, Message(10));
  std::deque<QueuedDatagram> queue;
  // Ten segments sent at 1 s are all long overdue at 10 s, which pushes the time-out above the
  // fresh 2 s.
  UdpSendPass(late, Identity(), queue, kSecond);
  Transmit(late, queue, kSecond);
  EXPECT_GT(UdpResendTimeout(late, 10 * kSecond), 2 * kSecond);
}

TEST(ReliableUdpTest, FastRecoveryResendsEarlyAndTimesOutOnTheRoundTrip) {
  for (const bool fast : {true, false}) {
    // The switch is global to the process, so it is set back to true after the loop for the tests
    // that follow.
    SetUdpFastRecoveryForTesting(fast);
    ReliableUdpState s;
    for (int i = 0; i < 8; ++i) UdpEnqueue(s, Message(100));
    std::deque<QueuedDatagram> queue;
    const int64_t now = 10 * kSecond;
    UdpSendPass(s, Identity(), queue, now);
    Transmit(s, queue, now);
    // Segment 0 lost; 1, 2 and 3 arrive one millisecond later.
    const int64_t later[] = {1, 2, 3};
    // Segment 0 is the only gap below acknowledged ones. With fast recovery it is resent on the
    // next pass without waiting for a time-out, and the 1000 µs round trip becomes the smoothed
    // RTT; without it nothing is resent and the time-out stays 2 s.
    UdpOnAck(s, later, now + 1000);
    UdpRecycleAcked(s);
    UdpSendPass(s, Identity(), queue, now + 2000);
    if (fast) {
      EXPECT_EQ(DataSequences(queue), std::vector<int64_t>{0});  // resent at once, and only once
      EXPECT_EQ(s.timeout.smoothedRttUs, 1000);
      // The time-out now starts from the round trip: the 50 ms floor of the
      // base, level 2.
      EXPECT_EQ(UdpResendTimeout(s, now + 3000), 100'000);
    } else {
      EXPECT_TRUE(DataSequences(queue).empty());
      EXPECT_EQ(UdpResendTimeout(s, now + 3000), 2 * kSecond);
    }
  }
  SetUdpFastRecoveryForTesting(true);
}

TEST(ReliableUdpTest, DuplicateBitmap) {
  ReliableUdpState s;
  // The first sight of a sequence returns true, every later one false.
  EXPECT_TRUE(TestAndSetSeen(s, 5));
  EXPECT_FALSE(TestAndSetSeen(s, 5));
  ReliableUdpState far;
  EXPECT_FALSE(TestAndSetSeen(far, 64 * 524288));  // beyond the bitmap: counted as seen
  EXPECT_TRUE(far.seenBitmap.empty());
}

TEST(UdpMessagesTest, AnnounceCarriesTheProofsNotThePassword) {
  AnnounceFields f;
  f.serverName = "NAS";
  f.passwordText = AnnounceDummyPassword(0x100000005);
  f.udp4 = {MakeSockAddr4(in_addr{htonl(0x0a4d0001)}, 20331)};
  AnnounceProofs("Secret-123", f.proof1, f.proof2);
  std::vector<uint8_t> record = BuildServerAnnounce(f);
  EXPECT_EQ(f.passwordText, "3d0t6873" + std::string(31, ' ') + "5.000000");
  EXPECT_EQ(record.size(), 4u + 4 + 11 + 55 + 4 + 4 + 4 + 4 + (4 + 6) + 4 + 4 + 4 + 64);
  // The IPv4 UDP socket: address and port as they sit in the socket address.
  const uint8_t socket[] = {10, 77, 0, 1, 0x4f, 0x6b};
  EXPECT_EQ(std::search(record.begin(), record.end(), std::begin(socket), std::end(socket)) - record.begin(),
            4 + 4 + 11 + 55 + 4 + 4 + 4 + 4 + 4);
  const std::string proof1 = std::string(kProofSalt1) + "Secret-123" + kProofSalt2 + kProofSalt3;
  EXPECT_EQ(f.proof1, Md5Of(proof1.data(), proof1.size()));
  std::vector<uint8_t> scrambled = record;
  ScrambleAnnounce(scrambled, kAnnounceKey);
  // Scrambling XORs the record with the key, so applying it a second time gives back the original
  // bytes.
  EXPECT_EQ(scrambled[0], record[0] ^ kAnnounceKey[0]);
  ScrambleAnnounce(scrambled, kAnnounceKey);
  EXPECT_EQ(scrambled, record);
}

TEST(UdpMessagesTest, ClientDatagramsAndHelloShape) {
  std::vector<int64_t> acks;
  const std::vector<uint8_t> ack = BuildClientAck(g_iUdp_C2S_Ack, std::vector<int64_t>{4, 5});
  // BuildClientAck puts an 8-byte header before the body, so the decoder is handed the bytes after
  // it.
  EXPECT_TRUE(DecodeClientAck(std::span<const uint8_t>(ack).subspan(8), acks));
  EXPECT_EQ(acks, (std::vector<int64_t>{4, 5}));
  const std::vector<uint8_t> lying = {1, 0, 0, 0, 3, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_FALSE(DecodeClientAck(lying, acks));

  ClientHello h;
  std::vector<uint8_t> hello =
      EncodeTcpHello({.guid = "g", .name = "n", .tagged = true, .initTag = 2, .sessionKey = 9});
  // A tagged hello parses and keeps its initTag; one extra byte, or a hello without a tag, is
  // rejected.
  EXPECT_TRUE(ParseUdpHello(hello, h));
  EXPECT_EQ(h.initTag, 2);
  hello.push_back(0);
  EXPECT_FALSE(ParseUdpHello(hello, h));  // exactly 8 bytes after the strings
  EXPECT_FALSE(ParseUdpHello(EncodeTcpHello({.guid = "g", .name = "n"}), h));
}

}  // namespace
}  // namespace morvane
