// The commands over --udp: the same requests and checks as over TCP, run
// against the loopback test server through a scripted UDP session server
// that reorders, duplicates, loses and mixes in foreign segments.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "cli/commands.h"
#include "support/cli_run.h"
#include "support/fake_server.h"
#include "support/named_case.h"
#include "support/socket_pair.h"
#include "support/udp_bridge.h"
#include "support/udp_peer.h"

namespace morvane_headset::cli {
namespace {

using test::PrintTo;

using test::FakeServer;
using test::ScriptFaults;
using test::ServerConfig;
using test::UdpBridge;

// 2 MiB plus 12345 bytes is not a multiple of 1024, so the last segment is partial; 2109497 bytes
// make over 2060 segments, enough for the fault patterns (every 7th, every 100th) to fire many
// times.
constexpr std::size_t kFileSize = 2 * 1024 * 1024 + 12345;

using test::Outcome;

Outcome run_udp(std::uint16_t udp_port, std::vector<std::string> args) {
  // The UDP options go in front of the command's own arguments, and the 10-second timeout bounds a
  // run whose session has stalled.
  args.insert(args.begin(), {"--udp", "--udp-port", std::to_string(udp_port), "--timeout", "10"});
  return test::run_command_line(args);
}

ServerConfig config(std::size_t size) {
  ServerConfig c;
  c.file = test::file_pattern(size);
  return c;
}

// The "udp-" prefix keeps these files apart from the other suites' files in the shared test temp
// directory.
std::string temp_file(const std::string& name) { return testing::TempDir() + "udp-" + name; }

void write_file(const std::string& path, const test::Bytes& data) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

test::Bytes read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // The buffer is sized from the file on disk, so a short download shows up as a size mismatch in
  // the comparison, not as trailing zeros.
  test::Bytes data(std::filesystem::file_size(path));
  in.read(reinterpret_cast<char*>(data.data()), static_cast<std::streamsize>(data.size()));
  return data;
}

// The client's side of the session was sound, whatever the server did.
void expect_sound_session(const UdpBridge& bridge) {
  // The wait for Close comes first so that the record read next is complete; without it the checks
  // could run while the client is still sending.
  ASSERT_TRUE(bridge.wait_for_close());
  const test::BridgeRecord record = bridge.record();
  EXPECT_EQ(record.bad_segments, 0u);
  EXPECT_EQ(record.bad_acks, 0u);
  // Tag 1 and key 1 are the session values the command-line client is expected to use, and
  // sequence 0 must be the first segment it sends.
  EXPECT_EQ(record.tag, 1);
  EXPECT_EQ(record.key, 1u);
  ASSERT_FALSE(record.client_sequences.empty());
  EXPECT_EQ(record.client_sequences.front(), 0);
}

// name doubles as the test name suffix and the temp file name; extra_options are client options
// placed before the command.
struct FaultCase {
  const char* name;
  ScriptFaults faults;
  std::vector<std::string> extra_options;
};

class DownloadOverUdp : public testing::TestWithParam<FaultCase> {};

TEST_P(DownloadOverUdp, WritesTheWholeFileByteExact) {
  FakeServer server(config(kFileSize));
  UdpBridge bridge(server.port(), GetParam().faults);
  const std::string path = temp_file(std::string(GetParam().name) + ".bin");
  // Extra options such as --drop go before the command, so they are parsed as client options and
  // not as arguments of download.
  std::vector<std::string> args = GetParam().extra_options;
  args.insert(args.end(), {"download", "7", path});
  const Outcome outcome = run_udp(bridge.port(), args);
  ASSERT_EQ(outcome.status, kExitOk) << outcome.err;
  EXPECT_EQ(read_file(path), test::file_pattern(kFileSize));
  std::filesystem::remove(path);
  EXPECT_NE(outcome.out.find("downloaded file id 7 (" + std::to_string(kFileSize) + " bytes)"), std::string::npos);
  EXPECT_NE(outcome.err.find("udp: "), std::string::npos) << outcome.err;
  expect_sound_session(bridge);
  // Waiting until the fake server is idle makes its request log final before the first and last
  // request codes are checked.
  ASSERT_TRUE(server.wait_until_idle(test::kPatience));
  const auto requests = server.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.front().code, test::kOpenVideoCode);
  EXPECT_EQ(requests.back().code, test::kCloseVideoCode);
}

// Starts from the default ScriptFaults and lets a captureless lambda set only the fields a case
// varies, so every other fault keeps its default.
ScriptFaults faults_with(void (*set)(ScriptFaults&)) {
  ScriptFaults f;
  set(f);
  return f;
}

// dropped_at_random sets no bridge fault and relies on the client's own --drop; everything_at_once
// combines every bridge fault with client drops, and losses there hit every 5th segment.
INSTANTIATE_TEST_SUITE_P(
    Faults, DownloadOverUdp,
    testing::Values(FaultCase{"clean", {}, {}},
                    FaultCase{"swapped_pairs", faults_with([](ScriptFaults& f) { f.swap_pairs = true; }), {}},
                    FaultCase{"duplicates", faults_with([](ScriptFaults& f) { f.duplicate = true; }), {}},
                    FaultCase{"foreign_segments", faults_with([](ScriptFaults& f) { f.foreign_segments = true; }), {}},
                    FaultCase{"keep_alives", faults_with([](ScriptFaults& f) { f.keep_alives = true; }), {}},
                    FaultCase{"losses", faults_with([](ScriptFaults& f) { f.lose_every = 7; }), {}},
                    FaultCase{"client_segments_ignored_at_first",
                              faults_with([](ScriptFaults& f) { f.ignore_client_segments = 2; }),
                              {}},
                    FaultCase{"dropped_at_random", {}, {"--drop", "10"}},
                    FaultCase{"everything_at_once",
                              faults_with([](ScriptFaults& f) {
                                f.swap_pairs = f.duplicate = f.foreign_segments = f.keep_alives = true;
                                f.lose_every = 5;
                              }),
                              {"--drop", "5"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(UdpCommands, DropReportsHowManyDatagramsItDiscarded) {
  FakeServer server(config(kFileSize));
  UdpBridge bridge(server.port());
  const std::string path = temp_file("drop-count.bin");
  write_file(path, test::file_pattern(kFileSize));
  // verify reads the whole file over the session, so with over two thousand datagrams a 20 % drop
  // rate gives a large enough sample for the bounds below.
  const Outcome outcome = run_udp(bridge.port(), {"--drop", "20", "verify", "7", path});
  std::filesystem::remove(path);
  ASSERT_EQ(outcome.status, kExitOk) << outcome.err;
  std::smatch match;
  // The two captured numbers are what the client reports on stderr.
  const std::regex line("udp: (\\d+) datagrams received, (\\d+) dropped at random");
  ASSERT_TRUE(std::regex_search(outcome.err, match, line)) << outcome.err;
  const auto received = std::stoull(match[1]);
  const auto dropped = std::stoull(match[2]);
  // Over two thousand datagrams at 20 %: some are dropped, far from all.
  EXPECT_GT(dropped, 0u);
  // Received counts include the dropped ones, so at 20 % about a fifth are expected; half is a
  // loose bound that still catches a drop rate far off the requested one.
  EXPECT_LT(dropped, received / 2);
}

TEST(UdpCommands, ListIsTheCompressedListOfATaggedSession) {
  FakeServer server(config(1000));
  UdpBridge bridge(server.port());
  // A 1000-byte file is enough here, because only the listing travels over the session.
  const Outcome outcome = run_udp(bridge.port(), {"list", "--strict"});
  ASSERT_EQ(outcome.status, kExitOk) << outcome.err;
  EXPECT_NE(outcome.out.find("[file] id 7  1000 bytes  /nas/videos/clip.mp4"), std::string::npos) << outcome.out;
  expect_sound_session(bridge);
}

TEST(UdpCommands, SeekTestChecksEveryStep) {
  FakeServer server(config(kFileSize));
  // swap_pairs makes every pair of segments arrive in reverse order, so each seek's reply has to
  // be reordered before it can be checked.
  UdpBridge bridge(server.port(), faults_with([](ScriptFaults& f) { f.swap_pairs = true; }));
  const std::string path = temp_file("seek.bin");
  write_file(path, test::file_pattern(kFileSize));
  const Outcome outcome = run_udp(bridge.port(), {"seek-test", "7", path});
  std::filesystem::remove(path);
  ASSERT_EQ(outcome.status, kExitOk) << outcome.err;
  EXPECT_NE(outcome.out.find("seek test of file id 7 passed"), std::string::npos) << outcome.out;
  expect_sound_session(bridge);
}

TEST(UdpCommands, ThroughputRuns) {
  FakeServer server(config(kFileSize));
  UdpBridge bridge(server.port());
  // No Close check follows; the stderr line prefixed "session 1" is what shows the run used UDP.
  const Outcome throughput = run_udp(bridge.port(), {"throughput", "7", "--seconds", "0.2"});
  ASSERT_EQ(throughput.status, kExitOk) << throughput.err;
  EXPECT_NE(throughput.out.find("RESULT mbps="), std::string::npos);
  EXPECT_NE(throughput.err.find("session 1: udp: "), std::string::npos) << throughput.err;
}

TEST(UdpCommands, HoldRuns) {
  FakeServer server(config(kFileSize));
  UdpBridge bridge(server.port());
  // Zero seconds makes hold release the file at once, so the test checks the open and release path
  // and not the timing.
  const Outcome hold = run_udp(bridge.port(), {"hold", "7", "--seconds", "0"});
  ASSERT_EQ(hold.status, kExitOk) << hold.err;
  EXPECT_NE(hold.out.find("released"), std::string::npos);
  expect_sound_session(bridge);
}

TEST(UdpCommands, AServerThatEndsTheSessionIsReported) {
  FakeServer server(config(kFileSize));
  // 300000 server bytes is far less than kFileSize, so SessionClosed arrives in the middle of the
  // download and must end it with a failure.
  UdpBridge bridge(server.port(), faults_with([](ScriptFaults& f) { f.close_session_after = 300000; }));
  const Outcome outcome = run_udp(bridge.port(), {"download", "7", temp_file("closed.bin")});
  std::filesystem::remove(temp_file("closed.bin"));
  EXPECT_EQ(outcome.status, kExitFailure);
  EXPECT_NE(outcome.err.find("server closed the session"), std::string::npos) << outcome.err;
}

TEST(UdpCommands, NothingListeningIsReported) {
  // An unused UDP port: take one and let it go.
  std::uint16_t port = 0;
  {
    // Binding a scratch socket and closing it at the end of the block yields a port that most
    // likely has no listener.
    test::UdpPeer scratch;
    port = scratch.port();
  }
  // A 2-second timeout is passed so that waiting for an answer that never comes does not take the
  // default 10 seconds.
  const Outcome outcome = run_udp(port, {"--timeout", "2", "list"});
  EXPECT_EQ(outcome.status, kExitFailure);
  EXPECT_NE(outcome.err.find("nothing answers on 127.0.0.1:" + std::to_string(port)), std::string::npos) << outcome.err;
}

}  // namespace
}  // namespace morvane_headset::cli
