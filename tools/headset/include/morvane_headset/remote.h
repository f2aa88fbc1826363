// Remote access from a headset away from home: finding a server through a
// relay by its server ID, and opening a direct UDP path to it with the P2P
// handshake. The path's socket then carries an ordinary reliable UDP
// session (Client::connect_remote).
//
// The lookup is not part of the device protocol: relays are outside the
// system, and this is the small exchange the project's relay simulator
// answers (tools/relay-sim/README.md). One plain basic frame each way,
// never wrapped:
//   headset -> relay  kRelayLookupCode          B16 server ID (NUL-padded)
//   relay -> headset  kRelayLookupFoundCode     B16 server ID; int32 family
//                                               flag (0 IPv4, 1 IPv6);
//                                               4 or 16 address bytes;
//                                               2-byte port, network order
//   relay -> headset  kRelayLookupNotFoundCode  B16 server ID
// A relay that knows the server also sends it the headset's public address
// (g_iUdp_R2S_PeerAddress), so that both sides start punching at once.
//
// The P2P handshake (device protocol):
//   headset -> server  g_iUdp_C2S_P2PHandShake  B16 server ID wanted; str
//                      GUID; str name; str password; int32 flag
//   server -> headset  g_iUdp_S2C_P2PHandShake  B16 the server's own ID;
//                      int32 state; int32 result; int32 0; str server name
//
// Encoders and decoders are pure functions. open_remote_path() blocks until
// the path is open, refused or timed out; the RemotePath it returns owns its
// socket and is used from one thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "morvane_headset/result.h"
#include "morvane_headset/udp_wire.h"

namespace morvane_headset {

namespace detail {
struct RemoteSocket;
}

inline constexpr std::uint16_t kDefaultRelayUdpPort = 25528;
// A server ID travels in 16 bytes, NUL-padded: at most 15 characters.
inline constexpr std::size_t kServerIdBytes = 16;
inline constexpr std::size_t kMaxServerIdLength = 15;

inline constexpr std::uint32_t kRelayLookupCode = 0x7e1a0c01;
inline constexpr std::uint32_t kRelayLookupFoundCode = 0x7e1a0c02;
inline constexpr std::uint32_t kRelayLookupNotFoundCode = 0x7e1a0c03;

// Handshake state of a reply: 0 while the server knows the headset only
// from the relay (its replies then only punch the hole and answer nothing),
// 1 after a handshake with flag 0, 2 after one with flag 1.
inline constexpr std::int32_t kHandshakeStateRelayOnly = 0;
inline constexpr std::int32_t kHandshakeStateUnflagged = 1;
inline constexpr std::int32_t kHandshakeStateFlagged = 2;

// Result codes of the server's handshake reply.
inline constexpr std::int32_t kHandshakeAccepted = 0;
inline constexpr std::int32_t kHandshakeOtherServerId = 3;
inline constexpr std::int32_t kHandshakeWrongPassword = 4;
inline constexpr std::int32_t kHandshakeRemoteOff = 5;

// ---- The lookup -------------------------------------------------------------

// The ID is cut to kMaxServerIdLength characters.
Bytes encode_relay_lookup(std::string_view server_id);
// The server ID a lookup asks for (text up to its first NUL).
Result<std::string> decode_relay_lookup(ByteView datagram);

Bytes encode_lookup_found(std::string_view server_id, const Endpoint& server);
Bytes encode_lookup_not_found(std::string_view server_id);
struct LookupAnswer {
  std::string server_id;
  // The server's public UDP address; nothing when the relay does not know it.
  std::optional<Endpoint> server;
};
Result<LookupAnswer> decode_lookup_answer(ByteView datagram);

// ---- The P2P handshake ------------------------------------------------------

Bytes encode_p2p_handshake(std::string_view server_id, std::string_view guid, std::string_view name,
                           std::string_view password, std::int32_t flag);

struct P2PReply {
  std::string server_id;  // the server's own ID (text up to its first NUL)
  std::int32_t state = 0;
  std::int32_t result = 0;
  std::string server_name;
};
// Fails unless the datagram is a whole, exact g_iUdp_S2C_P2PHandShake.
Result<P2PReply> decode_p2p_reply(ByteView datagram);

// What a result code means to a person ("wrong password", ...).
std::string describe_handshake_result(std::int32_t result);

// ---- Opening the path -------------------------------------------------------

struct RemoteOptions {
  std::string relay_host;  // numeric address or name
  std::uint16_t relay_port = kDefaultRelayUdpPort;
  std::string server_id;
  std::string password;
  std::string guid;
  std::string name;
  // Bounds the lookup and, separately, the handshake.
  std::chrono::milliseconds timeout{10000};
  std::chrono::milliseconds lookup_interval{500};
  std::chrono::milliseconds handshake_interval{50};
  // Hand back the path even when the server refuses the handshake (its
  // result is in reply()): for tests of what a refused headset can do.
  bool keep_refused = false;
};

// An accepted handshake: the socket it ran on (unconnected, so ICMP errors
// of the punching phase never reach it) and the server's public address as
// the accepted reply came from (a NAT may have answered from another port
// of the address the relay gave).
class RemotePath {
 public:
  RemotePath();
  ~RemotePath();
  RemotePath(RemotePath&&) noexcept;
  RemotePath& operator=(RemotePath&&) noexcept;

  // "203.0.113.1:20331"
  std::string server() const;
  const P2PReply& reply() const { return reply_; }
  // Handshakes sent (each flag) until the reply was taken.
  int handshakes_sent = 0;

 private:
  friend Result<RemotePath> open_remote_path(const RemoteOptions& options);
  friend class Client;
  std::unique_ptr<detail::RemoteSocket> socket_;
  P2PReply reply_;
};

// Asks the relay for the server (again every lookup_interval), then sends
// the handshake to the address it gave every handshake_interval from the
// same socket: flag 0 until the first reply to it (state 1 or 2, taken from
// any port of the server's host), then one more with flag 1 to where that
// reply came from.
// Fails when the relay does not know the ID, when either step times out, and
// when the server refuses (result 3, 4, 5 or another), with a message saying
// which.
Result<RemotePath> open_remote_path(const RemoteOptions& options);

}  // namespace morvane_headset
