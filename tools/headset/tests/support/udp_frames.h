// Server-side datagram builders for the UDP tests, written out field by
// field from the protocol's layouts and independent of the library's own
// encoders and decoders (codes, key and salts are spelled out here again).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "support/frames.h"

namespace morvane_headset::test {

inline constexpr std::uint32_t kAnnounceCode = 0x9aa7a114;
inline constexpr std::uint32_t kProbeCode = 0x428da5db;
inline constexpr std::uint32_t kProbeReplyCode = 0xc8169ddc;
inline constexpr std::uint32_t kClientDataCode = 0x689ca7a0;
inline constexpr std::uint32_t kClientAckCode = 0x2372ba45;
inline constexpr std::uint32_t kClientAckProbeCode = 0x5bb82bb7;
inline constexpr std::uint32_t kServerDataCode = 0x4dd02035;
inline constexpr std::uint32_t kServerAckCode = 0x53da9265;
inline constexpr std::uint32_t kKeepAliveCode = 0xde234d73;
inline constexpr std::uint32_t kCloseCode = 0x6f2d6855;
inline constexpr std::uint32_t kSessionClosedCode = 0x2a719d8f;
inline constexpr std::uint32_t kHandshakeCode = 0x51b3fdad;
inline constexpr std::uint32_t kHandshakeReplyCode = 0xd086a702;
inline constexpr std::uint32_t kPeerAddressCode = 0x878a4e23;
inline constexpr std::uint32_t kAnnounceTag = 0x2c0d90ed;
inline constexpr std::array<std::uint8_t, 16> kAnnounceKeyBytes = {0x20, 0xa6, 0x21, 0x70, 0xca, 0xcf, 0x6e, 0x3e,
                                                                   0x08, 0x3f, 0x12, 0x7d, 0x18, 0x3a, 0xa1, 0x04};
// MD5 of the two proof strings for the password "secret" (computed apart).
inline constexpr const char* kSecretProof1 = "96e9366b61875b2cf5e259309ba755ff";
inline constexpr const char* kSecretProof2 = "4d8211c4ed40bb1d6557b0c972af3cda";

Bytes datagram(std::uint32_t code, const Bytes& payload);

struct TestEndpoint {
  std::vector<std::uint8_t> address;  // 4 or 16 bytes
  std::uint16_t port;
};
struct TestAnnounce {
  std::uint32_t tag = kAnnounceTag;
  std::int32_t version = kVersion;
  std::string name = "Living room NAS";
  std::string password_text = "3d0t6873    0.5";
  std::int32_t deletable = 1;
  std::int32_t constant = 2;
  std::vector<TestEndpoint> tcp4 = {{{192, 168, 1, 20}, 20330}};
  std::vector<TestEndpoint> tcp6 = {{{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 20330}};
  std::vector<TestEndpoint> udp4 = {{{192, 168, 1, 20}, 20331}};
  std::vector<TestEndpoint> udp6 = {};
  std::int32_t modifiable = 0;
  std::int32_t remote = 1;
  Bytes server_id = {'A', 'B', 'C', 'D', '1', '2', '3', '4', 0, 0, 0, 0, 0, 0, 0, 0};
  Bytes uuid = Bytes(16, 0x5a);
  Bytes proof1 = from_hex(kSecretProof1);
  Bytes proof2 = from_hex(kSecretProof2);
};
// The plain record, and the whole scrambled datagram.
Bytes announce_record(const TestAnnounce& announce);
Bytes announce_datagram(const TestAnnounce& announce);

Bytes server_data(std::int64_t sequence, const Bytes& bytes, std::uint32_t key, std::int32_t tag,
                  std::int64_t message = 0, std::int32_t message_length = 0, std::int32_t send_count = 1);
Bytes server_ack(const std::vector<std::int64_t>& sequences);
Bytes keep_alive();
Bytes session_closed(std::uint32_t key, std::int32_t tag);
Bytes probe_reply();

}  // namespace morvane_headset::test
