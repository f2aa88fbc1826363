// The commands end to end against the loopback test server: what they print,
// what they write, the requests they make, and how they report a broken
// server. Everything stays on 127.0.0.1.
#include "cli/commands.h"
#include "support/cli_run.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "support/fake_server.h"
#include "support/named_case.h"
#include "support/socket_pair.h"

namespace morvane_headset::cli {
namespace {

using test::PrintTo;

using test::Bytes;
using test::FakeServer;
using test::Faults;
using test::ServerConfig;

// Just over 3 MiB and not a whole number of MiB, so the transfer ends on a partial chunk.
constexpr std::size_t kFileSize = 3 * 1024 * 1024 + 12345;

using test::Outcome;

// The port and timeout are inserted ahead of the caller's arguments, since global options come
// before the command.
Outcome run_cli(std::uint16_t port, std::vector<std::string> args) {
  args.insert(args.begin(), {"--port", std::to_string(port), "--timeout", "10"});
  return test::run_command_line(args);
}

class TempDir {
 public:
  // mkdtemp replaces the XXXXXX in place, which is why it is given pattern's own writable buffer.
  TempDir() {
    std::string pattern = testing::TempDir() + "headset-XXXXXX";
    path_ = ::mkdtemp(pattern.data());
  }
  // Removes the folder along with everything the test wrote into it.
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

void write_file(const std::string& path, const Bytes& data) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

Bytes read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // The buffer is sized from the file system, so the whole file is read in one call.
  Bytes data(std::filesystem::file_size(path));
  in.read(reinterpret_cast<char*>(data.data()), static_cast<std::streamsize>(data.size()));
  return data;
}

// Serves the deterministic test pattern of the given size, with no faults unless some are passed.
ServerConfig config(std::size_t size, Faults faults = {}) {
  ServerConfig c;
  c.file = test::file_pattern(size);
  c.faults = faults;
  return c;
}

// ---- list -------------------------------------------------------------------

struct HelloCase {
  // options are the global flags under test; tagged, tag and key are what the server must record
  // from the hello.
  const char* name;
  std::vector<std::string> options;
  bool tagged;
  std::int32_t tag;
  std::uint32_t key;
};

class ListCommand : public testing::TestWithParam<HelloCase> {};

// Each run sends exactly one hello. The listing must show the folder, its file, the stream URL and
// the SMB line.
TEST_P(ListCommand, PrintsTheTreeForTaggedAndLegacyHellos) {
  FakeServer server(config(1000));
  std::vector<std::string> args = GetParam().options;
  args.insert(args.end(), {"--guid", "G-1", "--name", "Quest", "list"});
  const Outcome outcome = run_cli(server.port(), args);
  ASSERT_EQ(outcome.status, kExitOk) << outcome.err;
  EXPECT_EQ(outcome.err, "");
  EXPECT_NE(
      outcome.out.find("  [dir]  id 1  1000 bytes  /nas/videos\n    [file] id 7  1000 bytes  /nas/videos/clip.mp4\n"),
      std::string::npos)
      << outcome.out;
  EXPECT_NE(outcome.out.find("  http://127.0.0.1:8080/live.m3u8\n"), std::string::npos) << outcome.out;
  EXPECT_NE(outcome.out.find("  SMB  port 445"), std::string::npos) << outcome.out;
  const auto hellos = server.hellos();
  ASSERT_EQ(hellos.size(), 1u);
  EXPECT_EQ(hellos[0].guid, "G-1");
  EXPECT_EQ(hellos[0].name, "Quest");
  EXPECT_EQ(hellos[0].tagged, GetParam().tagged);
  EXPECT_EQ(hellos[0].tag, GetParam().tag);
  EXPECT_EQ(hellos[0].key, GetParam().key);
}

// Without flags the hello is tagged with tag 1 and key 1; with --legacy no tag is sent and the
// server records zeros.
INSTANTIATE_TEST_SUITE_P(Hellos, ListCommand,
                         testing::Values(HelloCase{"tagged_default", {}, true, 1, 1},
                                         HelloCase{"tagged_given", {"--tag", "9", "--key", "77"}, true, 9, 77},
                                         HelloCase{"legacy", {"--legacy"}, false, 0, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// nodes[1] is the file with id 7 and 1000 bytes, shown under the folder in the text listing.
TEST(ListCommandJson, PrintsOneObject) {
  FakeServer server(config(1000));
  const Outcome outcome = run_cli(server.port(), {"list", "--json"});
  ASSERT_EQ(outcome.status, kExitOk) << outcome.err;
  const auto json = nlohmann::json::parse(outcome.out);
  EXPECT_EQ(json["folders"][0]["nodes"][1]["id"], 7);
  EXPECT_EQ(json["folders"][0]["nodes"][1]["size"], 1000);
}

// status is the expected exit code: a plain run only warns, while --strict turns the warning into
// a failure.
struct ListWarningCase {
  const char* name;
  std::vector<std::string> args;
  int status;
};

class ListWarnings : public testing::TestWithParam<ListWarningCase> {};

// The server sends the list in the other kind of frame, compressed to a legacy hello and plain to
// a tagged one. The warning names the mismatch, and the list is still printed.
TEST_P(ListWarnings, ReportAListInTheWrongKindOfFrame) {
  Faults faults;
  faults.swapped_list_frame = true;
  FakeServer server(config(1000, faults));
  const Outcome outcome = run_cli(server.port(), GetParam().args);
  EXPECT_EQ(outcome.status, GetParam().status);
  // The legacy cases are exactly those whose arguments begin with --legacy.
  const bool legacy = GetParam().args.front() == "--legacy";
  EXPECT_NE(outcome.err.find(legacy ? "warning: the resource list came compressed to a legacy hello"
                                    : "warning: the resource list came plain to a tagged hello"),
            std::string::npos)
      << outcome.err;
  EXPECT_NE(outcome.out.find("[file] id 7"), std::string::npos) << outcome.out;
}

INSTANTIATE_TEST_SUITE_P(Frames, ListWarnings,
                         testing::Values(ListWarningCase{"tagged", {"list"}, kExitOk},
                                         ListWarningCase{"legacy", {"--legacy", "list"}, kExitOk},
                                         ListWarningCase{"tagged_strict", {"list", "--strict"}, kExitFailure},
                                         ListWarningCase{
                                             "legacy_strict", {"--legacy", "list", "--strict"}, kExitFailure}),
                         [](const auto& info) { return std::string(info.param.name); });

// An unknown frame ahead of the list is skipped rather than ending the run.
TEST(ListCommandJson, SkipsUnknownFramesBeforeTheList) {
  Faults faults;
  faults.unknown_frame_first = true;
  FakeServer server(config(1000, faults));
  EXPECT_EQ(run_cli(server.port(), {"list"}).status, kExitOk);
}

// ---- download and verify ----------------------------------------------------

TEST(DownloadCommand, WritesTheWholeFileByteExact) {
  // The whole file must arrive byte for byte. The first request opens id 7 and the last one closes
  // it.
  FakeServer server(config(kFileSize));
  TempDir dir;
  const Outcome outcome = run_cli(server.port(), {"download", "7", dir.file("out.bin")});
  ASSERT_EQ(outcome.status, kExitOk) << outcome.err;
  EXPECT_EQ(read_file(dir.file("out.bin")), test::file_pattern(kFileSize));
  EXPECT_NE(outcome.out.find("downloaded file id 7 (" + std::to_string(kFileSize) + " bytes) to "), std::string::npos)
      << outcome.out;
  EXPECT_NE(outcome.out.find(" MB/s"), std::string::npos);
  // Waits for the server to go idle, so the final close request has been recorded before the list
  // is read.
  ASSERT_TRUE(server.wait_until_idle(test::kPatience));
  const auto requests = server.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.front().code, test::kOpenVideoCode);
  EXPECT_EQ(requests.front().file_id_or_mode, 7);
  EXPECT_EQ(requests.back().code, test::kCloseVideoCode);
}

// With a 2 MiB window over 1 MiB chunks and an 11 MiB file, the window must move several times to
// finish.
TEST(DownloadCommand, KeepsTheWindowMovingPastTheOpeningWindow) {
  constexpr std::size_t kBeyondWindow = 11 * 1024 * 1024 + 7;
  ServerConfig c = config(kBeyondWindow);
  c.chunk_bytes = 1024 * 1024;
  FakeServer server(c);
  TempDir dir;
  const Outcome outcome = run_cli(server.port(), {"--window", "2097152", "download", "7", dir.file("out.bin")});
  ASSERT_EQ(outcome.status, kExitOk) << outcome.err;
  EXPECT_EQ(read_file(dir.file("out.bin")), test::file_pattern(kBeyondWindow));
  ASSERT_TRUE(server.wait_until_idle(test::kPatience));
  std::int64_t last_end = 0;
  // Mode 0 seeks carry the window end in second. Each end must pass the previous one, and the last
  // must exceed 10485760, far beyond the opening 2 MiB.
  for (const test::Request& request : server.requests()) {
    if (request.code != test::kSeekVideoCode) continue;
    EXPECT_EQ(request.file_id_or_mode, 0);
    EXPECT_GT(request.second, last_end);
    last_end = request.second;
  }
  EXPECT_GT(last_end, 10485760);
}

// Each case pairs server faults with a command line and a substring expected on stderr.
struct FailureCase {
  const char* name;
  Faults faults;
  std::vector<std::string> args;  // "OUT" stands for a path in the test's folder
  const char* error_part;
};

// The captureless lambdas in the cases convert to this function pointer and set a single fault.
Faults with(void (*set)(Faults&)) {
  Faults faults;
  set(faults);
  return faults;
}

class StreamingFailures : public testing::TestWithParam<FailureCase> {};

// A correct local copy is always written, so a verify or seek-test failure can only come from the
// server's faults.
TEST_P(StreamingFailures, ExitWithStatusOneAndSayWhy) {
  FakeServer server(config(kFileSize, GetParam().faults));
  TempDir dir;
  write_file(dir.file("local.bin"), test::file_pattern(kFileSize));
  std::vector<std::string> args = GetParam().args;
  for (std::string& arg : args) {
    if (arg == "OUT") arg = dir.file("out.bin");
    if (arg == "LOCAL") arg = dir.file("local.bin");
  }
  const Outcome outcome = run_cli(server.port(), args);
  EXPECT_EQ(outcome.status, kExitFailure) << outcome.out;
  EXPECT_NE(outcome.err.find(GetParam().error_part), std::string::npos) << outcome.err;
}

// gap_in_stream makes a chunk start at 600001 while the client expects 600000. unknown_file and
// folder use ids 8 and 1 against the fixed list, where 1 is the folder. verify_missing_local
// points verify at the OUT path, which is never written.
INSTANTIATE_TEST_SUITE_P(
    Faults, StreamingFailures,
    testing::Values(FailureCase{"open_failed",
                                with([](Faults& f) { f.fail_open = true; }),
                                {"download", "7", "OUT"},
                                "open failed for file id 7"},
                    FailureCase{"banned",
                                with([](Faults& f) { f.banned = true; }),
                                {"download", "7", "OUT"},
                                "banned by the server"},
                    FailureCase{"closed_midway",
                                with([](Faults& f) { f.close_at = 1024 * 1024; }),
                                {"download", "7", "OUT"},
                                "server closed the connection"},
                    FailureCase{"gap_in_stream",
                                with([](Faults& f) { f.skip_at = 600000; }),
                                {"download", "7", "OUT"},
                                "chunk at offset 600001, expected offset 600000"},
                    FailureCase{"closed_before_list",
                                with([](Faults& f) { f.close_after_hello = true; }),
                                {"list"},
                                "server closed the connection before sending the resource list"},
                    FailureCase{"unknown_file", {}, {"download", "8", "OUT"}, "file id 8 is not in the resource list"},
                    FailureCase{"folder", {}, {"download", "1", "OUT"}, "file id 1 is a folder"},
                    FailureCase{"corrupt_byte",
                                with([](Faults& f) { f.corrupt_byte = 2000000; }),
                                {"verify", "7", "LOCAL"},
                                "data differs from the local file at offset 2000000"},
                    FailureCase{"seek_test_corrupt_byte",
                                with([](Faults& f) { f.corrupt_byte = 1000; }),
                                {"seek-test", "7", "LOCAL"},
                                "open: data differs from the local file at offset 1000"},
                    FailureCase{"seek_test_data_past_end",
                                with([](Faults& f) { f.data_past_end = true; }),
                                {"seek-test", "7", "LOCAL"},
                                "is outside the file"},
                    FailureCase{"verify_missing_local", {}, {"verify", "7", "OUT"}, "cannot open"}),
    [](const auto& info) { return std::string(info.param.name); });

// flipped is the index of a byte to alter in the local copy, if any; first_difference is the
// offset the error must report.
struct LocalCopyCase {
  const char* name;
  std::size_t local_size;
  std::optional<std::size_t> flipped;
  std::size_t first_difference;
};

class VerifyCommand : public testing::TestWithParam<LocalCopyCase> {};

TEST_P(VerifyCommand, ReportsTheFirstDifferingOffset) {
  FakeServer server(config(kFileSize));
  TempDir dir;
  Bytes local = test::file_pattern(GetParam().local_size);
  // XOR with 0x01 flips only the lowest bit, so exactly one byte differs.
  if (GetParam().flipped) local[*GetParam().flipped] ^= 0x01;
  write_file(dir.file("local.bin"), local);
  const Outcome outcome = run_cli(server.port(), {"verify", "7", dir.file("local.bin")});
  EXPECT_EQ(outcome.status, kExitFailure);
  EXPECT_NE(
      outcome.err.find("data differs from the local file at offset " + std::to_string(GetParam().first_difference)),
      std::string::npos)
      << outcome.err;
}

// A shorter copy first differs at its own end, kFileSize - 10. A longer one differs at kFileSize,
// where the server's data stops.
INSTANTIATE_TEST_SUITE_P(LocalCopies, VerifyCommand,
                         testing::Values(LocalCopyCase{"flipped_byte", kFileSize, 1234567, 1234567},
                                         LocalCopyCase{"flipped_last_byte", kFileSize, kFileSize - 1, kFileSize - 1},
                                         LocalCopyCase{"shorter", kFileSize - 10, std::nullopt, kFileSize - 10},
                                         LocalCopyCase{"longer", kFileSize + 1, std::nullopt, kFileSize}),
                         [](const auto& info) { return std::string(info.param.name); });

// A byte-identical copy exits 0 even with a legacy hello and the large-buffer option.
TEST(VerifyCommandMatch, ExitsZeroOnAnIdenticalCopy) {
  FakeServer server(config(kFileSize));
  TempDir dir;
  write_file(dir.file("local.bin"), test::file_pattern(kFileSize));
  const Outcome outcome = run_cli(server.port(), {"--legacy", "--large", "verify", "7", dir.file("local.bin")});
  ASSERT_EQ(outcome.status, kExitOk) << outcome.err;
  EXPECT_NE(outcome.out.find("file id 7 matches "), std::string::npos) << outcome.out;
  ASSERT_TRUE(server.wait_until_idle(test::kPatience));
  EXPECT_EQ(server.requests().front().second, 1);  // large-buffer flag
}

// ---- seek-test, hold, throughput ---------------------------------------------

TEST(SeekTestCommand, PassesWithChunksStillInFlightAfterEachSeek) {
  // The server sends one stale chunk after each seek, so the seek test must ignore data from
  // before the seek.
  constexpr std::size_t kSize = 5 * 1024 * 1024 + 333;
  Faults faults;
  faults.stale_chunk_on_seek = true;
  FakeServer server(config(kSize, faults));
  TempDir dir;
  write_file(dir.file("local.bin"), test::file_pattern(kSize));
  const Outcome outcome = run_cli(server.port(), {"seek-test", "7", dir.file("local.bin")});
  ASSERT_EQ(outcome.status, kExitOk) << outcome.err;
  EXPECT_NE(outcome.out.find("seek test of file id 7 passed"), std::string::npos) << outcome.out;
  ASSERT_TRUE(server.wait_until_idle(test::kPatience));
  std::vector<std::int64_t> seeks;
  // Only seeks with mode 1 or above are collected; mode 0 seeks move the window.
  for (const test::Request& request : server.requests()) {
    if (request.code == test::kSeekVideoCode && request.file_id_or_mode >= 1) seeks.push_back(request.position);
  }
  // Exactly four seeks: one backward, one forward, one past the end of the file, and one back to
  // 0.
  ASSERT_EQ(seeks.size(), 4u);
  EXPECT_LT(seeks[0], seeks[1]);                          // backward, then forward
  EXPECT_GT(seeks[2], static_cast<std::int64_t>(kSize));  // past the end
  EXPECT_EQ(seeks[3], 0);
}

// With --seconds 0 the hold ends at once, but it still opens the file and then sets a mode 0
// window ending at 1 << 62.
TEST(HoldCommand, AsksForAHugeWindowAndStopsReading) {
  FakeServer server(config(kFileSize));
  const Outcome outcome = run_cli(server.port(), {"hold", "7", "--seconds", "0"});
  ASSERT_EQ(outcome.status, kExitOk) << outcome.err;
  ASSERT_TRUE(server.wait_until_idle(test::kPatience));
  const auto requests = server.requests();
  ASSERT_GE(requests.size(), 2u);
  EXPECT_EQ(requests[0].code, test::kOpenVideoCode);
  EXPECT_EQ(requests[1].code, test::kSeekVideoCode);
  EXPECT_EQ(requests[1].file_id_or_mode, 0);
  EXPECT_EQ(requests[1].second, std::int64_t{1} << 62);
}

// sessions is how many numbered session lines must be printed and how many distinct hello GUIDs
// the server must see.
struct ThroughputCase {
  const char* name;
  std::size_t file_size;
  std::vector<std::string> extra;
  std::size_t sessions;
};

class ThroughputCommand : public testing::TestWithParam<ThroughputCase> {};

// Every session must say hello with its own GUID, so the number of distinct GUIDs equals the
// session count.
TEST_P(ThroughputCommand, PrintsEverySessionAndTheResultLine) {
  FakeServer server(config(GetParam().file_size));
  std::vector<std::string> args = {"--guid", "T", "throughput", "7"};
  args.insert(args.end(), GetParam().extra.begin(), GetParam().extra.end());
  const Outcome outcome = run_cli(server.port(), args);
  ASSERT_EQ(outcome.status, kExitOk) << outcome.err;
  for (std::size_t i = 1; i <= GetParam().sessions; ++i) {
    EXPECT_NE(outcome.out.find("session " + std::to_string(i) + ": "), std::string::npos) << outcome.out;
  }
  EXPECT_NE(outcome.out.find("\nRESULT mbps="), std::string::npos) << outcome.out;
  EXPECT_NE(outcome.out.find(" ttfb_open_ms="), std::string::npos);
  EXPECT_NE(outcome.out.find(" ttfb_seek_ms="), std::string::npos);
  // A set drops repeats, so a GUID reused by two sessions would leave the count short.
  std::set<std::string> guids;
  for (const test::Hello& hello : server.hellos()) guids.insert(hello.guid);
  EXPECT_EQ(guids.size(), GetParam().sessions);
}

INSTANTIATE_TEST_SUITE_P(Runs, ThroughputCommand,
                         testing::Values(ThroughputCase{"one_session_no_time", kFileSize, {"--seconds", "0"}, 1},
                                         ThroughputCase{
                                             "three_sessions", kFileSize, {"--seconds", "0", "--sessions", "3"}, 3},
                                         // A tiny file ends at once, so the run starts over with seeks.
                                         ThroughputCase{"restarts_at_end_of_file", 1000, {"--seconds", "0.2"}, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

// The socket is bound but never listening, so connecting to its port is refused.
TEST(Commands, UnreachableServerIsAFailure) {
  const int bound_only = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(bound_only, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::getsockname(bound_only, reinterpret_cast<sockaddr*>(&address), &length), 0);
  // The socket stays bound during the run, so its port cannot be handed to another listener
  // meanwhile.
  const Outcome outcome = run_cli(ntohs(address.sin_port), {"list"});
  ::close(bound_only);
  EXPECT_EQ(outcome.status, kExitFailure);
  EXPECT_NE(outcome.err.find("cannot connect to 127.0.0.1 port"), std::string::npos) << outcome.err;
}

}  // namespace
}  // namespace morvane_headset::cli
