// Encoders and decoders of the UDP datagrams and the announce record.
#include "morvane_headset/udp_wire.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>

#include "md5.h"
#include "morvane_headset/byte_writer.h"
#include "net/protocol.h"

// GCC 12 at -O2 takes the moves of the ServerDatagram variant inside Result
// for reads of uninitialised members (a known false positive of
// -Wmaybe-uninitialized with std::variant).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace morvane_headset {
namespace {

using detail::ByteWriter;

// Bounds of the listener lists and texts of an announce; a real server has a
// handful of listeners and short names.
constexpr std::int32_t kMaxListeners = 256;
// Upper length for the name and password texts of an announce, passed to Reader::str.
constexpr std::size_t kMaxAnnounceText = 4096;
// The announce's constant field must equal this value, or the record is rejected.
constexpr std::int32_t kAnnounceConstant = 2;
// Address widths of one listener entry; each address is followed by a 2-byte port.
constexpr std::size_t kIpv4Bytes = 4;
constexpr std::size_t kIpv6Bytes = 16;
// Width of the server ID, the installation UUID and both proofs.
constexpr std::size_t kIdBytes = 16;

// Ten characters plus the NUL: "0x" and eight hex digits, as 0x0000002a for 42.
std::string hex(std::uint32_t value) {
  char text[11];
  std::snprintf(text, sizeof text, "0x%08x", value);
  return text;
}

// Puts what was being decoded in front of the error the reader recorded.
Status malformed(std::string_view what, const Reader& in) {
  return Status::failure(std::string(what) + ": " + in.error());
}

// A 0/1 flag; anything else fails the reader.
bool flag(Reader& in, std::string_view what) {
  // The value is checked only while the reader is still ok, so an earlier failure keeps its own
  // message.
  const std::int32_t value = in.i32();
  if (in.ok() && value != 0 && value != 1) in.fail(std::string(what) + " flag is " + std::to_string(value));
  return value == 1;
}

void endpoints(Reader& in, bool ipv6, std::string_view what, std::vector<Endpoint>& out) {
  // The count is checked against kMaxListeners and the bytes left before any entry is read; 3 IPv6
  // entries need 3 * 18 = 54 bytes.
  const std::int32_t count = in.i32();
  if (!in.ok()) return;
  const std::size_t address_bytes = ipv6 ? kIpv6Bytes : kIpv4Bytes;
  if (count < 0 || count > kMaxListeners || static_cast<std::size_t>(count) * (address_bytes + 2) > in.remaining()) {
    in.fail(std::string(what) + " count " + std::to_string(count) + " is negative, above " +
            std::to_string(kMaxListeners) + " or more than the bytes left");
    return;
  }
  for (std::int32_t i = 0; i < count; ++i) {
    Endpoint endpoint;
    endpoint.ipv6 = ipv6;
    const ByteView address = in.bytes(address_bytes);
    // Copies into the front of endpoint.address; for IPv4, only the first 4 bytes are set.
    std::copy(address.begin(), address.end(), endpoint.address.begin());
    const ByteView port = in.bytes(2);
    // Stops at the first short read, and entries already read stay in out.
    if (!in.ok()) return;
    // Ports are big-endian: bytes 0x1F 0x90 give 8080.
    endpoint.port = static_cast<std::uint16_t>(port[0] << 8 | port[1]);
    out.push_back(endpoint);
  }
}

template <std::size_t N>
std::array<std::uint8_t, N> fixed_bytes(Reader& in) {
  std::array<std::uint8_t, N> out{};
  const ByteView bytes = in.bytes(N);
  // On a failed read it returns all zeros and leaves the reader failed.
  if (in.ok()) std::copy(bytes.begin(), bytes.end(), out.begin());
  return out;
}

// The server ID: text, then NUL bytes only.
std::string padded_text(Reader& in) {
  const auto raw = fixed_bytes<kIdBytes>(in);
  if (!in.ok()) return {};
  std::size_t length = 0;
  while (length < raw.size() && raw[length] != 0) ++length;
  // Every byte after the first NUL must also be NUL. "ab" then 14 zeros passes, while any nonzero
  // byte after the NUL fails the whole record.
  for (std::size_t i = length; i < raw.size(); ++i) {
    if (raw[i] != 0) {
      in.fail("server ID has a byte after its NUL padding");
      return {};
    }
  }
  // An ID with no NUL gives a full 16-character string.
  return std::string(raw.begin(), raw.begin() + static_cast<std::ptrdiff_t>(length));
}

Result<ServerDatagram> decode_announce_datagram(ByteView payload) {
  // The payload is copied so it can be unscrambled in place; XOR makes scramble_announce its own
  // inverse.
  Bytes record(payload.begin(), payload.end());
  scramble_announce(record);
  Result<ServerAnnounce> announce = decode_announce_record(record);
  if (!announce) return announce.status();
  return ServerDatagram{std::move(announce).value()};
}

Result<ServerDatagram> decode_server_data(ByteView payload) {
  constexpr std::string_view kWhat = "data segment";
  Reader in(payload);
  ServerData data;
  // All header fields are read before any check, so a short payload fails the reader and the first
  // check catches it.
  data.sequence = in.i64();
  const std::int32_t length = in.i32();
  data.message = in.i64();
  data.message_length = in.i32();
  data.send_count = in.i32();
  data.key = in.u32();
  data.tag = in.i32();
  if (!in.ok()) return malformed(kWhat, in);
  if (data.sequence < 0) return Status::failure(std::string(kWhat) + " sequence " + std::to_string(data.sequence));
  // The length must be between 1 and kMaxServerSegmentBytes before the bytes are read.
  if (length < 1 || static_cast<std::size_t>(length) > kMaxServerSegmentBytes) {
    return Status::failure(std::string(kWhat) + " declares " + std::to_string(length) + " bytes (1 to " +
                           std::to_string(kMaxServerSegmentBytes) + ")");
  }
  if (data.send_count < 1) {
    return Status::failure(std::string(kWhat) + " send count " + std::to_string(data.send_count));
  }
  data.bytes = in.bytes(static_cast<std::size_t>(length));
  if (Status whole = expect_consumed(in, kWhat); !whole) return whole;
  return ServerDatagram{data};
}

Result<ServerDatagram> decode_server_ack(ByteView payload) {
  constexpr std::string_view kWhat = "acknowledgement";
  Reader in(payload);
  const std::int32_t kind = in.i32();
  const std::int32_t count = in.i32();
  if (!in.ok()) return malformed(kWhat, in);
  // kind must equal kAckKind, the same value encode_client_ack writes first.
  if (kind != kAckKind) return Status::failure(std::string(kWhat) + " kind " + std::to_string(kind));
  // count is bounded before the loop, and the loop also stops at the first short read.
  if (count < 1 || static_cast<std::size_t>(count) > kMaxAckSequences) {
    return Status::failure(std::string(kWhat) + " count " + std::to_string(count) + " (1 to " +
                           std::to_string(kMaxAckSequences) + ")");
  }
  ServerAck ack;
  for (std::int32_t i = 0; i < count && in.ok(); ++i) ack.sequences.push_back(in.i64());
  if (Status whole = expect_consumed(in, kWhat); !whole) return whole;
  return ServerDatagram{std::move(ack)};
}

// Used for datagram kinds that carry no payload; any payload byte rejects the datagram.
Result<ServerDatagram> decode_empty(ByteView payload, std::string_view what, ServerDatagram value) {
  if (!payload.empty()) {
    return Status::failure(std::string(what) + " carries " + std::to_string(payload.size()) + " bytes, expected none");
  }
  return value;
}

Result<ServerDatagram> decode_session_closed(ByteView payload) {
  Reader in(payload);
  SessionClosed closed;
  closed.key = in.u32();
  closed.tag = in.i32();
  if (Status whole = expect_consumed(in, "session-closed notice"); !whole) return whole;
  return ServerDatagram{closed};
}

}  // namespace

// ---- Framing ----------------------------------------------------------------

Result<Datagram> split_datagram(ByteView datagram) {
  // The header is a u32 code then an i32 length, and the length must equal exactly what follows; a
  // 20-byte datagram must declare 12.
  Reader in(datagram);
  Datagram out;
  out.code = in.u32();
  const std::int32_t length = in.i32();
  if (!in.ok()) return Status::failure("datagram of " + std::to_string(datagram.size()) + " bytes has no header");
  if (length < 0 || static_cast<std::size_t>(length) != in.remaining()) {
    return Status::failure("datagram " + hex(out.code) + " declares " + std::to_string(length) +
                           " payload bytes but carries " + std::to_string(in.remaining()));
  }
  out.payload = in.bytes(in.remaining());
  return out;
}

// Inverse of split_datagram: the length written is the payload size.
Bytes encode_datagram(std::uint32_t code, ByteView payload) {
  ByteWriter out;
  out.u32(code);
  out.i32(static_cast<std::int32_t>(payload.size()));
  out.raw(payload);
  return out.take();
}

// ---- Client to server -------------------------------------------------------

Bytes encode_probe() { return encode_datagram(morvane::g_iUdp_C2S_Probe, {}); }

// The payload is the sequence, the segment length, a zero i32 and then the bytes.
Bytes encode_client_data(std::int64_t sequence, ByteView segment) {
  ByteWriter payload;
  payload.i64(sequence);
  payload.i32(static_cast<std::int32_t>(segment.size()));
  payload.i32(0);
  payload.raw(segment);
  return encode_datagram(morvane::g_iUdp_C2S_Data, payload.bytes());
}

// Uses the layout decode_server_ack reads: kAckKind, the count, then each i64 sequence. probe only
// picks the datagram code.
Bytes encode_client_ack(std::span<const std::int64_t> sequences, bool probe) {
  ByteWriter payload;
  payload.i32(kAckKind);
  payload.i32(static_cast<std::int32_t>(sequences.size()));
  for (std::int64_t sequence : sequences) payload.i64(sequence);
  return encode_datagram(probe ? morvane::g_iUdp_C2S_AckProbe : morvane::g_iUdp_C2S_Ack, payload.bytes());
}

Bytes encode_close() { return encode_datagram(morvane::g_iUdp_C2S_Close, {}); }

// ---- The announce -----------------------------------------------------------

std::string Endpoint::text() const {
  char address_text[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(ipv6 ? AF_INET6 : AF_INET, address.data(), address_text, sizeof address_text);
  const std::string port_text = std::to_string(port);
  return ipv6 ? "[" + std::string(address_text) + "]:" + port_text : std::string(address_text) + ":" + port_text;
}

// out is zeroed first so fields not set below are 0. The returned length is the size of the
// family's own struct.
socklen_t to_sockaddr(const Endpoint& endpoint, sockaddr_storage& out) {
  out = {};
  if (endpoint.ipv6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&out);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(endpoint.port);
    std::memcpy(&a->sin6_addr, endpoint.address.data(), sizeof a->sin6_addr);
    return sizeof *a;
  }
  auto* a = reinterpret_cast<sockaddr_in*>(&out);
  a->sin_family = AF_INET;
  a->sin_port = htons(endpoint.port);
  std::memcpy(&a->sin_addr, endpoint.address.data(), sizeof a->sin_addr);
  return sizeof *a;
}

// Any family other than AF_INET6 is read as IPv4, and ipv6 is then left as Endpoint initialises
// it.
Endpoint from_sockaddr(const sockaddr_storage& address) {
  Endpoint out;
  if (address.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&address);
    out.ipv6 = true;
    std::memcpy(out.address.data(), &a->sin6_addr, sizeof a->sin6_addr);
    out.port = ntohs(a->sin6_port);
  } else {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&address);
    std::memcpy(out.address.data(), &a->sin_addr, sizeof a->sin_addr);
    out.port = ntohs(a->sin_port);
  }
  return out;
}

void scramble_announce(std::span<std::uint8_t> bytes) {
  constexpr std::size_t kKeyBytes = sizeof morvane::kAnnounceKey;
  // Each byte is XORed with the key repeated cyclically, so applying the function twice restores
  // the input.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] ^= morvane::kAnnounceKey[i % kKeyBytes];
}

// After the tag and version, failures are recorded on the reader and reported once by
// expect_consumed at the end rather than checked after each field.
Result<ServerAnnounce> decode_announce_record(ByteView record) {
  constexpr std::string_view kWhat = "announce";
  Reader in(record);
  const std::uint32_t tag = in.u32();
  const std::uint32_t version = in.u32();
  if (!in.ok()) return malformed(kWhat, in);
  if (tag != morvane::kTagServerAnnounce) return Status::failure(std::string(kWhat) + " record tag " + hex(tag));
  if (version != morvane::kServerAnnounceVersion) {
    return Status::failure(std::string(kWhat) + " version " + hex(version) + ", expected " +
                           hex(morvane::kServerAnnounceVersion));
  }
  ServerAnnounce announce;
  announce.name = in.str(kMaxAnnounceText);
  announce.password_text = in.str(kMaxAnnounceText);
  announce.deletable = flag(in, "deletable");
  const std::int32_t constant = in.i32();
  if (in.ok() && constant != kAnnounceConstant) {
    in.fail("constant field is " + std::to_string(constant) + ", expected " + std::to_string(kAnnounceConstant));
  }
  // IPv4 and IPv6 TCP listeners both go into tcp, IPv4 first, and the UDP sockets likewise go into
  // udp; each endpoint's ipv6 field tells them apart.
  endpoints(in, false, "TCP IPv4 listener", announce.tcp);
  endpoints(in, true, "TCP IPv6 listener", announce.tcp);
  endpoints(in, false, "UDP IPv4 socket", announce.udp);
  endpoints(in, true, "UDP IPv6 socket", announce.udp);
  announce.modifiable_from_vr = flag(in, "modifiable-from-VR");
  announce.remote_link_enabled = flag(in, "remote link");
  announce.server_id = padded_text(in);
  announce.installation_uuid = fixed_bytes<kIdBytes>(in);
  announce.proof1 = fixed_bytes<kIdBytes>(in);
  announce.proof2 = fixed_bytes<kIdBytes>(in);
  if (Status whole = expect_consumed(in, kWhat); !whole) return whole;
  return announce;
}

// The password sits between the salts; proof_string2 extends this same text with two more.
std::string proof_string1(std::string_view password) {
  std::string text = morvane::kProofSalt1;
  text += password;
  text += morvane::kProofSalt2;
  text += morvane::kProofSalt3;
  return text;
}

std::string proof_string2(std::string_view password) {
  return proof_string1(password) + morvane::kProofSalt4 + morvane::kProofSalt5;
}

Digest md5_digest(std::string_view text) { return morvane::Md5Of(text.data(), text.size()); }

// The two proofs are compared separately, so the caller learns which of the digests matched.
ProofCheck check_password(const ServerAnnounce& announce, std::string_view password) {
  return ProofCheck{md5_digest(proof_string1(password)) == announce.proof1,
                    md5_digest(proof_string2(password)) == announce.proof2};
}

// ---- Server to client -------------------------------------------------------

Result<ServerDatagram> decode_server_datagram(ByteView datagram) {
  // Splits the frame, then picks the payload decoder by code; an unknown code is not an error but
  // yields OtherDatagram with that code.
  Result<Datagram> split = split_datagram(datagram);
  if (!split) return split.status();
  const ByteView payload = split->payload;
  switch (split->code) {
    case morvane::g_iUdp_S2C_Announce:
      return decode_announce_datagram(payload);
    case morvane::g_iUdp_S2C_ProbeReply:
      return decode_empty(payload, "probe reply", ProbeReply{});
    case morvane::g_iUdp_S2C_Data:
      return decode_server_data(payload);
    case morvane::g_iUdp_S2C_Ack:
      return decode_server_ack(payload);
    case morvane::g_iUdp_S2C_KeepAlive:
      return decode_empty(payload, "keep-alive", KeepAlive{});
    case morvane::g_iUdp_S2C_SessionClosed:
      return decode_session_closed(payload);
    default:
      return ServerDatagram{OtherDatagram{split->code}};
  }
}

}  // namespace morvane_headset
