// Golden byte vectors of everything a headset sends, written out by hand
// from the protocol's layouts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "morvane_headset/wire.h"
#include "support/frames.h"
#include "support/named_case.h"

namespace morvane_headset {
namespace {

using test::PrintTo;

using test::from_hex;
using test::to_hex;

// One golden vector: `name` becomes the suffix of the test's name, `actual` is encoded once when
// the value list is built, and `expected_hex` groups the bytes by field with spaces so they are
// easier to read.
struct GoldenCase {
  const char* name;
  Bytes actual;
  const char* expected_hex;
};

class GoldenTest : public testing::TestWithParam<GoldenCase> {};

// The expected text goes through from_hex and back through to_hex, so both sides are compared in
// the same hex formatting and a mismatch prints two readable hex strings rather than raw bytes.
TEST_P(GoldenTest, MatchesTheProtocolLayout) {
  EXPECT_EQ(to_hex(GetParam().actual), to_hex(from_hex(GetParam().expected_hex)));
}

// Inputs shared by the delete cases. Each holds two elements, which is why both expected vectors
// carry the count 02000000.
const std::vector<std::string> kUrls = {"a", "bc"};
const std::vector<std::int32_t> kFileIds = {7, 300};

// In these vectors every integer is little-endian, and the word after aae65907 counts the bytes
// that follow it. For open_video, 0x18 = 24 is the 4-byte code plus 8 + 4 + 4 + 4 field bytes. Its
// last field is 00001000 (0x00100000) by default and 00100000 (4096) when the chunk is given. The
// lambda names each instance after `name`, so names must stay unique identifiers.
INSTANTIATE_TEST_SUITE_P(
    Encoders, GoldenTest,
    testing::Values(
        GoldenCase{"hello_legacy", encode_hello("g1", "hs", std::nullopt),
                   "b18537d4 0200000000000000 6731 0200000000000000 6873"},
        GoldenCase{"hello_tagged", encode_hello("g1", "hs", SessionTag{3, 0x01020304}),
                   "b18537d4 0200000000000000 6731 0200000000000000 6873 03000000 04030201"},
        GoldenCase{"hello_negative_tag_empty_name", encode_hello("g", "", SessionTag{-2, 0x7fffffff}),
                   "b18537d4 0100000000000000 67 0000000000000000 feffffff ffffff7f"},
        GoldenCase{"client_frame", encode_client_frame(from_hex("01020304 05")), "aae65907 05000000 01020304 05"},
        GoldenCase{"open_video", encode_open_video(0x0102030405060708, 7, true),
                   "aae65907 18000000 1e6185e1 0807060504030201 07000000 01000000 00001000"},
        GoldenCase{"open_video_small_buffer_custom_chunk", encode_open_video(2, 9, false, 4096),
                   "aae65907 18000000 1e6185e1 0200000000000000 09000000 00000000 00100000"},
        GoldenCase{"seek_video_seek", encode_seek_video(1, SeekMode::kSeek, 0x100000, 0x1100000),
                   "aae65907 20000000 909882f9 0100000000000000 01000000 0000100000000000 0000100100000000"},
        GoldenCase{"seek_video_move_end", encode_seek_video(1, SeekMode::kMoveEnd, 0, std::int64_t{1} << 62),
                   "aae65907 20000000 909882f9 0100000000000000 00000000 0000000000000000 0000000000000040"},
        GoldenCase{"close_video", encode_close_video(-1), "aae65907 0c000000 d7e3c924 ffffffffffffffff"},
        GoldenCase{"set_remote_access", encode_set_remote_access("old", "new1", true),
                   "aae65907 1f000000 6f4d6230 0300000000000000 6f6c64 0400000000000000 6e657731 01000000"},
        GoldenCase{"set_remote_access_disabled", encode_set_remote_access("", "", false),
                   "aae65907 18000000 6f4d6230 0000000000000000 0000000000000000 00000000"},
        GoldenCase{"delete_resources", encode_delete_resources(kUrls),
                   "aae65907 1b000000 f7a17083 02000000 0100000000000000 61 0200000000000000 6263"},
        GoldenCase{"delete_files", encode_delete_files(kFileIds),
                   "aae65907 10000000 acd0cad4 02000000 07000000 2c010000"},
        GoldenCase{"delete_files_none", encode_delete_files({}), "aae65907 08000000 acd0cad4 00000000"}),
    [](const testing::TestParamInfo<GoldenCase>& info) { return std::string(info.param.name); });

// A GUID 100 bytes past kMaxStringBytes must be cut rather than rejected, so the hello is still
// built and its size accounts for exactly the limit.
TEST(EncodeHello, CutsLongStringsToTheSenderLimit) {
  const std::string guid(kMaxStringBytes + 100, 'x');
  const Bytes hello = encode_hello(guid, "n", std::nullopt);
  // code, length field, the cut GUID, then the name as usual.
  ASSERT_EQ(hello.size(), 4 + 8 + kMaxStringBytes + 8 + 1);
  // Bytes 4 to 11 are the GUID's little-endian length field. It must hold the cut length, so the
  // 100 extra bytes leave no trace in it.
  EXPECT_EQ(to_hex(Bytes(hello.begin() + 4, hello.begin() + 12)), "0040000000000000");
  EXPECT_EQ(hello.back(), 'n');
}

}  // namespace
}  // namespace morvane_headset
