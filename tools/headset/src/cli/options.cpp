// Parsing of the morvane-headset command line (see options.h and usage_text()).
#include "options.h"

#include <unistd.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <type_traits>

namespace morvane_headset::cli {
namespace {

constexpr std::int64_t kMillisecondsPerSecond = 1000;

// Whole-token integer parse; nothing on junk, signs where T has none, overflow.
template <class T>
std::optional<T> parse_integer(const std::string& text) {
  // from_chars accepts no leading '+' or whitespace, and parsing must consume the whole token.
  // Example: "12x" stops at 'x', so it is rejected rather than read as 12.
  T value{};
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  if (text.empty() || error != std::errc() || stop != end) return std::nullopt;
  return value;
}

// std::from_chars parses "inf" and "nan", so isfinite is needed to reject them. Decimal and
// exponent forms such as "1e-3" are accepted. --drop reuses this parser for percentages.
std::optional<double> parse_seconds(const std::string& text) {
  double value = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  if (text.empty() || error != std::errc() || stop != end || !std::isfinite(value) || value < 0) return std::nullopt;
  return value;
}

// The flags decide which command options command_arguments accepts. An option the command's flags
// do not allow falls through to the "does not take" error.
struct CommandInfo {
  const char* name;
  Command command;
  int positional;  // required arguments: file id, then a path
  bool takes_seconds;
  bool takes_sessions;
  bool takes_list_options;       // --json, --strict
  bool takes_discovery_options;  // --json, --password
  bool takes_listen_options;     // --listen, --announce-port
};

constexpr CommandInfo kCommands[] = {
    {"help", Command::kHelp, 0, false, false, false, false, false},
    {"list", Command::kList, 0, false, false, true, false, false},
    {"download", Command::kDownload, 2, false, false, false, false, false},
    {"verify", Command::kVerify, 2, false, false, false, false, false},
    {"throughput", Command::kThroughput, 1, true, true, false, false, false},
    {"seek-test", Command::kSeekTest, 2, false, false, false, false, false},
    {"hold", Command::kHold, 1, true, false, false, false, false},
    {"discover", Command::kDiscover, 0, true, false, false, true, true},
    {"probe", Command::kProbe, 0, false, false, false, true, false},
};

// The search is linear and exact, with no prefix matching, over the fixed table above.
const CommandInfo* find_command(const std::string& name) {
  for (const CommandInfo& info : kCommands) {
    if (name == info.name) return &info;
  }
  return nullptr;
}

class Parser {
 public:
  explicit Parser(std::span<const std::string> args) : args_(args) {}

  // Global options are read until the first token without a leading '-'. That token must name a
  // command, and everything after it belongs to the command.
  std::variant<Options, UsageError> run() {
    // The default GUID is set before any option is read, so a later --guid overrides it.
    options_.guid = kGuidPrefix + std::to_string(::getpid());
    while (ok() && !help_ && index_ < args_.size() && args_[index_].starts_with("-")) global_option();
    if (!ok()) return UsageError{error_};
    // --help stops parsing at once: later tokens are not checked, and the command was already set
    // to kHelp.
    if (help_) return options_;
    // --tag and --key fill tag_ in any order relative to --legacy; --legacy then discards them and
    // sends a hello without a tag.
    options_.session = legacy_ ? std::nullopt : std::optional<SessionTag>(tag_);
    if (index_ == args_.size()) return UsageError{"no command given"};
    const CommandInfo* info = find_command(args_[index_]);
    if (info == nullptr) return UsageError{"unknown command '" + args_[index_] + "'"};
    ++index_;
    options_.command = info->command;
    command_arguments(*info);
    if (ok()) remote_checks(*info);
    // These checks run after remote_checks because --relay turns on udp; so "--relay ... --drop 5"
    // passes without an explicit --udp.
    if (ok() && options_.drop_percent > 0 && !options_.udp) fail("--drop works only with --udp");
    if (ok() && options_.udp && legacy_) fail("--udp needs a tagged hello, not --legacy");
    if (!ok()) return UsageError{error_};
    return options_;
  }

 private:
  bool ok() const { return error_.empty(); }
  // Only the first failure is kept. Later steps keep running with ok() false, so their messages
  // never replace it.
  void fail(std::string message) {
    if (ok()) error_ = std::move(message);
  }

  // The value after option `name`, or nothing (and a failure) at the end.
  std::optional<std::string> value_of(const std::string& name) {
    if (index_ >= args_.size()) {
      fail(name + " needs a value");
      return std::nullopt;
    }
    // The next token is taken even if it looks like an option: "--host --port" sets host to
    // "--port".
    return args_[index_++];
  }

  // On any failure the target is left untouched. Example: "--port 0" fails with "from 1 to 65535,
  // not '0'".
  template <class T>
  void integer_option(const std::string& name, T& target, T min, T max) {
    const auto text = value_of(name);
    if (!text) return;
    const auto value = parse_integer<T>(*text);
    if (!value || *value < min || *value > max) {
      fail(name + " wants a whole number from " + std::to_string(min) + " to " + std::to_string(max) + ", not '" +
           *text + "'");
      return;
    }
    target = *value;
  }

  void seconds_option(const std::string& name, double& target) {
    const auto text = value_of(name);
    if (!text) return;
    const auto value = parse_seconds(*text);
    if (!value) return fail(name + " wants a number of seconds, not '" + *text + "'");
    target = *value;
  }

  void global_option() {
    const std::string name = args_[index_++];
    if (name == "--host") {
      if (auto value = value_of(name)) options_.host = *value;
    } else if (name == "--port") {
      integer_option<std::uint16_t>(name, options_.port, 1, std::numeric_limits<std::uint16_t>::max());
    } else if (name == "--guid") {
      if (auto value = value_of(name)) options_.guid = *value;
    } else if (name == "--name") {
      if (auto value = value_of(name)) options_.name = *value;
    } else if (name == "--legacy") {
      legacy_ = true;
    } else if (name == "--tag") {
      integer_option<std::int32_t>(name, tag_.tag, std::numeric_limits<std::int32_t>::min(),
                                   std::numeric_limits<std::int32_t>::max());
    } else if (name == "--key") {
      integer_option<std::uint32_t>(name, tag_.key, 0, std::numeric_limits<std::uint32_t>::max());
    } else if (name == "--timeout") {
      double seconds = 0;
      seconds_option(name, seconds);
      // Whole milliseconds, and at least one: a send timeout of 0 would mean none.
      const auto milliseconds = std::llround(seconds * kMillisecondsPerSecond);
      if (ok() && milliseconds < 1) fail("--timeout must be at least 0.001 seconds");
      options_.timeout = std::chrono::milliseconds(milliseconds);
    } else if (name == "--window") {
      std::int64_t window = 0;
      // Once --window is given, window_bytes() uses it and ignores the --large default.
      integer_option<std::int64_t>(name, window, 1, std::numeric_limits<std::int64_t>::max() / 4);
      options_.window = window;
    } else if (name == "--udp-port") {
      integer_option<std::uint16_t>(name, options_.udp_port, 1, std::numeric_limits<std::uint16_t>::max());
    } else if (name == "--udp") {
      options_.udp = true;
    } else if (name == "--drop") {
      const auto text = value_of(name);
      const auto percent = text ? parse_seconds(*text) : std::nullopt;
      // Any finite non-negative number up to 100 is accepted, fractions included, such as 0.5.
      if (text && (!percent || *percent > 100)) fail("--drop wants a percentage from 0 to 100, not '" + *text + "'");
      if (percent) options_.drop_percent = *percent;
    } else if (name == "--relay") {
      const auto text = value_of(name);
      // A relay address without a port gets kDefaultRelayUdpPort.
      const auto relay = text ? parse_host_port(*text, kDefaultRelayUdpPort) : std::nullopt;
      if (text && !relay) fail("--relay wants ADDR or ADDR:PORT (port 1 to 65535), not '" + *text + "'");
      if (relay) {
        options_.relay_host = relay->first;
        options_.relay_port = relay->second;
      }
    } else if (name == "--server-id") {
      const auto value = value_of(name);
      // An empty id and one longer than kMaxServerIdLength are both rejected. The given flag is
      // set even when the value was missing, but that case has already failed.
      if (value && (value->empty() || value->size() > kMaxServerIdLength)) {
        fail("--server-id wants 1 to " + std::to_string(kMaxServerIdLength) + " characters, not '" + *value + "'");
      }
      if (value) options_.server_id = *value;
      server_id_given_ = true;
    } else if (name == "--password") {
      if (auto value = value_of(name)) options_.remote_password = *value;
      password_given_ = true;
    } else if (name == "--large") {
      options_.large = true;
    } else if (name == "--help" || name == "-h") {
      options_.command = Command::kHelp;
      help_ = true;
    } else {
      fail("unknown option '" + name + "'");
    }
  }

  // --relay runs the command over a UDP session to a server found through
  // the relay, so it needs the ID and the password, and a command that
  // opens a session.
  void remote_checks(const CommandInfo& info) {
    // Without --relay, a stray --server-id or --password is an error. With it, checks run in
    // order, so only the first missing piece is reported.
    if (!options_.relay_host) {
      if (server_id_given_ || password_given_) fail("--server-id and --password go with --relay");
      return;
    }
    if (!server_id_given_) fail("--relay needs --server-id");
    if (!password_given_) fail("--relay needs --password");
    if (legacy_) fail("--relay runs over UDP, which needs a tagged hello, not --legacy");
    if (info.command == Command::kDiscover || info.command == Command::kProbe) {
      fail(std::string(info.name) + " works on the LAN only, not with --relay");
    }
    // The relay path only works over UDP, so udp is forced on here.
    options_.udp = true;
  }

  // Command options and positional arguments may be mixed in any order. A token with a single
  // leading '-', such as "-5", is taken as positional and then fails the file id check.
  void command_arguments(const CommandInfo& info) {
    std::vector<std::string> positional;
    while (ok() && index_ < args_.size()) {
      const std::string& arg = args_[index_++];
      if (arg == "--seconds" && info.takes_seconds) {
        seconds_option(arg, options_.seconds);
      } else if (arg == "--sessions" && info.takes_sessions) {
        integer_option<int>(arg, options_.sessions, 1, kMaxSessions);
      } else if (arg == "--json" && info.takes_list_options) {
        options_.json = true;
      } else if (arg == "--strict" && info.takes_list_options) {
        options_.strict = true;
      } else if (arg == "--json" && info.takes_discovery_options) {
        options_.json = true;
      } else if (arg == "--password" && info.takes_discovery_options) {
        if (auto value = value_of(arg)) options_.password = *value;
      } else if (arg == "--listen" && info.takes_listen_options) {
        if (auto value = value_of(arg)) options_.listen_address = *value;
      } else if (arg == "--announce-port" && info.takes_listen_options) {
        integer_option<std::uint16_t>(arg, options_.announce_port, 1, std::numeric_limits<std::uint16_t>::max());
      } else if (arg.starts_with("--")) {
        fail(std::string(info.name) + " does not take '" + arg + "'");
      } else {
        positional.push_back(arg);
      }
    }
    if (!ok()) return;
    // The positional count must match exactly; there are no optional positional arguments.
    if (static_cast<int>(positional.size()) != info.positional) {
      return fail(std::string(info.name) + " takes " + std::to_string(info.positional) + " argument" +
                  (info.positional == 1 ? "" : "s") + ", got " + std::to_string(positional.size()));
    }
    if (info.positional >= 1) {
      const auto id = parse_integer<std::int32_t>(positional[0]);
      // Zero, negative numbers and anything beyond int32 are rejected: "0" fails here, while "7"
      // sets file_id to 7.
      if (!id || *id < 1) return fail("file id must be a whole number of at least 1, not '" + positional[0] + "'");
      options_.file_id = *id;
    }
    if (info.positional >= 2) options_.path = positional[1];
  }

  std::span<const std::string> args_;
  std::size_t index_ = 0;
  Options options_;
  SessionTag tag_;
  bool legacy_ = false;
  bool help_ = false;
  bool server_id_given_ = false;
  bool password_given_ = false;
  std::string error_;
};

}  // namespace

std::optional<std::pair<std::string, std::uint16_t>> parse_host_port(const std::string& text,
                                                                     std::uint16_t default_port) {
  std::string host = text;
  std::optional<std::string> port_text;
  if (text.starts_with("[")) {
    const auto close = text.find(']');
    if (close == std::string::npos) return std::nullopt;
    host = text.substr(1, close - 1);
    const std::string rest = text.substr(close + 1);
    if (!rest.empty()) {
      // After ']' only a ':'-led port may follow; "[::1]x" is rejected.
      if (!rest.starts_with(":")) return std::nullopt;
      port_text = rest.substr(1);
    }
  } else if (const auto colon = text.find(':');
             colon != std::string::npos && text.find(':', colon + 1) == std::string::npos) {
    host = text.substr(0, colon);
    port_text = text.substr(colon + 1);
  }
  if (host.empty()) return std::nullopt;
  std::uint16_t port = default_port;
  if (port_text) {
    const auto value = parse_integer<std::uint16_t>(*port_text);
    // Port 0 is refused, just as --port refuses it.
    if (!value || *value == 0) return std::nullopt;
    port = *value;
  }
  return std::pair{host, port};
}

std::variant<Options, UsageError> parse_options(std::span<const std::string> args) { return Parser(args).run(); }

// The defaults in this text are typed in, not taken from the constants, so a changed default needs
// a matching edit here.
std::string usage_text() {
  return R"(usage: morvane-headset [options] <command> [arguments]

Plays the headset side of the Morvane protocol against a server.

options:
  --host H          server address or name (default 127.0.0.1)
  --port P          server TCP port (default 20330)
  --guid G          device GUID (default morvane-headset-<pid>)
  --name N          device name (default morvane-headset)
  --legacy          hello without tag and key (plain resource list)
  --tag T           session tag of the hello (default 1)
  --key K           session key of the hello (default 1)
  --timeout S       seconds to wait for the server at any step (default 10)
  --window BYTES    read-ahead window to keep asking for (default 10485760,
                    31457280 with --large)
  --large           open files with the large-buffer flag
  --udp-port P      server UDP port (default 20331), for probe and --udp
  --udp             run the command over a reliable UDP session instead of TCP
  --drop PERCENT    with --udp: discard this share of received datagrams at
                    random (loss tests); the count goes to standard error
  --relay A[:P]     remote access: ask the relay at A (UDP port P, default
                    25528) for the server, punch a direct UDP path to it with
                    the P2P handshake and run the command over UDP on it
  --server-id ID    with --relay: the server ID to ask for
  --password P      with --relay: the server's remote password

commands:
  list [--json] [--strict]               print the shared folders, URLs and media servers;
                                         --strict: exit 1 if the list has inconsistencies
  download <file-id> <out-path>          stream a whole file into out-path
  verify <file-id> <local-path>          stream a file and compare it with a local copy
  throughput <file-id> [--seconds S] [--sessions N]
                                         stream for S seconds (default 10) and print MB/s
  seek-test <file-id> <local-path>       seek back, forward, past the end and back, checking the data
  hold <file-id> [--seconds S]           open with a huge window, then stop reading for S seconds
  discover [--seconds S] [--password P] [--json] [--listen A] [--announce-port P]
                                         listen S seconds (default 10) for LAN announces on
                                         A (default 0.0.0.0) port P (default 16008) and print
                                         each server once; --password checks the proofs
  probe [--password P] [--json]          probe --host on --udp-port, print its reply and announce
  help                                   print this text

exit status: 0 success, 1 failure, 2 usage error
)";
}

}  // namespace morvane_headset::cli
