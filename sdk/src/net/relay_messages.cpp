/*
 * Builds and decodes the frames exchanged with relay servers and remote headsets, and wraps relay
 * UDP frames in noise words under a repeating 8-byte XOR key. Builders lay out a payload with the
 * Put helpers and pass it to BuildFrame. Decoders read through a WireReader, and most of them fill
 * locals and assign their outputs only on success. WrapRelayDatagram and UnwrapRelayDatagram share
 * SplitAt, so both sides cut the frame at the same point. Unwrapping checks the relay code twice:
 * cheaply in the still-keyed bytes, then again in the parsed header.
 */
#include "net/relay_messages.h"

#include <time.h>

#include <algorithm>
#include <cstring>

#include "archive.h"
#include "net/udp_messages.h"

namespace morvane {
namespace {

// Only these codes pass IsRelayCode, which both checks in UnwrapRelayDatagram use.
constexpr uint32_t kRelayCodes[] = {g_iUdp_R2S_RegisterOk, g_iUdp_R2S_ProbeOnce,   g_iUdp_R2S_RegisterFail,
                                    g_iUdp_R2S_AssignId,   g_iUdp_R2S_AssignIdAlt, g_iUdp_R2S_PeerAddress,
                                    g_iUdp_R2S_IdRejected, g_iUdp_R2S_Reserved};
constexpr uint32_t kGoldenStep = 0x9E3779B9;
constexpr int32_t kFamilyFlagIPv4 = 0;
constexpr int32_t kFamilyFlagIPv6 = 1;
constexpr int32_t kFamilyFlagUnknown = -1;

// A frame of header size is not split, so the second part is empty. A 20-byte frame splits at 14:
// 14 bytes go before the middle noise word and 6 after.
size_t SplitAt(size_t n) { return n == kFrameHeaderBytes ? kFrameHeaderBytes : n / 2 + 4; }

// lowbias32 integer hash.
uint32_t Mix(uint32_t x) {
  x ^= x >> 16;
  x *= 0x7feb352d;
  x ^= x >> 15;
  x *= 0x846ca68b;
  x ^= x >> 16;
  return x;
}

void PutB16(std::vector<uint8_t>& out, const B16& b) { out.insert(out.end(), b.begin(), b.end()); }

// The 16 bytes are read as two u64 words and copied back in host byte order.
bool ReadB16(WireReader& in, B16& b) {
  uint64_t lo = 0, hi = 0;
  if (!in.U64(lo) || !in.U64(hi)) return false;
  std::memcpy(b.data(), &lo, 8);
  std::memcpy(b.data() + 8, &hi, 8);
  return true;
}

// Appends the four bytes of the next noise word in host byte order.
void PutNoise(std::vector<uint8_t>& out) {
  const uint32_t word = NextRelayNoise();
  const auto* p = reinterpret_cast<const uint8_t*>(&word);
  out.insert(out.end(), p, p + 4);
}

}  // namespace

bool IsRelayCode(uint32_t code) {
  return std::find(std::begin(kRelayCodes), std::end(kRelayCodes), code) != std::end(kRelayCodes);
}

uint32_t NextRelayNoise() {
  // Seeded once per thread from the monotonic nanoseconds, the wall-clock seconds and a stack
  // address, so each thread runs its own sequence.
  thread_local uint32_t counter = [] {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    int local = 0;
    return static_cast<uint32_t>(ts.tv_nsec) ^ static_cast<uint32_t>(::time(nullptr)) ^
           static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&local));
  }();
  // Each call advances the counter by a fixed odd step and hashes it, so consecutive words do not
  // show the step.
  counter += kGoldenStep;
  return Mix(counter);
}

std::vector<uint8_t> WrapRelayDatagram(std::span<const uint8_t> frame, const uint8_t (&key)[8]) {
  const size_t n = frame.size();
  const size_t split = SplitAt(n);
  std::vector<uint8_t> out;
  out.reserve(n + kRelayWrapBytes);
  PutNoise(out);
  out.insert(out.end(), frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(split));
  PutNoise(out);
  out.insert(out.end(), frame.begin() + static_cast<std::ptrdiff_t>(split), frame.end());
  PutNoise(out);
  // The key also covers the noise words and is aligned to offset 0 of the wrapped datagram.
  for (size_t i = 0; i < out.size(); ++i) out[i] ^= key[i % 8];
  return out;
}

bool UnwrapRelayDatagram(std::span<const uint8_t> datagram, const uint8_t (&key)[8], std::vector<uint8_t>& frame) {
  // Anything shorter than a header plus the 12 wrap bytes cannot hold a frame.
  if (datagram.size() < kFrameHeaderBytes + kRelayWrapBytes) return false;
  // The frame's code sits right after the first random word: most datagrams
  // are not relay messages and are told apart without a copy.
  uint32_t code = 0;
  // Rebuilds the code little-endian from datagram bytes 4 to 7, unkeyed with key[4] to key[7].
  for (size_t i = 0; i < 4; ++i) code |= static_cast<uint32_t>(datagram[4 + i] ^ key[(4 + i) % 8]) << (8 * i);
  if (!IsRelayCode(code)) return false;
  std::vector<uint8_t> plain(datagram.begin(), datagram.end());
  for (size_t i = 0; i < plain.size(); ++i) plain[i] ^= key[i % 8];
  // n is the frame length once the three noise words are removed. A 32-byte datagram gives n = 20
  // and split 14, so the frame is bytes 4 to 17 and 22 to 27.
  const size_t n = plain.size() - kRelayWrapBytes;
  const size_t split = SplitAt(n);
  std::vector<uint8_t> candidate;
  candidate.reserve(n);
  candidate.insert(candidate.end(), plain.begin() + 4, plain.begin() + 4 + static_cast<std::ptrdiff_t>(split));
  candidate.insert(candidate.end(), plain.begin() + 8 + static_cast<std::ptrdiff_t>(split), plain.end() - 4);
  // The header is parsed again after unwrapping, so a datagram whose code bytes happen to match
  // but which is not a valid frame is still refused.
  const FrameHeader h = ParseFrameHeader(candidate, true);
  if (!h.valid || !IsRelayCode(h.code)) return false;
  // On any earlier return, frame keeps its previous contents.
  frame = std::move(candidate);
  return true;
}

std::vector<uint8_t> BuildRelayRegister(int32_t mode, const B16& uuid, const B16& serverId) {
  std::vector<uint8_t> p;
  PutI32(p, mode);
  PutB16(p, uuid);
  PutB16(p, serverId);
  return BuildFrame(g_iUdp_S2R_Register, p);
}

std::vector<uint8_t> BuildRelayKeepAlive(int64_t nowUs, int32_t socketIndex, const B16& serverId, const B16& uuid) {
  std::vector<uint8_t> p;
  PutI64(p, nowUs);
  PutI32(p, socketIndex);
  PutB16(p, serverId);
  PutB16(p, uuid);
  return BuildFrame(g_iUdp_S2R_KeepAlive, p);
}

std::vector<uint8_t> BuildRelayPortProbe(const B16& serverId, int32_t sequence, int32_t mode) {
  std::vector<uint8_t> p;
  PutB16(p, serverId);
  PutI32(p, sequence);
  PutI32(p, mode);
  return BuildFrame(g_iUdp_S2R_PortProbe, p);
}

std::vector<uint8_t> BuildRelayTcpAnnounce(std::span<const uint8_t> announceRecord, const SockAddr& relay) {
  std::vector<uint8_t> inner(announceRecord.begin(), announceRecord.end());
  // Address and port are copied as stored in the socket address, so the port stays in network
  // order.
  if (relay.sa.sa_family == AF_INET) {
    PutI32(inner, kFamilyFlagIPv4);
    inner.insert(inner.end(), reinterpret_cast<const uint8_t*>(&relay.v4.sin_addr),
                 reinterpret_cast<const uint8_t*>(&relay.v4.sin_addr) + 4);
    inner.insert(inner.end(), reinterpret_cast<const uint8_t*>(&relay.v4.sin_port),
                 reinterpret_cast<const uint8_t*>(&relay.v4.sin_port) + 2);
  } else if (relay.sa.sa_family == AF_INET6) {
    PutI32(inner, kFamilyFlagIPv6);
    inner.insert(inner.end(), reinterpret_cast<const uint8_t*>(&relay.v6.sin6_addr),
                 reinterpret_cast<const uint8_t*>(&relay.v6.sin6_addr) + 16);
    inner.insert(inner.end(), reinterpret_cast<const uint8_t*>(&relay.v6.sin6_port),
                 reinterpret_cast<const uint8_t*>(&relay.v6.sin6_port) + 2);
  } else {
    // An unknown family adds only the flag, with no address or port.
    PutI32(inner, kFamilyFlagUnknown);
  }
  ScrambleAnnounce(inner, kAnnounceKey);
  // The scrambled record is put in an inner Announce frame, and that whole frame becomes the
  // payload of the outer TCP frame.
  return BuildFrame(g_iTcp_S2R_Announce, BuildFrame(g_iUdp_S2C_Announce, inner));
}

std::vector<uint8_t> BuildRelayServerId(const B16& serverId) {
  return BuildFrame(g_iTcp_S2R_ServerId, std::span<const uint8_t>(serverId.data(), serverId.size()));
}

bool DecodeRelayIdentity(std::span<const uint8_t> payload, bool exact, B16& uuid, B16& serverId) {
  // Bytes beyond 32 are ignored unless exact is set. uuid may already be written when reading
  // serverId fails.
  if (payload.size() < 32 || (exact && payload.size() != 32)) return false;
  WireReader in(payload);
  return ReadB16(in, uuid) && ReadB16(in, serverId);
}

bool DecodeRelayPeerAddress(std::span<const uint8_t> payload, int relayFamily, SockAddr& peer) {
  WireReader in(payload);
  int32_t flag = 0;
  if (!in.I32(flag)) return false;
  // Any nonzero flag is read as IPv6.
  const int family = flag == 0 ? AF_INET : AF_INET6;
  if (family != relayFamily) return false;
  const size_t addressBytes = family == AF_INET ? 4 : 16;
  // An IPv4 payload is exactly 4 + 4 + 2 = 10 bytes and an IPv6 one 4 + 16 + 2 = 22. Any other
  // length fails.
  if (in.remaining() != addressBytes + 2) return false;
  SockAddr a{};
  a.sa.sa_family = static_cast<sa_family_t>(family);
  if (family == AF_INET) {
    std::memcpy(&a.v4.sin_addr, in.position(), 4);
    std::memcpy(&a.v4.sin_port, in.position() + 4, 2);
  } else {
    std::memcpy(&a.v6.sin6_addr, in.position(), 16);
    std::memcpy(&a.v6.sin6_port, in.position() + 16, 2);
  }
  peer = a;
  return true;
}

bool DecodeRelayTargets(std::span<const uint8_t> payload, RelayTargets& out) {
  std::vector<uint8_t> plain(payload.begin(), payload.end());
  // Works on a copy, so the caller's payload stays scrambled.
  ScrambleAnnounce(plain, kRelayTargetsKey);
  WireReader in(plain);
  uint32_t tag = 0;
  if (!in.U32(tag) || tag != kTagRelayTargets) return false;
  RelayTargets t;
  for (int family : {AF_INET, AF_INET6}) {
    int32_t n = 0;
    const size_t entry = family == AF_INET ? 6 : 18;
    // The count is checked against the bytes left before any entry is read. For example, n = 3
    // IPv4 entries need at least 18 bytes. Bytes left after the IPv6 list are accepted.
    if (!in.I32(n) || n < 0 || n > kMaxRelayListEntries || in.remaining() < static_cast<size_t>(n) * entry)
      return false;
    for (int32_t i = 0; i < n; ++i) {
      SockAddr a{};
      a.sa.sa_family = static_cast<sa_family_t>(family);
      if (family == AF_INET) {
        std::memcpy(&a.v4.sin_addr, in.position(), 4);
        std::memcpy(&a.v4.sin_port, in.position() + 4, 2);
        t.v4.push_back(a);
      } else {
        std::memcpy(&a.v6.sin6_addr, in.position(), 16);
        std::memcpy(&a.v6.sin6_port, in.position() + 16, 2);
        t.v6.push_back(a);
      }
      // Skip moves past the 6- or 18-byte entry that was just copied via position().
      in.Skip(entry);
    }
  }
  out = std::move(t);
  return true;
}

bool DecodeRelayTable(std::span<const uint8_t> payload, std::vector<std::string>& v4, std::vector<std::string>& v6) {
  WireReader in(payload);
  // lists[0] receives the IPv4 texts and lists[1] the IPv6 texts, in wire order.
  std::vector<std::string> lists[2];
  for (auto& list : lists) {
    int32_t n = 0;
    if (!in.I32(n) || n < 0 || n > kMaxRelayListEntries ||
        in.remaining() < static_cast<size_t>(n) * kRelayTextEntryBytes) {
      return false;
    }
    for (int32_t i = 0; i < n; ++i) {
      const char* text = reinterpret_cast<const char*>(in.position());
      // Forced to end within its entry, whatever the relay sent.
      list.emplace_back(text, strnlen(text, kRelayTextEntryBytes - 1));
      in.Skip(kRelayTextEntryBytes);
    }
  }
  v4 = std::move(lists[0]);
  v6 = std::move(lists[1]);
  return true;
}

HandshakeStatus DecodeP2PHandshake(std::span<const uint8_t> payload, P2PHandshake& out) {
  // Only the server ID's length is checked here. The ReadB16 below cannot fail, and the strings
  // and flag are checked after it.
  if (payload.size() < 16) return HandshakeStatus::kTooShort;
  WireReader in(payload);
  P2PHandshake h;
  ReadB16(in, h.serverId);
  h.serverId[15] = 0;
  for (uint8_t& c : h.serverId) {
    if (c >= 'a' && c <= 'z') c = static_cast<uint8_t>(c - 'a' + 'A');
  }
  // Exactly 4 bytes must remain for the flag, so trailing data makes the handshake malformed.
  if (!in.String(h.guid) || !in.String(h.name) || !in.String(h.password) || in.remaining() != 4) {
    return HandshakeStatus::kMalformed;
  }
  in.I32(h.flag);
  out = std::move(h);
  return HandshakeStatus::kOk;
}

std::vector<uint8_t> BuildP2PHandshakeReply(const B16& serverId, int32_t state, int32_t result,
                                            const std::string& serverName) {
  std::vector<uint8_t> p;
  PutB16(p, serverId);
  PutI32(p, state);
  PutI32(p, result);
  // A zero word sits between result and the server name.
  PutI32(p, 0);
  // Names longer than kArcMaxStringBytes are cut, not refused.
  PutString(p, serverName.substr(0, kArcMaxStringBytes));
  return BuildFrame(g_iUdp_S2C_P2PHandShake, p);
}

// Same layout that DecodeP2PHandshake reads, but the server ID goes out unchanged: byte 15 is not
// zeroed and letters are not upper-cased.
std::vector<uint8_t> BuildP2PHandshake(const B16& serverId, const std::string& guid, const std::string& name,
                                       const std::string& password, int32_t flag) {
  std::vector<uint8_t> p;
  PutB16(p, serverId);
  PutString(p, guid);
  PutString(p, name);
  PutString(p, password);
  PutI32(p, flag);
  return BuildFrame(g_iUdp_C2S_P2PHandShake, p);
}

}  // namespace morvane
