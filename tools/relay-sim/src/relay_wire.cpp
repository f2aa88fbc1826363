// Encoders and decoders of the relay side (see relay_wire.h).
#include "morvane_relay_sim/relay_wire.h"

#include <atomic>
#include <chrono>
#include <cstdio>

#include "morvane_headset/byte_writer.h"
#include "net/protocol.h"

namespace morvane_relay_sim {
namespace {

using morvane_headset::Reader;
using morvane_headset::detail::ByteWriter;

// The smallest basic frame. unwrap_datagram rejects datagrams shorter than this plus the 12 wrap
// bytes, i.e. below 20.
constexpr std::size_t kFrameHeaderBytes = 8;
constexpr std::size_t kSplitOfHeaderOnly = 8;
constexpr std::size_t kIpv4Bytes = 4;
constexpr std::size_t kIpv6Bytes = 16;
constexpr std::size_t kMinValidIdLength = 4;
// The step is odd, so adding it repeatedly runs the 32-bit counter through all 2^32 values before
// any repeats.
constexpr std::uint32_t kWordStep = 0x9E3779B9u;
// Trailer of a relay announce: family flag, address, port.
constexpr std::size_t kTrailer4 = 4 + kIpv4Bytes + 2;
constexpr std::size_t kTrailer6 = 4 + kIpv6Bytes + 2;

RelayKey key_of(const std::uint8_t (&bytes)[kRelayKeyBytes]) {
  RelayKey key{};
  std::copy(std::begin(bytes), std::end(bytes), key.begin());
  return key;
}

// lowbias32 (Chris Wellons): a cheap, well-mixed 32-bit hash.
std::uint32_t lowbias32(std::uint32_t x) {
  x ^= x >> 16;
  x *= 0x7feb352du;
  x ^= x >> 15;
  x *= 0x846ca68bu;
  x ^= x >> 16;
  return x;
}

// The counter is seeded once, on the first call, from both clocks XORed together. The relaxed
// fetch_add still gives concurrent callers distinct counter values, but the words follow entirely
// from that seed.
std::uint32_t next_word() {
  static std::atomic<std::uint32_t> counter{
      static_cast<std::uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count() ^
                                 std::chrono::system_clock::now().time_since_epoch().count())};
  return lowbias32(counter.fetch_add(kWordStep, std::memory_order_relaxed));
}

// Little-endian: 0x01020304 is written as 04 03 02 01.
void put_word(Bytes& out, std::uint32_t word) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(word >> (8 * i)));
}

// XOR with the key repeated from the first byte. Applying it twice restores the input, so the same
// routine both wraps and unwraps. The index counts across the whole datagram, random words
// included.
void xor_with(std::span<std::uint8_t> bytes, const RelayKey& key) {
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] ^= key[i % key.size()];
}

// A short input leaves the ID all zeros. The Reader's failed state is what expect_consumed then
// reports.
Id16 take_id(Reader& in) {
  Id16 id{};
  const ByteView bytes = in.bytes(kIdBytes);
  if (in.ok()) std::copy(bytes.begin(), bytes.end(), id.begin());
  return id;
}

Bytes id_pair(const Id16& first, const Id16& second) {
  ByteWriter out;
  out.raw(first);
  out.raw(second);
  return out.take();
}

// Writes the first 4 or 16 address bytes according to endpoint.ipv6, then the port high byte
// first. For example, 25524 = 0x63B4 is written as 63 b4.
void put_endpoint(ByteWriter& out, const Endpoint& endpoint) {
  out.raw(ByteView(endpoint.address).first(endpoint.ipv6 ? kIpv6Bytes : kIpv4Bytes));
  out.put(static_cast<std::uint8_t>(endpoint.port >> 8));
  out.put(static_cast<std::uint8_t>(endpoint.port & 0xff));
}

// Reads a trailer of the given family from the end of the payload. The flag must be 0 for IPv4, 1
// for IPv6, or -1. Everything before the trailer must then decode as a whole announce record,
// otherwise nothing is returned.
std::optional<RelayAnnounce> try_trailer(ByteView payload, bool ipv6) {
  const std::size_t trailer = ipv6 ? kTrailer6 : kTrailer4;
  if (payload.size() < trailer) return std::nullopt;
  Reader in(payload.last(trailer));
  RelayAnnounce out;
  out.family_flag = in.i32();
  if (out.family_flag != (ipv6 ? 1 : 0) && out.family_flag != -1) return std::nullopt;
  out.relay.ipv6 = ipv6;
  const ByteView address = in.bytes(ipv6 ? kIpv6Bytes : kIpv4Bytes);
  const ByteView port = in.bytes(2);
  if (!in.ok()) return std::nullopt;
  std::copy(address.begin(), address.end(), out.relay.address.begin());
  out.relay.port = static_cast<std::uint16_t>(port[0] << 8 | port[1]);
  Result<morvane_headset::ServerAnnounce> record =
      morvane_headset::decode_announce_record(payload.first(payload.size() - trailer));
  if (!record) return std::nullopt;
  out.record = std::move(record).value();
  return out;
}

}  // namespace

RelayKey server_send_key() { return key_of(morvane::kRelaySendKey); }
RelayKey server_receive_key() { return key_of(morvane::kRelayReceiveKey); }

// Examples: n = 8 gives 8 (the whole frame goes in the first part), n = 9 gives 8, and n = 20
// gives 14.
std::size_t wrap_split(std::size_t frame_bytes) {
  return frame_bytes == kSplitOfHeaderOnly ? kSplitOfHeaderOnly : frame_bytes / 2 + 4;
}

Bytes wrap_datagram(ByteView frame, const RelayKey& key, const std::array<std::uint32_t, 3>& words) {
  // For n below 8, n / 2 + 4 exceeds n (n = 4 gives 6), so the clamp puts the whole frame before
  // the second word and leaves the middle part empty.
  const std::size_t split = std::min(wrap_split(frame.size()), frame.size());
  Bytes out;
  out.reserve(frame.size() + kWrapBytes);
  put_word(out, words[0]);
  out.insert(out.end(), frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(split));
  put_word(out, words[1]);
  out.insert(out.end(), frame.begin() + static_cast<std::ptrdiff_t>(split), frame.end());
  put_word(out, words[2]);
  xor_with(out, key);
  return out;
}

Bytes wrap_datagram(ByteView frame, const RelayKey& key) {
  return wrap_datagram(frame, key, {next_word(), next_word(), next_word()});
}

// The XOR comes first because the key also covers the random words. A 32-byte datagram gives n =
// 20 and split = 14, so the frame is plain[4..18) followed by plain[22..28), which is 14 + 6 = 20
// bytes.
std::optional<Bytes> unwrap_datagram(ByteView datagram, const RelayKey& key) {
  if (datagram.size() < kFrameHeaderBytes + kWrapBytes) return std::nullopt;
  Bytes plain(datagram.begin(), datagram.end());
  xor_with(plain, key);
  const std::size_t n = plain.size() - kWrapBytes;
  const std::size_t split = wrap_split(n);
  Bytes frame;
  frame.reserve(n);
  frame.insert(frame.end(), plain.begin() + 4, plain.begin() + 4 + static_cast<std::ptrdiff_t>(split));
  frame.insert(frame.end(), plain.begin() + 8 + static_cast<std::ptrdiff_t>(split), plain.end() - 4);
  // split_datagram serves only as a check that the result is one whole basic frame. The frame is
  // returned with its header.
  if (!morvane_headset::split_datagram(frame)) return std::nullopt;
  return frame;
}

// Cut to 15 bytes so byte 15 is always NUL and id_text stops there. For example, a 17-character
// text keeps its first 15 characters.
Id16 id_bytes(std::string_view text) {
  Id16 out{};
  std::copy_n(text.begin(), std::min(text.size(), kIdBytes - 1), out.begin());
  return out;
}

// With no NUL in the bytes, which can happen for IDs read off the wire, all 16 bytes become the
// text.
std::string id_text(const Id16& bytes) {
  const auto end = std::find(bytes.begin(), bytes.end(), std::uint8_t{0});
  return std::string(bytes.begin(), end);
}

// Counts bytes, not characters: 4 to 15, the most that id_bytes keeps.
bool valid_server_id(const std::string& text) {
  return text.size() >= kMinValidIdLength && text.size() <= kIdBytes - 1;
}

// Only a to z are changed; every other byte, including non-ASCII ones, is copied as it is.
std::string upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// Two lower-case digits per byte; `two` holds them plus snprintf's terminating NUL.
std::string hex(ByteView bytes) {
  std::string out;
  char two[3];
  for (std::uint8_t byte : bytes) {
    std::snprintf(two, sizeof two, "%02x", byte);
    out += two;
  }
  return out;
}

// Splits off the frame header, then reads the fields for the code in wire order. expect_consumed
// rejects both a payload that runs short and one with trailing bytes, so each payload must be
// exactly 36 (Register), 44 (KeepAlive) or 24 (PortProbe) bytes.
Result<ServerMessage> decode_server_frame(ByteView frame) {
  Result<morvane_headset::Datagram> split = morvane_headset::split_datagram(frame);
  if (!split) return split.status();
  Reader in(split->payload);
  switch (split->code) {
    case morvane::g_iUdp_S2R_Register: {
      Register out;
      out.mode = in.i32();
      out.uuid = take_id(in);
      out.server_id = take_id(in);
      if (Status whole = morvane_headset::expect_consumed(in, "register"); !whole) return whole;
      return ServerMessage{out};
    }
    case morvane::g_iUdp_S2R_KeepAlive: {
      KeepAlive out;
      out.time_us = in.i64();
      out.socket_index = in.i32();
      out.server_id = take_id(in);
      out.uuid = take_id(in);
      if (Status whole = morvane_headset::expect_consumed(in, "keep-alive"); !whole) return whole;
      return ServerMessage{out};
    }
    case morvane::g_iUdp_S2R_PortProbe: {
      PortProbe out;
      out.server_id = take_id(in);
      out.sequence = in.i32();
      out.mode = in.i32();
      if (Status whole = morvane_headset::expect_consumed(in, "port probe"); !whole) return whole;
      return ServerMessage{out};
    }
    default: {
      // 11 bytes hold "0x", eight hex digits and the NUL.
      char code[11];
      std::snprintf(code, sizeof code, "0x%08x", split->code);
      return Status::failure(std::string("not a server relay datagram: code ") + code);
    }
  }
}

// One overload per variant alternative; std::visit will not compile if an alternative is added to
// ServerMessage without a matching overload.
std::string describe(const ServerMessage& message) {
  struct Describer {
    std::string operator()(const Register& m) const {
      return "register mode " + std::to_string(m.mode) + " uuid " + hex(m.uuid) + " id '" + id_text(m.server_id) + "'";
    }
    std::string operator()(const KeepAlive& m) const {
      return "keep-alive socket " + std::to_string(m.socket_index) + " id '" + id_text(m.server_id) + "' uuid " +
             hex(m.uuid);
    }
    std::string operator()(const PortProbe& m) const {
      return "port probe id '" + id_text(m.server_id) + "' sequence " + std::to_string(m.sequence) + " mode " +
             std::to_string(m.mode);
    }
  };
  return std::visit(Describer{}, message);
}

// Delegates to the headset's encoder, so relay frames get the same header layout as the frames the
// headset tests check.
Bytes frame(std::uint32_t code, ByteView payload) { return morvane_headset::encode_datagram(code, payload); }

Bytes register_ok(const Id16& uuid, const Id16& server_id) {
  return frame(morvane::g_iUdp_R2S_RegisterOk, id_pair(uuid, server_id));
}

// `alt` only changes the code; the payload stays the UUID followed by the server ID.
Bytes assign_id(const Id16& uuid, const Id16& server_id, bool alt) {
  return frame(alt ? morvane::g_iUdp_R2S_AssignIdAlt : morvane::g_iUdp_R2S_AssignId, id_pair(uuid, server_id));
}

Bytes id_rejected(const Id16& uuid, const Id16& server_id) {
  return frame(morvane::g_iUdp_R2S_IdRejected, id_pair(uuid, server_id));
}

// These three frames carry only a code and an empty payload.
Bytes register_fail() { return frame(morvane::g_iUdp_R2S_RegisterFail, {}); }
Bytes probe_once() { return frame(morvane::g_iUdp_R2S_ProbeOnce, {}); }
Bytes reserved() { return frame(morvane::g_iUdp_R2S_Reserved, {}); }

// Payload: an i32 family flag, then the address and the big-endian port. An IPv4 peer gives 4 + 4
// + 2 = 10 bytes. Passing family_flag lets a script send a flag that disagrees with the address
// family.
Bytes peer_address(const Endpoint& peer, std::optional<std::int32_t> family_flag) {
  ByteWriter payload;
  payload.i32(family_flag.value_or(peer.ipv6 ? 1 : 0));
  put_endpoint(payload, peer);
  return frame(morvane::g_iUdp_R2S_PeerAddress, payload.bytes());
}

// The payload must be one basic frame with the announce code. Its payload is unscrambled on a
// copy, leaving the caller's bytes untouched, and then matched against a trailer.
Result<RelayAnnounce> decode_relay_announce(ByteView payload) {
  Result<morvane_headset::Datagram> inner = morvane_headset::split_datagram(payload);
  if (!inner) return Status::failure("relay announce: inner frame: " + inner.error());
  if (inner->code != morvane::g_iUdp_S2C_Announce) return Status::failure("relay announce: inner frame is no announce");
  Bytes plain(inner->payload.begin(), inner->payload.end());
  morvane_headset::scramble_announce(plain);
  // IPv4 is tried first, so an IPv6 trailer is accepted only when the IPv4 reading fails.
  if (std::optional<RelayAnnounce> v4 = try_trailer(plain, false)) return std::move(*v4);
  if (std::optional<RelayAnnounce> v6 = try_trailer(plain, true)) return std::move(*v6);
  // Say why the record itself fails, as far as it can be told.
  Result<morvane_headset::ServerAnnounce> whole = morvane_headset::decode_announce_record(
      ByteView(plain).first(plain.size() >= kTrailer4 ? plain.size() - kTrailer4 : 0));
  return Status::failure("relay announce: no record followed by an IPv4 or IPv6 relay trailer" +
                         (whole ? std::string() : " (" + whole.error() + ")"));
}

// Requires exactly 16 bytes; the text ends at the first NUL.
Result<std::string> decode_server_id_report(ByteView payload) {
  if (payload.size() != kIdBytes) {
    return Status::failure("server ID report of " + std::to_string(payload.size()) + " bytes, expected 16");
  }
  Id16 id{};
  std::copy(payload.begin(), payload.end(), id.begin());
  return id_text(id);
}

Bytes server_id_ack() { return frame(morvane::g_iTcp_R2S_ServerIdAck, {}); }
Bytes refresh() { return frame(morvane::g_iTcp_R2S_Refresh, {}); }

// Each list is written as an i32 count followed by 128-byte entries. A text is cut to 127 bytes so
// every entry ends in NUL. One IPv4 text and no IPv6 texts give 4 + 128 + 4 = 136 payload bytes.
Bytes relay_table(const std::vector<std::string>& ipv4, const std::vector<std::string>& ipv6) {
  ByteWriter payload;
  for (const auto* list : {&ipv4, &ipv6}) {
    payload.i32(static_cast<std::int32_t>(list->size()));
    for (const std::string& text : *list) {
      std::array<std::uint8_t, kRelayTextBytes> entry{};
      std::copy_n(text.begin(), std::min(text.size(), kRelayTextBytes - 1), entry.begin());
      payload.raw(entry);
    }
  }
  return frame(morvane::g_iTcp_R2S_RelayTable, payload.bytes());
}

// XORs with the targets key repeated from the body's first byte. Applying it twice restores the
// bytes.
void scramble_targets(std::span<std::uint8_t> bytes) {
  constexpr std::size_t kKeyBytes = sizeof morvane::kRelayTargetsKey;
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] ^= morvane::kRelayTargetsKey[i % kKeyBytes];
}

// The body is the u32 tag, then for each list a count followed by 6-byte IPv4 or 18-byte IPv6
// entries. One IPv4 target and no IPv6 ones give 4 + 4 + 6 + 4 = 18 bytes. The whole body, tag
// included, is scrambled before framing.
Bytes targets(const std::vector<Endpoint>& ipv4, const std::vector<Endpoint>& ipv6) {
  ByteWriter payload;
  payload.u32(morvane::kTagRelayTargets);
  for (const auto* list : {&ipv4, &ipv6}) {
    payload.i32(static_cast<std::int32_t>(list->size()));
    for (const Endpoint& endpoint : *list) put_endpoint(payload, endpoint);
  }
  Bytes body = payload.take();
  scramble_targets(body);
  return frame(morvane::g_iTcp_R2S_Targets, body);
}

}  // namespace morvane_relay_sim
