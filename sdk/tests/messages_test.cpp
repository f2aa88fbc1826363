// Golden byte vectors of the device protocol's messages, and the decoders'
// handling of short, oversized and lying input.
#include "net/messages.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace morvane {
namespace {

using Bytes = std::vector<uint8_t>;

// Bytes from a hex text; blanks are ignored.
Bytes Hex(const std::string& text) {
  Bytes out;
  std::string digits;
  for (char c : text) {
    if (c != ' ') digits += c;
  }
  // A trailing odd digit is dropped, since each step needs two digits.
  for (size_t i = 0; i + 1 < digits.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  return out;
}

// Each request frame starts with the client magic, a little-endian u32 payload length and a u32
// message code, and the fields follow in little-endian order. The length counts the code: close is
// 4 + 8 = 0x0c, and open is 4+8+4+4+4 = 0x18. Strings carry an 8-byte length, so delete resources
// is 4+4+8+2 = 0x12.
TEST(MessagesTest, RequestFramesMatchTheirLayouts) {
  struct Case {
    const char* name;
    Bytes encoded;
    std::string hex;
  };
  const Case cases[] = {
      {"close", EncodeCloseVideo({.handle = 0x0102030405060708}), "aae65907 0c000000 d7e3c924 0807060504030201"},
      {"open", EncodeOpenVideo({.handle = 7, .fileId = 3, .largeBuffer = 1, .chunkSize = 0x100000}),
       "aae65907 18000000 1e6185e1 0700000000000000 03000000 01000000 00001000"},
      {"seek", EncodeSeekVideo({.handle = -1, .mode = 1, .position = 0x100000, .end = 0xb00000}),
       "aae65907 20000000 909882f9 ffffffffffffffff 01000000 0000100000000000 0000b00000000000"},
      {"delete files", EncodeDeleteFiles({.ids = {1, 0x7fffffff}}),
       "aae65907 10000000 acd0cad4 02000000 01000000 ffffff7f"},
      {"delete resources", EncodeDeleteResources({.names = {"ab"}}),
       "aae65907 12000000 f7a17083 01000000 0200000000000000 6162"},
      {"remote access", EncodeSetRemoteAccess({.currentPassword = "", .newPassword = "p", .enable = 1}),
       "aae65907 19000000 6f4d6230 0000000000000000 0100000000000000 70 01000000"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.encoded, Hex(c.hex)) << c.name;
}

TEST(MessagesTest, HelloFormsAndWhereTheStreamStarts) {
  // A hello is its own magic followed by guid and name, each with an 8-byte length. The tagged
  // form appends initTag and sessionKey as u32.
  const Bytes legacy = EncodeTcpHello({.guid = "g", .name = "n"});
  EXPECT_EQ(legacy, Hex("b18537d4 0100000000000000 67 0100000000000000 6e"));
  Bytes tagged = EncodeTcpHello({.guid = "g", .name = "n", .tagged = true, .initTag = 2, .sessionKey = 9});
  EXPECT_EQ(tagged, Hex("b18537d4 0100000000000000 67 0100000000000000 6e 02000000 09000000"));

  struct Case {
    const char* name;
    Bytes input;
    HelloStatus status;
    bool tagged;
    size_t length;
  };
  const Bytes close = EncodeCloseVideo({.handle = 1});
  Bytes legacyThenRequest = legacy;
  legacyThenRequest.insert(legacyThenRequest.end(), close.begin(), close.end());
  Bytes taggedThenRequest = tagged;
  taggedThenRequest.insert(taggedThenRequest.end(), close.begin(), close.end());
  Bytes partialTag = legacy;
  // Five bytes after a legacy hello do not complete it; the parser asks for more.
  partialTag.insert(partialTag.end(), {2, 0, 0, 0, 9});
  // A string length of 2^64 - 1 must make the parser wait, not allocate or overrun.
  Bytes hugeString = Hex("b18537d4 ffffffffffffffff 67");
  const Case cases[] = {
      {"legacy", legacy, HelloStatus::kComplete, false, legacy.size()},
      {"tagged", tagged, HelloStatus::kComplete, true, tagged.size()},
      {"legacy, first request in the same segment", legacyThenRequest, HelloStatus::kComplete, false, legacy.size()},
      {"tagged, then a request", taggedThenRequest, HelloStatus::kComplete, true, tagged.size()},
      {"tag cut short", partialTag, HelloStatus::kNeedMore, false, 0},
      {"name cut short", Bytes(legacy.begin(), legacy.end() - 1), HelloStatus::kNeedMore, false, 0},
      {"string length beyond any buffer", hugeString, HelloStatus::kNeedMore, false, 0},
      {"not a hello", Hex("aae65907 00000000"), HelloStatus::kNotHello, false, 0},
  };
  for (const Case& c : cases) {
    ClientHello h;
    ASSERT_EQ(ParseTcpHello(c.input, h), c.status) << c.name;
    if (c.status != HelloStatus::kComplete) continue;
    EXPECT_EQ(h.guid, "g") << c.name;
    EXPECT_EQ(h.tagged, c.tagged) << c.name;
    // length is the number of bytes the hello took, so any bytes after it, such as the following
    // close frame, belong to the stream.
    EXPECT_EQ(h.length, c.length) << c.name;
    // A legacy hello reports the legacy constants in place of a tag and key.
    EXPECT_EQ(h.initTag, c.tagged ? 2 : kLegacyInitTag) << c.name;
    EXPECT_EQ(h.sessionKey, c.tagged ? 9u : kLegacySessionKey) << c.name;
  }
}

// Only the 8-byte header is judged: the magic, then a u32 length. Lengths up to 0x02000000 wait
// for their data, and anything larger is refused at once, including a value with the top bit set.
// The server's stream magic is refused from a client, and fewer than 8 bytes wait.
TEST(MessagesTest, StreamFramesAreJudgedByTheirHeader) {
  struct Case {
    const char* name;
    std::string hex;
    StreamFrameStatus status;
  };
  const Case cases[] = {
      {"empty frame", "aae65907 00000000", StreamFrameStatus::kComplete},
      {"header only", "aae65907 04000000", StreamFrameStatus::kNeedMore},
      {"largest allowed length waits for its data", "aae65907 00000002", StreamFrameStatus::kNeedMore},
      {"one byte too long ends the session at once", "aae65907 01000002", StreamFrameStatus::kInvalid},
      {"length with the top bit set", "aae65907 000000ff", StreamFrameStatus::kInvalid},
      {"server stream code from a client", "17e66e05 00000000", StreamFrameStatus::kInvalid},
      {"seven bytes", "aae65907 000000", StreamFrameStatus::kNeedMore},
  };
  for (const Case& c : cases) {
    StreamFrame f;
    EXPECT_EQ(ParseClientStreamFrame(Hex(c.hex), f), c.status) << c.name;
  }
}

TEST(MessagesTest, RequestDecodersNeedEveryField) {
  // Drops the 12-byte header (magic, length, code), leaving only the fields the decoders read.
  auto payload = [](const Bytes& frame) { return Bytes(frame.begin() + 12, frame.end()); };
  {
    const Bytes p = payload(EncodeOpenVideo({.handle = 5, .fileId = 9, .largeBuffer = 1, .chunkSize = 4}));
    OpenVideoRequest r;
    WireReader full(p);
    ASSERT_TRUE(DecodeOpenVideo(full, r));
    EXPECT_EQ(r.handle, 5);
    EXPECT_EQ(r.fileId, 9);
    EXPECT_EQ(r.largeBuffer, 1);
    OpenVideoRequest cut;
    WireReader shortInput(std::span<const uint8_t>(p.data(), p.size() - 1));
    EXPECT_FALSE(DecodeOpenVideo(shortInput, cut));
  }
  {
    // A count of 2^31 - 1 with two ids present: refused without looping.
    const Bytes p = Hex("ffffff7f 01000000 02000000");
    DeleteFilesRequest r;
    WireReader in(p);
    EXPECT_FALSE(DecodeDeleteFiles(in, r));
    EXPECT_TRUE(r.ids.empty());
  }
  {
    const Bytes p = Hex("ffffff7f 0100000000000000 61");
    DeleteResourcesRequest r;
    WireReader in(p);
    EXPECT_FALSE(DecodeDeleteResources(in, r));
    // At most the one name read before the failure may remain.
    EXPECT_LE(r.names.size(), 1u);
  }
  {
    // Remote access: both passwords present, the flag one byte short.
    const Bytes p = Hex("0000000000000000 0000000000000000 010000");
    SetRemoteAccessRequest r;
    WireReader in(p);
    EXPECT_FALSE(DecodeSetRemoteAccess(in, r));
  }
}

TEST(MessagesTest, VideoChunkHeaderAndFailureMessage) {
  uint8_t header[kVideoChunkHeaderBytes];
  // The length word 0x0008001c is 28 header bytes plus the 0x80000-byte chunk. It is followed by
  // the code, a fixed word, the handle as u64, the offset as u64 and the chunk size as u32.
  WriteVideoChunkHeader(header, 7, 0x200000, 0x80000);
  EXPECT_EQ(Bytes(header, header + sizeof header),
            Hex("17e66e05 1c000800 7052df17 01001000 0700000000000000 0000200000000000 00000800"));
  // The failure message is the same header with handle 3, offset 0 and size 0, so its length is
  // 28.
  EXPECT_EQ(BuildOpenFailedMessage(3),
            Hex("17e66e05 1c000000 7052df17 01001000 0300000000000000 0000000000000000 00000000"));
}

// BuildFrame writes the code and a zero length, each as a little-endian u32. With true,
// ParseFrameHeader requires the buffer to hold exactly one frame; with false it allows bytes after
// it. A 0xffffffff length and a 6-byte buffer are refused either way.
TEST(MessagesTest, BasicFrames) {
  const Bytes frame = BuildFrame(0xc8169ddc, {});
  EXPECT_EQ(frame, Hex("dc9d16c8 00000000"));
  EXPECT_TRUE(ParseFrameHeader(frame, true).valid);
  Bytes longer = frame;
  longer.push_back(0);
  EXPECT_FALSE(ParseFrameHeader(longer, true).valid);  // a datagram holds exactly one frame
  EXPECT_TRUE(ParseFrameHeader(longer, false).valid);
  EXPECT_FALSE(ParseFrameHeader(Hex("dc9d16c8 ffffffff"), false).valid);
  EXPECT_FALSE(ParseFrameHeader(Hex("dc9d16c8 0000"), false).valid);
}

}  // namespace
}  // namespace morvane
