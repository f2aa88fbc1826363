// Discovery over loopback: the announce listener, the probe against a
// scripted server, and the discover and probe commands. Everything stays on
// 127.0.0.1; nothing is broadcast.
#include "morvane_headset/discovery.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "cli/commands.h"
#include "support/cli_run.h"
#include "support/named_case.h"
#include "support/udp_frames.h"
#include "support/udp_peer.h"

namespace morvane_headset {
namespace {

using test::kPatience;
using test::TestAnnounce;
using test::UdpPeer;

using Clock = std::chrono::steady_clock;

using test::Outcome;

// Forwards to the shared command-line runner; the tests check the status, out and err of the
// Outcome it returns.
Outcome run_cli(const std::vector<std::string>& args) { return test::run_command_line(args); }

// The server id is 16 bytes: zeros with id copied over the start, so id must not be longer than 16
// characters.
TestAnnounce announce_with_id(const std::string& id) {
  TestAnnounce t;
  t.server_id.assign(16, 0);
  std::copy(id.begin(), id.end(), t.server_id.begin());
  return t;
}

// ---- AnnounceListener -------------------------------------------------------

TEST(AnnounceListener, HearsAnnouncesAndReportsWhatIsNotOne) {
  // Port 0 lets the system choose the port; port() must then report the one actually bound.
  Result<AnnounceListener> listener = AnnounceListener::open("127.0.0.1", 0);
  ASSERT_TRUE(listener.ok()) << listener.error();
  ASSERT_NE(listener->port(), 0);
  UdpPeer sender;
  // These go out in order: a default announce, a frame whose declared payload length disagrees
  // with its contents, and a probe reply, which is valid but is not an announce.
  sender.send_to(listener->port(), test::announce_datagram(TestAnnounce{}));
  sender.send_to(listener->port(), test::from_hex("14a1a79a 05000000 0102"));
  sender.send_to(listener->port(), test::probe_reply());
  const auto deadline = Clock::now() + kPatience;

  Heard first = listener->next(deadline);
  ASSERT_TRUE(std::holds_alternative<HeardAnnounce>(first));
  EXPECT_EQ(std::get<HeardAnnounce>(first).announce.server_id, "ABCD1234");
  // from must name the sending socket's own address and port, not the listener's.
  EXPECT_EQ(std::get<HeardAnnounce>(first).from, "127.0.0.1:" + std::to_string(sender.port()));

  Heard second = listener->next(deadline);
  ASSERT_TRUE(std::holds_alternative<HeardMalformed>(second));
  // A malformed datagram is reported rather than dropped, and the message names both payload
  // sizes.
  EXPECT_NE(std::get<HeardMalformed>(second).message.find("declares 5 payload bytes but carries 2"), std::string::npos);

  Heard third = listener->next(deadline);
  ASSERT_TRUE(std::holds_alternative<HeardMalformed>(third));
  // A valid frame of another kind is also reported as HeardMalformed, with a fixed message.
  EXPECT_EQ(std::get<HeardMalformed>(third).message, "a datagram other than an announce");

  // When the deadline has passed and nothing is queued, next() returns HeardNothing without
  // blocking.
  EXPECT_TRUE(std::holds_alternative<HeardNothing>(listener->next(Clock::now())));
  // Malformed datagrams are reported only through next(); they leave error() empty.
  EXPECT_EQ(listener->error(), "");
}

// A second listener on a port that another listener already holds must still open, so the bind has
// to allow the port to be shared.
TEST(AnnounceListener, SharesItsPortWithAnotherListener) {
  Result<AnnounceListener> first = AnnounceListener::open("127.0.0.1", 0);
  ASSERT_TRUE(first.ok()) << first.error();
  Result<AnnounceListener> second = AnnounceListener::open("127.0.0.1", first->port());
  EXPECT_TRUE(second.ok()) << second.error();
}

// Only numeric addresses are accepted; a host name is refused, and the error quotes it.
TEST(AnnounceListener, RefusesAnAddressThatIsNotNumeric) {
  Result<AnnounceListener> listener = AnnounceListener::open("not-an-address", 0);
  ASSERT_FALSE(listener.ok());
  EXPECT_NE(listener.error().find("bad listen address not-an-address"), std::string::npos) << listener.error();
}

// ---- probe_server -----------------------------------------------------------

// What the scripted server does once the probe has come.
struct ProbeScript {
  const char* name;
  bool reply;
  bool announce;
  // The announce is sent from a second socket to the port the probe came from.
  bool announce_from_other_port;
  // A two-byte datagram goes out before anything else; probe_server must skip it and report one
  // warning.
  bool garbage_first;
};

class Probe : public testing::TestWithParam<ProbeScript> {};

TEST_P(Probe, WaitsForTheReplyAndTheAnnounce) {
  const ProbeScript& script = GetParam();
  UdpPeer server;
  UdpPeer other_port;
  std::optional<Bytes> probe;
  // The responder plays the server: it waits for one probe, then sends what the script asks for in
  // the order garbage, reply, announce.
  std::thread responder([&] {
    probe = server.receive();
    if (!probe) return;
    if (script.garbage_first) server.reply(test::from_hex("0102"));
    if (script.reply) server.reply(test::probe_reply());
    if (script.announce) {
      (script.announce_from_other_port ? other_port : server)
          .send_to(server.last_sender(), test::announce_datagram(TestAnnounce{}));
    }
  });
  // A silent server is waited for only briefly; the outcome does not depend on how long.
  const auto timeout = script.reply && script.announce ? kPatience : std::chrono::milliseconds(300);
  Result<ProbeOutcome> outcome = probe_server("127.0.0.1", server.port(), timeout);
  // The thread is joined before probe is read, because the responder thread writes it.
  responder.join();
  ASSERT_TRUE(probe.has_value());
  // The probe's exact bytes are pinned here, so any change to how probe_server encodes it fails
  // this check.
  EXPECT_EQ(test::to_hex(*probe), "dba58d4200000000");
  ASSERT_TRUE(outcome.ok()) << outcome.error();
  // server names the probed address even when the announce arrived from other_port.
  EXPECT_EQ(outcome->server, "127.0.0.1:" + std::to_string(server.port()));
  EXPECT_EQ(outcome->replied, script.reply);
  ASSERT_EQ(outcome->announce.has_value(), script.announce);
  if (script.announce) {
    EXPECT_EQ(outcome->announce->announce.name, "Living room NAS");
  }
  // Garbage gives exactly one warning; a missing reply or announce gives none, because those show
  // in replied and announce instead.
  EXPECT_EQ(outcome->warnings.size(), script.garbage_first ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Scripts, Probe,
                         testing::Values(ProbeScript{"reply_and_announce", true, true, false, false},
                                         ProbeScript{"announce_from_another_port", true, true, true, false},
                                         ProbeScript{"garbage_is_a_warning", true, true, false, true},
                                         ProbeScript{"reply_only", true, false, false, false},
                                         ProbeScript{"announce_only", false, true, false, false},
                                         ProbeScript{"silent", false, false, false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- The commands -----------------------------------------------------------

TEST(ProbeCommand, PrintsTheAnnounceAndChecksThePassword) {
  UdpPeer server;
  std::thread responder([&] {
    if (!server.receive()) return;
    server.reply(test::probe_reply());
    server.reply(test::announce_datagram(TestAnnounce{}));
  });
  const Outcome outcome = run_cli({"--host", "127.0.0.1", "--udp-port", std::to_string(server.port()), "--timeout",
                                   "10", "probe", "--password", "secret"});
  responder.join();
  ASSERT_EQ(outcome.status, cli::kExitOk) << outcome.err;
  EXPECT_NE(outcome.out.find("probe of 127.0.0.1:" + std::to_string(server.port()) + ": replied\n"), std::string::npos)
      << outcome.out;
  EXPECT_NE(outcome.out.find("server \"Living room NAS\" id ABCD1234 from 127.0.0.1:"), std::string::npos);
  EXPECT_NE(outcome.out.find("  tcp: 192.168.1.20:20330 [fe80::1]:20330\n  udp: 192.168.1.20:20331\n"),
            std::string::npos)
      << outcome.out;
  EXPECT_NE(outcome.out.find("  deletable yes, modifiable from VR no, remote link yes\n"), std::string::npos);
  // secret matches the default test announce, so both proofs are reported as matching.
  EXPECT_NE(outcome.out.find("  password matches (both proofs)\n"), std::string::npos) << outcome.out;
}

TEST(ProbeCommand, JsonSaysAWrongPasswordDoesNotMatch) {
  UdpPeer server;
  std::thread responder([&] {
    if (!server.receive()) return;
    server.reply(test::probe_reply());
    server.reply(test::announce_datagram(TestAnnounce{}));
  });
  const Outcome outcome =
      run_cli({"--udp-port", std::to_string(server.port()), "probe", "--password", "nope", "--json"});
  responder.join();
  ASSERT_EQ(outcome.status, cli::kExitOk) << outcome.err;
  const auto json = nlohmann::json::parse(outcome.out);
  EXPECT_EQ(json["replied"], true);
  EXPECT_EQ(json["announce"]["server_id"], "ABCD1234");
  EXPECT_EQ(json["announce"]["udp"][0], "192.168.1.20:20331");
  EXPECT_EQ(json["announce"]["password"]["matches"], false);
  EXPECT_EQ(json["announce"]["password"]["proof1"], false);
  // The announce's proof1 value is reported even when the given password does not match.
  EXPECT_EQ(json["announce"]["proof1"], test::kSecretProof1);
}

TEST(ProbeCommand, FailsWhenTheServerIsSilent) {
  UdpPeer server;
  // Nothing answers, so a 0.2-second timeout keeps the test short; the command fails and names
  // both the missing reply and the missing announce.
  const Outcome outcome = run_cli({"--udp-port", std::to_string(server.port()), "--timeout", "0.2", "probe"});
  EXPECT_EQ(outcome.status, cli::kExitFailure);
  EXPECT_NE(outcome.err.find("no probe reply from 127.0.0.1:"), std::string::npos) << outcome.err;
  EXPECT_NE(outcome.err.find("no announce from 127.0.0.1:"), std::string::npos) << outcome.err;
}

// Announces two servers, again and again, to a port until stopped.
class Announcer {
 public:
  // Each round sends announces for SERVER-A and SERVER-B plus one two-byte junk datagram, then
  // sleeps 10 ms, so the discover window hears each of them many times.
  explicit Announcer(std::uint16_t port) {
    thread_ = std::thread([this, port] {
      while (!stop_) {
        sender_.send_to(port, test::announce_datagram(announce_with_id("SERVER-A")));
        sender_.send_to(port, test::announce_datagram(announce_with_id("SERVER-B")));
        sender_.send_to(port, test::from_hex("0102"));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
  }
  // The Announcer must outlive run_cli so announces keep arriving for the whole listen window; the
  // join waits for the current round to finish.
  ~Announcer() {
    stop_ = true;
    thread_.join();
  }

 private:
  UdpPeer sender_;
  std::atomic<bool> stop_ = false;
  std::thread thread_;
};

// Binds a socket to learn a free port and closes it on return; nothing reserves the number
// afterwards.
std::uint16_t free_udp_port() {
  UdpPeer probe;
  return probe.port();
}

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  // The search resumes one character past each match, so overlapping matches count: "aa" in "aaa"
  // gives 2.
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

TEST(DiscoverCommand, PrintsEachServerOnceAndWarnsOnceAboutGarbage) {
  const std::uint16_t port = free_udp_port();
  Announcer announcer(port);
  const Outcome outcome = run_cli({"discover", "--listen", "127.0.0.1", "--announce-port", std::to_string(port),
                                   "--seconds", "0.5", "--password", "secret"});
  ASSERT_EQ(outcome.status, cli::kExitOk) << outcome.err;
  // Each server is heard many times in 0.5 s, yet each must be printed once, and the garbage must
  // be warned about once.
  EXPECT_EQ(count_of(outcome.out, "server \"Living room NAS\" id SERVER-A from 127.0.0.1:"), 1u) << outcome.out;
  EXPECT_EQ(count_of(outcome.out, "server \"Living room NAS\" id SERVER-B from 127.0.0.1:"), 1u) << outcome.out;
  EXPECT_EQ(count_of(outcome.out, "  password matches (both proofs)\n"), 2u) << outcome.out;
  EXPECT_EQ(count_of(outcome.err, "warning: 127.0.0.1:"), 1u) << outcome.err;
}

TEST(DiscoverCommand, JsonIsOneObjectPerServer) {
  const std::uint16_t port = free_udp_port();
  Announcer announcer(port);
  const Outcome outcome = run_cli(
      {"discover", "--listen", "127.0.0.1", "--announce-port", std::to_string(port), "--seconds", "0.5", "--json"});
  ASSERT_EQ(outcome.status, cli::kExitOk) << outcome.err;
  std::istringstream lines(outcome.out);
  std::set<std::string> ids;
  for (std::string line; std::getline(lines, line);) {
    const auto json = nlohmann::json::parse(line);
    EXPECT_FALSE(json.contains("password"));
    EXPECT_EQ(json["tcp"].size(), 2u);
    ids.insert(json["server_id"]);
  }
  // The set proves only which ids appeared; that each is printed once is checked by the text test
  // above.
  EXPECT_EQ(ids, (std::set<std::string>{"SERVER-A", "SERVER-B"}));
}

TEST(DiscoverCommand, FailsWhenNoServerAnnouncesItself) {
  const Outcome outcome = run_cli(
      {"discover", "--listen", "127.0.0.1", "--announce-port", std::to_string(free_udp_port()), "--seconds", "0.05"});
  EXPECT_EQ(outcome.status, cli::kExitFailure);
  // The seconds value is echoed as given, here 0.05.
  EXPECT_EQ(outcome.err, "no server announced itself within 0.05 s\n");
}

}  // namespace
}  // namespace morvane_headset
