// A scriptable relay server for tests and lab use: the relay side of the
// remote-access protocol on one or several addresses, each with a TCP port
// (relay links), a UDP port (registration, keep-alives, lookups) and six
// UDP probe ports.
//
// It records everything the server sends, answers by a default policy that
// the script can switch off piece by piece, and lets the script send any
// relay message (or any bytes) on a link or to an address:
// - UDP, unless silent: a Register without a valid server ID (4 to 15
//   characters) gets g_iUdp_R2S_AssignId with the configured ID for the
//   UUID it carries; one with a valid ID gets g_iUdp_R2S_RegisterOk. Either
//   mode (0 or 1) is answered the same way.
// - The public UDP address of each server ID (the source of its last
//   Register or KeepAlive, or of the Register that got the ID assigned) is
//   remembered; a headset's lookup (morvane_headset/remote.h) is answered
//   with it, and at the same moment the server is sent
//   g_iUdp_R2S_PeerAddress with the headset's public address.
// - TCP: links are accepted and read; nothing is answered unless the script
//   says so.
//
// Threading: start() binds every socket on the calling thread (so in the
// calling thread's network namespace) and starts one background thread,
// created from the calling thread, that owns the sockets and does all the
// I/O. Every public member is safe to call from any thread; observations
// are copies taken under the simulator's mutex. The destructor stops and
// joins the thread and closes every socket.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "morvane_relay_sim/relay_wire.h"

namespace morvane_relay_sim {

struct SimConfig {
  // Numeric IPv4 or IPv6 addresses to listen on (each gets all ports).
  std::vector<std::string> addresses = {"127.0.0.2"};
  std::uint16_t tcp_port = kDefaultTcpPort;
  std::uint16_t udp_port = kDefaultUdpPort;
  std::uint16_t probe_base = kDefaultProbeBase;
  // The ID a Register without a valid one is assigned.
  std::string assign_id = "TEST1234";
  bool assign_ids = true;   // answer Registers without a valid ID with AssignId
  bool confirm_ids = true;  // answer Registers with a valid ID with RegisterOk
  bool silent = false;      // record everything, answer nothing
};

// How the TCP listeners treat new connections.
enum class TcpMode {
  kAccept,  // accept and serve them
  // Leave them unaccepted: the kernel completes the handshake, so the
  // server's connect succeeds, but nothing is ever read or answered.
  kIgnore,
  // Never let a connect complete: the listener is reopened with a backlog
  // of 0 and filled by a connection of the simulator's own that it never
  // accepts, so the kernel drops every further SYN and the server's
  // connect stays in progress until it gives up.
  kStall,
  // Close the listeners: connects are refused (RST).
  kRefuse,
};

struct TcpFrame {
  std::uint32_t code = 0;
  Bytes payload;
};

struct LinkRecord {
  int id = 0;
  std::size_t relay = 0;  // index into SimConfig::addresses
  Endpoint peer;          // the server's side of the connection
  bool open = true;
  bool closed_by_server = false;  // the server closed or reset it
  std::vector<TcpFrame> frames;   // every whole frame received, in order
  std::vector<RelayAnnounce> announces;
  std::vector<std::string> server_ids;  // g_iTcp_S2R_ServerId reports
  std::vector<std::string> errors;      // frames that did not decode
  std::size_t bytes_received = 0;
};

enum class UdpKind { kRegister, kKeepAlive, kPortProbe, kLookup, kOther };

struct UdpRecord {
  UdpKind kind = UdpKind::kOther;
  std::size_t relay = 0;         // index into SimConfig::addresses
  std::uint16_t local_port = 0;  // the simulator's port it came to
  Endpoint from;
  std::optional<ServerMessage> message;  // Register, KeepAlive, PortProbe
  std::string lookup_id;                 // kLookup
  Bytes raw;                             // the datagram as received
  std::chrono::steady_clock::time_point at;
};

class RelaySimulator {
 public:
  // Binds every port of every address, then starts the I/O thread.
  static Result<std::unique_ptr<RelaySimulator>> start(SimConfig config);
  ~RelaySimulator();
  RelaySimulator(const RelaySimulator&) = delete;
  RelaySimulator& operator=(const RelaySimulator&) = delete;

  const SimConfig& config() const { return config_; }
  Endpoint udp_endpoint(std::size_t relay = 0) const;

  // ---- Policy ----
  void set_silent(bool silent);
  void set_assign_ids(bool on);
  void set_confirm_ids(bool on);
  void set_assign_id(std::string id);
  // Applied by the I/O thread; returns once it has been.
  void set_tcp_mode(TcpMode mode);
  // Makes a server known for lookups without it registering.
  void set_public_address(const std::string& server_id, const Endpoint& address, std::size_t relay = 0);
  // Receives each event line (the program prints them); called on the I/O
  // thread or the caller's, under no lock of the simulator's.
  void set_event_sink(std::function<void(const std::string&)> sink);

  // ---- Observation (copies) ----
  std::vector<LinkRecord> links() const;
  std::vector<UdpRecord> datagrams() const;
  std::optional<Endpoint> public_address(const std::string& server_id) const;
  std::vector<std::string> events() const;
  // Polls `done` (every 20 ms) until it holds or `bound` passes.
  bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds bound) const;

  // ---- TCP script: false when the link is unknown or closed ----
  bool send_tcp(int link, Bytes bytes);
  bool close_link(int link);

  // ---- UDP script ----
  // Sends `frame` to `to` from the UDP port of relay `relay` (or from its
  // probe port number `probe_index` 0-5), wrapped with the server's receive
  // key unless `wrap` is false. False when the send failed.
  bool send_udp(const Endpoint& to, ByteView frame, bool wrap = true, std::size_t relay = 0,
                std::optional<int> probe_index = std::nullopt);
  // The same to the public address of `server_id`, from the relay it
  // registered with; false when it is unknown.
  bool send_to_server(const std::string& server_id, ByteView frame, bool wrap = true);

 private:
  struct Relay;
  struct Link;
  struct Known {
    Endpoint address;
    std::size_t relay = 0;
  };

  explicit RelaySimulator(SimConfig config);
  void run();
  void wake();
  void apply_tcp_mode();
  void accept_links(std::size_t relay);
  void read_link(Link& link);
  void flush_link(Link& link);
  void parse_link(Link& link);
  void read_udp(std::size_t relay, int fd, std::uint16_t port);
  void take_datagram(std::size_t relay, int fd, std::uint16_t port, const Endpoint& from, ByteView datagram);
  void answer_lookup(std::size_t relay, int fd, const Endpoint& from, const std::string& id);
  void answer_register(std::size_t relay, int fd, const Endpoint& from, const Register& message);
  bool send_from(int fd, const Endpoint& to, ByteView datagram);
  void event(std::string line);
  void deliver_events();

  // Constant after start().
  SimConfig config_;
  std::vector<std::unique_ptr<Relay>> relays_;
  int wake_fd_ = -1;

  mutable std::mutex mutex_;  // guards everything below
  std::condition_variable mode_applied_;
  bool stop_ = false;
  TcpMode mode_ = TcpMode::kAccept;
  TcpMode applied_mode_ = TcpMode::kAccept;
  std::vector<std::unique_ptr<Link>> links_;
  int next_link_ = 1;
  std::vector<UdpRecord> datagrams_;
  std::map<std::string, Known> known_;  // upper-cased server ID -> public address
  std::vector<std::string> events_;
  std::size_t events_delivered_ = 0;
  std::function<void(const std::string&)> sink_;

  std::thread thread_;
};

// "1.2.3.4" or "::1" with a port into an Endpoint; nothing when not numeric.
std::optional<Endpoint> endpoint_of(const std::string& address, std::uint16_t port);

}  // namespace morvane_relay_sim
