// Datagrams of the LAN / P2P UDP channel and the server's announce record.
//
// Every datagram is one basic frame (messages.h). Layouts (little-endian):
//   S2C_Announce       scrambled ServerAnnounce record (below)
//   S2C_ProbeReply, S2C_KeepAlive   empty
//   C2S_Data           i64 sequence, i32 segment length, i32 reserved, bytes
//   C2S_Ack / AckProbe i32 kind (1), i32 count n, n x i64 sequence (exactly)
//   S2C_Data           i64 sequence, i32 segment length, i64 message number,
//                      i32 message length, i32 send count, u32 session key,
//                      i32 iInitTag, bytes
//   S2C_Ack            i32 kind (1), i32 count (1..128), count x i64 sequence
//   S2C_SessionClosed  u32 session key, i32 iInitTag
//   UDP hello          the TCP hello with exactly 8 bytes (tag, key) after
//                      the two strings; the payload of a client data segment
//
// ServerAnnounce record:
//   i32 kTagServerAnnounce, i32 kServerAnnounceVersion, str server name,
//   str password text, i32 deletable, i32 2,
//   i32 n + n x (4-byte address, 2-byte port)    TCP listeners, IPv4
//   i32 n + n x (16-byte address, 2-byte port)   TCP listeners, IPv6
//   i32 n + n x (4, 2)                           UDP sockets, IPv4
//   i32 n + n x (16, 2)                          UDP sockets, IPv6
//   i32 modifiable from VR, i32 remote link enabled, 16 bytes server ID,
//   16 bytes installation UUID, 16 bytes MD5(proof 1), 16 bytes MD5(proof 2)
// Ports are copied as they sit in the socket address (network order).
// Proof 1 = salt 1 || password || salt 2 || salt 3; proof 2 = proof 1 ||
// salt 4 || salt 5.
//
// Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "archive.h"
#include "md5.h"
#include "net/messages.h"
#include "net/sock_addr.h"

namespace morvane {

inline constexpr int32_t kAnnounceSocketKinds = 2;  // field 6 of the record
inline constexpr int32_t kAckKind = 1;
inline constexpr size_t kUdpSegmentBytes = 1024;
inline constexpr size_t kUdpHelloMaxBytes = 4096;
inline constexpr size_t kMaxAcksPerDatagram = 128;
inline constexpr size_t kClientDataHeaderBytes = 16;
inline constexpr size_t kServerDataHeaderBytes = 36;
// The largest legal datagram: a hello segment of 4096 bytes in a data frame.
inline constexpr size_t kMaxUdpDatagramBytes = kFrameHeaderBytes + kClientDataHeaderBytes + kUdpHelloMaxBytes;

struct AnnounceFields {
  std::string serverName;
  std::string passwordText;
  int32_t deletable = 0;
  std::vector<SockAddr> tcp4, tcp6, udp4, udp6;
  int32_t modifiableFromVR = 0;
  int32_t remoteLinkEnabled = 0;
  uint8_t serverId[16] = {};
  uint8_t uuid[16] = {};
  Md5Digest proof1{};
  Md5Digest proof2{};
};

std::vector<uint8_t> BuildServerAnnounce(const AnnounceFields& fields);
// XORs byte i with key[i mod 16], in place (its own inverse).
void ScrambleAnnounce(std::span<uint8_t> bytes, const uint8_t (&key)[16]);
void AnnounceProofs(const std::string& password, Md5Digest& proof1, Md5Digest& proof2);
// The text the LAN announce carries instead of the password: "3d0t6873"
// followed by the low 32 bits of the monotonic clock printed as a double.
std::string AnnounceDummyPassword(int64_t nowUs);

// ---- Server datagrams --------------------------------------------------------------------

struct ServerDataHeader {
  int64_t sequence = 0;
  int32_t segmentLength = 0;
  int64_t messageNumber = 0;
  int32_t messageLength = 0;
  int32_t sendCount = 0;
  uint32_t sessionKey = 0;
  int32_t initTag = 0;
};
// The whole S2C_Data frame, written into `out` (resized).
void BuildServerData(const ServerDataHeader& h, std::span<const uint8_t> bytes, std::vector<uint8_t>& out);
std::vector<uint8_t> BuildServerAck(std::span<const int64_t> sequences);
std::vector<uint8_t> BuildSessionClosed(uint32_t sessionKey, int32_t initTag);
std::vector<uint8_t> BuildEmptyFrame(uint32_t code);

// ---- Client datagrams ----------------------------------------------------------------------

struct ClientData {
  int64_t sequence = 0;
  int32_t segmentLength = 0;
  std::span<const uint8_t> bytes;  // everything after the header
};
// The header must be present; `bytes` is what follows (its size need not
// match segmentLength: the caller judges).
bool DecodeClientData(std::span<const uint8_t> payload, ClientData& out);
// Kind 1, a count of at least 0 and exactly that many sequences.
bool DecodeClientAck(std::span<const uint8_t> payload, std::vector<int64_t>& sequences);
// A UDP hello: the hello code, two strings, then exactly 8 bytes.
bool ParseUdpHello(std::span<const uint8_t> segment, ClientHello& out);

// Client-side encoders (tests and tools).
std::vector<uint8_t> BuildClientData(int64_t sequence, std::span<const uint8_t> bytes);
std::vector<uint8_t> BuildClientAck(uint32_t code, std::span<const int64_t> sequences);

}  // namespace morvane
