// Command-line parsing: defaults, every option, and the mistakes that make
// the program exit with status 2.
#include "cli/options.h"

#include <gtest/gtest.h>

#include <unistd.h>
#include "support/named_case.h"

#include <string>
#include <vector>

namespace morvane_headset::cli {
namespace {

using test::PrintTo;

// parse_options yields either Options or a UsageError; an error is recorded as a test failure, and
// default Options are returned so the test can go on.
Options parse_ok(const std::vector<std::string>& args) {
  auto parsed = parse_options(args);
  if (const auto* usage = std::get_if<UsageError>(&parsed)) {
    ADD_FAILURE() << usage->message;
    return {};
  }
  return std::get<Options>(parsed);
}

TEST(Options, Defaults) {
  const Options options = parse_ok({"list"});
  EXPECT_EQ(options.command, Command::kList);
  EXPECT_EQ(options.host, "127.0.0.1");
  EXPECT_EQ(options.port, 20330);
  // The default guid appends the process id, so it differs between runs.
  EXPECT_EQ(options.guid, "morvane-headset-" + std::to_string(::getpid()));
  EXPECT_EQ(options.name, "morvane-headset");
  // A tagged session exists by default; --legacy removes it, as the next test shows.
  ASSERT_TRUE(options.session.has_value());
  EXPECT_EQ(options.session->tag, 1);
  EXPECT_EQ(options.session->key, 1u);
  EXPECT_EQ(options.timeout, std::chrono::milliseconds(10000));
  EXPECT_FALSE(options.large);
  // The default window is 10 MiB: 10 × 1024 × 1024 = 10485760 bytes.
  EXPECT_EQ(options.window_bytes(), 10485760);
  EXPECT_FALSE(options.json);
}

TEST(Options, EveryGlobalOption) {
  // Global options come before the command, and throughput then takes its file id, --seconds and
  // --sessions. A negative tag and the largest 32-bit key are both accepted.
  const Options options =
      parse_ok({"--host",  "::1",        "--port", "2000",       "--guid",    "G",          "--name",   "N",
                "--tag",   "-3",         "--key",  "4294967295", "--timeout", "0.25",       "--window", "4096",
                "--large", "throughput", "12",     "--seconds",  "1.5",       "--sessions", "4"});
  EXPECT_EQ(options.host, "::1");
  EXPECT_EQ(options.port, 2000);
  EXPECT_EQ(options.guid, "G");
  EXPECT_EQ(options.name, "N");
  ASSERT_TRUE(options.session.has_value());
  EXPECT_EQ(options.session->tag, -3);
  EXPECT_EQ(options.session->key, 4294967295u);
  // Fractional seconds are kept: 0.25 becomes 250 ms.
  EXPECT_EQ(options.timeout, std::chrono::milliseconds(250));
  EXPECT_TRUE(options.large);
  // An explicit --window wins over --large.
  EXPECT_EQ(options.window_bytes(), 4096);
  EXPECT_EQ(options.command, Command::kThroughput);
  EXPECT_EQ(options.file_id, 12);
  EXPECT_DOUBLE_EQ(options.seconds, 1.5);
  EXPECT_EQ(options.sessions, 4);
}

TEST(Options, LegacyDropsTheTagAndLargeWidensTheDefaultWindow) {
  // --legacy removes the session even though --tag follows it, and --large triples the default
  // window to 30 MiB, which is 31457280 bytes.
  const Options options = parse_ok({"--legacy", "--tag", "5", "--large", "download", "3", "out.bin"});
  EXPECT_FALSE(options.session.has_value());
  EXPECT_EQ(options.window_bytes(), 31457280);
  EXPECT_EQ(options.command, Command::kDownload);
  EXPECT_EQ(options.file_id, 3);
  EXPECT_EQ(options.path, "out.bin");
}

TEST(Options, CommandOptionsMayComeBeforeArguments) {
  // Command options may come before the positional argument, and hold accepts zero seconds.
  const Options options = parse_ok({"hold", "--seconds", "0", "9"});
  EXPECT_EQ(options.command, Command::kHold);
  EXPECT_EQ(options.file_id, 9);
  EXPECT_DOUBLE_EQ(options.seconds, 0.0);
  // --json and --strict are list options and may follow the command.
  EXPECT_TRUE(parse_ok({"list", "--json"}).json);
  EXPECT_TRUE(parse_ok({"list", "--strict"}).strict);
}

TEST(Options, UdpAndDiscovery) {
  const Options defaults = parse_ok({"probe"});
  EXPECT_EQ(defaults.command, Command::kProbe);
  // The UDP port defaults to 20331, one above the TCP default of 20330.
  EXPECT_EQ(defaults.udp_port, 20331);
  EXPECT_FALSE(defaults.udp);
  EXPECT_EQ(defaults.drop_percent, 0);
  EXPECT_FALSE(defaults.password.has_value());
  // --drop is accepted here because --udp is also given, and its value may be fractional.
  const Options udp = parse_ok({"--udp", "--udp-port", "4000", "--drop", "12.5", "list"});
  EXPECT_TRUE(udp.udp);
  EXPECT_EQ(udp.udp_port, 4000);
  EXPECT_DOUBLE_EQ(udp.drop_percent, 12.5);
  // discover takes --seconds, --password, --json, --listen and --announce-port after the command.
  const Options discover = parse_ok({"discover", "--seconds", "3", "--password", "pw", "--json", "--listen",
                                     "127.0.0.1", "--announce-port", "17000"});
  EXPECT_EQ(discover.command, Command::kDiscover);
  EXPECT_DOUBLE_EQ(discover.seconds, 3);
  EXPECT_EQ(discover.password, "pw");
  EXPECT_TRUE(discover.json);
  EXPECT_EQ(discover.listen_address, "127.0.0.1");
  EXPECT_EQ(discover.announce_port, 17000);
  // By default discover listens on every IPv4 address, at port 16008.
  EXPECT_EQ(parse_ok({"discover"}).listen_address, "0.0.0.0");
  EXPECT_EQ(parse_ok({"discover"}).announce_port, 16008);
}

TEST(Options, HelpNeedsNoCommand) {
  // --help, -h and the help command all select kHelp, with no other command needed.
  EXPECT_EQ(parse_ok({"--help"}).command, Command::kHelp);
  // A help flag wins even after a global option, and even before an unknown word that would
  // otherwise be a usage error.
  EXPECT_EQ(parse_ok({"--port", "1", "-h", "whatever"}).command, Command::kHelp);
  EXPECT_EQ(parse_ok({"help"}).command, Command::kHelp);
}

struct UsageCase {
  const char* name;
  std::vector<std::string> args;
  // Only a substring of the message is checked, so fuller wording still passes.
  const char* message_part;
};

class OptionsUsageErrors : public testing::TestWithParam<UsageCase> {};

TEST_P(OptionsUsageErrors, AreReported) {
  auto parsed = parse_options(GetParam().args);
  const auto* usage = std::get_if<UsageError>(&parsed);
  // Every case must yield a UsageError, never Options.
  ASSERT_NE(usage, nullptr);
  EXPECT_NE(usage->message.find(GetParam().message_part), std::string::npos) << usage->message;
}

// The cases cover, among others, an empty line, global options after the command, a port of 0 or
// 65536, timeouts under 1 ms, a file id of 0, options that belong to another command, 257
// sessions, --drop without --udp or above 100, and --udp with --legacy. The messages quote the
// rejected value, as in not '80x'.
INSTANTIATE_TEST_SUITE_P(
    Mistakes, OptionsUsageErrors,
    testing::Values(UsageCase{"nothing", {}, "no command given"},
                    UsageCase{"unknown_command", {"play"}, "unknown command 'play'"},
                    UsageCase{"unknown_option", {"--fast", "list"}, "unknown option '--fast'"},
                    UsageCase{"missing_value", {"--port"}, "--port needs a value"},
                    UsageCase{"port_zero", {"--port", "0", "list"}, "--port wants a whole number from 1 to 65535"},
                    UsageCase{"port_too_big", {"--port", "65536", "list"}, "not '65536'"},
                    UsageCase{"port_junk", {"--port", "80x", "list"}, "not '80x'"},
                    UsageCase{"negative_key", {"--key", "-1", "list"}, "--key"},
                    UsageCase{"timeout_zero", {"--timeout", "0", "list"}, "--timeout must be at least 0.001 seconds"},
                    UsageCase{"timeout_below_a_millisecond", {"--timeout", "0.0004", "list"}, "at least 0.001"},
                    UsageCase{"timeout_junk", {"--timeout", "soon", "list"}, "number of seconds"},
                    UsageCase{"window_zero", {"--window", "0", "list"}, "--window"},
                    UsageCase{"missing_arguments", {"download", "3"}, "download takes 2 arguments, got 1"},
                    UsageCase{"extra_argument", {"list", "x"}, "list takes 0 arguments, got 1"},
                    UsageCase{"file_id_zero", {"verify", "0", "x"}, "file id must be"},
                    UsageCase{"file_id_junk", {"hold", "seven"}, "not 'seven'"},
                    UsageCase{"option_of_another_command",
                              {"download", "1", "x", "--seconds", "3"},
                              "download does not take '--seconds'"},
                    UsageCase{"json_elsewhere", {"hold", "1", "--json"}, "hold does not take '--json'"},
                    UsageCase{
                        "strict_elsewhere", {"download", "1", "x", "--strict"}, "download does not take '--strict'"},
                    UsageCase{"negative_seconds", {"hold", "1", "--seconds", "-1"}, "number of seconds"},
                    UsageCase{"too_many_sessions", {"throughput", "1", "--sessions", "257"}, "--sessions"},
                    UsageCase{"global_option_after_command", {"list", "--port", "5"}, "list does not take '--port'"},
                    UsageCase{"drop_without_udp", {"--drop", "5", "list"}, "--drop works only with --udp"},
                    UsageCase{"drop_above_100", {"--udp", "--drop", "101", "list"}, "--drop wants a percentage"},
                    UsageCase{"drop_junk", {"--udp", "--drop", "much", "list"}, "not 'much'"},
                    UsageCase{"udp_legacy", {"--udp", "--legacy", "list"}, "--udp needs a tagged hello"},
                    UsageCase{"udp_port_zero", {"--udp-port", "0", "probe"}, "--udp-port wants a whole number"},
                    UsageCase{"password_elsewhere", {"list", "--password", "x"}, "list does not take '--password'"},
                    UsageCase{"listen_with_probe", {"probe", "--listen", "::"}, "probe does not take '--listen'"},
                    UsageCase{"probe_takes_no_argument", {"probe", "1.2.3.4"}, "probe takes 0 arguments, got 1"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace morvane_headset::cli
