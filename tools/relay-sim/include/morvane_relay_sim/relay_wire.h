// Byte level of the relay side of the remote-access messages, without any
// I/O: the wrapping of relay datagrams, the server's relay datagrams and the
// relay's answers, and the frames of a relay TCP link.
//
// Written from the protocol's description and independent of the SDK's own
// relay code (only the shared constants of net/protocol.h are used), so a
// test that runs the real server against it catches the server's mistakes.
// The basic frame, the reader and the announce decoder are the reference
// headset client's (morvane_headset).
//
// Wrapping (every relay datagram, both directions): a basic frame of n >= 8
// bytes becomes n + 12 bytes: 4 random bytes, the first L frame bytes, 4
// random bytes, the other n - L frame bytes, 4 random bytes, where L = 8 for
// n = 8 and n / 2 + 4 otherwise; the whole is then XORed byte by byte with
// an 8-byte key (byte i with key[i mod 8]). The server sends with
// kRelaySendKey and receives with kRelayReceiveKey, so a relay unwraps with
// the first and wraps with the second.
//
// Everything here is a pure function or a value type.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "morvane_headset/result.h"
#include "morvane_headset/udp_wire.h"
#include "morvane_headset/wire.h"

namespace morvane_relay_sim {

using morvane_headset::Bytes;
using morvane_headset::ByteView;
using morvane_headset::Endpoint;
using morvane_headset::Result;
using morvane_headset::Status;

inline constexpr std::uint16_t kDefaultTcpPort = 25524;
inline constexpr std::uint16_t kDefaultUdpPort = 25528;
inline constexpr std::uint16_t kDefaultProbeBase = 25532;
// Port probes go to base .. base + 5 (mode 1 to the first three, mode 2 to the others).
inline constexpr int kProbePorts = 6;
inline constexpr std::size_t kWrapBytes = 12;
inline constexpr std::size_t kRelayKeyBytes = 8;
inline constexpr std::size_t kIdBytes = 16;
// Bytes of one relay address text in a relay table, and the most of them a list may hold.
inline constexpr std::size_t kRelayTextBytes = 128;
inline constexpr std::int32_t kMaxRelayListEntries = 511;
// A relay TCP frame longer than this breaks the link.
inline constexpr std::uint32_t kMaxRelayFrameLength = 0x2000000;

using RelayKey = std::array<std::uint8_t, kRelayKeyBytes>;
using Id16 = std::array<std::uint8_t, kIdBytes>;

// The two directions' keys (from net/protocol.h).
RelayKey server_send_key();
RelayKey server_receive_key();

// ---- Wrapping ---------------------------------------------------------------

// L for a frame of `frame_bytes`.
std::size_t wrap_split(std::size_t frame_bytes);
// `words` are the three random words, written little-endian.
Bytes wrap_datagram(ByteView frame, const RelayKey& key, const std::array<std::uint32_t, 3>& words);
// The same with words from a counter seeded from the clock.
Bytes wrap_datagram(ByteView frame, const RelayKey& key);
// The frame inside a wrapped datagram: nothing when the datagram is shorter
// than 20 bytes or what it unwraps to is not one whole basic frame.
std::optional<Bytes> unwrap_datagram(ByteView datagram, const RelayKey& key);

// ---- Server IDs and UUIDs ---------------------------------------------------

// Text into 16 NUL-padded bytes (cut to 15 characters).
Id16 id_bytes(std::string_view text);
// The bytes up to the first NUL.
std::string id_text(const Id16& bytes);
// A server ID the server holds as valid: 4 to 15 characters.
bool valid_server_id(const std::string& text);
// Upper-case ASCII copy (how a server compares requested IDs).
std::string upper(std::string_view text);
std::string hex(ByteView bytes);

// ---- Server to relay, UDP ---------------------------------------------------

struct Register {
  std::int32_t mode = 0;
  Id16 uuid{};
  Id16 server_id{};
};
struct KeepAlive {
  std::int64_t time_us = 0;
  std::int32_t socket_index = 0;
  Id16 server_id{};
  Id16 uuid{};
};
struct PortProbe {
  Id16 server_id{};
  std::int32_t sequence = 0;
  std::int32_t mode = 0;
};
using ServerMessage = std::variant<Register, KeepAlive, PortProbe>;

// A whole unwrapped frame of one of the three codes, of exactly its size.
Result<ServerMessage> decode_server_frame(ByteView frame);
std::string describe(const ServerMessage& message);

// ---- Relay to server, UDP (frames, to be wrapped) ---------------------------

Bytes frame(std::uint32_t code, ByteView payload);
Bytes register_ok(const Id16& uuid, const Id16& server_id);
// `alt`: the g_iUdp_R2S_AssignIdAlt code.
Bytes assign_id(const Id16& uuid, const Id16& server_id, bool alt = false);
Bytes id_rejected(const Id16& uuid, const Id16& server_id);
Bytes register_fail();
Bytes probe_once();
Bytes reserved();
// The family flag is 0 for IPv4 and 1 for IPv6, unless `family_flag` says otherwise.
Bytes peer_address(const Endpoint& peer, std::optional<std::int32_t> family_flag = std::nullopt);

// ---- Relay TCP link ---------------------------------------------------------

// The announce a server sends on a relay link: its ServerAnnounce (relay
// form) and the trailer naming the relay it was sent to.
struct RelayAnnounce {
  morvane_headset::ServerAnnounce record;
  std::int32_t family_flag = -1;  // 0 IPv4, 1 IPv6, -1 unknown
  Endpoint relay;
};
// The payload of a g_iTcp_S2R_Announce: one basic frame g_iUdp_S2C_Announce
// whose payload is scrambled with the announce key.
Result<RelayAnnounce> decode_relay_announce(ByteView payload);
// The payload of a g_iTcp_S2R_ServerId: exactly 16 bytes.
Result<std::string> decode_server_id_report(ByteView payload);

Bytes server_id_ack();
Bytes refresh();
// n texts for IPv4 then m for IPv6, each NUL-padded to 128 bytes (cut to 127).
Bytes relay_table(const std::vector<std::string>& ipv4, const std::vector<std::string>& ipv6);
// Scrambled with the relay-targets key: the tag, then the IPv4 and the IPv6
// address/port pairs (ports in network order, as in a socket address).
Bytes targets(const std::vector<Endpoint>& ipv4, const std::vector<Endpoint>& ipv6);
void scramble_targets(std::span<std::uint8_t> bytes);

}  // namespace morvane_relay_sim
