// The remote path: the lookup and handshake messages byte by byte, opening
// a path through the relay simulator to a scripted server that answers the
// handshake with each result code, and the commands over --relay.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "cli/commands.h"
#include "morvane_headset/remote.h"
#include "morvane_relay_sim/simulator.h"
#include "support/cli_run.h"
#include "support/fake_server.h"
#include "support/named_case.h"
#include "support/udp_bridge.h"
#include "support/udp_frames.h"

namespace morvane_headset {
namespace {

using namespace std::chrono_literals;
using test::from_hex;
using test::PrintTo;
using test::to_hex;
using test::UdpBridge;

// ---- Bytes ----------------------------------------------------------------------

TEST(RemoteWire, HandshakeFieldByField) {
  // The trailing 1 is written as a plain i32 after the three strings, and the ID goes into a fixed
  // 16-byte field rather than a length-prefixed string.
  const Bytes sent = encode_p2p_handshake("nas42xyz", "g1", "Quest", "Secret-123", 1);
  const test::Wire payload =
      test::Wire().raw(from_hex("6e6173343278797a0000000000000000")).str("g1").str("Quest").str("Secret-123").i32(1);
  // Comparing hex strings instead of byte vectors makes a failing assertion print both datagrams
  // in a readable form.
  EXPECT_EQ(to_hex(sent), to_hex(test::datagram(test::kHandshakeCode, payload)));
  // An ID longer than 15 characters keeps its 16th byte NUL.
  const Bytes long_id = encode_p2p_handshake("ABCDEFGHIJKLMNOPQ", "", "", "", 0);
  EXPECT_EQ(to_hex(Bytes(long_id.begin() + 8, long_id.begin() + 24)), "4142434445464748494a4b4c4d4e4f00");
}

TEST(RemoteWire, DecodesRepliesExactly) {
  // Builds a handshake reply with `zero` as its third i32 and `tail` appended after the name, so
  // one helper yields the valid reply and both malformed ones.
  const auto reply = [](std::int32_t zero, const std::string& tail = "") {
    Bytes payload = test::Wire()
                        .raw(from_hex("4e415334325859550000000000000000"))
                        .i32(2)
                        .i32(4)
                        .i32(zero)
                        .str("Living room")
                        .bytes();
    payload.insert(payload.end(), tail.begin(), tail.end());
    return test::datagram(test::kHandshakeReplyCode, payload);
  };
  // The padded 16-byte ID field comes back as the bare 8-character ID, and the two i32 fields
  // before `zero` become state and result.
  Result<P2PReply> good = decode_p2p_reply(reply(0));
  ASSERT_TRUE(good) << good.error();
  EXPECT_EQ(good->server_id, "NAS42XYU");
  EXPECT_EQ(good->state, 2);
  EXPECT_EQ(good->result, 4);
  EXPECT_EQ(good->server_name, "Living room");
  // A byte left after the name, a nonzero third i32, and a datagram with another code (the probe
  // reply) are each refused.
  EXPECT_FALSE(decode_p2p_reply(reply(0, "x")));
  EXPECT_FALSE(decode_p2p_reply(reply(7)));
  EXPECT_FALSE(decode_p2p_reply(test::datagram(test::kProbeReplyCode, {})));

  // Codes 3, 4 and 5 have fixed sentences; any other code, such as 9, falls back to a message that
  // quotes the number.
  EXPECT_EQ(describe_handshake_result(3), "the server has another server ID");
  EXPECT_EQ(describe_handshake_result(4), "wrong password");
  EXPECT_EQ(describe_handshake_result(5), "remote access is off on the server");
  EXPECT_EQ(describe_handshake_result(9), "the server refused the handshake with result 9");
}

TEST(RemoteWire, LookupAnswersRefuseBadShapes) {
  // The 16-byte ID field shared by every case; the spaces inside the payloads only group the
  // fields, since the accepted cases decode through from_hex as written.
  const std::string id = "4e415334325859550000000000000000";
  const struct {
    const char* name;
    std::uint32_t code;
    std::string payload;
    bool ok;
  } cases[] = {
      {"found_ipv4", kRelayLookupFoundCode, id + "00000000 cb007101 4f2b", true},
      {"found_ipv6", kRelayLookupFoundCode, id + "01000000 20010db8000000000000000000000001 4f2b", true},
      {"not_found", kRelayLookupNotFoundCode, id, true},
      {"family_2", kRelayLookupFoundCode, id + "02000000 cb007101 4f2b", false},
      {"port_missing", kRelayLookupFoundCode, id + "00000000 cb007101", false},
      {"not_found_with_address", kRelayLookupNotFoundCode, id + "00000000", false},
      {"short_id", kRelayLookupNotFoundCode, id.substr(0, 30), false},
      {"a_lookup", kRelayLookupCode, id, false},
  };
  // A found answer is the ID, a 4-byte family word, a 4- or 16-byte address and a 2-byte port; a
  // wrong family, a missing port, an address after a not-found code, a short ID, or the lookup
  // code itself must fail.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result<LookupAnswer> answer = decode_lookup_answer(test::datagram(c.code, from_hex(c.payload)));
    EXPECT_EQ(answer.ok(), c.ok) << (answer ? "" : answer.error());
    // Not-found answers carry no server, so the port check runs only on found ones, in both
    // address families.
    if (answer && answer->server) {
      EXPECT_EQ(answer->server->port, 0x4f2b);
    }
  }
  // The IPv4 answer prints as address and decimal port; 0x4f2b is 20267.
  Result<LookupAnswer> v4 =
      decode_lookup_answer(test::datagram(kRelayLookupFoundCode, from_hex(id + "00000000 cb007101 4f2b")));
  ASSERT_TRUE(v4);
  EXPECT_EQ(v4->server->text(), "203.0.113.1:20267");
  // A lookup request is nothing but the ID field under the lookup code.
  EXPECT_EQ(to_hex(encode_relay_lookup("NAS42XYU")), to_hex(test::datagram(kRelayLookupCode, from_hex(id))));
}

// ---- Opening a path -----------------------------------------------------------------

std::string own_loopback_address() {
  std::random_device seed;
  std::mt19937 random(seed());
  return "127." + std::to_string(10 + random() % 240) + "." + std::to_string(random() % 256) + "." +
         std::to_string(2 + random() % 250);
}

// A relay simulator on a loopback address of the test's own.
struct Relay {
  Relay() {
    morvane_relay_sim::SimConfig config;
    config.addresses = {own_loopback_address()};
    auto started = morvane_relay_sim::RelaySimulator::start(config);
    // A failed start throws with the simulator's error, so the test stops instead of running
    // against no relay.
    if (!started) throw std::runtime_error(started.error());
    sim = std::move(started).value();
  }
  // Makes the scripted server at 127.0.0.1:`port` known as NAS42XYZ.
  void knows(std::uint16_t port) const {
    sim->set_public_address("NAS42XYZ", *morvane_relay_sim::endpoint_of("127.0.0.1", port));
  }
  // The one address the relay was configured with.
  std::string address() const { return sim->config().addresses[0]; }
  std::unique_ptr<morvane_relay_sim::RelaySimulator> sim;
};

// These values are what the bridge records, and what the later tests compare against.
RemoteOptions remote_options(const Relay& relay, const std::string& id = "nas42xyz") {
  RemoteOptions options;
  options.relay_host = relay.address();
  options.server_id = id;
  options.password = "Secret-123";
  options.guid = "g1";
  options.name = "Quest";
  options.timeout = 5000ms;
  return options;
}

struct RefusalCase {
  const char* name;
  std::int32_t result;
  const char* message;
};

class HandshakeRefused : public testing::TestWithParam<RefusalCase> {};

// A refusal must end the attempt after exactly one unflagged handshake, with no session traffic
// following it.
TEST_P(HandshakeRefused, FailsSayingWhy) {
  Relay relay;
  test::ScriptFaults script;
  // The bridge answers every handshake with this result.
  script.handshake_result = GetParam().result;
  test::FakeServer server({});
  // The bridge sits between client and FakeServer and records what passes; the relay is given the
  // bridge's port, not the server's.
  UdpBridge bridge(server.port(), script);
  relay.knows(bridge.port());
  Result<RemotePath> path = open_remote_path(remote_options(relay));
  ASSERT_FALSE(path);
  EXPECT_NE(path.error().find(GetParam().message), std::string::npos) << path.error();
  const test::BridgeRecord record = bridge.record();
  EXPECT_EQ(record.handshake_flags, std::vector<std::int32_t>{0}) << "one handshake, refused at once";
  EXPECT_TRUE(record.client_sequences.empty()) << "no session after a refusal";
}

// Result 1 has no sentence of its own, so its message quotes the number; the lambda names each
// instance after its case.
INSTANTIATE_TEST_SUITE_P(Results, HandshakeRefused,
                         testing::Values(RefusalCase{"other_server_id", 3, "the server has another server ID"},
                                         RefusalCase{"wrong_password", 4, "wrong password"},
                                         RefusalCase{"remote_off", 5, "remote access is off on the server"},
                                         RefusalCase{"unknown_result", 1, "refused the handshake with result 1"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RemotePath, AcceptedHandshakeLeavesTheSocketForTheSession) {
  Relay relay;
  test::ScriptFaults script;
  script.handshake_result = 0;
  // Punching replies (state 0, result 3) answer no handshake: not a refusal.
  script.relay_only_replies = true;
  test::FakeServer server({});
  UdpBridge bridge(server.port(), script);
  relay.knows(bridge.port());
  Result<RemotePath> path = open_remote_path(remote_options(relay));
  ASSERT_TRUE(path) << path.error();
  // server() is the address the lookup returned, which is the bridge on 127.0.0.1.
  EXPECT_EQ(path->server(), "127.0.0.1:" + std::to_string(bridge.port()));
  EXPECT_EQ(path->reply().server_name, "Test NAS");
  EXPECT_EQ(path->reply().result, 0);
  // The bridge fills its record from another thread, so the test waits up to 10 s for the peer
  // address and for at least two handshakes before reading it.
  ASSERT_TRUE(relay.sim->wait_for([&] { return !bridge.record().peer_addresses.empty(); }, 10s));
  ASSERT_TRUE(relay.sim->wait_for([&] { return bridge.record().handshake_flags.size() >= 2; }, 10s));
  const test::BridgeRecord record = bridge.record();
  // Unflagged until the reply, then one flagged.
  EXPECT_EQ(record.handshake_flags.back(), 1);
  // Exactly one flagged handshake, and it is the last one.
  EXPECT_EQ(std::count(record.handshake_flags.begin(), record.handshake_flags.end(), 1), 1);
  EXPECT_EQ(record.handshake_ids.front(), "nas42xyz");
  EXPECT_EQ(record.handshake_passwords.front(), "Secret-123");
  // The relay told the server the address the lookup came from: the same
  // socket that then shook hands.
  const auto lookups = relay.sim->datagrams();
  ASSERT_FALSE(lookups.empty());
  EXPECT_EQ(record.peer_addresses.front(), lookups.front().from.text());
  // A single client port, equal to the lookup's source port, shows that no second socket was
  // opened for the handshake.
  EXPECT_EQ(record.client_ports, std::set<std::uint16_t>{lookups.front().from.port});
}

TEST(RemotePath, SilenceAndUnknownIdsFailClearly) {
  Relay relay;
  test::FakeServer server({});
  // With no script the bridge never answers, so only the client's timeout ends the attempt.
  UdpBridge silent(server.port());  // takes handshakes, answers none
  relay.knows(silent.port());
  RemoteOptions options = remote_options(relay);
  // 400 ms is shown in the error as 0.4 s.
  options.timeout = 400ms;
  Result<RemotePath> path = open_remote_path(options);
  ASSERT_FALSE(path);
  EXPECT_NE(path.error().find("no handshake reply from 127.0.0.1:" + std::to_string(silent.port()) + " within 0.4 s"),
            std::string::npos)
      << path.error();
  // Every 50 ms for 0.4 s: several, all unflagged.
  const test::BridgeRecord record = silent.record();
  // At least 3 is a loose lower bound on the resends that fit in 0.4 s.
  EXPECT_GE(record.handshake_flags.size(), 3u);
  EXPECT_EQ(std::count(record.handshake_flags.begin(), record.handshake_flags.end(), 0),
            static_cast<std::ptrdiff_t>(record.handshake_flags.size()));

  // The relay has no entry for NOBODY99 and answers not-found, which is reported by name rather
  // than as a timeout.
  path = open_remote_path(remote_options(relay, "NOBODY99"));
  ASSERT_FALSE(path);
  EXPECT_NE(path.error().find("does not know server ID NOBODY99"), std::string::npos) << path.error();

  // A silent relay drops the lookup; `options` still has the 400 ms timeout, so the lookup error
  // also says 0.4 s.
  relay.sim->set_silent(true);
  path = open_remote_path(options);
  ASSERT_FALSE(path);
  EXPECT_NE(path.error().find("did not answer the lookup within 0.4 s"), std::string::npos) << path.error();
}

// ---- Commands over --relay --------------------------------------------------------

using test::Outcome;

Outcome run_cli(const std::vector<std::string>& args) { return test::run_command_line(args); }

TEST(RemoteCommands, VerifyRunsOverTheHandshakenSocket) {
  // An odd size just over 1 MiB.
  constexpr std::size_t kSize = 1024 * 1024 + 777;
  Relay relay;
  test::ServerConfig config;
  config.file = test::file_pattern(kSize);
  test::FakeServer server(config);
  test::ScriptFaults script;
  script.handshake_result = 0;
  UdpBridge bridge(server.port(), script);
  relay.knows(bridge.port());
  // The client checks against a local copy of the pattern the server serves; the file is removed
  // before any assertion, so a failure does not leave it behind.
  const std::string path = testing::TempDir() + "remote-verify.bin";
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(config.file.data()), static_cast<std::streamsize>(kSize));
  // Here the relay is given with an explicit port; the refused run below passes the bare address.
  const Outcome outcome = run_cli({"--relay", relay.address() + ":25528", "--server-id", "nas42xyz", "--password",
                                   "Secret-123", "--timeout", "10", "verify", "7", path});
  std::filesystem::remove(path);
  ASSERT_EQ(outcome.status, cli::kExitOk) << outcome.err;
  // The "udp: " line on stderr shows the command ran its session over UDP.
  EXPECT_NE(outcome.err.find("udp: "), std::string::npos) << outcome.err;
  // Waiting for the session to close makes sure the record holds all of its traffic before it is
  // read.
  ASSERT_TRUE(bridge.wait_for_close());
  const test::BridgeRecord record = bridge.record();
  EXPECT_EQ(record.client_ports.size(), 1u) << "lookup, handshake and session share one socket";
  // At least two handshakes must come before the hello, so that an unflagged one precedes the
  // flagged one at index count - 1.
  ASSERT_GE(record.handshakes_before_hello, 2u);
  EXPECT_EQ(record.handshake_flags[record.handshakes_before_hello - 1], 1)
      << "the flagged handshake precedes the hello";
  EXPECT_EQ(record.bad_segments, 0u);

  // The same server and script are reused with result 4; a new bridge is registered under the same
  // ID, replacing the relay's earlier entry.
  script.handshake_result = 4;
  UdpBridge refusing(server.port(), script);
  relay.knows(refusing.port());
  const Outcome refused =
      run_cli({"--relay", relay.address(), "--server-id", "NAS42XYZ", "--password", "nope", "--timeout", "5", "list"});
  // A refused handshake ends the command with the failure status, and the reason reaches stderr.
  EXPECT_EQ(refused.status, cli::kExitFailure);
  EXPECT_NE(refused.err.find("wrong password"), std::string::npos) << refused.err;
}

TEST(RemoteOptions, ParseAndRefuse) {
  const struct {
    const char* text;
    const char* host;
    std::uint16_t port;
  } good[] = {
      {"203.0.113.2", "203.0.113.2", 25528},     {"203.0.113.2:4000", "203.0.113.2", 4000},
      {"relay.example:99", "relay.example", 99}, {"[2001:db8::2]:4000", "2001:db8::2", 4000},
      {"[2001:db8::2]", "2001:db8::2", 25528},   {"2001:db8::2", "2001:db8::2", 25528},
  };
  for (const auto& c : good) {
    SCOPED_TRACE(c.text);
    // The second argument is the port used when none is given; bracketed and bare IPv6 addresses
    // both parse, and a bare one is not split at its last colon.
    const auto parsed = cli::parse_host_port(c.text, 25528);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->first, c.host);
    EXPECT_EQ(parsed->second, c.port);
  }
  // Refused: empty text, a missing host, ports 0 and 65536 (outside 1 to 65535), an unclosed
  // bracket, no colon after the bracket, and a non-numeric port.
  for (const char* bad : {"", ":4000", "1.2.3.4:0", "1.2.3.4:65536", "[::1", "[::1]4000", "1.2.3.4:x"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(cli::parse_host_port(bad, 25528).has_value());
  }

  const struct {
    const char* name;
    std::vector<std::string> args;
    const char* error;
  } usage[] = {
      {"no_id", {"--relay", "1.2.3.4", "--password", "p", "list"}, "--relay needs --server-id"},
      {"no_password", {"--relay", "1.2.3.4", "--server-id", "ABCD", "list"}, "--relay needs --password"},
      {"id_without_relay", {"--server-id", "ABCD", "list"}, "go with --relay"},
      {"id_too_long",
       {"--relay", "1.2.3.4", "--server-id", "ABCDEFGHIJKLMNOP", "--password", "p", "list"},
       "1 to 15 characters"},
      {"legacy", {"--legacy", "--relay", "1.2.3.4", "--server-id", "ABCD", "--password", "p", "list"}, "--legacy"},
      {"discover", {"--relay", "1.2.3.4", "--server-id", "ABCD", "--password", "p", "discover"}, "LAN only"},
      {"bad_relay", {"--relay", "1.2.3.4:0", "--server-id", "ABCD", "--password", "p", "list"}, "ADDR:PORT"},
  };
  // Each misuse must come back as a UsageError whose message contains the expected part: the
  // 16-character ID exceeds the 15-character limit, and --legacy and discover are refused with
  // --relay.
  for (const auto& c : usage) {
    SCOPED_TRACE(c.name);
    const auto parsed = cli::parse_options(c.args);
    const auto* error = std::get_if<cli::UsageError>(&parsed);
    ASSERT_NE(error, nullptr);
    EXPECT_NE(error->message.find(c.error), std::string::npos) << error->message;
  }
  // No UDP option is given; --relay alone must set udp.
  const auto parsed = cli::parse_options(
      std::vector<std::string>{"--relay", "1.2.3.4", "--server-id", "ABCD", "--password", "p", "--drop", "5", "list"});
  const auto* options = std::get_if<cli::Options>(&parsed);
  ASSERT_NE(options, nullptr);
  EXPECT_TRUE(options->udp) << "the remote path always runs over UDP";
}

}  // namespace
}  // namespace morvane_headset
