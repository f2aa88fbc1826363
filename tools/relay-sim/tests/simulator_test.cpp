// The simulator against scripted fake servers and headsets on loopback: its
// default answers, what it records, the script's messages, the TCP link
// modes and the headset lookup. Each test listens on a loopback address of
// its own (127.x.y.z), so tests may run in parallel with the default ports.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <thread>

#include "morvane_headset/remote.h"
#include "morvane_relay_sim/simulator.h"
#include "net/protocol.h"
#include "support/frames.h"
#include "support/udp_frames.h"

namespace morvane_relay_sim {
namespace {

using namespace std::chrono_literals;
namespace t = morvane_headset::test;

// Upper bound for every wait in these tests, used as the default patience of FakePeer receives and
// as the deadline of the wait_for calls. A slow machine still passes, while a hang fails after ten
// seconds instead of blocking the run.
constexpr auto kBound = 10s;

std::string own_loopback_address() {
  std::random_device seed;
  std::mt19937 random(seed() ^ static_cast<unsigned>(::getpid()));
  return "127." + std::to_string(10 + random() % 240) + "." + std::to_string(random() % 256) + "." +
         std::to_string(2 + random() % 250);
}

// The four bytes of endpoint.address are copied in their stored order, and sin_addr reads them as
// network order. Only the port needs htons.
sockaddr_in socket_address(const Endpoint& endpoint) {
  sockaddr_in out{};
  out.sin_family = AF_INET;
  out.sin_port = htons(endpoint.port);
  std::memcpy(&out.sin_addr, endpoint.address.data(), 4);
  return out;
}

// A UDP socket on 127.0.0.1 that plays a server's (or a headset's) side.
class FakePeer {
 public:
  // Binds with port 0, left by the zeroing initializer, so the kernel picks a free port.
  // getsockname then reads that port back so self() can report where replies must go.
  FakePeer() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof local;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &length);
    self_ = *endpoint_of("127.0.0.1", ntohs(local.sin_port));
  }
  ~FakePeer() { ::close(fd_); }

  const Endpoint& self() const { return self_; }
  void send(const Endpoint& to, const Bytes& datagram) const {
    const sockaddr_in address = socket_address(to);
    ::sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  }
  // A server's relay datagram: wrapped with the server's send key.
  void send_wrapped(const Endpoint& to, const Bytes& frame) const { send(to, wrap_datagram(frame, server_send_key())); }
  // poll returns 0 on timeout and -1 on error, and both give nullopt without calling recv. The 64
  // KiB buffer holds any UDP datagram, and it is cut to the received length.
  std::optional<Bytes> receive(std::chrono::milliseconds patience = kBound) const {
    pollfd waiter{fd_, POLLIN, 0};
    if (::poll(&waiter, 1, static_cast<int>(patience.count())) <= 0) return std::nullopt;
    Bytes buffer(65536);
    const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
    if (n < 0) return std::nullopt;
    buffer.resize(static_cast<std::size_t>(n));
    return buffer;
  }
  // The next datagram unwrapped with the server's receive key.
  std::optional<Bytes> receive_frame(std::chrono::milliseconds patience = kBound) const {
    // A timeout is passed on as nullopt before any unwrapping is tried.
    const std::optional<Bytes> datagram = receive(patience);
    if (!datagram) return std::nullopt;
    return unwrap_datagram(*datagram, server_receive_key());
  }

 private:
  // Stays -1 if socket() failed.
  int fd_ = -1;
  // Where the relay sees this peer, so it is compared with the simulator's recorded public
  // addresses.
  Endpoint self_;
};

// Byte i is 0x30 + i, so every position differs and a shifted or misplaced copy shows up in a hex
// comparison.
const Id16 kUuid = [] {
  Id16 u{};
  for (std::size_t i = 0; i < u.size(); ++i) u[i] = static_cast<std::uint8_t>(0x30 + i);
  return u;
}();

// Body order is the mode as i32, then kUuid, then the 16 bytes made from `id`. An empty or short
// `id` still yields a full-width field.
Bytes register_frame(std::int32_t mode, const std::string& id) {
  return t::datagram(morvane::g_iUdp_S2R_Register, t::Wire().i32(mode).raw(Bytes(kUuid.begin(), kUuid.end())).raw([&] {
    const Id16 bytes = id_bytes(id);
    return Bytes(bytes.begin(), bytes.end());
  }()));
}

// The i64 123456 and i32 0 are fixed fillers. Here the server ID comes before kUuid, the reverse
// of register_frame.
Bytes keep_alive_frame(const std::string& id) {
  const Id16 bytes = id_bytes(id);
  return t::datagram(
      morvane::g_iUdp_S2R_KeepAlive,
      t::Wire().i64(123456).i32(0).raw(Bytes(bytes.begin(), bytes.end())).raw(Bytes(kUuid.begin(), kUuid.end())));
}

// Always from the same server ID, so only the sequence and the mode vary between probes.
Bytes probe_frame(std::int32_t sequence, std::int32_t mode) {
  const Id16 bytes = id_bytes("NAS42XYZ");
  return t::datagram(morvane::g_iUdp_S2R_PortProbe,
                     t::Wire().raw(Bytes(bytes.begin(), bytes.end())).i32(sequence).i32(mode));
}

class Simulator : public ::testing::Test {
 protected:
  // Only the listening address is changed from the SimConfig defaults, so the ports in config_
  // stay the ones the relay really uses. The ASSERT aborts the test when start fails.
  void SetUp() override {
    config_.addresses = {own_loopback_address()};
    Result<std::unique_ptr<RelaySimulator>> started = RelaySimulator::start(config_);
    ASSERT_TRUE(started) << started.error();
    sim_ = std::move(started).value();
    relay_ = sim_->udp_endpoint();
  }

  // Same address as the relay, port probe_base + index. With the defaults the probe test expects,
  // indexes 0..5 map to 25532..25537.
  Endpoint probe_port(int index) const {
    Endpoint e = relay_;
    e.port = static_cast<std::uint16_t>(config_.probe_base + index);
    return e;
  }
  Endpoint tcp_port() const {
    Endpoint e = relay_;
    e.port = config_.tcp_port;
    return e;
  }

  // Counts over the snapshot returned by datagrams(), so records that arrive later are not seen.
  std::size_t count(UdpKind kind) const {
    std::size_t n = 0;
    for (const UdpRecord& record : sim_->datagrams()) n += record.kind == kind ? 1 : 0;
    return n;
  }

  SimConfig config_;
  std::unique_ptr<RelaySimulator> sim_;
  Endpoint relay_;
};

// ---- Default policy -------------------------------------------------------------

TEST_F(Simulator, AnswersRegistrationsByDefault) {
  // An empty or too-short ID (for example "AB1") gets the default assigned ID with AssignId. A
  // valid ID is echoed back with RegisterOk.
  const struct {
    const char* name;
    std::int32_t mode;
    std::string id;
    std::uint32_t answer;
    std::string answered_id;
  } cases[] = {
      {"no_id_mode_0_is_assigned", 0, "", morvane::g_iUdp_R2S_AssignId, "TEST1234"},
      {"no_id_mode_1_is_assigned", 1, "", morvane::g_iUdp_R2S_AssignId, "TEST1234"},
      {"too_short_id_is_assigned", 0, "AB1", morvane::g_iUdp_R2S_AssignId, "TEST1234"},
      {"valid_id_is_confirmed", 0, "NAS42XYZ", morvane::g_iUdp_R2S_RegisterOk, "NAS42XYZ"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh peer, on a new port, for each case. Since three cases register under the same
    // assigned ID, the public-address check proves a later registration replaces the stored
    // address.
    FakePeer server;
    server.send_wrapped(relay_, register_frame(c.mode, c.id));
    const std::optional<Bytes> answer = server.receive_frame();
    ASSERT_TRUE(answer.has_value());
    // The answer body mirrors the request without the mode: kUuid, then the answered ID.
    const t::Bytes expected = t::datagram(c.answer, t::Wire().raw(Bytes(kUuid.begin(), kUuid.end())).raw([&] {
      const Id16 id = id_bytes(c.answered_id);
      return Bytes(id.begin(), id.end());
    }()));
    EXPECT_EQ(t::to_hex(*answer), t::to_hex(expected));
    const std::optional<Endpoint> known = sim_->public_address(c.answered_id);
    ASSERT_TRUE(known.has_value());
    EXPECT_EQ(known->text(), server.self().text());
  }
  // One record per case, in arrival order, each on the main UDP port.
  const std::vector<UdpRecord> records = sim_->datagrams();
  ASSERT_EQ(records.size(), 4u);
  const auto& last = std::get<Register>(*records.back().message);
  EXPECT_EQ(id_text(last.server_id), "NAS42XYZ");
  EXPECT_EQ(records.back().local_port, config_.udp_port);
}

TEST_F(Simulator, PolicySwitchesAndSilence) {
  FakePeer server;
  // The answer is laid out as 8 bytes before the body, then the 16-byte kUuid, then the ID. The
  // slice reads exactly the seven characters of "OTHER77".
  sim_->set_assign_id("OTHER77");
  server.send_wrapped(relay_, register_frame(0, ""));
  std::optional<Bytes> answer = server.receive_frame();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(std::string(answer->begin() + 8 + 16, answer->begin() + 8 + 23), "OTHER77");

  // With both answers off, neither the empty-ID nor the valid-ID registration gets a reply.
  sim_->set_assign_ids(false);
  sim_->set_confirm_ids(false);
  server.send_wrapped(relay_, register_frame(0, ""));
  server.send_wrapped(relay_, register_frame(0, "NAS42XYZ"));
  // Answers are back on, but silence overrides them, so the next register and keep-alive still get
  // no reply.
  sim_->set_assign_ids(true);
  sim_->set_confirm_ids(true);
  sim_->set_silent(true);
  server.send_wrapped(relay_, register_frame(0, ""));
  server.send_wrapped(relay_, keep_alive_frame("NAS42XYZ"));
  // Five records in all: the answered register, the two unanswered ones, and the silent register
  // and keep-alive.
  ASSERT_TRUE(sim_->wait_for([&] { return sim_->datagrams().size() == 5; }, kBound));
  // Nothing was answered after the first (checked once everything was recorded).
  EXPECT_FALSE(server.receive(300ms).has_value());
  // Silence still remembers where a server is.
  EXPECT_TRUE(sim_->public_address("nas42xyz").has_value());
  // Keep-alives are classified and recorded even while silent. The lowercase lookup just above
  // shows that public addresses are found regardless of case.
  EXPECT_EQ(count(UdpKind::kKeepAlive), 1u);
}

TEST_F(Simulator, RecordsProbesByPortAndWhatItCannotRead) {
  FakePeer server;
  // The first three probe ports get mode 1 and the rest mode 2, so each record's mode shows which
  // port it came in on.
  for (int i = 0; i < kProbePorts; ++i) server.send_wrapped(probe_port(i), probe_frame(i + 1, i < 3 ? 1 : 2));
  server.send(relay_, register_frame(0, ""));                // not wrapped
  server.send_wrapped(relay_, t::datagram(0x12345678, {}));  // wrapped, unknown code
  // kProbePorts probes plus the two unreadable datagrams.
  ASSERT_TRUE(sim_->wait_for([&] { return sim_->datagrams().size() == kProbePorts + 2; }, kBound));
  std::vector<std::uint16_t> ports;
  for (const UdpRecord& record : sim_->datagrams()) {
    if (record.kind != UdpKind::kPortProbe) continue;
    ports.push_back(record.local_port);
    const auto& probe = std::get<PortProbe>(*record.message);
    // Compares each probe's mode with the port it was recorded on, proving every record carries
    // its own arrival port.
    EXPECT_EQ(probe.mode, record.local_port < config_.probe_base + 3 ? 1 : 2);
  }
  std::sort(ports.begin(), ports.end());
  EXPECT_EQ(ports, (std::vector<std::uint16_t>{25532, 25533, 25534, 25535, 25536, 25537}));
  // The unwrapped register and the unknown code both land in kOther, so neither counts as a
  // register.
  EXPECT_EQ(count(UdpKind::kOther), 2u);
  EXPECT_FALSE(server.receive(300ms).has_value()) << "an unwrapped register must not be answered";
}

// ---- Script: UDP ------------------------------------------------------------------

TEST_F(Simulator, SendsScriptedDatagramsWrappedOrRaw) {
  FakePeer server;
  // The default send wraps, as receive_frame's unwrap with the server receive key shows.
  ASSERT_TRUE(sim_->send_udp(server.self(), probe_once()));
  std::optional<Bytes> frame = server.receive_frame();
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(t::to_hex(*frame), t::to_hex(probe_once()));

  ASSERT_TRUE(sim_->send_udp(server.self(), t::from_hex("01020304"), false));
  EXPECT_EQ(t::to_hex(server.receive().value_or(Bytes{})), "01020304");

  // From a probe port: the source port tells.
  ASSERT_TRUE(sim_->send_udp(server.self(), reserved(), true, 0, 5));
  // Only checks that a wrapped frame arrives; the source port is not compared.
  EXPECT_TRUE(server.receive_frame().has_value());

  // To a registered server by its ID.
  server.send_wrapped(relay_, register_frame(0, "NAS42XYZ"));
  // The registration answer is consumed first, so the next receive_frame gets the scripted frame
  // rather than this reply.
  ASSERT_TRUE(server.receive_frame().has_value());
  // Goes to the address learned from the registration above.
  ASSERT_TRUE(sim_->send_to_server("NAS42XYZ", id_rejected(kUuid, id_bytes("NAS42XYZ"))));
  frame = server.receive_frame();
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(t::to_hex(*frame), t::to_hex(id_rejected(kUuid, id_bytes("NAS42XYZ"))));
  // An ID that never registered gets false and sends nothing.
  EXPECT_FALSE(sim_->send_to_server("NOBODY99", reserved()));
}

// ---- The lookup -------------------------------------------------------------------

TEST_F(Simulator, LookupAnswersTheHeadsetAndTellsTheServer) {
  FakePeer server;
  FakePeer headset;
  server.send_wrapped(relay_, register_frame(0, "NAS42XYZ"));
  ASSERT_TRUE(server.receive_frame().has_value());

  // The lookup is sent unwrapped and in lowercase, yet it matches the uppercase registration.
  headset.send(relay_, morvane_headset::encode_relay_lookup("nas42xyz"));
  const std::optional<Bytes> answer = headset.receive();
  ASSERT_TRUE(answer.has_value());
  Result<morvane_headset::LookupAnswer> decoded = morvane_headset::decode_lookup_answer(*answer);
  ASSERT_TRUE(decoded) << decoded.error();
  ASSERT_TRUE(decoded->server.has_value());
  EXPECT_EQ(decoded->server->text(), server.self().text());
  // Field by field: found code, the ID asked for, IPv4 flag, address, port.
  const std::uint16_t port = server.self().port;
  // The port goes out big-endian as two single bytes, high byte first.
  EXPECT_EQ(t::to_hex(*answer), t::to_hex(t::datagram(morvane_headset::kRelayLookupFoundCode,
                                                      t::Wire()
                                                          .raw(t::from_hex("6e6173343278797a0000000000000000"))
                                                          .i32(0)
                                                          .raw({127, 0, 0, 1})
                                                          .u8(static_cast<std::uint8_t>(port >> 8))
                                                          .u8(static_cast<std::uint8_t>(port & 0xff)))));

  // Besides answering the headset, the relay tells the server the headset's address.
  const std::optional<Bytes> peer = server.receive_frame();
  ASSERT_TRUE(peer.has_value());
  EXPECT_EQ(t::to_hex(*peer), t::to_hex(peer_address(headset.self())));

  FakePeer stranger;
  stranger.send(relay_, morvane_headset::encode_relay_lookup("NOBODY99"));
  const std::optional<Bytes> none = stranger.receive();
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(t::to_hex(*none),
            t::to_hex(t::datagram(morvane_headset::kRelayLookupNotFoundCode, t::from_hex("4e4f424f44593939"
                                                                                         "0000000000000000"))));
  // Both the found and the not-found lookup are recorded.
  EXPECT_EQ(count(UdpKind::kLookup), 2u);
  EXPECT_FALSE(server.receive(300ms).has_value()) << "an unknown ID must not reach the server";
}

// ---- TCP links ------------------------------------------------------------------

// A blocking TCP client of the relay's link port.
class FakeLink {
 public:
  // A blocking connect: with the relay in accept mode it completes before the constructor returns.
  explicit FakeLink(const Endpoint& relay) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in address = socket_address(relay);
    connected_ = ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    // The 10 s receive timeout keeps receive and at_end from blocking forever when the relay stays
    // silent.
    const timeval patience{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  }
  ~FakeLink() { close(); }
  bool connected() const { return connected_; }
  // MSG_NOSIGNAL makes a write to a closed link fail with EPIPE instead of raising SIGPIPE, which
  // would kill the test process.
  void send(const Bytes& bytes) const { ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
  // Exactly `count` bytes, or fewer when the relay closed first.
  Bytes receive(std::size_t count) const {
    Bytes out(count);
    std::size_t have = 0;
    while (have < count) {
      // recv may return fewer bytes than asked. 0 means the relay closed and -1 means a timeout or
      // an error; both end the loop with what arrived.
      const ssize_t n = ::recv(fd_, out.data() + have, count - have, 0);
      if (n <= 0) break;
      have += static_cast<std::size_t>(n);
    }
    out.resize(have);
    return out;
  }
  // True only on an orderly close (recv returns 0). A received byte or the 10 s timeout gives
  // false.
  bool at_end() const {
    std::uint8_t byte;
    return ::recv(fd_, &byte, 1, 0) == 0;
  }
  void close() {
    // Setting -1 makes a second close, including the destructor's, do nothing.
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

TEST_F(Simulator, RecordsWhatTheServerSendsOnALink) {
  FakeLink link(tcp_port());
  ASSERT_TRUE(link.connected());
  // The announce record with default fields, followed by a raw trailer.
  Bytes record = t::announce_record({});
  const Bytes trailer = t::from_hex(
      "00000000"
      "7f000002"
      "63b4");
  record.insert(record.end(), trailer.begin(), trailer.end());
  // Each byte is XORed with the 16-byte key, repeating: byte 17 uses key byte 1.
  for (std::size_t i = 0; i < record.size(); ++i) record[i] ^= t::kAnnounceKeyBytes[i % 16];
  // Two levels: the inner announce-code datagram carries the encoded record, and the outer link
  // frame carries that datagram.
  const Bytes announce = t::datagram(morvane::g_iTcp_S2R_Announce, t::datagram(t::kAnnounceCode, record));
  const Bytes report = t::datagram(morvane::g_iTcp_S2R_ServerId, t::from_hex("54455354313233340000000000000000"));
  // Split mid-frame on purpose: the relay must reassemble.
  Bytes both = announce;
  both.insert(both.end(), report.begin(), report.end());
  // Sends only the first 5 bytes. The wait that follows ensures the relay has read exactly those 5
  // before the rest is sent, so the two parts arrive in separate reads.
  link.send(Bytes(both.begin(), both.begin() + 5));
  ASSERT_TRUE(sim_->wait_for([&] { return !sim_->links().empty() && sim_->links()[0].bytes_received == 5; }, kBound));
  link.send(Bytes(both.begin() + 5, both.end()));
  link.send(t::datagram(0x4002, {}));  // unknown to a relay
  // Three frames: the announce, the server-ID report and the unknown 0x4002.
  ASSERT_TRUE(sim_->wait_for([&] { return sim_->links()[0].frames.size() == 3; }, kBound));
  const LinkRecord seen = sim_->links()[0];
  ASSERT_EQ(seen.announces.size(), 1u);
  EXPECT_EQ(seen.announces[0].record.name, "Living room NAS");
  // The relay endpoint decoded from the announce record's trailer.
  EXPECT_EQ(seen.announces[0].relay.text(), "127.0.0.2:25524");
  EXPECT_EQ(seen.server_ids, std::vector<std::string>{"TEST1234"});
  ASSERT_EQ(seen.errors.size(), 1u);
  // The unknown frame is recorded as an error, and the test then goes on using the same link.
  EXPECT_NE(seen.errors[0].find("unknown frame 0x00004002"), std::string::npos) << seen.errors[0];

  link.close();
  // A close started by the link's client, which plays the server here, is recorded as
  // closed_by_server.
  EXPECT_TRUE(sim_->wait_for([&] { return sim_->links()[0].closed_by_server; }, kBound));
}

TEST_F(Simulator, ScriptSendsRelayFramesAndClosesLinks) {
  FakeLink link(tcp_port());
  ASSERT_TRUE(link.connected());
  // Waits for the link to be recorded, since send_tcp and close_link address it by its id.
  ASSERT_TRUE(sim_->wait_for([&] { return sim_->links().size() == 1; }, kBound));
  const int id = sim_->links()[0].id;
  Endpoint target = relay_;
  target.port = 16008;
  const std::vector<Bytes> frames = {server_id_ack(), refresh(), relay_table({"203.0.113.9"}, {}),
                                     targets({target}, {}), t::from_hex("01800000ffffff7f")};
  // All frames are queued before any is read, so reading them back by their exact sizes also
  // proves their order.
  for (const Bytes& frame : frames) ASSERT_TRUE(sim_->send_tcp(id, frame));
  for (const Bytes& frame : frames) EXPECT_EQ(t::to_hex(link.receive(frame.size())), t::to_hex(frame));
  // A close started by the simulator gives the client EOF, marks the record closed but not
  // closed_by_server, and makes later sends to that id fail.
  ASSERT_TRUE(sim_->close_link(id));
  EXPECT_TRUE(link.at_end());
  ASSERT_TRUE(sim_->wait_for([&] { return !sim_->links()[0].open; }, kBound));
  EXPECT_FALSE(sim_->links()[0].closed_by_server);
  EXPECT_FALSE(sim_->send_tcp(id, refresh()));
}

TEST_F(Simulator, OversizedFrameFromTheServerClosesTheLink) {
  FakeLink link(tcp_port());
  link.send(t::from_hex("01400000 01000002"));  // 0x2000001 bytes declared
  // at_end is true because the relay closed the link after the header alone.
  EXPECT_TRUE(link.at_end());
  ASSERT_EQ(sim_->links().size(), 1u);
  // 33554433 is the decimal form of the 0x2000001 declared in the header.
  EXPECT_NE(sim_->links()[0].errors.at(0).find("declares 33554433 bytes"), std::string::npos);
}

// A non-blocking connect to the relay's link port: 0 connected, an errno
// when refused, EINPROGRESS while still pending after `patience`.
int connect_outcome(const Endpoint& relay, std::chrono::milliseconds patience) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  const sockaddr_in address = socket_address(relay);
  int outcome = 0;
  // On loopback the connect can finish at once (outcome stays 0) or fail at once with an errno
  // such as ECONNREFUSED.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    outcome = errno;
    pollfd waiter{fd, POLLOUT, 0};
    // A writable socket means the attempt finished, and SO_ERROR then holds 0 or the failure. A
    // poll timeout leaves EINPROGRESS.
    if (outcome == EINPROGRESS && ::poll(&waiter, 1, static_cast<int>(patience.count())) == 1) {
      socklen_t length = sizeof outcome;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &outcome, &length);
    }
  }
  ::close(fd);
  return outcome;
}

TEST_F(Simulator, TcpModesRefuseStallIgnoreAndAcceptAgain) {
  sim_->set_tcp_mode(TcpMode::kRefuse);
  // A refusal arrives quickly, so 5 s is only an upper bound.
  EXPECT_EQ(connect_outcome(tcp_port(), 5s), ECONNREFUSED);
  sim_->set_tcp_mode(TcpMode::kStall);
  // The SYN is dropped: the connect is still pending after a second (it
  // would stay so until the kernel gives up, minutes later).
  EXPECT_EQ(connect_outcome(tcp_port(), 1s), EINPROGRESS);
  // In ignore mode the connect completes and data can be sent, yet the simulator records no link.
  sim_->set_tcp_mode(TcpMode::kIgnore);
  {
    FakeLink ignored(tcp_port());
    EXPECT_TRUE(ignored.connected());
    ignored.send(server_id_ack());
    std::this_thread::sleep_for(300ms);  // what the relay would have needed to accept it
    EXPECT_TRUE(sim_->links().empty());
  }
  // Switching back to accept mode serves new connections again.
  sim_->set_tcp_mode(TcpMode::kAccept);
  FakeLink served(tcp_port());
  EXPECT_TRUE(served.connected());
  // The accepted link appears in links() within the bound.
  EXPECT_TRUE(sim_->wait_for([&] { return !sim_->links().empty(); }, kBound));
}

}  // namespace
}  // namespace morvane_relay_sim
