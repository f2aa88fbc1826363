// Encoders and decoders of the relay lookup and the P2P handshake (see remote.h).
#include <algorithm>

#include "morvane_headset/byte_writer.h"
#include "morvane_headset/remote.h"
#include "net/protocol.h"

namespace morvane_headset {
namespace {

using detail::ByteWriter;

// Family flags in a found answer; the address that follows has 4 or 16 bytes to match.
constexpr std::int32_t kFamilyIpv4 = 0;
constexpr std::int32_t kFamilyIpv6 = 1;
constexpr std::size_t kIpv4Bytes = 4;
constexpr std::size_t kIpv6Bytes = 16;
// Longest server name a reply may carry (a name is a short text).
constexpr std::size_t kMaxNameBytes = 4096;

// Always writes the full kServerIdBytes field: at most kMaxServerIdLength bytes of the ID,
// zero-filled after. Longer IDs are cut without an error.
void put_server_id(ByteWriter& out, std::string_view server_id) {
  std::uint8_t field[kServerIdBytes] = {};
  std::copy_n(server_id.begin(), std::min(server_id.size(), kMaxServerIdLength), field);
  out.raw(field);
}

// A B16 server ID as text: the bytes up to the first NUL (or all 16).
std::string take_server_id(Reader& in) {
  // On a short payload this returns an empty ID and leaves the reader failed, so the caller's
  // expect_consumed reports it.
  const ByteView field = in.bytes(kServerIdBytes);
  if (!in.ok()) return {};
  const auto end = std::find(field.begin(), field.end(), std::uint8_t{0});
  return std::string(field.begin(), end);
}

// Splits the datagram and rejects any other code with "not a <what>".
Result<Datagram> expect_code(ByteView datagram, std::uint32_t code, std::string_view what) {
  Result<Datagram> split = split_datagram(datagram);
  if (!split) return split.status();
  if (split->code != code) return Status::failure("not a " + std::string(what));
  return split;
}

}  // namespace

Bytes encode_relay_lookup(std::string_view server_id) {
  ByteWriter payload;
  put_server_id(payload, server_id);
  return encode_datagram(kRelayLookupCode, payload.bytes());
}

// The payload must be the ID field and nothing more; extra bytes fail through expect_consumed.
Result<std::string> decode_relay_lookup(ByteView datagram) {
  Result<Datagram> split = expect_code(datagram, kRelayLookupCode, "relay lookup");
  if (!split) return split.status();
  Reader in(split->payload);
  std::string id = take_server_id(in);
  if (Status whole = expect_consumed(in, "relay lookup"); !whole) return whole;
  return id;
}

// Layout: ID field, i32 family, 4 or 16 address bytes, then the port high byte first. Example:
// port 8080 (0x1F90) is written as 0x1F, 0x90.
Bytes encode_lookup_found(std::string_view server_id, const Endpoint& server) {
  ByteWriter payload;
  put_server_id(payload, server_id);
  payload.i32(server.ipv6 ? kFamilyIpv6 : kFamilyIpv4);
  payload.raw(ByteView(server.address).first(server.ipv6 ? kIpv6Bytes : kIpv4Bytes));
  payload.put(static_cast<std::uint8_t>(server.port >> 8));
  payload.put(static_cast<std::uint8_t>(server.port & 0xff));
  return encode_datagram(kRelayLookupFoundCode, payload.bytes());
}

Bytes encode_lookup_not_found(std::string_view server_id) {
  ByteWriter payload;
  put_server_id(payload, server_id);
  return encode_datagram(kRelayLookupNotFoundCode, payload.bytes());
}

// Accepts both answer codes. A not-found answer carries only the ID and leaves `server` empty,
// which open_remote_path reports as an unknown server ID.
Result<LookupAnswer> decode_lookup_answer(ByteView datagram) {
  constexpr std::string_view kWhat = "lookup answer";
  Result<Datagram> split = split_datagram(datagram);
  if (!split) return split.status();
  if (split->code != kRelayLookupFoundCode && split->code != kRelayLookupNotFoundCode) {
    return Status::failure("not a " + std::string(kWhat));
  }
  Reader in(split->payload);
  LookupAnswer answer;
  answer.server_id = take_server_id(in);
  if (split->code == kRelayLookupFoundCode) {
    const std::int32_t family = in.i32();
    // An unknown family fails the reader. The reads below then fail too, so no server is set.
    if (in.ok() && family != kFamilyIpv4 && family != kFamilyIpv6) {
      in.fail("family flag " + std::to_string(family));
    }
    Endpoint server;
    server.ipv6 = family == kFamilyIpv6;
    const ByteView address = in.bytes(server.ipv6 ? kIpv6Bytes : kIpv4Bytes);
    const ByteView port = in.bytes(2);
    // `server` is set only when family, address and port were all read.
    if (in.ok()) {
      std::copy(address.begin(), address.end(), server.address.begin());
      // Rebuilds the port high byte first: 0x1F, 0x90 gives 8080.
      server.port = static_cast<std::uint16_t>(port[0] << 8 | port[1]);
      answer.server = server;
    }
  }
  if (Status whole = expect_consumed(in, kWhat); !whole) return whole;
  return answer;
}

// Layout: ID field, guid, name and password as strings, then the flag. open_remote_path sends 0
// while punching and 1 once, after an accepted reply.
Bytes encode_p2p_handshake(std::string_view server_id, std::string_view guid, std::string_view name,
                           std::string_view password, std::int32_t flag) {
  ByteWriter payload;
  put_server_id(payload, server_id);
  payload.str(guid);
  payload.str(name);
  payload.str(password);
  payload.i32(flag);
  return encode_datagram(morvane::g_iUdp_C2S_P2PHandShake, payload.bytes());
}

// Reads ID, state, result, a field that must be 0, and a name of at most kMaxNameBytes. Length
// problems are reported before a non-zero field, because the reader's error comes first.
Result<P2PReply> decode_p2p_reply(ByteView datagram) {
  constexpr std::string_view kWhat = "handshake reply";
  Result<Datagram> split = expect_code(datagram, morvane::g_iUdp_S2C_P2PHandShake, kWhat);
  if (!split) return split.status();
  Reader in(split->payload);
  P2PReply reply;
  reply.server_id = take_server_id(in);
  reply.state = in.i32();
  reply.result = in.i32();
  const std::int32_t zero = in.i32();
  reply.server_name = in.str(kMaxNameBytes);
  if (Status whole = expect_consumed(in, kWhat); !whole) return whole;
  if (zero != 0) return Status::failure(std::string(kWhat) + " has " + std::to_string(zero) + " where 0 belongs");
  return reply;
}

// Any code not named here is shown with its number.
std::string describe_handshake_result(std::int32_t result) {
  switch (result) {
    case kHandshakeAccepted:
      return "accepted";
    case kHandshakeOtherServerId:
      return "the server has another server ID";
    case kHandshakeWrongPassword:
      return "wrong password";
    case kHandshakeRemoteOff:
      return "remote access is off on the server";
    default:
      return "the server refused the handshake with result " + std::to_string(result);
  }
}

}  // namespace morvane_headset
