// StreamTracker bookkeeping from tables of chunk sequences, and Player over
// a socket pair: the requests it sends to keep the window moving and how it
// reports everything that stops a stream.
#include "morvane_headset/player.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/frames.h"
#include "support/named_case.h"
#include "support/socket_pair.h"

namespace morvane_headset {
namespace {

using test::PrintTo;

using test::kNoWait;
using test::kPatience;
using test::SocketPair;
using Verdict = StreamTracker::Verdict;

// ---- StreamTracker ----------------------------------------------------------

// One step: a restart at `at` (length < 0) or a chunk of `length` bytes at `at`.
struct Step {
  // The chunk's offset, or the position a restart seeks to.
  std::int64_t at;
  // The chunk size in bytes; any negative value marks the step as a restart.
  std::int64_t length;
  // The verdict take() must give; it is ignored for restarts.
  Verdict expected = Verdict::kNext;
};
// Builds a restart step to position.
Step restart(std::int64_t position) { return {position, -1}; }

struct TrackerCase {
  const char* name;
  std::int64_t file_size;
  std::vector<Step> steps;
  // The tracker's position once every step has run.
  std::int64_t final_position;
};

class StreamTrackerSequences : public testing::TestWithParam<TrackerCase> {};

// Restarts only feed the tracker; each chunk's verdict is compared, and problem() explains any
// mismatch.
TEST_P(StreamTrackerSequences, ClassifyEveryChunk) {
  StreamTracker tracker(GetParam().file_size);
  for (std::size_t i = 0; i < GetParam().steps.size(); ++i) {
    const Step& step = GetParam().steps[i];
    if (step.length < 0) {
      tracker.restart(step.at);
      continue;
    }
    EXPECT_EQ(tracker.take(step.at, step.length), step.expected) << "step " << i << ": " << tracker.problem();
  }
  EXPECT_EQ(tracker.position(), GetParam().final_position);
}

// After 10 bytes, a chunk at 11 is a gap and one at 0 is a repeat; both are kBad and leave the
// position at 10. After restart(50), chunks continuing the old stream (10, then 20) are kStale
// until the chunk at 50 lands and moves the position to 60; after that the old stream is kBad. A
// stale chunk must continue exactly where its stream stood, so 15 is kBad. A restart to the
// current position makes the next chunk there kNext at once.
INSTANTIATE_TEST_SUITE_P(
    Tables, StreamTrackerSequences,
    testing::Values(
        TrackerCase{"contiguous_to_end", 30, {restart(0), {0, 10}, {10, 10}, {20, 10}}, 30},
        TrackerCase{"gap", 30, {restart(0), {0, 10}, {11, 10, Verdict::kBad}}, 10},
        TrackerCase{"repeat", 30, {restart(0), {0, 10}, {0, 10, Verdict::kBad}}, 10},
        TrackerCase{"past_end", 30, {restart(0), {0, 25}, {25, 10, Verdict::kBad}}, 25},
        TrackerCase{"in_flight_then_seek_target",
                    100,
                    {restart(0), {0, 10}, restart(50), {10, 10, Verdict::kStale}, {20, 10, Verdict::kStale}, {50, 10}},
                    60},
        TrackerCase{"old_stream_after_seek_target_arrived",
                    100,
                    {restart(0), {0, 10}, restart(50), {50, 10}, {10, 10, Verdict::kBad}},
                    60},
        TrackerCase{"stale_chunk_must_continue_its_stream",
                    100,
                    {restart(0), {0, 10}, restart(50), {15, 10, Verdict::kBad}},
                    50},
        TrackerCase{"two_seeks_both_in_flight",
                    100,
                    {restart(0),
                     {0, 10},
                     restart(40),
                     restart(70),
                     {10, 5, Verdict::kStale},
                     {40, 5, Verdict::kStale},
                     {15, 5, Verdict::kStale},
                     {70, 10}},
                    80},
        TrackerCase{"seek_past_end_delivers_nothing",
                    100,
                    {restart(0), {0, 10}, restart(200), restart(0), {10, 10, Verdict::kStale}, {0, 10}},
                    10},
        TrackerCase{"chunk_at_seek_past_end_is_bad", 100, {restart(0), restart(200), {200, 1, Verdict::kBad}}, 200},
        TrackerCase{"seek_to_where_the_stream_was", 100, {restart(0), {0, 10}, restart(10), {10, 10}}, 20},
        TrackerCase{"negative_offset", 100, {restart(0), {-1, 1, Verdict::kBad}}, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// restart(0) leaves the tracker awaiting the restart's first chunk. Taking all 20 bytes clears
// that and reaches the end, and a restart past the end, at 25, still counts as being at the end.
TEST(StreamTracker, AtEndAndAwaitingRestart) {
  StreamTracker tracker(20);
  tracker.restart(0);
  EXPECT_TRUE(tracker.awaiting_restart());
  EXPECT_EQ(tracker.take(0, 20), Verdict::kNext);
  EXPECT_FALSE(tracker.awaiting_restart());
  EXPECT_TRUE(tracker.at_end());
  tracker.restart(25);
  EXPECT_TRUE(tracker.at_end());
}

// ---- Player -----------------------------------------------------------------

constexpr std::int64_t kHandle = 4;
constexpr std::int32_t kFileId = 7;

// A request as the test reads it back from the client's bytes.
struct Sent {
  std::uint32_t code;
  std::int32_t mode;  // SeekVideo only
  std::int64_t position;
  // Holds the end value passed to move_end or seek_to.
  std::int64_t second;
  bool operator==(const Sent&) const = default;
};
// Lets gtest print mismatched requests, with the code in hex.
std::ostream& operator<<(std::ostream& os, const Sent& s) {
  return os << std::hex << s.code << std::dec << " mode " << s.mode << " " << s.position << " " << s.second;
}

// Walks the client's bytes as frames: frame code, payload length, then request code and handle;
// only SeekVideo carries mode, position and end after that. It stops at the end of the bytes or at
// the first read failure, which the final check reports.
std::vector<Sent> parse_sent(const Bytes& bytes) {
  std::vector<Sent> sent;
  Reader in(bytes);
  while (in.ok() && in.remaining() > 0) {
    EXPECT_EQ(in.u32(), test::kClientFrameCode);
    const std::uint32_t length = in.u32();
    Reader payload(in.bytes(length));
    Sent s{payload.u32(), 0, 0, 0};
    EXPECT_EQ(payload.i64(), kHandle);
    if (s.code == test::kSeekVideoCode) {
      s.mode = payload.i32();
      s.position = payload.i64();
      s.second = payload.i64();
    }
    sent.push_back(s);
  }
  EXPECT_TRUE(in.ok()) << in.error();
  return sent;
}

// move_end sends mode 0 with no position and seek_to sends mode 1 with one; both carry the window
// end.
Sent move_end(std::int64_t end) { return {test::kSeekVideoCode, 0, 0, end}; }
Sent seek_to(std::int64_t position, std::int64_t end) { return {test::kSeekVideoCode, 1, position, end}; }
const Sent kOpen{test::kOpenVideoCode, 0, 0, 0};

// A failure is recorded and an empty PlayData is returned, so the calling test keeps running.
PlayData expect_data(PlayStep step) {
  if (const auto* failure = std::get_if<PlayFailure>(&step)) ADD_FAILURE() << failure->message;
  return std::get_if<PlayData>(&step) ? std::get<PlayData>(step) : PlayData{};
}

TEST(Player, MovesTheWindowEndForwardAsDataArrives) {
  SocketPair pair;
  constexpr std::int64_t kWindow = 16 * 1024 * 1024;  // beyond the server's opening 10 MiB
  Player player(pair.client, kHandle, kFileId, 100000, kWindow);
  ASSERT_TRUE(player.open(false).ok());
  pair.write(test::chunk_frame(kHandle, 0, Bytes(1000, 1)));
  pair.write(test::chunk_frame(kHandle, 1000, Bytes(500, 2)));
  EXPECT_EQ(expect_data(player.next(kPatience)).data.size(), 1000u);
  EXPECT_EQ(expect_data(player.next(kPatience)).offset, 1000);
  // Each delivered chunk moves the end to its last byte plus the window: 1000 + kWindow, then 1500
  // + kWindow.
  EXPECT_EQ(parse_sent(pair.drain()), (std::vector<Sent>{kOpen, move_end(1000 + kWindow), move_end(1500 + kWindow)}));
}

TEST(Player, NeverMovesTheWindowBackOrForStaleData) {
  SocketPair pair;
  constexpr std::int64_t kWindow = 4000;
  Player player(pair.client, kHandle, kFileId, 100000, kWindow);
  ASSERT_TRUE(player.open(false).ok());
  pair.write(test::chunk_frame(kHandle, 0, Bytes(1000, 1)));  // 1000 + 4000 is inside the opening window
  EXPECT_FALSE(expect_data(player.next(kPatience)).stale);
  // The seek asks for a window end of 20000 + 4000 = 24000.
  ASSERT_TRUE(player.seek(20000).ok());
  pair.write(test::chunk_frame(kHandle, 1000, Bytes(1000, 1)));  // in flight from before the seek
  pair.write(test::chunk_frame(kHandle, 20000, Bytes(100, 3)));
  // The chunk at 1000 continues the old stream, so it is delivered as stale and sends no request.
  EXPECT_TRUE(expect_data(player.next(kPatience)).stale);
  const PlayData landed = expect_data(player.next(kPatience));
  EXPECT_FALSE(landed.stale);
  EXPECT_EQ(landed.offset, 20000);
  EXPECT_EQ(player.position(), 20100);
  // After landing at 20000 with 100 bytes, the end becomes 20100 + 4000 = 24100; the stale chunk
  // added nothing, and the end never went back.
  EXPECT_EQ(parse_sent(pair.drain()), (std::vector<Sent>{kOpen, seek_to(20000, 24000), move_end(24100)}));
}

TEST(Player, SkipsOtherHandlesAndPushedLists) {
  SocketPair pair;
  // The file is only 100 bytes, so one full chunk reaches its end.
  Player player(pair.client, kHandle, kFileId, 100, kDefaultWindowBytes);
  ASSERT_TRUE(player.open(false).ok());
  pair.write(test::chunk_frame(kHandle + 1, 0, Bytes(10, 1)));
  pair.write(test::chunk_frame(kHandle + 1, 0, {}));  // another handle's open failure
  pair.write(test::plain_frame(test::resource_list_payload({}, {}, {})));
  // Only this frame belongs to the player; the three before it must be passed over silently.
  pair.write(test::chunk_frame(kHandle, 0, Bytes(100, 2)));
  const PlayData data = expect_data(player.next(kPatience));
  EXPECT_EQ(data.offset, 0);
  EXPECT_EQ(data.data.size(), 100u);
  EXPECT_TRUE(player.at_end());
}

struct StopCase {
  const char* name;
  Bytes stream;
  // Closes the server side before reading, to produce a closed connection.
  bool close_peer;
  const char* message;
};

class PlayerStops : public testing::TestWithParam<StopCase> {};

TEST_P(PlayerStops, WithAMessageForPeople) {
  SocketPair pair;
  Player player(pair.client, kHandle, kFileId, 100, kDefaultWindowBytes);
  ASSERT_TRUE(player.open(false).ok());
  pair.write(GetParam().stream);
  // Read what the player sent first: a Unix socket closed with unread data
  // resets the connection instead of closing it.
  pair.drain();
  if (GetParam().close_peer) pair.close_peer();
  // The player waits only when something will arrive; the timeout case uses kNoWait so that it
  // fails at once.
  PlayStep step = player.next(GetParam().close_peer || !GetParam().stream.empty() ? kPatience : kNoWait);
  const auto* failure = std::get_if<PlayFailure>(&step);
  ASSERT_NE(failure, nullptr);
  EXPECT_EQ(failure->message, GetParam().message);
}

// The open-failed case is an empty chunk for this handle at offset 0, past_the_file sends 101
// bytes into a 100-byte file, and the protocol error is a frame with the unknown code 0x1.
INSTANTIATE_TEST_SUITE_P(
    Events, PlayerStops,
    testing::Values(StopCase{"open_failed", test::chunk_frame(kHandle, 0, {}), false, "open failed for file id 7"},
                    StopCase{"banned", test::banned_frame(), false, "banned by the server"},
                    StopCase{"closed", {}, true, "server closed the connection"},
                    StopCase{"timeout", {}, false, "timed out waiting for data of file id 7 at offset 0"},
                    StopCase{"wrong_offset", test::chunk_frame(kHandle, 10, Bytes(5, 0)), false,
                             "file id 7: chunk at offset 10, expected offset 0"},
                    StopCase{"past_the_file", test::chunk_frame(kHandle, 0, Bytes(101, 0)), false,
                             "file id 7: chunk of 101 bytes at offset 0 is outside the file (100 bytes)"},
                    StopCase{"protocol_error", test::Wire().u32(0x1).u32(0).bytes(), false,
                             "protocol error: unknown frame code 0x00000001"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace morvane_headset
