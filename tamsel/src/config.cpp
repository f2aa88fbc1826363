/*
 * Builds AppConfig from environment variables, each read once by its own parser, with the default
 * kept when a variable is absent or its text is invalid. SocketAddress turns NAS_BIND into a
 * canonical numeric address and port and prints it back. The number parsers use std::from_chars
 * over the whole text, so signs, spaces and trailing characters are refused, and invalid values
 * are dropped without any message.
 */
#include "tamsel/config.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstdlib>

#include "app_api/cross_site.h"

namespace tamsel {
namespace {

const SocketAddress kDefaultBind{"127.0.0.1", 18080, false};

std::optional<std::uint16_t> parse_port(std::string_view text) {
  std::uint16_t port = 0;
  if (text.empty()) return std::nullopt;
  // "8080" parses, "80x" fails the end check, and "70000" fails as out of range for 16 bits.
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return port;
}

std::filesystem::path path_from_environment(const char* name, std::filesystem::path fallback) {
  const char* value = std::getenv(name);
  return value ? std::filesystem::path(value) : std::move(fallback);
}

// A whole number from 1, nothing else.
std::optional<unsigned> parse_count(std::string_view text) {
  unsigned value = 0;
  auto [end, failed] = std::from_chars(text.data(), text.data() + text.size(), value);
  // "0", "-3" and "12abc" are all refused.
  if (failed != std::errc() || end != text.data() + text.size() || value == 0) return std::nullopt;
  return value;
}

// A positive decimal number of minutes ("720", "0.05"), at least 1 ms and
// at most a year.
std::optional<std::chrono::milliseconds> parse_minutes(std::string_view text) {
  double minutes = 0;
  // The fixed format takes no exponent. "0.5" gives 30,000 ms. The upper bound, 366 * 24 * 60, is
  // 527,040 minutes.
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), minutes, std::chars_format::fixed);
  if (error != std::errc() || end != text.data() + text.size() || !(minutes > 0) || minutes > 366.0 * 24 * 60) {
    return std::nullopt;
  }
  const auto milliseconds = static_cast<std::int64_t>(minutes * 60'000);
  // The value is truncated to whole milliseconds, so "0.00001" minutes (0.6 ms) becomes 0 and is
  // refused.
  if (milliseconds < 1) return std::nullopt;
  return std::chrono::milliseconds(milliseconds);
}

}  // namespace

std::optional<SocketAddress> SocketAddress::parse(std::string_view text) {
  // inet_pton and the port parser accept ASCII only, so text that is not
  // Unicode, or holds anything but an address and a port, is refused here.
  SocketAddress out;
  std::string_view host;
  std::string_view port;
  if (text.starts_with('[')) {
    // In "[::1]:80", close points at "]:", which gives host "::1" and port "80".
    const auto close = text.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
    out.v6 = true;
  } else {
    // The last colon splits host from port, so an unbracketed "::1:80" yields host "::1", which
    // the IPv4 parse below refuses.
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  const std::string host_text(host);
  unsigned char scratch[16];
  // Sixteen bytes hold either family's binary address.
  if (inet_pton(out.v6 ? AF_INET6 : AF_INET, host_text.c_str(), scratch) != 1) return std::nullopt;
  auto port_number = parse_port(port);
  if (!port_number) return std::nullopt;

  // Store the canonical form so logs show what the socket binds to.
  char canonical[INET6_ADDRSTRLEN];
  // Written back from the binary form, "[0:0::1]:80" is stored as "::1".
  inet_ntop(out.v6 ? AF_INET6 : AF_INET, scratch, canonical, sizeof canonical);
  out.address = canonical;
  out.port = *port_number;
  return out;
}

std::string SocketAddress::to_string() const {
  const std::string port_text = std::to_string(port);
  return v6 ? "[" + address + "]:" + port_text : address + ":" + port_text;
}

AppConfig AppConfig::from_environment() {
  AppConfig config;
  const char* bind = std::getenv("NAS_BIND");
  auto parsed = bind ? SocketAddress::parse(bind) : std::nullopt;
  config.bind = parsed ? *parsed : kDefaultBind;

  config.data_dir = path_from_environment("NAS_DATA_DIR", "data");

  std::filesystem::path working_directory;
  std::error_code error;
  working_directory = std::filesystem::current_path(error);
  // If the working directory cannot be read, the default root falls back to the relative
  // "./shared".
  std::filesystem::path default_root = error ? std::filesystem::path("./shared") : working_directory / "shared";
  config.browse_root = path_from_environment("NAS_BROWSE_ROOT", std::move(default_root));

  // The thumbnail default is derived from data_dir, so data_dir must already be set at this point.
  config.thumb_dir = path_from_environment("NAS_THUMB_DIR", config.data_dir / "thumbs");

  if (const char* cap = std::getenv("NAS_MAX_CONNECTIONS")) {
    if (auto value = parse_count(cap)) config.max_connections = *value;
  }
  if (const char* origins = std::getenv("NAS_CORS_ORIGINS")) {
    config.cors_origins = app_api::CrossSiteSettings::parse_list(origins);
  }
  if (const char* hosts = std::getenv("NAS_ALLOWED_HOSTS")) {
    config.allowed_hosts = app_api::CrossSiteSettings::parse_list(hosts);
  }
  if (const char* password = std::getenv("NAS_CONSOLE_PASSWORD")) config.console_password = password;
  if (const char* minutes = std::getenv("NAS_CONSOLE_SESSION_MINUTES")) {
    if (auto idle = parse_minutes(minutes)) config.session_idle_expiry = *idle;
  }
  if (const char* mode = std::getenv("NAS_AUTO_REFRESH")) {
    const std::string_view text(mode);
    // Any other value leaves the kNotify default in place.
    if (text == "0") config.auto_refresh = AutoRefresh::kOff;
    if (text == "poll") config.auto_refresh = AutoRefresh::kPoll;
  }
  if (const char* seconds = std::getenv("NAS_AUTO_REFRESH_POLL_SECONDS")) {
    if (auto value = parse_count(seconds)) config.auto_refresh_poll_interval = std::chrono::seconds(*value);
  }
  return config;
}

}  // namespace tamsel
