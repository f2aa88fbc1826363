// Decoding of server frames and of the chunk and banned payloads from
// hand-built bytes: whole, cut short, overlong and malformed.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "morvane_headset/wire.h"
#include "support/frames.h"
#include "support/named_case.h"

namespace morvane_headset {
namespace {

using test::PrintTo;

using test::Wire;

// ---- Reader -----------------------------------------------------------------

TEST(Reader, ReadsLittleEndianValuesInOrder) {
  // Little-endian reads: u32 04030201 gives 0x01020304, and i32 feffffff gives -2. The i64 with
  // 0x80 in its top byte and 1 in its lowest gives INT64_MIN + 1. The string is an 8-byte length
  // of 3 followed by "abc".
  const Bytes bytes = test::from_hex("04030201 feffffff 0100000000000080 0300000000000000 616263");
  Reader in(bytes);
  EXPECT_EQ(in.u32(), 0x01020304u);
  EXPECT_EQ(in.i32(), -2);
  EXPECT_EQ(in.i64(), std::numeric_limits<std::int64_t>::min() + 1);
  EXPECT_EQ(in.str(), "abc");
  EXPECT_TRUE(in.ok());
  // Nothing remains, so str consumed exactly its length prefix and its three bytes.
  EXPECT_EQ(in.remaining(), 0u);
}

TEST(Reader, FailureIsStickyAndReadsReturnZero) {
  const Bytes bytes = test::from_hex("010203");
  Reader in(bytes);
  // Three bytes cannot hold a u32, so the read fails and returns 0, and the error names offset 0,
  // where the read began.
  EXPECT_EQ(in.u32(), 0u);
  EXPECT_FALSE(in.ok());
  EXPECT_NE(in.error().find("at byte 0"), std::string::npos) << in.error();
  // After a failure, later reads return empty values without reading, even bytes(1), which three
  // bytes could otherwise supply.
  EXPECT_EQ(in.str(), "");
  EXPECT_TRUE(in.bytes(1).empty());
}

struct StringCase {
  const char* name;
  // The value written into the 8-byte length prefix.
  std::uint64_t declared;
  // The number of bytes actually following the prefix.
  std::size_t present;
  // The upper bound passed to str.
  std::size_t limit;
  bool ok;
};

class ReaderStrings : public testing::TestWithParam<StringCase> {};

TEST_P(ReaderStrings, DeclaredLengthIsCheckedBeforeUse) {
  const StringCase& c = GetParam();
  Wire wire;
  wire.u64(c.declared).raw(Bytes(c.present, 'z'));
  Reader in(wire.bytes());
  const std::string text = in.str(c.limit);
  EXPECT_EQ(in.ok(), c.ok) << in.error();
  // On failure str returns an empty string; on success it returns exactly the declared number of
  // bytes.
  EXPECT_EQ(text.size(), c.ok ? c.declared : 0u);
}

// over_limit supplies every byte, so only the limit can reject it. huge_declared raises the limit
// to SIZE_MAX, so only the comparison with the 4 bytes present can reject a length near 2^64.
INSTANTIATE_TEST_SUITE_P(
    Lengths, ReaderStrings,
    testing::Values(StringCase{"empty", 0, 0, kMaxStringBytes, true},
                    StringCase{"at_limit", kMaxStringBytes, kMaxStringBytes, kMaxStringBytes, true},
                    StringCase{"over_limit", kMaxStringBytes + 1, kMaxStringBytes + 1, kMaxStringBytes, false},
                    StringCase{"short_of_declared", 10, 9, kMaxStringBytes, false},
                    StringCase{"huge_declared", std::numeric_limits<std::uint64_t>::max(), 4,
                               std::numeric_limits<std::size_t>::max(), false}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Frames -----------------------------------------------------------------

TEST(SplitServerFrame, PlainFrameViewsItsPayloadAndNeedsEveryByte) {
  const Bytes frame = test::plain_frame(test::from_hex("0102030405"));
  // Every prefix shorter than the frame must ask for more. Below the header the request is the
  // header size; after it, the request is the whole frame size taken from the declared length.
  for (std::size_t cut = 0; cut < frame.size(); ++cut) {
    const FrameSplit split = split_server_frame(ByteView(frame).first(cut));
    const auto* need = std::get_if<NeedMore>(&split);
    ASSERT_NE(need, nullptr) << "cut at " << cut;
    EXPECT_EQ(need->frame_bytes, cut < kServerFrameHeaderBytes ? kServerFrameHeaderBytes : frame.size());
  }
  Bytes two = frame;
  // With two frames back to back, the split returns only the first, and frame_bytes tells the
  // caller how far to advance.
  two.insert(two.end(), frame.begin(), frame.end());
  const FrameSplit split = split_server_frame(two);
  const auto* whole = std::get_if<ServerFrame>(&split);
  ASSERT_NE(whole, nullptr);
  EXPECT_FALSE(whole->compressed);
  EXPECT_EQ(whole->frame_bytes, frame.size());
  EXPECT_EQ(test::to_hex(Bytes(whole->body.begin(), whole->body.end())), "0102030405");
  // The body points into the input buffer just past the header, so it is a view that is valid only
  // while the input lives.
  EXPECT_EQ(whole->body.data(), two.data() + kServerFrameHeaderBytes);
}

TEST(SplitServerFrame, CompressedFrameNeedsItsLongerHeaderAndZlibBytes) {
  const Bytes payload = test::Wire().u32(0x4f7152bd).raw(Bytes(1000, 7));
  const Bytes frame = test::compressed_frame(payload);
  // Ten bytes are fewer than the compressed header needs, so the request is just the header size,
  // before any length is known.
  const FrameSplit header_short = split_server_frame(ByteView(frame).first(10));
  ASSERT_TRUE(std::holds_alternative<NeedMore>(header_short));
  EXPECT_EQ(std::get<NeedMore>(header_short).frame_bytes, kCompressedFrameHeaderBytes);
  // One byte short of the end, the request is the entire frame, header plus zlib bytes.
  const FrameSplit body_short = split_server_frame(ByteView(frame).first(frame.size() - 1));
  ASSERT_TRUE(std::holds_alternative<NeedMore>(body_short));
  EXPECT_EQ(std::get<NeedMore>(body_short).frame_bytes, frame.size());

  const FrameSplit split = split_server_frame(frame);
  const auto& whole = std::get<ServerFrame>(split);
  EXPECT_TRUE(whole.compressed);
  // payload_length is the inflated size declared in the header, against which inflate_payload
  // checks its output.
  EXPECT_EQ(whole.payload_length, payload.size());
  Result<Bytes> inflated = inflate_payload(whole);
  ASSERT_TRUE(inflated.ok()) << inflated.error();
  EXPECT_EQ(inflated.value(), payload);
}

struct BadFrameCase {
  const char* name;
  Bytes bytes;
  const char* message_part;
};

class SplitServerFrameErrors : public testing::TestWithParam<BadFrameCase> {};

TEST_P(SplitServerFrameErrors, AreReportedFromTheHeaderAlone) {
  const FrameSplit split = split_server_frame(GetParam().bytes);
  const auto* error = std::get_if<FrameError>(&split);
  ASSERT_NE(error, nullptr);
  EXPECT_NE(error->message.find(GetParam().message_part), std::string::npos) << error->message;
}

// 0x2000001 is one past the largest length accepted, as LengthAtTheLimitIsAFrameStillArriving
// shows. The compressed header carries the payload length and then the zlib length, and each one
// is checked on its own.
INSTANTIATE_TEST_SUITE_P(
    Headers, SplitServerFrameErrors,
    testing::Values(BadFrameCase{"unknown_code", Wire().u32(0x0759e6aa).i32(4), "unknown frame code 0x0759e6aa"},
                    BadFrameCase{"negative_length", Wire().u32(0x056ee617).i32(-1), "negative or above"},
                    BadFrameCase{"length_above_limit", Wire().u32(0x056ee617).i32(0x2000001), "negative or above"},
                    BadFrameCase{"compressed_payload_above_limit", Wire().u32(0x95b396db).i32(0x2000001).i32(10),
                                 "frame payload"},
                    BadFrameCase{"compressed_zlib_negative", Wire().u32(0x95b396db).i32(100).i32(-5), "zlib"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SplitServerFrame, LengthAtTheLimitIsAFrameStillArriving) {
  const Bytes header = Wire().u32(0x056ee617).i32(0x2000000);
  const FrameSplit split = split_server_frame(header);
  ASSERT_TRUE(std::holds_alternative<NeedMore>(split));
  // At exactly 0x2000000 the header is accepted, and with no body present the split asks for that
  // length plus the header.
  EXPECT_EQ(std::get<NeedMore>(split).frame_bytes, 0x2000000u + kServerFrameHeaderBytes);
}

struct InflateCase {
  const char* name;
  Bytes frame;
  const char* message_part;
};

class InflateErrors : public testing::TestWithParam<InflateCase> {};

TEST_P(InflateErrors, RejectStreamsThatDoNotMatchTheDeclaredLength) {
  const FrameSplit split = split_server_frame(GetParam().frame);
  const auto* frame = std::get_if<ServerFrame>(&split);
  ASSERT_NE(frame, nullptr);
  Result<Bytes> inflated = inflate_payload(*frame);
  ASSERT_FALSE(inflated.ok());
  EXPECT_NE(inflated.error().find(GetParam().message_part), std::string::npos) << inflated.error();
}

const Bytes kPayload(300, 0x41);

// compressed_frame's second argument overrides the declared inflated length: 301 fails when the
// stream ends at 300, and 299 fails when the stream yields more. not_zlib supplies 4 bytes that
// are not a valid stream, and empty_stream declares zero zlib bytes.
INSTANTIATE_TEST_SUITE_P(
    Streams, InflateErrors,
    testing::Values(InflateCase{"declared_longer", test::compressed_frame(kPayload, 301), "inflates to 300"},
                    InflateCase{"declared_shorter", test::compressed_frame(kPayload, 299), "more than the declared"},
                    InflateCase{"not_zlib", Wire().u32(0x95b396db).i32(4).i32(4).u32(0xdeadbeef), "does not inflate"},
                    InflateCase{"empty_stream", Wire().u32(0x95b396db).i32(4).i32(0), "does not inflate"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Payloads ---------------------------------------------------------------

Bytes chunk_payload(std::int64_t handle, std::int64_t offset, std::int32_t declared, const Bytes& data) {
  // A chunk is a code, version 0x00100001, an 8-byte handle, an 8-byte offset, a 4-byte declared
  // data length and the data, so the fixed part is 4+4+8+8+4 = 28 bytes.
  return Wire().u32(0x17df5270).i32(0x00100001).i64(handle).i64(offset).i32(declared).raw(data);
}

TEST(DecodeResponse, VideoChunkViewsItsDataInThePayload) {
  const Bytes payload = chunk_payload(-3, 0x123456789, 3, {9, 8, 7});
  Result<Response> response = decode_response(payload);
  ASSERT_TRUE(response.ok()) << response.error();
  const auto* chunk = std::get_if<VideoChunk>(&response.value());
  ASSERT_NE(chunk, nullptr);
  EXPECT_EQ(chunk->handle, -3);
  EXPECT_EQ(chunk->offset, 0x123456789);
  ASSERT_EQ(chunk->data.size(), 3u);
  // The data starts 28 bytes into the payload, so the chunk is a view into the caller's buffer,
  // not a copy.
  EXPECT_EQ(chunk->data.data(), payload.data() + 28);
  EXPECT_EQ(chunk->data[0], 9);
}

TEST(DecodeResponse, EmptyChunkAtZeroIsAnOpenFailure) {
  // An empty chunk at offset 0 decodes as OpenFailed for its handle, not as a VideoChunk; at any
  // other offset it is an error.
  Result<Response> response = decode_response(chunk_payload(5, 0, 0, {}));
  ASSERT_TRUE(response.ok()) << response.error();
  const auto* failed = std::get_if<OpenFailed>(&response.value());
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->handle, 5);
}

TEST(DecodeResponse, BannedNotice) {
  // A banned notice is only the code and the value 0x00100001.
  Result<Response> response = decode_response(Wire().u32(0xf5b104ab).i32(0x00100001).bytes());
  ASSERT_TRUE(response.ok()) << response.error();
  EXPECT_TRUE(std::holds_alternative<Banned>(response.value()));
}

TEST(DecodeResponse, UnknownCodeIsPassedOnForSkipping) {
  // An unknown code comes back with its code instead of an error; its trailing 8 bytes are left
  // unparsed.
  Result<Response> response = decode_response(Wire().u32(0x01020304).u64(99).bytes());
  ASSERT_TRUE(response.ok()) << response.error();
  const auto* other = std::get_if<OtherResponse>(&response.value());
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(other->code, 0x01020304u);
}

struct BadPayloadCase {
  const char* name;
  Bytes payload;
  const char* message_part;
};

class DecodeResponseErrors : public testing::TestWithParam<BadPayloadCase> {};

TEST_P(DecodeResponseErrors, AreReportedNotThrown) {
  Result<Response> response = decode_response(GetParam().payload);
  ASSERT_FALSE(response.ok());
  EXPECT_NE(response.error().find(GetParam().message_part), std::string::npos) << response.error();
}

// 1048577 is 2^20 + 1, one past the chunk limit. banned_cut leaves one byte after the code, too
// few for the 4-byte value. banned_wrong_value shows the value after the code must be exactly
// 0x00100001.
INSTANTIATE_TEST_SUITE_P(
    Payloads, DecodeResponseErrors,
    testing::Values(
        BadPayloadCase{"no_code", test::from_hex("0102"), "no response code"},
        BadPayloadCase{"chunk_data_short", chunk_payload(1, 0, 4, {1, 2, 3}), "needs 4 bytes, 3 left"},
        BadPayloadCase{"chunk_data_long", chunk_payload(1, 0, 2, {1, 2, 3}), "1 bytes past its end"},
        BadPayloadCase{"chunk_header_cut", Wire().u32(0x17df5270).i32(0x00100001).i64(1), "video chunk"},
        BadPayloadCase{"chunk_negative_length", chunk_payload(1, 0, -1, {}), "declares -1 data bytes"},
        BadPayloadCase{"chunk_over_one_mib", chunk_payload(1, 0, 1048577, {}), "declares 1048577"},
        BadPayloadCase{"chunk_wrong_version", Wire().u32(0x17df5270).i32(0x00100002).i64(1).i64(0).i32(1).u8(0),
                       "version 0x00100002"},
        BadPayloadCase{"empty_chunk_not_at_zero", chunk_payload(1, 4096, 0, {}), "empty video chunk at offset 4096"},
        BadPayloadCase{"banned_wrong_value", Wire().u32(0xf5b104ab).i32(1), "carries 0x00000001"},
        BadPayloadCase{"banned_trailing", Wire().u32(0xf5b104ab).i32(0x00100001).u8(0), "past its end"},
        BadPayloadCase{"banned_cut", Wire().u32(0xf5b104ab).u8(1), "banned notice"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DecodeResponse, LargestChunkIsAccepted) {
  const Bytes data(kMaxChunkBytes, 0x33);
  // A chunk of exactly kMaxChunkBytes is accepted, which makes the limit inclusive.
  Result<Response> response = decode_response(chunk_payload(1, 1 << 20, kMaxChunkBytes, data));
  ASSERT_TRUE(response.ok()) << response.error();
  EXPECT_EQ(std::get<VideoChunk>(response.value()).data.size(), data.size());
}

}  // namespace
}  // namespace morvane_headset
