// Command line of morvane-headset: global options first, then a command
// with its arguments and its own options. Parsing is pure (no I/O besides
// reading the process id for the default GUID) and reports every mistake
// as a UsageError, which the program turns into exit status 2.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "morvane_headset/remote.h"
#include "morvane_headset/udp_wire.h"
#include "morvane_headset/wire.h"

namespace morvane_headset::cli {

enum class Command { kHelp, kList, kDownload, kVerify, kThroughput, kSeekTest, kHold, kDiscover, kProbe };

inline constexpr const char* kDefaultHost = "127.0.0.1";
inline constexpr const char* kDefaultName = "morvane-headset";
inline constexpr const char* kGuidPrefix = "morvane-headset-";
inline constexpr std::chrono::milliseconds kDefaultTimeout{10000};
inline constexpr double kDefaultSeconds = 10.0;
inline constexpr int kMaxSessions = 256;
inline constexpr const char* kDefaultListenAddress = "0.0.0.0";

struct Options {
  std::string host = kDefaultHost;
  std::uint16_t port = kDefaultPort;
  std::string guid;  // kGuidPrefix + process id unless given
  std::string name = kDefaultName;
  // Empty for --legacy.
  std::optional<SessionTag> session = SessionTag{};
  std::chrono::milliseconds timeout = kDefaultTimeout;
  bool large = false;
  // Read-ahead window; without --window, the server's own opening window
  // for the chosen buffer size.
  std::optional<std::int64_t> window;
  // UDP: the server's UDP port (probe, --udp), a UDP session instead of TCP,
  // and the share of received datagrams to discard (0 to 100).
  std::uint16_t udp_port = kDefaultUdpPort;
  bool udp = false;
  double drop_percent = 0;
  // Remote access (--relay): the relay to ask, the server ID to ask for and
  // the remote password of the handshake. The command then runs over UDP.
  std::optional<std::string> relay_host;
  std::uint16_t relay_port = kDefaultRelayUdpPort;
  std::string server_id;
  std::string remote_password;

  Command command = Command::kHelp;
  std::int32_t file_id = 0;
  std::string path;  // output (download) or local copy (verify, seek-test)
  double seconds = kDefaultSeconds;
  int sessions = 1;
  bool json = false;
  bool strict = false;  // list: warnings make the command fail
  // discover and probe: the password to check the announce's proofs against.
  std::optional<std::string> password;
  // discover: where to listen for announces.
  std::string listen_address = kDefaultListenAddress;
  std::uint16_t announce_port = kAnnouncePort;

  std::int64_t window_bytes() const { return window.value_or(large ? kLargeWindowBytes : kDefaultWindowBytes); }
};

// "ADDR", "ADDR:PORT", "[IPV6]" or "[IPV6]:PORT" (a bare IPv6 address has
// no port); nothing when malformed.
std::optional<std::pair<std::string, std::uint16_t>> parse_host_port(const std::string& text,
                                                                     std::uint16_t default_port);

struct UsageError {
  std::string message;
};

// `args` excludes the program name.
std::variant<Options, UsageError> parse_options(std::span<const std::string> args);

std::string usage_text();

}  // namespace morvane_headset::cli
