// Remote access end to end: tamsel with the real bridge and SDK in the "nas"
// namespace of the NAT lab (nat_lab.h), behind a masquerading router, and
// the relay simulator and remote headsets in "wan". Each test checks one
// behaviour of the remote link against what the relay side sees on the wire.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

#include "headset_fixture.h"
#include "morvane_headset/discovery.h"
#include "morvane_headset/remote.h"
#include "morvane_relay_sim/simulator.h"
#include "nat_lab.h"
#include "net/protocol.h"

namespace tamsel_test {
namespace {

namespace fs = std::filesystem;
namespace rs = morvane_relay_sim;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

// Everything the SDK does on its own loop timers (1 s registrations, 5 s
// relay rounds, 2 s reports) happens well within this on a loaded machine.
constexpr auto kRelayBound = 30s;
constexpr const char* kPassword = "Remote-Pass1";
constexpr const char* kAssignedId = "TEST1234";

std::string host_of(const mh::Endpoint& endpoint) {
  const std::string text = endpoint.text();
  return text.substr(0, text.rfind(':'));
}

class RemoteAccess : public HeadsetProcess {
 protected:
  // The lab's namespaces come inside the test's own private one.
  Network network() const override { return Network::kLoopbackOnly; }

  void SetUp() override {
    HeadsetProcess::SetUp();
    if (HasFatalFailure()) return;
    lab_ = std::make_unique<NatLab>();
    ASSERT_EQ(lab_->failure(), "");
    // From here on the test's own thread (and so tamsel, and the HTTP
    // requests to its loopback port) is in "nas".
    ASSERT_TRUE(lab_->nas.enter());
  }

  void TearDown() override {
    if (server_) shut_down();
    relay_.reset();
  }

  // The relay simulator, on a thread of "wan" (its I/O thread stays there).
  void start_relay(std::vector<std::string> addresses = {kLabRelayAddress}) {
    rs::SimConfig config;
    config.addresses = std::move(addresses);
    config.assign_id = kAssignedId;
    auto started = lab_->wan.inside([&] {
      return std::optional<mh::Result<std::unique_ptr<rs::RelaySimulator>>>(rs::RelaySimulator::start(config));
    });
    ASSERT_TRUE(started.has_value() && started->ok()) << (started ? started->error() : "cannot enter wan");
    relay_ = std::move(*started).value();
  }

  void launch_lab() { launch({{"MORVANE_RELAY_ADDRS", kLabRelayAddress}, {"MORVANE_RELAY_HOSTS", ""}}); }

  HttpAnswer set_remote(bool on) {
    const json body{{"self_name", "Lab NAS"}, {"password", kPassword}, {"remote_enabled", on}, {"deletable", false}};
    HttpAnswer answer = http(port_, "PUT", "/v1/settings", body.dump());
    EXPECT_EQ(answer.status, 200) << answer.raw;
    return answer;
  }

  std::string remote_code() {
    const HttpAnswer answer = http(port_, "GET", "/v1/settings");
    if (answer.status != 200 || !answer.body.is_object()) return {};
    return answer.body["link"].value("remote_code", std::string());
  }

  bool within(const std::function<bool()>& done, std::chrono::milliseconds bound = kRelayBound) const {
    return relay_->wait_for(done, bound);
  }

  // Registers of the server so far (and the time each came).
  std::vector<rs::UdpRecord> registers() const {
    std::vector<rs::UdpRecord> out;
    for (const rs::UdpRecord& record : relay_->datagrams()) {
      if (record.kind == rs::UdpKind::kRegister) out.push_back(record);
    }
    return out;
  }

  // The relay, tamsel with remote access on, and the ID assigned.
  void registered() {
    start_relay();
    ASSERT_NO_FATAL_FAILURE(launch_lab());
    set_remote(true);
    ASSERT_TRUE(within([&] { return remote_code() == kAssignedId; })) << "remote_code '" << remote_code() << "'\n"
                                                                      << relay_events() << server_->out();
  }

  // The newest open link from the server to relay `relay`, or 0.
  int open_link(std::size_t relay = 0) const {
    int id = 0;
    for (const rs::LinkRecord& link : relay_->links()) {
      if (link.open && link.relay == relay) id = link.id;
    }
    return id;
  }

  std::string relay_events() const {
    std::string text;
    for (const std::string& line : relay_->events()) text += line + "\n";
    return text;
  }

  // How a headset in "wan" reaches the server through the relay.
  static mh::RemoteOptions remote_options(const std::string& server_id, const std::string& password) {
    mh::RemoteOptions options;
    options.relay_host = kLabRelayAddress;
    options.server_id = server_id;
    options.password = password;
    options.guid = "remote-headset";
    options.name = "Quest away";
    options.timeout = 15s;
    return options;
  }

  // Opens a remote path from "wan" to the server through the relay.
  mh::Result<mh::RemotePath> remote_path(const std::string& server_id, const std::string& password) const {
    const mh::RemoteOptions options = remote_options(server_id, password);
    auto path =
        lab_->wan.inside([&] { return std::optional<mh::Result<mh::RemotePath>>(mh::open_remote_path(options)); });
    if (!path) return mh::Status::failure("cannot enter wan");
    return std::move(*path);
  }

  std::unique_ptr<NatLab> lab_;
  std::unique_ptr<rs::RelaySimulator> relay_;
};

// ---- The lab itself ------------------------------------------------------------------

TEST_F(RemoteAccess, LabReachesTheRelayOnlyThroughTheNat) {
  start_relay();
  ASSERT_NO_FATAL_FAILURE(launch_lab());
  EXPECT_TRUE(healthy());

  // From "nas": the relay sees the router's public address, and answers back through it.
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in relay{};
  relay.sin_family = AF_INET;
  relay.sin_port = htons(rs::kDefaultUdpPort);
  inet_pton(AF_INET, kLabRelayAddress, &relay.sin_addr);
  const mh::Bytes lookup = mh::encode_relay_lookup("NOBODY99");
  ASSERT_EQ(sendto(fd, lookup.data(), lookup.size(), 0, reinterpret_cast<sockaddr*>(&relay), sizeof relay),
            static_cast<ssize_t>(lookup.size()));
  pollfd waiter{fd, POLLIN, 0};
  ASSERT_EQ(poll(&waiter, 1, 10000), 1) << relay_events();
  mh::Bytes answer(512);
  answer.resize(static_cast<std::size_t>(recv(fd, answer.data(), answer.size(), 0)));
  close(fd);
  const auto decoded = mh::decode_lookup_answer(answer);
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_FALSE(decoded->server.has_value());
  std::vector<rs::UdpRecord> lookups;
  for (const rs::UdpRecord& record : relay_->datagrams()) {
    if (record.kind == rs::UdpKind::kLookup) lookups.push_back(record);
  }
  ASSERT_EQ(lookups.size(), 1u);
  EXPECT_EQ(host_of(lookups[0].from), kLabRouterWanAddress);

  // From "wan" the NAS's private address leads nowhere.
  const int unreachable = lab_->wan.inside([] {
    const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in nas{};
    nas.sin_family = AF_INET;
    nas.sin_port = htons(20331);
    inet_pton(AF_INET, kLabNasAddress, &nas.sin_addr);
    const ssize_t sent = sendto(s, "x", 1, 0, reinterpret_cast<sockaddr*>(&nas), sizeof nas);
    const int error = sent < 0 ? errno : 0;
    close(s);
    return error;
  });
  EXPECT_EQ(unreachable, ENETUNREACH);
}

// ---- Registration and identity ---------------------------------------------------------

TEST_F(RemoteAccess, RegistrationGetsAnIdAssignedEndToEnd) {
  ASSERT_NO_FATAL_FAILURE(registered());
  const std::vector<rs::UdpRecord> seen = registers();
  ASSERT_FALSE(seen.empty());
  const auto& first = std::get<rs::Register>(*seen.front().message);
  EXPECT_EQ(first.mode, 0);
  EXPECT_EQ(rs::id_text(first.server_id), "");
  EXPECT_EQ(host_of(seen.front().from), kLabRouterWanAddress) << "the registration comes through the NAT";
  // The relay link: an announce naming this relay (again after the name
  // changed), then reports of the ID until the relay acknowledges one.
  const auto announced = [&](const rs::LinkRecord& link) {
    for (const rs::RelayAnnounce& announce : link.announces) {
      if (announce.record.name == "Lab NAS" && announce.record.server_id == kAssignedId) return true;
    }
    return false;
  };
  ASSERT_TRUE(within([&] {
    for (const rs::LinkRecord& link : relay_->links()) {
      if (announced(link) && !link.server_ids.empty()) return true;
    }
    return false;
  })) << relay_events();
  for (const rs::LinkRecord& link : relay_->links()) {
    EXPECT_TRUE(link.errors.empty()) << link.errors.front();
    for (const rs::RelayAnnounce& announce : link.announces) {
      EXPECT_EQ(announce.relay.text(), std::string(kLabRelayAddress) + ":25524");
      EXPECT_EQ(announce.family_flag, 0);
      EXPECT_EQ(announce.record.password_text.find(kPassword), std::string::npos) << "the password went to a relay";
    }
    for (const std::string& id : link.server_ids) EXPECT_EQ(id, kAssignedId);
  }
  const int link = open_link();
  const std::size_t reports = relay_->links().back().server_ids.size();
  ASSERT_TRUE(relay_->send_tcp(link, rs::server_id_ack()));
  // Reports come every 2 s until acknowledged: after the acknowledgement,
  // three more keep-alives (one every 2 s) bring none, or only the one
  // already on its way.
  const auto keep_alives = [&] {
    std::size_t n = 0;
    for (const rs::UdpRecord& record : relay_->datagrams()) n += record.kind == rs::UdpKind::kKeepAlive ? 1 : 0;
    return n;
  };
  const std::size_t alive = keep_alives();
  ASSERT_TRUE(within([&] { return keep_alives() >= alive + 3; })) << relay_events();
  EXPECT_LE(relay_->links().back().server_ids.size(), reports + 1) << relay_events();
  EXPECT_NE(read_file(dir_.path() / "svrid.ipdata").find(kAssignedId), std::string::npos);
  // The ID shows only while remote access is on.
  set_remote(false);
  EXPECT_EQ(remote_code(), "");
}

TEST_F(RemoteAccess, RejectedIdResetsTheIdentity) {
  ASSERT_NO_FATAL_FAILURE(registered());
  const rs::Id16 old_uuid = std::get<rs::Register>(*registers().back().message).uuid;
  relay_->set_assign_id("TEST5678");
  const std::size_t before = registers().size();
  ASSERT_TRUE(relay_->send_to_server(kAssignedId, rs::id_rejected(old_uuid, rs::id_bytes(kAssignedId))));
  ASSERT_TRUE(within([&] {
    const auto now = registers();
    for (std::size_t i = before; i < now.size(); ++i) {
      const auto& reg = std::get<rs::Register>(*now[i].message);
      if (reg.uuid != old_uuid && rs::id_text(reg.server_id).empty()) return true;
    }
    return false;
  })) << "no registration with a new UUID and no ID\n"
      << relay_events();
  EXPECT_TRUE(within([&] { return remote_code() == "TEST5678"; })) << remote_code();
}

TEST_F(RemoteAccess, RelayTableIsPersistedAndUsed) {
  start_relay({kLabRelayAddress, kLabSecondRelayAddress});
  ASSERT_NO_FATAL_FAILURE(launch_lab());
  set_remote(true);
  ASSERT_TRUE(within([&] { return open_link(0) != 0; })) << relay_events();
  ASSERT_TRUE(relay_->send_tcp(open_link(0), rs::relay_table({kLabSecondRelayAddress}, {})));
  const fs::path table = dir_.path() / "netiptable4.ipdata";
  ASSERT_TRUE(within([&] { return fs::exists(table) && fs::file_size(table) == rs::kRelayTextBytes; }))
      << relay_events();
  const std::string entry = read_file(table);
  EXPECT_EQ(entry.substr(0, entry.find('\0')), kLabSecondRelayAddress);
  EXPECT_TRUE(std::all_of(entry.begin() + 11, entry.end(), [](char c) { return c == '\0'; }));
  // The new relay gets a link and registrations too.
  EXPECT_TRUE(within([&] { return open_link(1) != 0; })) << relay_events();
  EXPECT_TRUE(within([&] {
    for (const rs::UdpRecord& record : registers()) {
      if (record.relay == 1) return true;
    }
    return false;
  })) << relay_events();
  EXPECT_TRUE(open_link(0) != 0) << "a relay table is no reason to drop a link";
}

TEST_F(RemoteAccess, TargetsReceiveTheAnnounce) {
  start_relay();
  ASSERT_NO_FATAL_FAILURE(launch_lab());
  ASSERT_TRUE(within([&] { return open_link() != 0; })) << relay_events();
  auto listener = lab_->wan.inside([] {
    auto opened = mh::AnnounceListener::open(kLabHeadsetAddress, mh::kAnnouncePort);
    return opened ? std::optional<mh::AnnounceListener>(std::move(opened).value()) : std::nullopt;
  });
  ASSERT_TRUE(listener.has_value());
  mh::Endpoint target = *rs::endpoint_of(kLabHeadsetAddress, mh::kAnnouncePort);
  ASSERT_TRUE(relay_->send_tcp(open_link(), rs::targets({target}, {})));
  const auto deadline = Clock::now() + kRelayBound;
  std::optional<mh::HeardAnnounce> heard;
  while (!heard && Clock::now() < deadline) {
    mh::Heard next = listener->next(deadline);
    if (auto* announce = std::get_if<mh::HeardAnnounce>(&next)) heard = *announce;
    if (auto* bad = std::get_if<mh::HeardMalformed>(&next)) ADD_FAILURE() << bad->message;
  }
  ASSERT_TRUE(heard.has_value()) << relay_events();
  EXPECT_EQ(heard->from.substr(0, heard->from.rfind(':')), kLabRouterWanAddress);
  const std::vector<mh::Endpoint>& udp = heard->announce.udp;
  EXPECT_TRUE(std::any_of(udp.begin(), udp.end(), [](const mh::Endpoint& e) { return e.text() == "10.1.0.2:20331"; }))
      << "the LAN announce lists the NAS's own UDP socket";
  EXPECT_TRUE(relay_->links().front().open) << "a good target list keeps the link";
}

TEST_F(RemoteAccess, PortProbesArriveOnTheProbePorts) {
  ASSERT_NO_FATAL_FAILURE(registered());
  const rs::Id16 uuid = std::get<rs::Register>(*registers().back().message).uuid;
  const auto probes_since = [&](Clock::time_point since, std::int32_t mode) {
    std::map<std::uint16_t, int> by_port;
    for (const rs::UdpRecord& record : relay_->datagrams()) {
      if (record.kind != rs::UdpKind::kPortProbe || record.at < since) continue;
      const auto& probe = std::get<rs::PortProbe>(*record.message);
      if (probe.mode == mode && rs::id_text(probe.server_id) == kAssignedId) ++by_port[record.local_port];
    }
    return by_port;
  };
  const Clock::time_point ok_sent = Clock::now();
  ASSERT_TRUE(relay_->send_to_server(kAssignedId, rs::register_ok(uuid, rs::id_bytes(kAssignedId))));
  // Four probes of mode 1, each to the base port and the two above it.
  ASSERT_TRUE(within([&] {
    const auto ports = probes_since(ok_sent, 1);
    return ports.size() == 3 && std::all_of(ports.begin(), ports.end(), [](auto& p) { return p.second >= 4; });
  })) << relay_events();
  const auto mode1 = probes_since(ok_sent, 1);
  EXPECT_EQ(mode1.begin()->first, rs::kDefaultProbeBase);
  EXPECT_EQ(mode1.rbegin()->first, rs::kDefaultProbeBase + 2);
  const Clock::time_point once_sent = Clock::now();
  ASSERT_TRUE(relay_->send_to_server(kAssignedId, rs::probe_once()));
  ASSERT_TRUE(within([&] { return probes_since(once_sent, 2).size() == 3; })) << relay_events();
  const auto mode2 = probes_since(once_sent, 2);
  EXPECT_EQ(mode2.begin()->first, rs::kDefaultProbeBase + 3);
  EXPECT_EQ(mode2.rbegin()->first, rs::kDefaultProbeBase + 5);
}

// The SDK says when it gives up on silent relays and opens its UDP sockets
// again.
constexpr const char* kSilenceLine = "remote link: no answer from the relays over IPv4; opening the UDP sockets again";

std::size_t occurrences(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Registrations to a relay that answers nothing, from a server without an
// ID and from one with an ID stored at an earlier start.
class SilentRelay : public RemoteAccess, public ::testing::WithParamInterface<bool> {};

TEST_P(SilentRelay, RebuildsTheSocketsOnceAndRegistersAgain) {
  if (GetParam()) {
    ASSERT_NO_FATAL_FAILURE(registered());
    shut_down();
    relay_->set_silent(true);
    ASSERT_NO_FATAL_FAILURE(launch_lab());
  } else {
    start_relay();
    relay_->set_silent(true);
    ASSERT_NO_FATAL_FAILURE(launch_lab());
    set_remote(true);
  }
  const std::size_t before = registers().size();
  ASSERT_TRUE(within([&] { return registers().size() > before; })) << relay_events();
  ASSERT_TRUE(server_->wait_for_line(kSilenceLine, 60s)) << relay_events() << server_->out();
  // Registration starts over on the new socket, and nothing changes that
  // would make the server give up again while the relay stays silent.
  const std::size_t at_rebuild = registers().size();
  ASSERT_TRUE(within([&] { return registers().size() >= at_rebuild + 12; }, 60s)) << relay_events();
  server_->wait_for_stdout([](const std::string&) { return false; }, 100ms);  // take what was printed meanwhile
  EXPECT_EQ(occurrences(server_->out(), kSilenceLine), 1u) << server_->out();
  const rs::UdpRecord last = registers().back();
  EXPECT_EQ(host_of(last.from), kLabRouterWanAddress);
  EXPECT_TRUE(healthy());
}

INSTANTIATE_TEST_SUITE_P(Identity, SilentRelay, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "with_stored_id" : "without_id"; });

TEST_F(RemoteAccess, MalformedRelayFramesCloseTheLinkAndItComesBack) {
  start_relay();
  ASSERT_NO_FATAL_FAILURE(launch_lab());
  const struct {
    const char* name;
    mh::Bytes frame;
  } cases[] = {
      {"unknown_code", rs::frame(0x8002, {})},
      {"length_above_the_limit", mh::Bytes{0x05, 0x80, 0, 0, 0x01, 0, 0, 0x02}},
      {"ack_with_payload", rs::frame(morvane::g_iTcp_R2S_ServerIdAck, mh::Bytes{1})},
      {"refresh_with_payload", rs::frame(morvane::g_iTcp_R2S_Refresh, mh::Bytes{1, 2, 3, 4})},
      {"relay_table_of_512", rs::relay_table(std::vector<std::string>(512, "203.0.113.9"), {})},
      {"targets_with_wrong_tag",
       [] {
         mh::Bytes body = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
         rs::scramble_targets(body);
         return rs::frame(morvane::g_iTcp_R2S_Targets, body);
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(within([&] { return open_link() != 0; })) << relay_events();
    const int link = open_link();
    ASSERT_TRUE(relay_->send_tcp(link, c.frame));
    EXPECT_TRUE(within([&] {
      for (const rs::LinkRecord& record : relay_->links()) {
        if (record.id == link) return record.closed_by_server;
      }
      return false;
    })) << relay_events();
    // The next relay round (every 5 s) reconnects.
    EXPECT_TRUE(within([&] { return open_link() > link; }, 20s)) << relay_events();
  }
  EXPECT_TRUE(healthy());
}

// ---- The P2P handshake and remote headsets ------------------------------------------------

TEST_F(RemoteAccess, HandshakesAnswerEachResultCode) {
  ASSERT_NO_FATAL_FAILURE(registered());
  // Another ID at the same address: the relay sends the headset there.
  relay_->set_public_address("OTHER999", *relay_->public_address(kAssignedId));

  mh::Result<mh::RemotePath> accepted = remote_path(kAssignedId, kPassword);
  ASSERT_TRUE(accepted) << accepted.error() << "\n" << relay_events();
  EXPECT_EQ(accepted->reply().result, 0);
  EXPECT_EQ(accepted->reply().server_id, kAssignedId);
  EXPECT_EQ(accepted->reply().server_name, "Lab NAS");
  EXPECT_EQ(accepted->server().substr(0, accepted->server().rfind(':')), kLabRouterWanAddress);

  mh::Result<mh::RemotePath> other = remote_path("OTHER999", kPassword);
  ASSERT_FALSE(other);
  EXPECT_NE(other.error().find("the server has another server ID"), std::string::npos) << other.error();

  set_remote(false);
  mh::Result<mh::RemotePath> off = remote_path(kAssignedId, kPassword);
  ASSERT_FALSE(off);
  EXPECT_NE(off.error().find("remote access is off on the server"), std::string::npos) << off.error();
  set_remote(true);

  mh::Result<mh::RemotePath> wrong = remote_path(kAssignedId, "Wrong-Pass1");
  ASSERT_FALSE(wrong);
  EXPECT_NE(wrong.error().find("wrong password"), std::string::npos) << wrong.error();
}

TEST_F(RemoteAccess, RemoteHeadsetVerifiesAFileThroughTheNat) {
  const std::string content = distinct_bytes(3 * kMiB + 4321, 11);
  write_file(shared() / "films" / "away.mp4", content);
  ASSERT_NO_FATAL_FAILURE(registered());
  ASSERT_NE(share(shared() / "films"), 0u);
  // The file id, from a headset at home (on the NAS's own address).
  mh::Client home;
  ASSERT_TRUE(ok(home.connect(kLabNasAddress, kHeadsetPort, 10s)));
  ASSERT_TRUE(ok(home.hello("home-headset", "Quest home", mh::SessionTag{})));
  mh::ResourceList list;
  ASSERT_TRUE(await_list(
      home, [&](const mh::ResourceList& l) { return id_of(l, shared() / "films" / "away.mp4") != 0; }, &list));
  home.close();
  const std::int32_t id = id_of(list, shared() / "films" / "away.mp4");
  const ProgramRun run = run_program_in(
      lab_->wan,
      {MORVANE_HEADSET_BINARY, "--relay", kLabRelayAddress, "--server-id", kAssignedId, "--password", kPassword,
       "--timeout", "30", "verify", std::to_string(id), (shared() / "films" / "away.mp4").string()},
      120s);
  EXPECT_EQ(run.exit_status, 0) << run.output << "\n" << relay_events();
  // The headset asked from its own address in "wan", which is what the
  // relay passed on to the server to punch towards.
  bool asked_from_wan = false;
  for (const rs::UdpRecord& record : relay_->datagrams()) {
    if (record.kind == rs::UdpKind::kLookup) asked_from_wan = host_of(record.from) == kLabHeadsetAddress;
  }
  EXPECT_TRUE(asked_from_wan) << relay_events();
}

TEST_F(RemoteAccess, RemoteHellosAreRefusedWhileTheSwitchIsOff) {
  ASSERT_NO_FATAL_FAILURE(registered());
  // The same steps twice: punch the path (keeping it whatever the server
  // answers), then say hello on it and wait for the resource list.
  const auto hello_after_handshake = [&](std::int32_t expected_result) {
    mh::RemoteOptions options = remote_options(kAssignedId, kPassword);
    options.keep_refused = true;
    return lab_->wan.inside([&]() -> std::optional<mh::Event> {
      mh::Result<mh::RemotePath> path = mh::open_remote_path(options);
      if (!path) {
        ADD_FAILURE() << path.error();
        return std::nullopt;
      }
      EXPECT_EQ(path->reply().result, expected_result);
      mh::Client client;
      if (!ok(client.connect_remote(std::move(path).value(), mh::UdpOptions{})) ||
          !ok(client.hello(options.guid, options.name, mh::SessionTag{}))) {
        return std::nullopt;
      }
      // The list comes at once to a bound session; 10 s is plenty.
      return client.next_event(10s);
    });
  };
  set_remote(false);
  const std::optional<mh::Event> off = hello_after_handshake(mh::kHandshakeRemoteOff);
  ASSERT_TRUE(off.has_value());
  EXPECT_FALSE(std::holds_alternative<mh::ResourceList>(*off)) << "a session was opened with remote access off";

  set_remote(true);
  const std::optional<mh::Event> on = hello_after_handshake(mh::kHandshakeAccepted);
  ASSERT_TRUE(on.has_value());
  EXPECT_TRUE(std::holds_alternative<mh::ResourceList>(*on)) << mh::describe(*on) << "\n" << relay_events();
}

}  // namespace
}  // namespace tamsel_test
