// Relay datagram wrapping and the relay and P2P messages: layouts, and
// decoders that refuse what does not fit exactly.
#include "net/relay_messages.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>

#include "net/udp_messages.h"

namespace morvane {
namespace {

using Bytes = std::vector<uint8_t>;

// Undoes the keying by XOR-ing each byte with the 8-byte key, repeated every 8 bytes. The test
// reads the wrapped layout through this, so it relies on the whole datagram being keyed this way,
// noise words included.
Bytes Unkeyed(const Bytes& wrapped, const uint8_t (&key)[8]) {
  Bytes plain = wrapped;
  for (size_t i = 0; i < plain.size(); ++i) plain[i] ^= key[i % 8];
  return plain;
}

TEST(RelayMessagesTest, WrappingSplitsTheFrameBetweenNoiseWords) {
  struct Case {
    size_t payload;
    size_t split;  // frame bytes before the middle noise word
  };
  // A frame is the payload plus an 8-byte header, so these cases give frames of 8, 9, 10, 40 and
  // 41 bytes. For example, a 2-byte payload puts 9 of its 10 frame bytes before the middle noise
  // word and 1 after it.
  const Case cases[] = {{0, 8}, {1, 8}, {2, 9}, {32, 24}, {33, 24}};
  for (const Case& c : cases) {
    Bytes payload(c.payload);
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i + 1);
    const Bytes frame = BuildFrame(g_iUdp_R2S_RegisterOk, payload);
    const Bytes wrapped = WrapRelayDatagram(frame, kRelaySendKey);
    // Wrapping adds exactly 12 bytes: a 4-byte word in front, one in the middle and one at the
    // end.
    ASSERT_EQ(wrapped.size(), frame.size() + 12) << c.payload;
    const Bytes plain = Unkeyed(wrapped, kRelaySendKey);
    // After unkeying, the first part of the frame starts at offset 4, right after the leading
    // word.
    EXPECT_EQ(Bytes(plain.begin() + 4, plain.begin() + 4 + c.split), Bytes(frame.begin(), frame.begin() + c.split));
    // The rest starts 4 bytes past the split and runs up to the trailing 4-byte word.
    EXPECT_EQ(Bytes(plain.begin() + 8 + c.split, plain.end() - 4), Bytes(frame.begin() + c.split, frame.end()));
    // The relay's own wrapping uses the other key; the server unwraps with it.
    Bytes back;
    ASSERT_TRUE(UnwrapRelayDatagram(WrapRelayDatagram(frame, kRelayReceiveKey), kRelayReceiveKey, back));
    EXPECT_EQ(back, frame);
  }
}

TEST(RelayMessagesTest, UnwrappingRefusesWhatIsNotARelayFrame) {
  // Preset to one byte so the last check can show that no failed unwrap touches the output.
  Bytes out{9};
  const Bytes lan = BuildFrame(g_iUdp_C2S_Probe, {});
  EXPECT_FALSE(
      UnwrapRelayDatagram(WrapRelayDatagram(lan, kRelayReceiveKey), kRelayReceiveKey, out));  // not a relay code
  // A bare 8-byte frame is shorter than any wrapped datagram, which carries at least 12 bytes
  // more.
  EXPECT_FALSE(UnwrapRelayDatagram(lan, kRelayReceiveKey, out));                              // too short
  Bytes frame = BuildFrame(g_iUdp_R2S_ProbeOnce, Bytes{1, 2, 3});
  Bytes wrapped = WrapRelayDatagram(frame, kRelayReceiveKey);
  wrapped.push_back(0);  // one byte too many: the length no longer fits
  EXPECT_FALSE(UnwrapRelayDatagram(wrapped, kRelayReceiveKey, out));
  EXPECT_FALSE(UnwrapRelayDatagram(WrapRelayDatagram(frame, kRelaySendKey), kRelayReceiveKey, out));  // wrong key
  EXPECT_EQ(out, Bytes{9});
}

TEST(RelayMessagesTest, PeerAddressNeedsItsFamilyAndExactLength) {
  Bytes v4;
  // Layout: a 32-bit family flag (0 for IPv4), four address bytes, then the port high byte first
  // (0x1f90 is 8080).
  PutI32(v4, 0);
  v4.insert(v4.end(), {203, 0, 113, 7, 0x1f, 0x90});
  SockAddr peer{};
  ASSERT_TRUE(DecodeRelayPeerAddress(v4, AF_INET, peer));
  EXPECT_EQ(AddressText(peer), "203.0.113.7");
  EXPECT_EQ(SockAddrPort(peer), 8080);
  EXPECT_FALSE(DecodeRelayPeerAddress(v4, AF_INET6, peer));  // a relay reached over IPv6 must name IPv6
  Bytes longer = v4;
  longer.push_back(0);
  // The length must match the IPv4 layout exactly: one byte more or one byte less is refused.
  EXPECT_FALSE(DecodeRelayPeerAddress(longer, AF_INET, peer));
  EXPECT_FALSE(DecodeRelayPeerAddress(Bytes(v4.begin(), v4.end() - 1), AF_INET, peer));
}

TEST(RelayMessagesTest, TargetsAndTables) {
  Bytes targets;
  // Targets are a tag, a count, one 6-byte entry per address with the port high byte first (0x3e98
  // is 16024), and a closing zero word. The whole is scrambled with kRelayTargetsKey before
  // decoding.
  PutU32(targets, kTagRelayTargets);
  PutI32(targets, 1);
  targets.insert(targets.end(), {198, 51, 100, 2, 0x3e, 0x98});
  PutI32(targets, 0);
  Bytes scrambled = targets;
  ScrambleAnnounce(scrambled, kRelayTargetsKey);
  RelayTargets t;
  ASSERT_TRUE(DecodeRelayTargets(scrambled, t));
  ASSERT_EQ(t.v4.size(), 1u);
  EXPECT_EQ(AddressText(t.v4[0]), "198.51.100.2");
  EXPECT_EQ(SockAddrPort(t.v4[0]), 16024);
  EXPECT_FALSE(DecodeRelayTargets(targets, t));  // not scrambled: wrong tag

  Bytes tooMany;
  PutU32(tooMany, kTagRelayTargets);
  // A count one past kMaxRelayListEntries is refused on the count alone, with no entries behind
  // it.
  PutI32(tooMany, kMaxRelayListEntries + 1);
  ScrambleAnnounce(tooMany, kRelayTargetsKey);
  EXPECT_FALSE(DecodeRelayTargets(tooMany, t));

  Bytes table;
  // A count, kRelayTextEntryBytes per text, then the second list's count, zero here.
  PutI32(table, 1);
  Bytes entry(kRelayTextEntryBytes, 'x');  // no terminator inside: forced to end
  table.insert(table.end(), entry.begin(), entry.end());
  PutI32(table, 0);
  std::vector<std::string> v4, v6;
  ASSERT_TRUE(DecodeRelayTable(table, v4, v6));
  ASSERT_EQ(v4.size(), 1u);
  // The entry's last byte is given up to the terminator, so a full entry of 'x' decodes one
  // character shorter.
  EXPECT_EQ(v4[0].size(), kRelayTextEntryBytes - 1);
  // Dropping 5 bytes removes the closing zero count and one byte of the entry, so the table no
  // longer fits its counts.
  table.resize(table.size() - 5);
  EXPECT_FALSE(DecodeRelayTable(table, v4, v6));
}

TEST(RelayMessagesTest, P2PHandshake) {
  B16 id{};
  // Exactly 16 bytes, leaving no terminator in the ID field.
  std::memcpy(id.data(), "abc-12xyzxyzxyzQ", 16);
  const Bytes frame = BuildP2PHandshake(id, "guid", "Quest", "Secret-123", 1);
  P2PHandshake h;
  // subspan(8) skips the 8-byte frame header, because the decoder takes only the payload.
  ASSERT_EQ(DecodeP2PHandshake(std::span<const uint8_t>(frame).subspan(8), h), HandshakeStatus::kOk);
  // The decoded ID comes back upper-cased, and its 16th byte is lost to a terminator, leaving 15
  // characters.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(h.serverId.data())), "ABC-12XYZXYZXYZ");
  EXPECT_EQ(h.password, "Secret-123");
  EXPECT_EQ(h.flag, 1);
  // 15 bytes is below the smallest handshake and gives kTooShort. One byte beyond a valid payload
  // gives kMalformed, so the length has to match exactly.
  EXPECT_EQ(DecodeP2PHandshake(Bytes(15, 'a'), h), HandshakeStatus::kTooShort);
  Bytes extra(frame.begin() + 8, frame.end());
  extra.push_back(0);
  EXPECT_EQ(DecodeP2PHandshake(extra, h), HandshakeStatus::kMalformed);

  const Bytes reply = BuildP2PHandshakeReply(id, 2, 4, "NAS");
  // An 8-byte header, the 16-byte ID, 20 further bytes, then the 3 bytes of "NAS" with no
  // terminator.
  EXPECT_EQ(reply.size(), 8u + 16 + 12 + 8 + 3);
}

TEST(RelayMessagesTest, ServerToRelayLayouts) {
  B16 uuid{}, id{};
  uuid.fill(0xaa);
  id.fill(0x41);
  // The header, a 4-byte value, then the UUID and the ID at 16 bytes each.
  EXPECT_EQ(BuildRelayRegister(1, uuid, id).size(), 8u + 4 + 32);
  const Bytes keepAlive = BuildRelayKeepAlive(0x0102030405060708, 2, id, uuid);
  ASSERT_EQ(keepAlive.size(), 8u + 8 + 4 + 32);
  // The 64-bit value comes right after the header, low byte first: 0x0102030405060708 puts 0x08 at
  // offset 8.
  EXPECT_EQ(keepAlive[8], 0x08);
  // The 4-byte argument sits at offset 16, right after the 8-byte value.
  EXPECT_EQ(keepAlive[16], 2);
  EXPECT_EQ(keepAlive[20], 0x41);  // server ID before the UUID
  // The header, the 16-byte ID and 8 more bytes.
  EXPECT_EQ(BuildRelayPortProbe(id, 5, 2).size(), 8u + 16 + 8);

  const Bytes record = {1, 2, 3};
  in_addr relay{};
  ::inet_pton(AF_INET, "192.0.2.9", &relay);
  const Bytes announce = BuildRelayTcpAnnounce(record, MakeSockAddr4(relay, 25524));
  // 0x4001 frame around a 0x9aa7a114 frame around the scrambled record,
  // family flag 0, address and port.
  ASSERT_EQ(announce.size(), 8u + 8 + 3 + 4 + 4 + 2);
  // Skips both 8-byte headers. Scrambling again with kAnnounceKey restores the plain bytes, since
  // the scrambling undoes itself.
  Bytes inner(announce.begin() + 16, announce.end());
  ScrambleAnnounce(inner, kAnnounceKey);
  EXPECT_EQ(inner, (Bytes{1, 2, 3, 0, 0, 0, 0, 192, 0, 2, 9, 0x63, 0xb4}));
}

}  // namespace
}  // namespace morvane
