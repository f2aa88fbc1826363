// The UDP datagrams byte for byte: golden vectors of everything the client
// sends, decoding of everything a server sends (well-formed and broken),
// the announce with its scrambling, and the password proofs.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "morvane_headset/udp_wire.h"
#include "support/frames.h"
#include "support/named_case.h"
#include "support/udp_frames.h"

namespace morvane_headset {
namespace {

using test::PrintTo;

using test::from_hex;
using test::TestAnnounce;
using test::to_hex;

// Copies the fixed-size digest into Bytes so it can go through to_hex and be compared with the hex
// constants that the support code shares.
std::string digest_hex(const Digest& digest) { return to_hex(Bytes(digest.begin(), digest.end())); }

// ---- Golden bytes of the client's datagrams ---------------------------------

struct GoldenCase {
  const char* name;
  // These are the bytes the encoder under test produced, built once when the suite is
  // instantiated.
  Bytes actual;
  // Spaces only separate fields for the reader; the test parses the string with from_hex and turns
  // it back into hex, so both sides are compared in the same form.
  const char* expected_hex;
};

class UdpGolden : public testing::TestWithParam<GoldenCase> {};

TEST_P(UdpGolden, MatchesTheProtocolLayout) {
  // Comparing hex strings rather than byte vectors makes a failure print both datagrams readably.
  EXPECT_EQ(to_hex(GetParam().actual), to_hex(from_hex(GetParam().expected_hex)));
}

// Each byte of the second value is distinct, so the golden ack shows it written as eight
// little-endian bytes, 0807060504030201.
const std::vector<std::int64_t> kTwoSequences = {1, 0x0102030405060708};
const std::vector<std::int64_t> kOneSequence = {0};

// Each datagram is a 4-byte little-endian code, a 4-byte little-endian payload length, then the
// payload; any_datagram shows 0x11223344 becoming 44332211 with length 1. A client data payload is
// the 8-byte sequence, the 4-byte segment length, four zero bytes and the segment, so
// data_first_segment declares 8+4+4+4 = 20 = 0x14. An ack body is a 4-byte 1, a 4-byte count and
// the sequences, so two sequences give 8+16 = 24 = 0x18. Passing true selects a different code
// with the same body.
INSTANTIATE_TEST_SUITE_P(
    Encoders, UdpGolden,
    testing::Values(GoldenCase{"probe", encode_probe(), "dba58d42 00000000"},
                    GoldenCase{"close", encode_close(), "55682d6f 00000000"},
                    GoldenCase{"data_first_segment", encode_client_data(0, from_hex("b18537d4")),
                               "a0a79c68 14000000 0000000000000000 04000000 00000000 b18537d4"},
                    GoldenCase{"data_later_segment", encode_client_data(0x0102030405060708, from_hex("aae65907 0c")),
                               "a0a79c68 15000000 0807060504030201 05000000 00000000 aae659070c"},
                    GoldenCase{"ack_two", encode_client_ack(kTwoSequences),
                               "45ba7223 18000000 01000000 02000000 0100000000000000 0807060504030201"},
                    GoldenCase{"ack_probe_one", encode_client_ack(kOneSequence, true),
                               "b72bb85b 10000000 01000000 01000000 0000000000000000"},
                    GoldenCase{"any_datagram", encode_datagram(0x11223344, from_hex("ff")), "44332211 01000000 ff"}),
    [](const auto& info) { return std::string(info.param.name); });

// With a full batch, the length field 0x0408 = 1032 = 8 + 8 * 128 and the count 0x80 show the
// batch holds 128 sequences, which fits the decoder refusing a count of 129 below.
TEST(UdpGolden, AckOfAFullBatchIsEightBytesPerSequence) {
  std::vector<std::int64_t> sequences(kMaxAckSequences);
  for (std::size_t i = 0; i < sequences.size(); ++i) sequences[i] = static_cast<std::int64_t>(i);
  const Bytes ack = encode_client_ack(sequences);
  ASSERT_EQ(ack.size(), kDatagramHeaderBytes + 8 + 8 * kMaxAckSequences);
  // Only the first 16 bytes are pinned: the datagram header, the leading 1 and the count; the
  // sequences themselves are covered by the size check.
  EXPECT_EQ(to_hex(Bytes(ack.begin(), ack.begin() + 16)), "45ba7223080400000100000080000000");
}

// ---- Decoding of the server's datagrams -------------------------------------

struct DecodeCase {
  const char* name;
  Bytes datagram;
  // The callback uses std::get, which throws if the decoder chose another alternative, so a wrong
  // datagram kind fails the test rather than passing silently.
  std::function<void(const ServerDatagram&)> check;
};

class ServerDatagrams : public testing::TestWithParam<DecodeCase> {};

TEST_P(ServerDatagrams, Decode) {
  Result<ServerDatagram> decoded = decode_server_datagram(GetParam().datagram);
  // Stopping here keeps the check from dereferencing a failed Result.
  ASSERT_TRUE(decoded.ok()) << decoded.error();
  GetParam().check(*decoded);
}

INSTANTIATE_TEST_SUITE_P(
    WellFormed, ServerDatagrams,
    testing::Values(
        DecodeCase{"probe_reply", test::probe_reply(),
                   [](const ServerDatagram& d) { EXPECT_TRUE(std::holds_alternative<ProbeReply>(d)); }},
        DecodeCase{"keep_alive", test::keep_alive(),
                   [](const ServerDatagram& d) { EXPECT_TRUE(std::holds_alternative<KeepAlive>(d)); }},
        DecodeCase{"session_closed", test::session_closed(0xdeadbeef, -3),
                   [](const ServerDatagram& d) {
                     const auto& closed = std::get<SessionClosed>(d);
                     EXPECT_EQ(closed.key, 0xdeadbeefu);
                     // The tag is signed, so -3 surviving the round trip shows it is decoded as a
                     // 32-bit signed value.
                     EXPECT_EQ(closed.tag, -3);
                   }},
        DecodeCase{"ack", test::server_ack({5, 0x7fffffffffff}),
                   [](const ServerDatagram& d) {
                     // 0x7fffffffffff needs more than 32 bits, so it shows sequences are read as
                     // full 64-bit values.
                     EXPECT_EQ(std::get<ServerAck>(d).sequences, (std::vector<std::int64_t>{5, 0x7fffffffffff}));
                   }},
        DecodeCase{"data",
                   from_hex("3520d04d 27000000 0900000000000000 03000000 0200000000000000 e8030000 02000000"
                            " 78563412 05000000 616263"),
                   [](const ServerDatagram& d) {
                     // The declared length 0x27 = 39 covers sequence 9 (8 bytes), segment length 3
                     // (4), message 2 (8), message length 1000 = e8030000 (4), send count 2 (4),
                     // key (4), tag 5 (4) and the three segment bytes.
                     const auto& data = std::get<ServerData>(d);
                     EXPECT_EQ(data.sequence, 9);
                     EXPECT_EQ(data.message, 2);
                     EXPECT_EQ(data.message_length, 1000);
                     EXPECT_EQ(data.send_count, 2);
                     EXPECT_EQ(data.key, 0x12345678u);
                     EXPECT_EQ(data.tag, 5);
                     // The bytes are copied into Bytes only so they can be printed as hex.
                     EXPECT_EQ(to_hex(Bytes(data.bytes.begin(), data.bytes.end())), "616263");
                   }},
        DecodeCase{"data_of_the_largest_segment", test::server_data(0, Bytes(1024, 7), 1, 1),
                   [](const ServerDatagram& d) { EXPECT_EQ(std::get<ServerData>(d).bytes.size(), 1024u); }},
        DecodeCase{"unknown_code", test::datagram(0x01020304, from_hex("0102")),
                   [](const ServerDatagram& d) { EXPECT_EQ(std::get<OtherDatagram>(d).code, 0x01020304u); }}),
    [](const auto& info) { return std::string(info.param.name); });

struct MalformedCase {
  const char* name;
  Bytes datagram;
  // This is a fragment of the expected message; the test searches for it as a substring, so the
  // rest of the wording may change.
  const char* error_part;
};

class MalformedDatagrams : public testing::TestWithParam<MalformedCase> {};

TEST_P(MalformedDatagrams, AreRefusedWithAReason) {
  Result<ServerDatagram> decoded = decode_server_datagram(GetParam().datagram);
  ASSERT_FALSE(decoded.ok());
  EXPECT_NE(decoded.error().find(GetParam().error_part), std::string::npos) << decoded.error();
}

// Overwrites the little-endian length at offsets 4 to 7 without touching the payload, so declared
// and carried sizes disagree; -1 becomes ffffffff.
Bytes with_length(Bytes datagram, std::int32_t length) {
  for (int i = 0; i < 4; ++i) datagram[4 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(length >> (8 * i));
  return datagram;
}

// Appends one byte after the payload, making the datagram one byte longer than it declares.
Bytes plus_byte(Bytes datagram) {
  datagram.push_back(0);
  return datagram;
}

// A server data segment with a given declared segment length and `actual` bytes.
Bytes data_declaring(std::int32_t declared, std::size_t actual) {
  test::Wire payload;
  // The field order matches the data case: sequence, declared segment length, message, message
  // length, send count 1, key and tag. Valid header values leave only the declared length and the
  // `actual` byte count to disagree.
  payload.i64(0).i32(declared).i64(0).i32(0).i32(1).u32(1).i32(1).raw(Bytes(actual, 1));
  return test::datagram(test::kServerDataCode, payload);
}

// A probe reply carries no payload, so declaring 1 leaves 0 carried. A one-sequence ack carries 16
// bytes (the 1, the count and one sequence), and one appended byte makes 17. A session-closed
// payload is exactly a 4-byte key then a 4-byte tag: 7 bytes leave 3 for the tag, and 9 leave one
// over. A data segment must declare between 1 and 1024 bytes and carry exactly that many.
INSTANTIATE_TEST_SUITE_P(
    Broken, MalformedDatagrams,
    testing::Values(
        MalformedCase{"short_header", from_hex("dc9d16c8 0000"), "has no header"},
        MalformedCase{"length_above_bytes", with_length(test::probe_reply(), 1),
                      "declares 1 payload bytes but carries 0"},
        MalformedCase{"length_below_bytes", plus_byte(test::server_ack({1})),
                      "declares 16 payload bytes but carries 17"},
        MalformedCase{"negative_length", with_length(test::keep_alive(), -1), "declares -1"},
        MalformedCase{"probe_reply_with_payload", test::datagram(test::kProbeReplyCode, {0}), "expected none"},
        MalformedCase{"keep_alive_with_payload", test::datagram(test::kKeepAliveCode, {0, 0}), "expected none"},
        MalformedCase{"session_closed_short", test::datagram(test::kSessionClosedCode, Bytes(7)), "needs 4 bytes"},
        MalformedCase{"session_closed_long", test::datagram(test::kSessionClosedCode, Bytes(9)),
                      "1 bytes past its end"},
        MalformedCase{"ack_kind_2", test::datagram(test::kServerAckCode, test::Wire().i32(2).i32(1).i64(0)), "kind 2"},
        MalformedCase{"ack_count_0", test::datagram(test::kServerAckCode, test::Wire().i32(1).i32(0)), "count 0"},
        MalformedCase{"ack_count_129", test::datagram(test::kServerAckCode, test::Wire().i32(1).i32(129)), "count 129"},
        MalformedCase{"ack_count_above_sequences",
                      test::datagram(test::kServerAckCode, test::Wire().i32(1).i32(2).i64(0)), "needs 8 bytes"},
        MalformedCase{"ack_extra_bytes", test::datagram(test::kServerAckCode, test::Wire().i32(1).i32(1).i64(0).u8(0)),
                      "past its end"},
        MalformedCase{"data_empty_segment", data_declaring(0, 0), "declares 0 bytes"},
        MalformedCase{"data_segment_too_long", data_declaring(1025, 1025), "declares 1025 bytes"},
        MalformedCase{"data_shorter_than_declared", data_declaring(10, 9), "needs 10 bytes"},
        MalformedCase{"data_longer_than_declared", data_declaring(10, 11), "1 bytes past its end"},
        MalformedCase{
            "data_send_count_0",
            test::datagram(test::kServerDataCode, test::Wire().i64(0).i32(1).i64(0).i32(0).i32(0).u32(1).i32(1).u8(1)),
            "send count 0"},
        MalformedCase{"data_negative_sequence", test::server_data(-1, {1}, 1, 1), "sequence -1"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- The announce -----------------------------------------------------------

TEST(Announce, ScramblingIsAXorWithTheSixteenByteKey) {
  // Eighteen bytes run two past the key, and the nonzero marker at index 16 shows whether the key
  // wraps back to its start.
  Bytes bytes(18, 0);
  bytes[16] = 0xff;
  scramble_announce(bytes);
  // Zeros XORed with the key give the key itself in the first 16 bytes; byte 16 comes out as 0xff
  // XORed with the first key byte.
  EXPECT_EQ(to_hex(bytes), "20a62170cacf6e3e083f127d183aa104dfa6");
  // XOR is its own inverse, so a second pass restores the input; the same function both scrambles
  // and unscrambles.
  scramble_announce(bytes);
  EXPECT_EQ(to_hex(bytes), "00000000000000000000000000000000ff00");
}

TEST(Announce, DecodesEveryField) {
  // This datagram decodes while the raw record in AnUnscrambledRecordIsRefused does not, so the
  // decoder unscrambles the payload before parsing it.
  Result<ServerDatagram> decoded = decode_server_datagram(test::announce_datagram(TestAnnounce{}));
  ASSERT_TRUE(decoded.ok()) << decoded.error();
  const auto& a = std::get<ServerAnnounce>(*decoded);
  EXPECT_EQ(a.name, "Living room NAS");
  EXPECT_EQ(a.password_text, "3d0t6873    0.5");
  EXPECT_TRUE(a.deletable);
  ASSERT_EQ(a.tcp.size(), 2u);
  // The TCP list holds the IPv4 listeners before the IPv6 ones, and text() brackets an IPv6
  // address before the port.
  EXPECT_EQ(a.tcp[0].text(), "192.168.1.20:20330");
  EXPECT_FALSE(a.tcp[0].ipv6);
  EXPECT_EQ(a.tcp[1].text(), "[fe80::1]:20330");
  EXPECT_TRUE(a.tcp[1].ipv6);
  ASSERT_EQ(a.udp.size(), 1u);
  EXPECT_EQ(a.udp[0].text(), "192.168.1.20:20331");
  EXPECT_EQ(a.udp[0].port, 20331);
  EXPECT_FALSE(a.modifiable_from_vr);
  EXPECT_TRUE(a.remote_link_enabled);
  EXPECT_EQ(a.server_id, "ABCD1234");
  EXPECT_EQ(to_hex(Bytes(a.installation_uuid.begin(), a.installation_uuid.end())), "5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a");
  // The proofs are the two digests carried in the record, decoded as they stand; checking them
  // against a password is left to check_password.
  EXPECT_EQ(digest_hex(a.proof1), test::kSecretProof1);
  EXPECT_EQ(digest_hex(a.proof2), test::kSecretProof2);
}

// Sixteen characters fill the fixed server id field with no NUL, so the decoder must not require a
// terminator. Clearing all listener lists also shows that zero counts decode to empty vectors.
TEST(Announce, AServerIdOfSixteenCharactersHasNoPadding) {
  TestAnnounce t;
  t.server_id = Bytes(16, 'Z');
  t.tcp4.clear();
  t.tcp6.clear();
  t.udp4.clear();
  Result<ServerDatagram> decoded = decode_server_datagram(test::announce_datagram(t));
  ASSERT_TRUE(decoded.ok()) << decoded.error();
  EXPECT_EQ(std::get<ServerAnnounce>(*decoded).server_id, std::string(16, 'Z'));
  EXPECT_TRUE(std::get<ServerAnnounce>(*decoded).tcp.empty());
}

TEST(Announce, AnUnscrambledRecordIsRefused) {
  const Bytes record = test::announce_record(TestAnnounce{});
  // Without unscrambling, the first field read is a raw tag, which fails the tag check before any
  // other field is read.
  Result<ServerDatagram> decoded = decode_server_datagram(test::datagram(test::kAnnounceCode, record));
  ASSERT_FALSE(decoded.ok());
  EXPECT_NE(decoded.error().find("record tag"), std::string::npos) << decoded.error();
}

struct BadAnnounceCase {
  const char* name;
  std::function<void(TestAnnounce&)> change;
  int extra_bytes;  // appended (positive) or cut (negative) after building
  const char* error_part;
};

class BadAnnounces : public testing::TestWithParam<BadAnnounceCase> {};

// Decodes the record directly, bypassing datagram framing and scrambling, so each case reaches
// only the record parser.
TEST_P(BadAnnounces, AreRefusedWithAReason) {
  TestAnnounce t;
  GetParam().change(t);
  Bytes record = test::announce_record(t);
  if (GetParam().extra_bytes > 0) record.insert(record.end(), static_cast<std::size_t>(GetParam().extra_bytes), 0);
  // Shrinking drops bytes from the end, which is where the last proof sits.
  if (GetParam().extra_bytes < 0) record.resize(record.size() - static_cast<std::size_t>(-GetParam().extra_bytes));
  Result<ServerAnnounce> decoded = decode_announce_record(record);
  ASSERT_FALSE(decoded.ok());
  EXPECT_NE(decoded.error().find(GetParam().error_part), std::string::npos) << decoded.error();
}

// Each case breaks one field of a default record. padding_not_nul puts 'x' at index 12 of the
// 16-byte server id, past where the 8-character default ends and its NUL padding begins.
// last_proof_cut leaves the final 16-byte digest one byte short. A 5000-byte name is refused for
// its length.
INSTANTIATE_TEST_SUITE_P(
    Broken, BadAnnounces,
    testing::Values(
        BadAnnounceCase{"tag", [](TestAnnounce& t) { t.tag = 0x2c0d90ee; }, 0, "record tag 0x2c0d90ee"},
        BadAnnounceCase{"version", [](TestAnnounce& t) { t.version = 0x00100002; }, 0, "version 0x00100002"},
        BadAnnounceCase{"constant", [](TestAnnounce& t) { t.constant = 3; }, 0, "constant field is 3"},
        BadAnnounceCase{"deletable_flag", [](TestAnnounce& t) { t.deletable = 2; }, 0, "deletable flag is 2"},
        BadAnnounceCase{"modifiable_flag", [](TestAnnounce& t) { t.modifiable = -1; }, 0,
                        "modifiable-from-VR flag is -1"},
        BadAnnounceCase{"remote_flag", [](TestAnnounce& t) { t.remote = 7; }, 0, "remote link flag is 7"},
        BadAnnounceCase{"padding_not_nul", [](TestAnnounce& t) { t.server_id[12] = 'x'; }, 0, "after its NUL padding"},
        BadAnnounceCase{"trailing_byte", [](TestAnnounce&) {}, 1, "1 bytes past its end"},
        BadAnnounceCase{"last_proof_cut", [](TestAnnounce&) {}, -1, "needs 16 bytes"},
        BadAnnounceCase{"name_too_long", [](TestAnnounce& t) { t.name = std::string(5000, 'n'); }, 0,
                        "string of 5000 bytes"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Announce, ListenerCountsBeyondTheRecordAreRefused) {
  // The TCP IPv4 count sits after tag, version, two strings, two flags.
  TestAnnounce t;
  Bytes record = test::announce_record(t);
  // The offset is a 4-byte tag and a 4-byte version, then each string as an 8-byte length followed
  // by its bytes, then two 4-byte flags.
  const std::size_t count_at = 4 + 4 + 8 + t.name.size() + 8 + t.password_text.size() + 4 + 4;
  // The test requires the decoder to refuse every one of these counts. Each pass overwrites the
  // same four bytes, so no earlier value lingers.
  for (const std::int32_t count : {-1, 257, 200}) {
    for (int i = 0; i < 4; ++i)
      record[count_at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(count >> (8 * i));
    Result<ServerAnnounce> decoded = decode_announce_record(record);
    ASSERT_FALSE(decoded.ok()) << count;
    // The message must name both the field and the exact value found.
    EXPECT_NE(decoded.error().find("TCP IPv4 listener count " + std::to_string(count)), std::string::npos)
        << decoded.error();
  }
}

// ---- Proofs -----------------------------------------------------------------

TEST(Proofs, StringsJoinTheSaltsAndThePassword) {
  // The password sits right after the first, braced salt and before two more salts; proof_string2
  // is proof_string1 with two further salts appended.
  EXPECT_EQ(proof_string1("pw"),
            "{2362F4A9-463B-4652-8A31-B61ED20E68EC}pw1C412C9C-6023-4FE2-9499-68FBCE3F002B"
            "0E0CCA8F-E7E7-43B9-91A6-ACA84E8C5653");
  EXPECT_EQ(proof_string2("pw"),
            proof_string1("pw") + "0D9D662D-BA88-4ECB-9B69-2F932B87D9FD2AFAE6D6-3AA3-4CFA-B1DF-ADF22784A795");
  // These pin md5_digest on the empty-password strings. The second digest is reused below as a
  // proof2 that "secret" cannot match.
  EXPECT_EQ(digest_hex(md5_digest(proof_string1(""))), "3bf66cf97c9dd9450293917f89d279fc");
  EXPECT_EQ(digest_hex(md5_digest(proof_string2(""))), "c2411aa605bf1c379521ae54e27ba78a");
}

struct ProofCase {
  const char* name;
  std::string password;
  Bytes proof2;
  bool proof1_matches;
  bool proof2_matches;
};

class ProofChecks : public testing::TestWithParam<ProofCase> {};

TEST_P(ProofChecks, CompareBothDigests) {
  TestAnnounce t;
  // Only proof2 is replaced; proof1 keeps the TestAnnounce default, which DecodesEveryField shows
  // equals kSecretProof1.
  t.proof2 = GetParam().proof2;
  Result<ServerAnnounce> announce = decode_announce_record(test::announce_record(t));
  ASSERT_TRUE(announce.ok()) << announce.error();
  const ProofCheck check = check_password(*announce, GetParam().password);
  EXPECT_EQ(check.proof1, GetParam().proof1_matches);
  EXPECT_EQ(check.proof2, GetParam().proof2_matches);
  // both() must be exactly the conjunction of the two separate results.
  EXPECT_EQ(check.both(), GetParam().proof1_matches && GetParam().proof2_matches);
}

// "wrong" differs from the password only in case, so matching must be case-sensitive. The dummy
// password text from the record is not accepted as the password. second_digest_off keeps proof1
// valid and swaps proof2 for the empty-password digest, so only the first proof matches.
INSTANTIATE_TEST_SUITE_P(Passwords, ProofChecks,
                         testing::Values(ProofCase{"right", "secret", from_hex(test::kSecretProof2), true, true},
                                         ProofCase{"wrong", "Secret", from_hex(test::kSecretProof2), false, false},
                                         ProofCase{"empty", "", from_hex(test::kSecretProof2), false, false},
                                         ProofCase{"dummy_text_is_not_the_password", "3d0t6873    0.5",
                                                   from_hex(test::kSecretProof2), false, false},
                                         ProofCase{"second_digest_off", "secret",
                                                   from_hex("c2411aa605bf1c379521ae54e27ba78a"), true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace morvane_headset
