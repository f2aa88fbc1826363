// AppConfig: the server's configuration, read once from the environment.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamsel {

// An IPv4 or IPv6 address with a port, as NAS_BIND gives it.
struct SocketAddress {
  std::string address;  // numeric form, without brackets
  std::uint16_t port = 0;
  bool v6 = false;

  // "a.b.c.d:port" or "[v6]:port". Absent for anything else (host names,
  // a missing port, trailing text).
  static std::optional<SocketAddress> parse(std::string_view text);
  // address:port, the IPv6 address in square brackets.
  std::string to_string() const;

  bool operator==(const SocketAddress&) const = default;
};

// Default of NAS_MAX_CONNECTIONS: far above what a console or two use, far
// below the usual limit of 1024 open descriptors, which the SDK's sockets,
// the store and ffmpeg's pipes share with the HTTP connections.
inline constexpr unsigned kDefaultMaxConnections = 512;

inline constexpr std::chrono::milliseconds kDefaultSessionIdleExpiry = std::chrono::hours(12);

// How shared folders are kept up to date (NAS_AUTO_REFRESH): not at all,
// by change notifications (polling where they cannot work), or by polling
// only.
enum class AutoRefresh { kOff, kNotify, kPoll };
inline constexpr std::chrono::milliseconds kDefaultAutoRefreshPollInterval = std::chrono::minutes(3);

struct AppConfig {
  SocketAddress bind;
  std::filesystem::path data_dir;
  std::filesystem::path browse_root;
  std::filesystem::path thumb_dir;
  unsigned max_connections = kDefaultMaxConnections;
  std::vector<std::string> cors_origins;   // NAS_CORS_ORIGINS
  std::vector<std::string> allowed_hosts;  // NAS_ALLOWED_HOSTS
  // NAS_CONSOLE_PASSWORD: a secret, never logged. Empty: no login.
  std::string console_password;
  // NAS_CONSOLE_SESSION_MINUTES: how long a console session lasts without
  // a request.
  std::chrono::milliseconds session_idle_expiry = kDefaultSessionIdleExpiry;
  AutoRefresh auto_refresh = AutoRefresh::kNotify;
  // NAS_AUTO_REFRESH_POLL_SECONDS: how often a polled folder is checked.
  std::chrono::milliseconds auto_refresh_poll_interval = kDefaultAutoRefreshPollInterval;

  // NAS_BIND (default 127.0.0.1:18080; an unparsable value falls back
  // silently), NAS_DATA_DIR (default "data"), NAS_BROWSE_ROOT (default the
  // working directory's "shared"), NAS_THUMB_DIR (default data_dir/thumbs),
  // NAS_MAX_CONNECTIONS (default 512; anything but a whole number from 1 up
  // falls back silently), NAS_CORS_ORIGINS and NAS_ALLOWED_HOSTS
  // (comma-separated lists, default empty), NAS_CONSOLE_PASSWORD (taken
  // as it is, default empty) and NAS_CONSOLE_SESSION_MINUTES (default 720;
  // a decimal number above 0, "0.5" being 30 s; anything else falls back
  // silently), NAS_AUTO_REFRESH ("0": off, "poll": polling only, anything
  // else: on) and NAS_AUTO_REFRESH_POLL_SECONDS (a whole number from 1,
  // default 180; anything else falls back silently). Path variables are raw bytes, neither trimmed nor checked.
  static AppConfig from_environment();
};

}  // namespace tamsel
