// A scripted UDP session server for the loopback tests: it speaks the
// server side of a reliable UDP session on 127.0.0.1 and carries the
// session's byte streams to and from a TCP connection to a FakeServer, so
// the commands run over UDP against the same test server as over TCP.
//
// Towards the client it segments the server stream (at most 1024 bytes a
// segment), acknowledges every client segment, resends its own segments
// until acknowledged, and can misbehave on purpose (ScriptFaults) to make
// the client reorder, deduplicate, resend and ignore foreign segments.
//
// Threading: one thread runs the session; what it saw is recorded under a
// mutex. The destructor stops and joins it.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/frames.h"

namespace morvane_headset::test {

struct ScriptFaults {
  bool swap_pairs = false;                // send every two new segments in reverse order
  bool duplicate = false;                 // send every new segment twice
  bool foreign_segments = false;          // before each new segment, one with another key
  bool keep_alives = false;               // a keep-alive before every 100th segment
  int lose_every = 0;                     // n > 0: lose the first sending of every n-th segment
  int ignore_client_segments = 0;         // neither take nor acknowledge the first n client segments
  std::int64_t close_session_after = -1;  // send SessionClosed after this many server bytes
  // Remote access: answer P2P handshakes with this result (nothing: ignore
  // them), as the server with this ID and name.
  std::optional<std::int32_t> handshake_result;
  std::string server_id = "NAS42XYZ";
  std::string server_name = "Test NAS";
  // Before each reply, one of state 0 with result 3, as a server sends to a
  // headset it knows only from a relay (it asked for no ID yet).
  bool relay_only_replies = false;
};

struct BridgeRecord {
  std::vector<std::int64_t> client_sequences;  // every client segment, in arrival order
  std::set<std::int64_t> acknowledged;         // server sequences the client acknowledged
  std::uint64_t ack_datagrams = 0;
  std::uint64_t bad_acks = 0;      // acks of a wrong layout or of unsent sequences
  std::uint64_t bad_segments = 0;  // client segments of a wrong layout
  bool closed = false;             // the client sent Close
  std::uint32_t key = 0;
  std::int32_t tag = 0;
  // P2P handshakes, in arrival order, and the first session segment's
  // position among them (how many came before it).
  std::vector<std::int32_t> handshake_flags;
  std::vector<std::string> handshake_ids;
  std::vector<std::string> handshake_passwords;
  std::size_t handshakes_before_hello = 0;
  // Source ports of everything the client sent (handshakes and session).
  std::set<std::uint16_t> client_ports;
  // Relay datagrams: the headset addresses of the g_iUdp_R2S_PeerAddress
  // that a relay sent ("127.0.0.1:40000"), and anything else wrapped.
  std::vector<std::string> peer_addresses;
  std::uint64_t other_relay_datagrams = 0;
};

class UdpBridge {
 public:
  UdpBridge(std::uint16_t tcp_port, ScriptFaults faults = {});
  ~UdpBridge();
  UdpBridge(const UdpBridge&) = delete;
  UdpBridge& operator=(const UdpBridge&) = delete;

  std::uint16_t port() const { return port_; }
  // Waits (bounded) until the client has sent Close; false if it never did.
  bool wait_for_close() const;
  BridgeRecord record() const;

 private:
  void run();

  std::uint16_t tcp_port_;
  ScriptFaults faults_;
  int udp_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_ = false;
  mutable std::mutex mutex_;
  BridgeRecord record_;
  std::thread thread_;
};

}  // namespace morvane_headset::test
