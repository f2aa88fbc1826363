// Byte level of the headset's UDP side, without any I/O: the LAN announce
// and the probe (discovery), and the datagrams of a reliable UDP session.
//
// Every datagram is one basic frame: uint32 code, int32 payload length,
// payload, and exactly length + 8 bytes long. All integers are
// little-endian; "str" is a uint64 length and that many bytes.
//
// The announce payload is a ServerAnnounce record XOR-scrambled with a fixed
// 16-byte key (byte i with key[i mod 16]). Its two proof digests are MD5s of
// strings built from the server's password and fixed salts, so a headset
// that knows the password can tell whether the server uses it; the password
// text field of a LAN announce is a dummy and means nothing.
//
// Everything here is a pure function or a value type. Decoders read only the
// bytes they are given and report malformed input as text; decoded views
// point into the datagram they came from.
#pragma once

#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "morvane_headset/result.h"
#include "morvane_headset/wire.h"

namespace morvane_headset {

inline constexpr std::uint16_t kDefaultUdpPort = 20331;
inline constexpr std::uint16_t kAnnouncePort = 16008;
inline constexpr std::size_t kDatagramHeaderBytes = 8;
// Segment sizes of a UDP session: the hello (the client's first segment),
// the client's later segments, and the server's segments.
inline constexpr std::size_t kMaxHelloSegmentBytes = 4096;
inline constexpr std::size_t kMaxClientSegmentBytes = 1024;
inline constexpr std::size_t kMaxServerSegmentBytes = 1024;
// Sequences in one acknowledgement datagram, either direction.
inline constexpr std::size_t kMaxAckSequences = 128;
// Value of the kind field of an acknowledgement.
inline constexpr std::int32_t kAckKind = 1;
// Largest datagram this client expects (an announce with many listeners is
// the biggest); anything longer is cut and then fails its length check.
inline constexpr std::size_t kMaxDatagramBytes = 65536;

using Digest = std::array<std::uint8_t, 16>;

// ---- Framing ----------------------------------------------------------------

struct Datagram {
  std::uint32_t code = 0;
  ByteView payload;
};
// Fails unless the datagram is exactly its declared payload plus the header.
Result<Datagram> split_datagram(ByteView datagram);
Bytes encode_datagram(std::uint32_t code, ByteView payload);

// ---- Client to server -------------------------------------------------------

Bytes encode_probe();
// One segment of the client's byte stream.
Bytes encode_client_data(std::int64_t sequence, ByteView segment);
// Acknowledges received server segments; at most kMaxAckSequences (the
// caller splits longer lists). `probe` sends the AckProbe variant, which also
// asks the server to send its announce to this address.
Bytes encode_client_ack(std::span<const std::int64_t> sequences, bool probe = false);
Bytes encode_close();

// ---- The announce -----------------------------------------------------------

// A socket address as the announce lists it: 4 or 16 address bytes (network
// order) and a port.
struct Endpoint {
  bool ipv6 = false;
  std::array<std::uint8_t, 16> address{};
  std::uint16_t port = 0;
  // "192.168.1.20:20330" or "[fe80::1]:20330".
  std::string text() const;
};
// An Endpoint as a socket address (returns its length), and back.
socklen_t to_sockaddr(const Endpoint& endpoint, sockaddr_storage& out);
Endpoint from_sockaddr(const sockaddr_storage& address);

struct ServerAnnounce {
  std::string name;
  // A dummy on the LAN; never the password.
  std::string password_text;
  bool deletable = false;
  std::vector<Endpoint> tcp;  // IPv4 first, then IPv6, as listed
  std::vector<Endpoint> udp;
  bool modifiable_from_vr = false;
  bool remote_link_enabled = false;
  // The 16-byte field without its NUL padding.
  std::string server_id;
  std::array<std::uint8_t, 16> installation_uuid{};
  Digest proof1{};
  Digest proof2{};
};

// XORs `bytes` in place with the announce key (the same call scrambles and
// unscrambles).
void scramble_announce(std::span<std::uint8_t> bytes);
// Decodes an unscrambled ServerAnnounce record; the record must fill the
// bytes exactly.
Result<ServerAnnounce> decode_announce_record(ByteView record);

// The proof strings and digests for a password.
std::string proof_string1(std::string_view password);
std::string proof_string2(std::string_view password);
Digest md5_digest(std::string_view text);

struct ProofCheck {
  bool proof1 = false;
  bool proof2 = false;
  bool both() const { return proof1 && proof2; }
};
ProofCheck check_password(const ServerAnnounce& announce, std::string_view password);

// ---- Server to client -------------------------------------------------------

struct ProbeReply {};
// One segment of the server's byte stream. `bytes` views the datagram.
struct ServerData {
  std::int64_t sequence = 0;
  std::int64_t message = 0;
  std::int32_t message_length = 0;
  std::int32_t send_count = 0;
  std::uint32_t key = 0;
  std::int32_t tag = 0;
  ByteView bytes;
};
struct ServerAck {
  std::vector<std::int64_t> sequences;
};
struct KeepAlive {};
struct SessionClosed {
  std::uint32_t key = 0;
  std::int32_t tag = 0;
};
// A well-framed datagram of a code this client does not handle.
struct OtherDatagram {
  std::uint32_t code = 0;
};
using ServerDatagram =
    std::variant<ServerAnnounce, ProbeReply, ServerData, ServerAck, KeepAlive, SessionClosed, OtherDatagram>;

// Decodes any datagram a server sends; known ones must fill their payload
// exactly (anything left over or missing is an error).
Result<ServerDatagram> decode_server_datagram(ByteView datagram);

}  // namespace morvane_headset
