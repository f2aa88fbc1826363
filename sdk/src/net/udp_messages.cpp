/*
 * Encodes and decodes the UDP channel's datagrams and the server announce record. Each builder
 * appends fields in layout order to a byte vector, and most then wrap the payload with BuildFrame;
 * BuildServerData writes its frame header itself so its caller can reuse one buffer. Each decoder
 * reads through a WireReader and returns false on a short or mismatched payload.
 */
#include "net/udp_messages.h"

#include <cstdio>
#include <cstring>

namespace morvane {
namespace {

void PutBytes(std::vector<uint8_t>& out, const void* data, size_t n) {
  const auto* p = static_cast<const uint8_t*>(data);
  out.insert(out.end(), p, p + n);
}

// Writes a count, then each address and port copied raw from the socket address, so both stay in
// network order. `family` picks the 4- or 16-byte form for every entry; two IPv4 entries take 4 +
// 2 × 6 = 16 bytes.
void PutAddresses(std::vector<uint8_t>& out, const std::vector<SockAddr>& list, int family) {
  PutI32(out, static_cast<int32_t>(list.size()));
  for (const SockAddr& a : list) {
    if (family == AF_INET) {
      PutBytes(out, &a.v4.sin_addr, 4);
      PutBytes(out, &a.v4.sin_port, 2);
    } else {
      PutBytes(out, &a.v6.sin6_addr, 16);
      PutBytes(out, &a.v6.sin6_port, 2);
    }
  }
}

}  // namespace

// Field order must match the record layout in the header. Both strings are cut to
// kArcMaxStringBytes before they are written.
std::vector<uint8_t> BuildServerAnnounce(const AnnounceFields& f) {
  std::vector<uint8_t> out;
  out.reserve(256);
  PutU32(out, kTagServerAnnounce);
  PutU32(out, kServerAnnounceVersion);
  PutString(out, f.serverName.substr(0, kArcMaxStringBytes));
  PutString(out, f.passwordText.substr(0, kArcMaxStringBytes));
  PutI32(out, f.deletable);
  PutI32(out, kAnnounceSocketKinds);
  PutAddresses(out, f.tcp4, AF_INET);
  PutAddresses(out, f.tcp6, AF_INET6);
  PutAddresses(out, f.udp4, AF_INET);
  PutAddresses(out, f.udp6, AF_INET6);
  PutI32(out, f.modifiableFromVR);
  PutI32(out, f.remoteLinkEnabled);
  PutBytes(out, f.serverId, 16);
  PutBytes(out, f.uuid, 16);
  PutBytes(out, f.proof1.data(), 16);
  PutBytes(out, f.proof2.data(), 16);
  return out;
}

// Byte 17 uses key[1]. A second call with the same key restores the input.
void ScrambleAnnounce(std::span<uint8_t> bytes, const uint8_t (&key)[16]) {
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] ^= key[i % 16];
}

// The input of proof 2 extends the input of proof 1 by salts 4 and 5.
void AnnounceProofs(const std::string& password, Md5Digest& proof1, Md5Digest& proof2) {
  const std::string one = std::string(kProofSalt1) + password + kProofSalt2 + kProofSalt3;
  const std::string two = one + kProofSalt4 + kProofSalt5;
  proof1 = Md5Of(one.data(), one.size());
  proof2 = Md5Of(two.data(), two.size());
}

// Only the low 32 bits of the clock are printed, so the text repeats once they wrap.
std::string AnnounceDummyPassword(int64_t nowUs) {
  char text[64];
  std::snprintf(text, sizeof text, kAnnounceDummyPasswordFormat,
                static_cast<double>(static_cast<uint32_t>(nowUs & 0xffffffff)));
  return text;
}

// The length field counts the 36-byte data header plus `bytes`, not the frame header: 100 bytes
// give 136.
void BuildServerData(const ServerDataHeader& h, std::span<const uint8_t> bytes, std::vector<uint8_t>& out) {
  out.clear();
  out.reserve(kFrameHeaderBytes + kServerDataHeaderBytes + bytes.size());
  PutU32(out, g_iUdp_S2C_Data);
  PutI32(out, static_cast<int32_t>(kServerDataHeaderBytes + bytes.size()));
  PutI64(out, h.sequence);
  PutI32(out, h.segmentLength);
  PutI64(out, h.messageNumber);
  PutI32(out, h.messageLength);
  PutI32(out, h.sendCount);
  PutU32(out, h.sessionKey);
  PutI32(out, h.initTag);
  out.insert(out.end(), bytes.begin(), bytes.end());
}

// Nothing here caps the count; it is the span's size.
std::vector<uint8_t> BuildServerAck(std::span<const int64_t> sequences) {
  std::vector<uint8_t> payload;
  PutI32(payload, kAckKind);
  PutI32(payload, static_cast<int32_t>(sequences.size()));
  for (int64_t s : sequences) PutI64(payload, s);
  return BuildFrame(g_iUdp_S2C_Ack, payload);
}

std::vector<uint8_t> BuildSessionClosed(uint32_t sessionKey, int32_t initTag) {
  std::vector<uint8_t> payload;
  PutU32(payload, sessionKey);
  PutI32(payload, initTag);
  return BuildFrame(g_iUdp_S2C_SessionClosed, payload);
}

std::vector<uint8_t> BuildEmptyFrame(uint32_t code) { return BuildFrame(code, {}); }

// On false, `out.sequence` may already be written. `out.bytes` views `payload`, which must outlive
// it.
bool DecodeClientData(std::span<const uint8_t> payload, ClientData& out) {
  WireReader in(payload);
  int32_t reserved = 0;
  if (!in.I64(out.sequence) || !in.I32(out.segmentLength) || !in.I32(reserved)) return false;
  out.bytes = payload.subspan(in.consumed());
  return true;
}

// The remaining length must equal count × 8, computed in size_t, so count 3 needs exactly 24
// bytes. The reads in the loop cannot fail once that is proven.
bool DecodeClientAck(std::span<const uint8_t> payload, std::vector<int64_t>& sequences) {
  WireReader in(payload);
  int32_t kind = 0, count = 0;
  if (!in.I32(kind) || kind != kAckKind || !in.I32(count) || count < 0) return false;
  if (in.remaining() != static_cast<size_t>(count) * 8) return false;
  sequences.resize(static_cast<size_t>(count));
  for (int64_t& s : sequences) in.I64(s);
  return true;
}

// The hello is built in a local and moved into `out` only on success. The tag is read unsigned,
// then stored as iInitTag.
bool ParseUdpHello(std::span<const uint8_t> segment, ClientHello& out) {
  WireReader in(segment);
  uint32_t code = 0;
  ClientHello hello;
  if (!in.U32(code) || code != kTagClientHello || !in.String(hello.guid) || !in.String(hello.name)) return false;
  if (in.remaining() != 8) return false;
  uint32_t tag = 0;
  in.U32(tag);
  in.U32(hello.sessionKey);
  hello.initTag = static_cast<int32_t>(tag);
  hello.tagged = true;
  hello.length = segment.size();
  out = std::move(hello);
  return true;
}

// Writes the reserved field as 0, the layout DecodeClientData reads.
std::vector<uint8_t> BuildClientData(int64_t sequence, std::span<const uint8_t> bytes) {
  std::vector<uint8_t> payload;
  PutI64(payload, sequence);
  PutI32(payload, static_cast<int32_t>(bytes.size()));
  PutI32(payload, 0);
  payload.insert(payload.end(), bytes.begin(), bytes.end());
  return BuildFrame(g_iUdp_C2S_Data, payload);
}

// The caller picks the code, so one body builds both Ack and AckProbe.
std::vector<uint8_t> BuildClientAck(uint32_t code, std::span<const int64_t> sequences) {
  std::vector<uint8_t> payload;
  PutI32(payload, kAckKind);
  PutI32(payload, static_cast<int32_t>(sequences.size()));
  for (int64_t s : sequences) PutI64(payload, s);
  return BuildFrame(code, payload);
}

}  // namespace morvane
