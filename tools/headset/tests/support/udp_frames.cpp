// Server-side datagram builders (see udp_frames.h).
#include "support/udp_frames.h"

namespace morvane_headset::test {
namespace {

// Writes the count as an i32, then each endpoint as its raw address bytes with no length prefix (4
// or 16, so the reader must know the family from which list it is in), then the port high byte
// first: port 20330 becomes 0x4F, 0x6A.
void endpoints(Wire& out, const std::vector<TestEndpoint>& list) {
  out.i32(static_cast<std::int32_t>(list.size()));
  for (const TestEndpoint& endpoint : list) {
    out.raw(endpoint.address);
    out.u8(static_cast<std::uint8_t>(endpoint.port >> 8)).u8(static_cast<std::uint8_t>(endpoint.port & 0xff));
  }
}

}  // namespace

// Every server datagram is the code, then the payload length as an i32, then the payload itself,
// so an empty payload gives an 8-byte datagram.
Bytes datagram(std::uint32_t code, const Bytes& payload) {
  return Wire().u32(code).i32(static_cast<std::int32_t>(payload.size())).raw(payload);
}

// The field order here is the record layout the client's decoder is tested against: four endpoint
// lists in a fixed order (TCP v4, TCP v6, UDP v4, UDP v6), then raw fixed-size fields with no
// lengths.
Bytes announce_record(const TestAnnounce& a) {
  Wire out;
  out.u32(a.tag).i32(a.version).str(a.name).str(a.password_text).i32(a.deletable).i32(a.constant);
  endpoints(out, a.tcp4);
  endpoints(out, a.tcp6);
  endpoints(out, a.udp4);
  endpoints(out, a.udp6);
  out.i32(a.modifiable).i32(a.remote).raw(a.server_id).raw(a.uuid).raw(a.proof1).raw(a.proof2);
  return out.bytes();
}

Bytes announce_datagram(const TestAnnounce& announce) {
  Bytes payload = announce_record(announce);
  // Only the payload is scrambled, never the code and length header: payload byte i is XORed with
  // key byte i mod 16, so byte 17 uses key byte 1.
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] ^= kAnnounceKeyBytes[i % kAnnounceKeyBytes.size()];
  return datagram(kAnnounceCode, payload);
}

Bytes server_data(std::int64_t sequence, const Bytes& bytes, std::uint32_t key, std::int32_t tag, std::int64_t message,
                  std::int32_t message_length, std::int32_t send_count) {
  // The segment length field is taken from bytes.size(), so it cannot disagree with the bytes
  // carried; key and tag name the session, and a send_count above 1 marks a resent copy.
  return datagram(kServerDataCode, Wire()
                                       .i64(sequence)
                                       .i32(static_cast<std::int32_t>(bytes.size()))
                                       .i64(message)
                                       .i32(message_length)
                                       .i32(send_count)
                                       .u32(key)
                                       .i32(tag)
                                       .raw(bytes));
}

Bytes server_ack(const std::vector<std::int64_t>& sequences) {
  Wire payload;
  // The leading 1 is written before the count, and the client's acks keep the same shape, with the
  // count at offset 12 of the datagram and the sequences from offset 16.
  payload.i32(1).i32(static_cast<std::int32_t>(sequences.size()));
  for (std::int64_t sequence : sequences) payload.i64(sequence);
  return datagram(kServerAckCode, payload);
}

Bytes keep_alive() { return datagram(kKeepAliveCode, {}); }

Bytes session_closed(std::uint32_t key, std::int32_t tag) {
  return datagram(kSessionClosedCode, Wire().u32(key).i32(tag));
}

Bytes probe_reply() { return datagram(kProbeReplyCode, {}); }

}  // namespace morvane_headset::test
