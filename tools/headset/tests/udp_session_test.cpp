// Reliable UDP sessions: the reorder buffer and the send window on their
// own, then a Client over UDP against a test that plays the server
// datagram by datagram on 127.0.0.1 (no threads unless the server must
// answer while the client waits).
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <thread>

#include "morvane_headset/client.h"
#include "morvane_headset/udp_session.h"
#include "morvane_headset/udp_wire.h"
#include "support/named_case.h"
#include "support/udp_frames.h"
#include "support/udp_peer.h"

namespace morvane_headset {
namespace {

using test::PrintTo;

using test::from_hex;
using test::kPatience;
using test::to_hex;
using test::UdpPeer;

// ---- ReorderBuffer ----------------------------------------------------------

using V = ReorderBuffer::Verdict;

// One arrival fed to the buffer: the verdict it must get and the whole output so far, so each
// check also catches bytes delivered too early.
struct Arrival {
  std::int64_t sequence;
  std::string bytes;
  V verdict;
  std::string delivered;  // all bytes handed on so far
};

struct ReorderCase {
  const char* name;
  // first is the sequence the buffer expects next; max_ahead limits how far past it a segment may
  // be kept.
  std::int64_t first;
  std::size_t max_ahead;
  std::vector<Arrival> arrivals;
  std::size_t buffered_at_end;
};

class Reorder : public testing::TestWithParam<ReorderCase> {};

TEST_P(Reorder, DeliversInOrderExactlyOnce) {
  ReorderBuffer buffer(GetParam().first, GetParam().max_ahead);
  Bytes out;
  for (const Arrival& arrival : GetParam().arrivals) {
    const Bytes bytes(arrival.bytes.begin(), arrival.bytes.end());
    // out collects across all arrivals, because accept appends whatever becomes deliverable.
    EXPECT_EQ(buffer.accept(arrival.sequence, bytes, out), arrival.verdict) << "sequence " << arrival.sequence;
    EXPECT_EQ(std::string(out.begin(), out.end()), arrival.delivered) << "after sequence " << arrival.sequence;
  }
  EXPECT_EQ(buffer.buffered(), GetParam().buffered_at_end);
}

INSTANTIATE_TEST_SUITE_P(
    Arrivals, Reorder,
    testing::Values(
        ReorderCase{"in_order", 0, 8, {{0, "a", V::kDelivered, "a"}, {1, "bc", V::kDelivered, "abc"}}, 0},
        ReorderCase{"gap_then_fill",
                    0,
                    8,
                    {{2, "c", V::kBuffered, ""}, {1, "b", V::kBuffered, ""}, {0, "a", V::kDelivered, "abc"}},
                    0},
        ReorderCase{"duplicates_of_delivered_and_buffered",
                    0,
                    8,
                    {{0, "a", V::kDelivered, "a"},
                     {0, "X", V::kDuplicate, "a"},
                     {2, "c", V::kBuffered, "a"},
                     {2, "Y", V::kDuplicate, "a"},
                     {1, "b", V::kDelivered, "abc"},
                     {1, "Z", V::kDuplicate, "abc"}},
                    0},
        ReorderCase{"gap_stays_open",
                    0,
                    8,
                    {{0, "a", V::kDelivered, "a"}, {2, "c", V::kBuffered, "a"}, {3, "d", V::kBuffered, "a"}},
                    2},
        ReorderCase{"too_far_ahead_is_not_kept",
                    0,
                    2,
                    {{3, "d", V::kTooFar, ""},
                     {2, "c", V::kBuffered, ""},
                     {0, "a", V::kDelivered, "a"},
                     {3, "d", V::kBuffered, "a"},
                     {1, "b", V::kDelivered, "abcd"}},
                    0},
        ReorderCase{"starts_at_a_given_sequence",
                    100,
                    8,
                    {{99, "z", V::kDuplicate, ""}, {101, "b", V::kBuffered, ""}, {100, "a", V::kDelivered, "ab"}},
                    0}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- SendWindow -------------------------------------------------------------

TEST(SendWindow, NumbersSegmentsAndResendsWithBackOffUntilAcknowledged) {
  using std::chrono::milliseconds;
  const SessionClock::time_point t0{};
  // First sequence 0, first resend after 200 ms, back-off capped at 800 ms.
  SendWindow window(0, milliseconds(200), milliseconds(800));
  // The two datagrams differ only in their sequence field (00 vs 01), so add numbers segments from
  // the start value one by one.
  EXPECT_EQ(to_hex(window.add(from_hex("aa"), t0)),
            to_hex(from_hex("a0a79c68 11000000 0000000000000000 01000000 00000000 aa")));
  EXPECT_EQ(to_hex(window.add(from_hex("bb"), t0 + milliseconds(50))),
            to_hex(from_hex("a0a79c68 11000000 0100000000000000 01000000 00000000 bb")));
  EXPECT_EQ(window.outstanding(), 2u);
  EXPECT_EQ(window.next_due(), t0 + milliseconds(200));
  EXPECT_EQ(window.oldest_first_sent(), t0);

  // Resend times back off: 200, then 400, 800, 800 ms.
  struct Step {
    int at_ms;
    std::vector<std::int64_t> resent;
  };
  // Sequence 0 (sent at 0 ms) is resent at 200, 600 (200 + 400), 1400 (600 + 800) and 2200 (capped
  // at 800); sequence 1 (sent at 50 ms) is resent at 250, 650 and 1450, and is not yet due at
  // 2200.
  const std::vector<Step> steps = {{199, {}},  {200, {0}},  {250, {1}},  {599, {}},  {600, {0}},
                                   {650, {1}}, {1400, {0}}, {1450, {1}}, {2200, {0}}};
  for (const Step& step : steps) {
    const std::vector<Bytes> due = window.due(t0 + milliseconds(step.at_ms));
    ASSERT_EQ(due.size(), step.resent.size()) << "at " << step.at_ms << " ms";
    for (std::size_t i = 0; i < due.size(); ++i) {
      // Byte 8 is the low byte of the sequence, right after the 4-byte code and the 4-byte length.
      EXPECT_EQ(due[i][8], static_cast<std::uint8_t>(step.resent[i])) << "at " << step.at_ms << " ms";
    }
  }
  // Only the first acknowledgement of an outstanding sequence counts; a repeat and the never-sent
  // 7 both return false.
  EXPECT_TRUE(window.acknowledge(0));
  EXPECT_FALSE(window.acknowledge(0));
  EXPECT_FALSE(window.acknowledge(7));
  // With sequence 0 gone, the oldest first sending is sequence 1's, at 50 ms.
  EXPECT_EQ(window.oldest_first_sent(), t0 + milliseconds(50));
  EXPECT_TRUE(window.acknowledge(1));
  EXPECT_EQ(window.outstanding(), 0u);
  EXPECT_FALSE(window.next_due().has_value());
  EXPECT_TRUE(window.due(t0 + milliseconds(100000)).empty());
  // Acknowledging does not rewind numbering: after two adds the next sequence is 2.
  EXPECT_EQ(window.next_sequence(), 2);
}

// ---- A Client over UDP, the server scripted datagram by datagram ------------

constexpr std::uint32_t kKey = 0x01020304;
constexpr std::int32_t kTag = 3;

// A client greeted over UDP; the peer took (and acknowledged) the hello.
struct Greeted {
  // The hello takes sequence 0; acknowledging it at once keeps the client from resending it, so
  // later receives see only the datagrams a test provokes.
  explicit Greeted(UdpOptions options = {}) {
    EXPECT_TRUE(client.connect_udp("127.0.0.1", server.port(), options).ok());
    EXPECT_TRUE(client.hello("g1", "hs", SessionTag{kTag, kKey}).ok());
    hello = server.receive();
    server.reply(test::server_ack({0}));
  }
  // Every acknowledged sequence until `expected` are all there.
  std::multiset<std::int64_t> acks_until(const std::set<std::int64_t>& expected) {
    std::multiset<std::int64_t> acks;
    std::set<std::int64_t> seen;
    // The sets are sorted, as std::includes requires; the loop ends once every expected sequence
    // was acknowledged, or when a receive times out after kPatience, so a missing ack fails the
    // caller's check instead of hanging.
    while (!std::includes(seen.begin(), seen.end(), expected.begin(), expected.end())) {
      std::optional<Bytes> datagram = server.receive();
      if (!datagram) break;
      // Other datagrams, such as the client's own resends, are skipped and not counted.
      if (le32(*datagram, 0) != test::kClientAckCode) continue;
      ++ack_datagrams;
      // The ack layout is code, length, one i32, then the count at offset 12 and the sequences
      // from offset 16, 8 bytes each, low byte first.
      const std::uint32_t count = le32(*datagram, 12);
      max_batch = std::max<std::size_t>(max_batch, count);
      for (std::uint32_t i = 0; i < count; ++i) {
        std::int64_t sequence = 0;
        for (int b = 0; b < 8; ++b)
          sequence |= std::int64_t{(*datagram)[16 + 8 * i + static_cast<std::size_t>(b)]} << (8 * b);
        acks.insert(sequence);
        seen.insert(sequence);
      }
    }
    return acks;
  }
  static std::uint32_t le32(const Bytes& bytes, std::size_t at) {
    return static_cast<std::uint32_t>(bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 | bytes[at + 3] << 24);
  }
  // Goes to the client's port, learned from the hello that the constructor received.
  void send(const Bytes& datagram) { server.reply(datagram); }

  UdpPeer server;
  Client client;
  std::optional<Bytes> hello;
  std::size_t ack_datagrams = 0;
  std::size_t max_batch = 0;
};

// The stream bytes of one chunk frame, cut into segments of `size`.
std::vector<Bytes> segments_of(const Bytes& stream, std::size_t size) {
  std::vector<Bytes> out;
  for (std::size_t at = 0; at < stream.size(); at += size) {
    out.emplace_back(stream.begin() + static_cast<std::ptrdiff_t>(at),
                     stream.begin() + static_cast<std::ptrdiff_t>(std::min(stream.size(), at + size)));
  }
  return out;
}

TEST(UdpClient, TheHelloIsTheFirstSegmentAndRequestsFollowOnePerSegment) {
  Greeted g;
  ASSERT_TRUE(g.hello.has_value());
  // The hello is sent as sequence 0 and carries the tag and key given to hello.
  EXPECT_EQ(to_hex(*g.hello), to_hex(from_hex("a0a79c68 30000000 0000000000000000 20000000 00000000"
                                              " b18537d4 0200000000000000 6731 0200000000000000 6873"
                                              " 03000000 04030201")));
  ASSERT_TRUE(g.client.open_video(1, 7, true).ok());
  std::optional<Bytes> open = g.server.receive();
  ASSERT_TRUE(open.has_value());
  // The open request follows as sequence 1; only its body comes from encode_open_video, and the
  // rest of the datagram is written out by hand.
  EXPECT_EQ(to_hex(*open), to_hex(test::datagram(test::kClientDataCode, test::Wire().i64(1).i32(32).i32(0).raw(
                                                                            encode_open_video(1, 7, true)))));
}

TEST(UdpClient, ReassemblesOutOfOrderDuplicatedSegmentsAndAcknowledgesEveryOne) {
  Greeted g;
  const Bytes data = test::file_pattern(2500);
  // The 2500 data bytes plus the frame header must make exactly three 1000-byte segments, which
  // the assertion pins down.
  const std::vector<Bytes> parts = segments_of(test::chunk_frame(1, 4096, data), 1000);
  ASSERT_EQ(parts.size(), 3u);
  g.send(test::server_data(2, parts[2], kKey, kTag));
  g.send(test::server_data(0, parts[0], kKey, kTag));
  g.send(test::server_data(0, parts[0], kKey, kTag, 0, 0, 2));
  // Filled with 0x66, so if either foreign segment were taken in place of sequence 1, the data
  // comparison below would fail.
  g.send(test::server_data(1, Bytes(parts[1].size(), 0x66), kKey + 1, kTag));  // another session's
  g.send(test::server_data(1, Bytes(parts[1].size(), 0x66), kKey, kTag + 1));
  g.send(test::keep_alive());
  g.send(test::server_data(1, parts[1], kKey, kTag));
  g.send(test::server_data(2, parts[2], kKey, kTag, 0, 0, 3));

  Event event = g.client.next_event(kPatience);
  ASSERT_TRUE(std::holds_alternative<VideoChunk>(event)) << describe(event);
  const auto& chunk = std::get<VideoChunk>(event);
  // The offset is the 4096 passed to chunk_frame.
  EXPECT_EQ(chunk.offset, 4096);
  EXPECT_EQ(Bytes(chunk.data.begin(), chunk.data.end()), data);

  const std::multiset<std::int64_t> acks = g.acks_until({0, 1, 2});
  // Every segment with this session's key and tag is acknowledged, duplicates too (2, 0, 0, 1, 2);
  // the two foreign ones get no ack.
  EXPECT_EQ(acks, (std::multiset<std::int64_t>{0, 0, 1, 2, 2}));
  const UdpStats stats = *g.client.udp_stats();
  // Five segments match the session; the repeats of 0 and 2 are the two duplicates and also carry
  // send counts 2 and 3, sequence 2 arriving first is the one out of order, and the two foreign
  // ones and one keep-alive are counted apart.
  EXPECT_EQ(stats.data_segments, 5u);
  EXPECT_EQ(stats.duplicates, 2u);
  EXPECT_EQ(stats.out_of_order, 1u);
  EXPECT_EQ(stats.server_resends, 2u);
  EXPECT_EQ(stats.foreign, 2u);
  EXPECT_EQ(stats.keep_alives, 1u);
  EXPECT_EQ(stats.dropped, 0u);
}

TEST(UdpClient, AcknowledgesInBatchesOfAtMost128) {
  Greeted g;
  const Bytes data = test::file_pattern(300 * 1024);
  // 300 KiB in 1024-byte segments gives at least 300 segments, so at least three ack datagrams of
  // at most kMaxAckSequences each.
  const std::vector<Bytes> parts = segments_of(test::chunk_frame(1, 0, data), 1024);
  for (std::size_t i = 0; i < parts.size(); ++i)
    g.send(test::server_data(static_cast<std::int64_t>(i), parts[i], kKey, kTag));
  Event event = g.client.next_event(kPatience);
  ASSERT_TRUE(std::holds_alternative<VideoChunk>(event)) << describe(event);
  EXPECT_EQ(Bytes(std::get<VideoChunk>(event).data.begin(), std::get<VideoChunk>(event).data.end()), data);
  std::set<std::int64_t> all;
  for (std::size_t i = 0; i < parts.size(); ++i) all.insert(static_cast<std::int64_t>(i));
  const std::multiset<std::int64_t> acks = g.acks_until(all);
  EXPECT_EQ(acks.size(), parts.size());
  EXPECT_LE(g.max_batch, kMaxAckSequences);
  // Rounds up: 300 segments at 128 per batch need at least 3 datagrams.
  EXPECT_GE(g.ack_datagrams, (parts.size() + kMaxAckSequences - 1) / kMaxAckSequences);
}

TEST(UdpClient, ResendsItsUnacknowledgedSegments) {
  UdpPeer server;
  Client client;
  UdpOptions options;
  // A 1 ms first resend makes the hello's resend come long before kPatience runs out.
  options.first_resend = std::chrono::milliseconds(1);
  ASSERT_TRUE(client.connect_udp("127.0.0.1", server.port(), options).ok());
  ASSERT_TRUE(client.hello("g1", "hs", SessionTag{kTag, kKey}).ok());
  std::vector<Bytes> seen;
  // The peer runs on its own thread because it must answer while the client waits in next_event.
  std::thread peer([&] {
    // The hello, then the same again, unacknowledged; then the server answers.
    for (int i = 0; i < 2; ++i) {
      if (std::optional<Bytes> datagram = server.receive()) seen.push_back(*datagram);
    }
    // The ack stops further resends of the hello, and the banned frame gives next_event an event
    // to return.
    server.reply(test::server_ack({0}));
    server.reply(test::server_data(0, test::banned_frame(), kKey, kTag));
  });
  Event event = client.next_event(kPatience);
  peer.join();
  EXPECT_TRUE(std::holds_alternative<Banned>(event)) << describe(event);
  ASSERT_EQ(seen.size(), 2u);
  // A resend is byte for byte the first sending; the first byte is the low byte of
  // kClientDataCode.
  EXPECT_EQ(seen[0], seen[1]);
  EXPECT_EQ(seen[0][0], 0xa0);
  EXPECT_GE(client.udp_stats()->resends, 1u);
}

struct EndCase {
  const char* name;
  std::vector<Bytes> datagrams;
  std::string expected;  // describe() of the event
};

class UdpSessionEnd : public testing::TestWithParam<EndCase> {};

TEST_P(UdpSessionEnd, IsReportedOnce) {
  Greeted g;
  for (const Bytes& datagram : GetParam().datagrams) g.send(datagram);
  Event event = g.client.next_event(kPatience);
  EXPECT_EQ(describe(event), GetParam().expected);
  // A second call returns the same description, so once the session has ended no other event
  // follows it.
  EXPECT_EQ(describe(g.client.next_event(kPatience)), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Ends, UdpSessionEnd,
    testing::Values(
        EndCase{"session_closed", {test::session_closed(kKey, kTag)}, "server closed the session"},
        EndCase{"closed_notices_of_other_sessions_are_ignored",
                {test::session_closed(kKey + 1, kTag), test::session_closed(kKey, kTag - 1),
                 test::session_closed(kKey, kTag)},
                "server closed the session"},
        EndCase{"malformed_datagram",
                {test::datagram(test::kServerAckCode, test::from_hex("01000000"))},
                "protocol error: datagram from the server: acknowledgement: integer needs 4 bytes, 0 left, at byte 4"},
        EndCase{"bad_frame_in_the_stream",
                {test::server_data(0, test::from_hex("0102030405060708"), kKey, kTag)},
                "protocol error: unknown frame code 0x04030201"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(UdpClient, ClosingSaysSoToTheServer) {
  Greeted g;
  g.client.close();
  std::optional<Bytes> close = g.server.receive();
  ASSERT_TRUE(close.has_value());
  // The Close code followed by a zero payload length: Close carries no payload.
  EXPECT_EQ(to_hex(*close), "55682d6f00000000");
}

struct DropCase {
  const char* name;
  double percent;
  std::uint64_t expected_dropped;
};

class UdpDrop : public testing::TestWithParam<DropCase> {};

TEST_P(UdpDrop, DiscardsReceivedDatagramsBeforeProcessing) {
  UdpOptions options;
  options.drop_percent = GetParam().percent;
  // A fixed seed makes the drop choices repeatable between runs.
  options.drop_seed = 1;
  Greeted g(options);
  // The hello's acknowledgement was the first datagram; ten keep-alives and a closing notice follow.
  for (int i = 0; i < 10; ++i) g.send(test::keep_alive());
  g.send(test::session_closed(kKey, kTag));
  // With everything dropped no event can arrive, so a short 50 ms wait ends in a timeout;
  // otherwise the wait is generous.
  const Event event = g.client.next_event(std::chrono::milliseconds(GetParam().percent >= 100 ? 50 : 10000));
  const UdpStats stats = *g.client.udp_stats();
  EXPECT_EQ(stats.dropped, GetParam().expected_dropped);
  // Twelve datagrams (the hello's ack, ten keep-alives and the closing notice) are counted whether
  // or not they are dropped; only the ones kept are processed.
  EXPECT_EQ(stats.datagrams, 12u);
  EXPECT_EQ(stats.keep_alives, GetParam().percent >= 100 ? 0u : 10u);
  EXPECT_EQ(describe(event),
            GetParam().percent >= 100 ? "timed out waiting for the server" : "server closed the session");
}

INSTANTIATE_TEST_SUITE_P(Shares, UdpDrop, testing::Values(DropCase{"none", 0, 0}, DropCase{"all", 100, 12}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(UdpClient, RefusesWhatASessionCannotCarry) {
  UdpPeer server;
  Client client;
  ASSERT_TRUE(client.connect_udp("127.0.0.1", server.port(), {}).ok());
  // Before the hello no request may go out, and the hello itself must carry a session tag.
  EXPECT_EQ(client.open_video(1, 7, false).message(), "the hello must come first on a UDP session");
  EXPECT_EQ(client.hello("g", "n", std::nullopt).message(), "a UDP session needs a tagged hello (with tag and key)");
  // A hello may fill a whole 4096-byte segment; this one is over it.
  EXPECT_EQ(client.hello(std::string(5000, 'g'), "n", SessionTag{}).message(),
            "hello of 5029 bytes does not fit one segment (4096)");
  // A default SessionTag is still a tag, so this hello is accepted.
  ASSERT_TRUE(client.hello("g", "n", SessionTag{}).ok());
  const std::vector<std::string> urls(40, std::string(30, 'u'));
  // Forty 30-character URLs encode to 1536 bytes; other requests must fit a 1024-byte segment,
  // smaller than the hello's limit.
  EXPECT_EQ(client.delete_resources(urls).message(), "request of 1536 bytes does not fit one UDP segment (1024)");
}

}  // namespace
}  // namespace morvane_headset
