// Messages between the server and relay servers, and the P2P handshake of
// remote headsets.
//
// Relay UDP wrapping: a basic frame of n >= 8 bytes becomes n + 12 bytes:
//   4 random bytes, the first L frame bytes, 4 random bytes, the other
//   n - L frame bytes, 4 random bytes;  L = 8 when n = 8, else n / 2 + 4;
// then every byte i is XORed with key[i mod 8] (kRelaySendKey outgoing,
// kRelayReceiveKey incoming).
//
// Layouts (little-endian; B16 = 16 raw bytes; str = u64 length + bytes):
//   S2R_Register      i32 mode, B16 UUID, B16 server ID
//   S2R_KeepAlive     i64 now (us), i32 socket index, B16 server ID, B16 UUID
//   S2R_PortProbe     B16 server ID, i32 probe sequence, i32 mode
//   R2S_RegisterOk, R2S_AssignId(Alt), R2S_IdRejected
//                     B16 UUID, B16 server ID (at least 32 bytes; IdRejected exactly 32)
//   R2S_PeerAddress   i32 family flag (0 IPv4), 4 or 16 address bytes,
//                     2-byte port in network order (exactly)
//   C2S_P2PHandShake  B16 server ID, str GUID, str name, str password, i32 flag
//   S2C_P2PHandShake  B16 server ID, i32 state, i32 result, i32 0, str server name
// Relay TCP frames (basic frames):
//   S2R_Announce (0x4001)  one basic frame g_iUdp_S2C_Announce whose payload
//                          is (announce record ‖ i32 family flag (0 IPv4,
//                          1 IPv6, -1 unknown) ‖ 4 or 16 address bytes ‖
//                          2-byte port), scrambled with kAnnounceKey
//   S2R_ServerId (0x4003)  B16 confirmed server ID
//   R2S_Targets (0x8001)   scrambled with kRelayTargetsKey: u32
//                          kTagRelayTargets, i32 n (0..511), n x (4, 2),
//                          i32 m (0..511), m x (16, 2)
//   R2S_RelayTable (0x8003) i32 n (0..511), n x 128-byte text, i32 m, m x 128
//   R2S_ServerIdAck, R2S_Refresh  empty
//
// Pure functions, safe from any thread (the random words of the wrapping
// come from a thread-local counter).
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "net/messages.h"
#include "net/sock_addr.h"

namespace morvane {

inline constexpr size_t kRelayWrapBytes = 12;
inline constexpr size_t kRelayTextEntryBytes = 128;
inline constexpr int32_t kMaxRelayListEntries = 511;
using B16 = std::array<uint8_t, 16>;

// The relay codes a wrapped datagram may carry.
bool IsRelayCode(uint32_t code);

// Wraps a basic frame (at least 8 bytes) for a relay.
std::vector<uint8_t> WrapRelayDatagram(std::span<const uint8_t> frame, const uint8_t (&key)[8]);
// The frame inside a wrapped relay datagram, unwrapped with `key`; false
// (and `frame` untouched) when the datagram is not a valid frame carrying a
// relay code once unwrapped.
bool UnwrapRelayDatagram(std::span<const uint8_t> datagram, const uint8_t (&key)[8], std::vector<uint8_t>& frame);
// The word pattern of the wrapping: the next random word of this thread.
uint32_t NextRelayNoise();

// ---- Server to relay -------------------------------------------------------------------------

std::vector<uint8_t> BuildRelayRegister(int32_t mode, const B16& uuid, const B16& serverId);
std::vector<uint8_t> BuildRelayKeepAlive(int64_t nowUs, int32_t socketIndex, const B16& serverId, const B16& uuid);
std::vector<uint8_t> BuildRelayPortProbe(const B16& serverId, int32_t sequence, int32_t mode);
// The 0x4001 frame for a relay at `relay` (family flag from its family).
std::vector<uint8_t> BuildRelayTcpAnnounce(std::span<const uint8_t> announceRecord, const SockAddr& relay);
std::vector<uint8_t> BuildRelayServerId(const B16& serverId);

// ---- Relay to server -------------------------------------------------------------------------

// UUID and server ID of RegisterOk / AssignId / IdRejected (at least 32
// bytes; `exact` asks for exactly 32).
bool DecodeRelayIdentity(std::span<const uint8_t> payload, bool exact, B16& uuid, B16& serverId);
// The peer address; the family flag must match `relayFamily` and the
// payload must hold exactly the fields.
bool DecodeRelayPeerAddress(std::span<const uint8_t> payload, int relayFamily, SockAddr& peer);

struct RelayTargets {
  std::vector<SockAddr> v4;
  std::vector<SockAddr> v6;
};
// Unscrambles a copy and decodes; counts must be 0..511 and the entries present.
bool DecodeRelayTargets(std::span<const uint8_t> payload, RelayTargets& out);
// Each text is forced to end within its 128 bytes.
bool DecodeRelayTable(std::span<const uint8_t> payload, std::vector<std::string>& v4, std::vector<std::string>& v6);

// ---- P2P handshake -----------------------------------------------------------------------------

struct P2PHandshake {
  B16 serverId{};  // byte 15 forced to 0, ASCII letters upper-cased
  std::string guid;
  std::string name;
  std::string password;
  int32_t flag = 0;
};
enum class HandshakeStatus { kOk, kTooShort, kMalformed };
HandshakeStatus DecodeP2PHandshake(std::span<const uint8_t> payload, P2PHandshake& out);
std::vector<uint8_t> BuildP2PHandshakeReply(const B16& serverId, int32_t state, int32_t result,
                                            const std::string& serverName);
// The client's handshake (tests and tools).
std::vector<uint8_t> BuildP2PHandshake(const B16& serverId, const std::string& guid, const std::string& name,
                                       const std::string& password, int32_t flag);

}  // namespace morvane
