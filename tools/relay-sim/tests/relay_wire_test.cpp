// The relay side's wire format against vectors worked out by hand from the
// format description (wrapping, each relay message, the relay link frames).
#include <gtest/gtest.h>

#include <random>

#include "morvane_relay_sim/relay_wire.h"
#include "support/frames.h"
#include "support/udp_frames.h"

namespace morvane_relay_sim {
namespace {

namespace t = morvane_headset::test;
using t::from_hex;
using t::to_hex;

// Fixed words passed to wrap_datagram so the wrapped output is deterministic and can be compared
// byte for byte.
constexpr std::array<std::uint32_t, 3> kWords = {0x11223344, 0x55667788, 0x99aabbcc};

// ---- Wrapping -------------------------------------------------------------------

struct WrapCase {
  const char* name;
  const char* frame;    // hex
  const char* wrapped;  // hex, with kWords and the server's receive key
};

// Worked out by hand: words little-endian, L = 8 for 8 bytes and n / 2 + 4
// otherwise, then XOR with c9 7f 05 81 d9 1c 85 59 repeating.
const WrapCase kWrapCases[] = {
    {"header_only_frame_splits_after_8", "37f89e32 00000000", "8d4c2790 eee41b6b c97f0581 516be30c 05c4af18"},
    {"nine_bytes_split_after_8", "b0448937 01000000 ab", "8d4c2790 69580c6e c87f0581 516be30c 62b3be2b 40"},
};

// Checks the exact bytes, the size overhead and the round trip. For wrap_split, 44 gives 44 / 2 +
// 4 = 26, and 9 gives 9 / 2 + 4 = 8 with integer division.
TEST(RelayWrap, MatchesHandWorkedVectors) {
  for (const WrapCase& c : kWrapCases) {
    SCOPED_TRACE(c.name);
    const Bytes frame = from_hex(c.frame);
    const Bytes wrapped = wrap_datagram(frame, server_receive_key(), kWords);
    EXPECT_EQ(to_hex(wrapped), to_hex(from_hex(c.wrapped)));
    // The 8-byte frame wraps into 20 bytes, so kWrapBytes must be 12 for the first case.
    EXPECT_EQ(wrapped.size(), frame.size() + kWrapBytes);
    const std::optional<Bytes> back = unwrap_datagram(wrapped, server_receive_key());
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, frame);
  }
  EXPECT_EQ(wrap_split(8), 8u);
  EXPECT_EQ(wrap_split(9), 8u);
  EXPECT_EQ(wrap_split(44), 26u);
}

// A Register as a server sends it (mode 0, UUID 01..10, ID "ABCD1234"),
// wrapped by hand with the server's send key and words deadbeef, 01020304,
// cafef00d: the 44-byte frame splits after 26 bytes.
const char* kWrappedRegister =
    "d34ca15a 2a929ec4 18f20c84 bc4fd168 3df00f80 b949d660 35f80788 b141d56b 3ef30394 fd0d922c 0dc03fb0"
    "bc4fd168 3cf20c84 b1bf2fa2";

// The register must survive unwrapping with the send key, and each decoded field must match the
// values the vector was built from.
TEST(RelayWrap, UnwrapsAServerRegister) {
  const std::optional<Bytes> frame = unwrap_datagram(from_hex(kWrappedRegister), server_send_key());
  ASSERT_TRUE(frame.has_value());
  Result<ServerMessage> message = decode_server_frame(*frame);
  ASSERT_TRUE(message) << message.error();
  const auto* reg = std::get_if<Register>(&*message);
  ASSERT_NE(reg, nullptr);
  EXPECT_EQ(reg->mode, 0);
  EXPECT_EQ(to_hex(Bytes(reg->uuid.begin(), reg->uuid.end())), "0102030405060708090a0b0c0d0e0f10");
  EXPECT_EQ(id_text(reg->server_id), "ABCD1234");
}

TEST(RelayWrap, RefusesWhatIsNotAWrappedFrame) {
  const Bytes good = from_hex(kWrappedRegister);
  Bytes wrong_length = good;
  wrong_length[8] ^= 0x01;  // the frame's length field (first byte after the word and the code)
  // Each case must make unwrap_datagram return nothing. The shortest one is 19 bytes, one less
  // than the 20 bytes of a wrapped header-only frame.
  const struct {
    const char* name;
    Bytes datagram;
    RelayKey key;
  } cases[] = {
      {"shorter_than_20_bytes", Bytes(good.begin(), good.begin() + 19), server_send_key()},
      {"other_direction_key", good, server_receive_key()},
      {"length_field_off_by_one", wrong_length, server_send_key()},
      {"plain_frame", from_hex("37f89e32 00000000 00000000 00000000 0000"), server_send_key()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(unwrap_datagram(c.datagram, c.key).has_value());
  }
}

// A fixed seed keeps the payloads reproducible. Without kWords, wrap_datagram chooses its own
// words, so only the round trip is checked, for frames of 8 to 71 bytes.
TEST(RelayWrap, RoundTripsEverySizeWithRandomWords) {
  std::mt19937 random(7);
  for (std::size_t payload = 0; payload < 64; ++payload) {
    Bytes body(payload);
    for (auto& byte : body) byte = static_cast<std::uint8_t>(random());
    const Bytes f = frame(0x878a4e23, body);
    const Bytes wrapped = wrap_datagram(f, server_receive_key());
    const std::optional<Bytes> back = unwrap_datagram(wrapped, server_receive_key());
    ASSERT_TRUE(back.has_value()) << payload;
    EXPECT_EQ(*back, f);
  }
}

// ---- Relay to server messages -----------------------------------------------------

TEST(RelayMessages, EncodeFieldByField) {
  // UUID bytes a0 to af, matching uuid_hex below.
  const Id16 uuid = [] {
    Id16 u{};
    for (std::size_t i = 0; i < u.size(); ++i) u[i] = static_cast<std::uint8_t>(0xa0 + i);
    return u;
  }();
  const std::string uuid_hex = "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf";
  const std::string id_hex = "54455354313233340000000000000000";  // "TEST1234"
  Endpoint v4;
  // In the expected peer_address bytes, the address appears as is (cb007103) and the port
  // big-endian: 0x1f90 for v4, 40000 = 0x9c40 for v6. The length field is 4 + 4 + 2 = 10 for v4
  // and 4 + 16 + 2 = 22 (0x16) for v6.
  v4.address = {203, 0, 113, 3};
  v4.port = 0x1f90;
  Endpoint v6;
  v6.ipv6 = true;
  v6.address = {0xfd, 0x77, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
  v6.port = 40000;
  const struct {
    const char* name;
    Bytes encoded;
    std::string expected;
  } cases[] = {
      {"register_ok", register_ok(uuid, id_bytes("TEST1234")), "37f89e32 20000000" + uuid_hex + id_hex},
      {"assign_id", assign_id(uuid, id_bytes("TEST1234")), "2640a96d 20000000" + uuid_hex + id_hex},
      {"assign_id_alt", assign_id(uuid, id_bytes("TEST1234"), true), "fefc8080 20000000" + uuid_hex + id_hex},
      {"id_rejected", id_rejected(uuid, id_bytes("TEST1234")), "5144c1a6 20000000" + uuid_hex + id_hex},
      {"register_fail", register_fail(), "ee499a4e 00000000"},
      {"probe_once", probe_once(), "b0448937 00000000"},
      {"reserved", reserved(), "1f385883 00000000"},
      {"peer_address_v4", peer_address(v4), "234e8a87 0a000000 00000000 cb007103 1f90"},
      {"peer_address_v6", peer_address(v6), "234e8a87 16000000 01000000 fd770000000000000000000000000002 9c40"},
      {"peer_address_forced_flag", peer_address(v4, 1), "234e8a87 0a000000 01000000 cb007103 1f90"},
      {"id_cut_to_15", register_ok(uuid, id_bytes("ABCDEFGHIJKLMNOPQ")),
       "37f89e32 20000000" + uuid_hex + "4142434445464748494a4b4c4d4e4f00"},
  };
  // The id_cut_to_15 case shows that id_bytes keeps 15 characters, "A" to "O", followed by a zero
  // byte.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(to_hex(c.encoded), to_hex(from_hex(c.expected)));
  }
}

// ---- Server to relay messages -----------------------------------------------------

TEST(ServerFrames, DecodeExactSizesOnly) {
  const std::string id = "4e41533432000000000000000000000000";  // "NAS42" + padding (16 bytes)
  const std::string uuid = "00112233445566778899aabbccddeeff";
  const Bytes keep_alive = from_hex("af4b943c 2c000000 4042010000000000 02000000" + id.substr(0, 32) + uuid);
  Result<ServerMessage> alive = decode_server_frame(keep_alive);
  ASSERT_TRUE(alive) << alive.error();
  const auto& k = std::get<KeepAlive>(*alive);
  EXPECT_EQ(k.time_us, 0x14240);
  EXPECT_EQ(k.socket_index, 2);
  EXPECT_EQ(id_text(k.server_id), "NAS42");
  EXPECT_EQ(hex(k.uuid), uuid);

  const Bytes probe = from_hex("c1d6e4f6 18000000" + id.substr(0, 32) + "07000000 02000000");
  Result<ServerMessage> p = decode_server_frame(probe);
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(std::get<PortProbe>(*p).sequence, 7);
  EXPECT_EQ(std::get<PortProbe>(*p).mode, 2);

  const struct {
    const char* name;
    std::string hex;
  } bad[] = {
      {"keep_alive_one_byte_short", "af4b943c 2b000000 4042010000000000 02000000" + id.substr(0, 32) + uuid.substr(2)},
      {"probe_one_byte_long", "c1d6e4f6 19000000" + id.substr(0, 32) + "07000000 02000000 00"},
      {"register_without_id", "96dd4fac 14000000 00000000" + uuid},
      {"relay_code_from_a_server", "37f89e32 00000000"},
  };
  // A declared length one off either way, a register of 20 bytes (4 + 16) and a relay-to-server
  // code must all be rejected.
  for (const auto& c : bad) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(decode_server_frame(from_hex(c.hex)));
  }
}

// ---- Relay link frames ------------------------------------------------------------

Bytes relay_announce_payload(const Bytes& trailer, const t::TestAnnounce& announce = {}) {
  Bytes body = t::announce_record(announce);
  body.insert(body.end(), trailer.begin(), trailer.end());
  for (std::size_t i = 0; i < body.size(); ++i) body[i] ^= t::kAnnounceKeyBytes[i % t::kAnnounceKeyBytes.size()];
  return t::datagram(t::kAnnounceCode, body);
}

// The trailer is a 4-byte family flag, an address of 4 or 16 bytes and a big-endian port; 63b4 is
// 25524. A flag of -1 is still read with a 4-byte address.
TEST(RelayLink, DecodesTheAnnounceWithEitherTrailer) {
  const struct {
    const char* name;
    const char* trailer;
    std::int32_t flag;
    const char* relay;
  } cases[] = {
      {"ipv4", "00000000 cb007102 63b4", 0, "203.0.113.2:25524"},
      {"ipv6", "01000000 fd770000000000000000000000000009 63b4", 1, "[fd77::9]:25524"},
      {"unknown_family", "ffffffff 7f000002 63b4", -1, "127.0.0.2:25524"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result<RelayAnnounce> announce = decode_relay_announce(relay_announce_payload(from_hex(c.trailer)));
    ASSERT_TRUE(announce) << announce.error();
    EXPECT_EQ(announce->family_flag, c.flag);
    EXPECT_EQ(announce->relay.text(), c.relay);
    EXPECT_EQ(announce->record.name, "Living room NAS");
    EXPECT_EQ(announce->record.server_id, "ABCD1234");
    EXPECT_TRUE(announce->record.remote_link_enabled);
    ASSERT_EQ(announce->record.udp.size(), 1u);
    EXPECT_EQ(announce->record.udp[0].text(), "192.168.1.20:20331");
  }
  // A trailer without its port, a family flag of 2 and a frame with any code other than the
  // announce code must all fail.
  EXPECT_FALSE(decode_relay_announce(relay_announce_payload(from_hex("00000000 cb007102"))));       // no port
  EXPECT_FALSE(decode_relay_announce(relay_announce_payload(from_hex("02000000 cb007102 63b4"))));  // bad flag
  EXPECT_FALSE(decode_relay_announce(t::datagram(t::kProbeCode, {})));
}

TEST(RelayLink, ServerIdReportIsSixteenBytes) {
  Result<std::string> id = decode_server_id_report(from_hex("54455354313233340000000000000000"));
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, "TEST1234");
  // Eight bytes is too short; only a 16-byte report decodes.
  EXPECT_FALSE(decode_server_id_report(from_hex("5445535431323334")));
}

TEST(RelayLink, RelayTableAndTargetsFieldByField) {
  EXPECT_EQ(to_hex(server_id_ack()),
            "04800000"
            "00000000");
  EXPECT_EQ(to_hex(refresh()),
            "05800000"
            "00000000");

  const Bytes table = relay_table({"203.0.113.9"}, {"fd77::9", "fd77::a"});
  // 400 bytes: an 8-byte header, a 4-byte count and 128 bytes per IPv4 entry, then a 4-byte count
  // and 128 bytes per IPv6 entry. The length field 0x188 = 392 excludes the header.
  ASSERT_EQ(table.size(), 8u + 4 + 128 + 4 + 2 * 128);
  EXPECT_EQ(to_hex(Bytes(table.begin(), table.begin() + 12)),
            "03800000"
            "88010000"
            "01000000");
  // The 11-character address fills bytes 12 to 22, and zeros pad its entry to byte 140, where the
  // IPv6 count begins.
  EXPECT_EQ(std::string(table.begin() + 12, table.begin() + 23), "203.0.113.9");
  EXPECT_TRUE(std::all_of(table.begin() + 23, table.begin() + 140, [](std::uint8_t b) { return b == 0; }));
  EXPECT_EQ(to_hex(Bytes(table.begin() + 140, table.begin() + 144)), "02000000");
  EXPECT_EQ(std::string(table.begin() + 144 + 128, table.begin() + 144 + 135), "fd77::a");

  Endpoint v4;
  v4.address = {1, 2, 3, 4};
  v4.port = 0x1234;
  Bytes body = targets({v4}, {});
  // Length 0x12 = 18 = 4 + 4 (count) + 4 (address) + 2 (port) + 4 (IPv6 count).
  ASSERT_EQ(to_hex(Bytes(body.begin(), body.begin() + 8)),
            "01800000"
            "12000000");
  body.erase(body.begin(), body.begin() + 8);
  const std::uint8_t key[16] = {0xa8, 0xed, 0x23, 0x01, 0x9b, 0xa1, 0x2d, 0x95,
                                0x67, 0x39, 0xc7, 0x37, 0xe3, 0x25, 0x33, 0x18};
  // Undoes the 16-byte XOR applied after the header, so the plain fields can be compared; the port
  // reads big-endian as 1234.
  for (std::size_t i = 0; i < body.size(); ++i) body[i] ^= key[i % 16];
  EXPECT_EQ(to_hex(body),
            "b21da715"
            "01000000"
            "01020304"
            "1234"
            "00000000");
}

}  // namespace
}  // namespace morvane_relay_sim
