/*
 * Guards the console and API with a single password. At creation, ConsoleLogin draws random keys
 * and keeps only a keyed digest of the password. It counts wrong attempts per address within a
 * window and refuses attempts once the limit is reached. A correct password yields a random hex
 * session id, stored only as its digest. login_gate runs for each request: it reads the session
 * cookie and calls touch, which renews the idle timer. One mutex guards the failure and session
 * tables; digests are computed before taking it.
 */
#include "app_api/login.h"

#include <arpa/inet.h>
#include <sys/random.h>

#include <cerrno>
#include <span>
#include <utility>

#include "app_api/api.h"
#include "app_core/siphash.h"
#include "app_core/text.h"

namespace app_api {
namespace {

using Clock = std::chrono::steady_clock;

// 32 random bytes, giving a 64-character hex session id.
constexpr std::size_t kSessionBytes = 32;

// Fills `out` from the kernel's CSPRNG (blocking only until it has been
// seeded once after boot).
bool random_bytes(std::span<std::uint8_t> out) {
  std::size_t filled = 0;
  // getrandom may return fewer bytes than asked, so the loop continues from where it stopped.
  // Interrupts are retried; any other error returns false with errno left for the caller.
  while (filled < out.size()) {
    const ssize_t n = ::getrandom(out.data() + filled, out.size() - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    filled += static_cast<std::size_t>(n);
  }
  return true;
}

std::string hex(std::span<const std::uint8_t> bytes) {
  constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const std::uint8_t byte : bytes) {
    // High nibble first, so 0x3a becomes "3a".
    out.push_back(kDigits[byte >> 4]);
    out.push_back(kDigits[byte & 0x0f]);
  }
  return out;
}

// Rounds up with a floor of one second, so a wait of 1.2 s reports 2 and a wait of 0 reports 1,
// never 0.
std::chrono::seconds whole_seconds_up(Clock::duration duration) {
  const auto seconds = std::chrono::ceil<std::chrono::seconds>(duration);
  return std::max(seconds, std::chrono::seconds(1));
}

// The path of a request target as the router splits it: without the query
// and without one leading slash ("" for the console page).
std::string_view route_path(std::string_view target) {
  // "/v1/scan?x=1" becomes "v1/scan"; "/" becomes "".
  std::string_view path = target.substr(0, target.find('?'));
  if (path.starts_with('/')) path.remove_prefix(1);
  return path;
}

}  // namespace

app_core::Result<std::shared_ptr<ConsoleLogin>> ConsoleLogin::create(LoginSettings settings, LoginClock clock) {
  // Bytes 0–31 become the two 16-byte password keys and bytes 32–63 the two session keys.
  std::array<std::uint8_t, 64> key_bytes{};
  if (!random_bytes(key_bytes)) {
    return app_core::Error(app_core::os_error_text(errno)).context("random source failed");
  }
  auto keys = [&](std::size_t first) {
    DigestKeys out{};
    std::copy_n(key_bytes.begin() + static_cast<std::ptrdiff_t>(first), 16, out[0].begin());
    std::copy_n(key_bytes.begin() + static_cast<std::ptrdiff_t>(first + 16), 16, out[1].begin());
    return out;
  };
  // Without an injected clock, the steady clock is used.
  if (!clock) clock = [] { return Clock::now(); };
  return std::shared_ptr<ConsoleLogin>(new ConsoleLogin(std::move(settings), std::move(clock), keys(0), keys(32)));
}

ConsoleLogin::ConsoleLogin(LoginSettings settings, LoginClock clock, DigestKeys password_keys, DigestKeys session_keys)
    : settings_(std::move(settings)),
      clock_(std::move(clock)),
      enabled_(!settings_.password.empty()),
      password_keys_(password_keys),
      session_keys_(session_keys) {
  // The digest is taken before the text is wiped; enabled_ was already set from the password in
  // the initialiser list.
  password_digest_ = digest(password_keys_, settings_.password);
  // Overwriting with NULs before clear keeps the plaintext from lingering in the string's buffer.
  settings_.password.assign(settings_.password.size(), '\0');
  settings_.password.clear();
}

ConsoleLogin::Digest ConsoleLogin::digest(const DigestKeys& keys, std::string_view text) {
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  // Two SipHash-2-4 values under independent keys form the digest.
  return {app_core::siphash24(keys[0], bytes), app_core::siphash24(keys[1], bytes)};
}

bool ConsoleLogin::live(const Session& session, Clock::time_point now) const {
  // Both limits are strict: a session last used exactly idle_expiry ago is no longer live.
  return now - session.last_used < settings_.idle_expiry && now - session.created < settings_.lifetime;
}

app_core::Result<ConsoleLogin::Attempt> ConsoleLogin::attempt(std::string_view address, std::string_view password) {
  // Digested before the lock: the time depends on the candidate only.
  const Digest candidate = digest(password_keys_, password);
  // ORing the XOR of every word compares them all, with no early exit.
  std::uint64_t difference = 0;
  for (std::size_t i = 0; i < candidate.size(); ++i) difference |= candidate[i] ^ password_digest_[i];
  // While login is disabled, nothing matches, even a candidate equal to the stored digest.
  const bool matches = enabled_ && difference == 0;

  const std::string key = failure_key(address);
  const auto now = clock_();
  app_core::MutexLock lock(mutex_);
  if (auto known = failures_.find(key); known != failures_.end()) {
    const auto age = now - known->second.window_start;
    // Once the window has passed, the address's record is dropped and this attempt is treated as
    // fresh.
    if (age >= settings_.failure_window) {
      failures_.erase(known);
    } else if (known->second.count >= settings_.max_failures) {
      // first is true only for the first refusal in a window; std::exchange sets the flag and
      // returns its old value.
      const bool first = !std::exchange(known->second.refused, true);
      // A limited attempt is refused even with the right password; the retry time is the rest of
      // the window, rounded up.
      return Attempt{
          Attempt::Outcome::kLimited, {}, known->second.count, whole_seconds_up(settings_.failure_window - age), first};
    }
  }
  // The window starts at the first failure. With max_failures 5, the sixth attempt inside the
  // window is refused.
  if (!matches) {
    Failures& failures = failures_of(key, now);
    ++failures.count;
    return Attempt{Attempt::Outcome::kWrongPassword, {}, failures.count, {}};
  }
  // Success clears the address's failure record.
  failures_.erase(key);

  std::array<std::uint8_t, kSessionBytes> id{};
  if (!random_bytes(id)) return app_core::Error(app_core::os_error_text(errno)).context("random source failed");
  std::string session = hex(id);
  // Room is made before inserting, so the table stays within max_sessions.
  make_room_for_session(now);
  // The table is keyed by the session's digest, so it never holds an id a client could send.
  sessions_.insert_or_assign(digest(session_keys_, session), Session{now, now});
  return Attempt{Attempt::Outcome::kAccepted, std::move(session), 0, {}};
}

ConsoleLogin::Failures& ConsoleLogin::failures_of(const std::string& address, Clock::time_point now) {
  if (auto known = failures_.find(address); known != failures_.end()) return known->second;
  // When the table is full, expired windows go first; if it is still full, the entry with the
  // oldest window start is evicted.
  if (failures_.size() >= settings_.max_addresses) {
    std::erase_if(failures_,
                  [&](const auto& entry) { return now - entry.second.window_start >= settings_.failure_window; });
  }
  // The empty check keeps begin() valid when max_addresses is 0.
  if (failures_.size() >= settings_.max_addresses && !failures_.empty()) {
    auto oldest = failures_.begin();
    for (auto it = failures_.begin(); it != failures_.end(); ++it) {
      if (it->second.window_start < oldest->second.window_start) oldest = it;
    }
    failures_.erase(oldest);
  }
  return failures_.emplace(address, Failures{now, 0}).first->second;
}

void ConsoleLogin::make_room_for_session(Clock::time_point now) {
  std::erase_if(sessions_, [&](const auto& entry) { return !live(entry.second, now); });
  // Dead sessions are swept, then the least recently used are evicted until a slot is free. The
  // empty check ends the loop when max_sessions is 0.
  while (!sessions_.empty() && sessions_.size() >= settings_.max_sessions) {
    auto least_recent = sessions_.begin();
    for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
      if (it->second.last_used < least_recent->second.last_used) least_recent = it;
    }
    sessions_.erase(least_recent);
  }
}

bool ConsoleLogin::touch(std::string_view session) {
  if (session.empty()) return false;
  const Digest key = digest(session_keys_, session);
  const auto now = clock_();
  app_core::MutexLock lock(mutex_);
  const auto found = sessions_.find(key);
  if (found == sessions_.end()) return false;
  // A dead session is removed as soon as it is presented.
  if (!live(found->second, now)) {
    sessions_.erase(found);
    return false;
  }
  found->second.last_used = now;
  return true;
}

void ConsoleLogin::logout(std::string_view session) {
  if (session.empty()) return;
  const Digest key = digest(session_keys_, session);
  app_core::MutexLock lock(mutex_);
  sessions_.erase(key);
}

// Only live sessions are counted; dead ones are left in place here.
std::size_t ConsoleLogin::session_count() const {
  const auto now = clock_();
  app_core::MutexLock lock(mutex_);
  std::size_t count = 0;
  for (const auto& [key, session] : sessions_) count += live(session, now) ? 1 : 0;
  return count;
}

std::string ConsoleLogin::session_cookie(std::string_view session) const {
  // Max-Age is the full lifetime in whole seconds; the idle expiry is not reflected in the cookie.
  const auto max_age = std::chrono::duration_cast<std::chrono::seconds>(settings_.lifetime).count();
  return std::string(kSessionCookieName) + "=" + std::string(session) +
         "; Path=/; HttpOnly; SameSite=Strict; Max-Age=" + std::to_string(max_age);
}

std::string ConsoleLogin::cleared_cookie() {
  // Max-Age=0 tells the browser to drop the cookie at once.
  return std::string(kSessionCookieName) + "=; Path=/; HttpOnly; SameSite=Strict; Max-Age=0";
}

std::string_view session_cookie_value(const HttpRequest& request) {
  // Browsers send one Cookie header ("a=1; b=2"); HTTP/2 proxies may split
  // it into several.
  for (const auto& [name, value] : request.headers) {
    if (!app_core::equals_ignoring_ascii_case(name, "Cookie")) continue;
    std::string_view rest = value;
    while (!rest.empty()) {
      const auto semicolon = rest.find(';');
      std::string_view pair = rest.substr(0, semicolon);
      // After the last pair, rest becomes empty and the loop ends.
      rest = semicolon == std::string_view::npos ? std::string_view() : rest.substr(semicolon + 1);
      while (pair.starts_with(' ')) pair.remove_prefix(1);
      const auto equals = pair.find('=');
      // The cookie name is matched exactly, and the first match across all Cookie headers wins.
      if (equals != std::string_view::npos && pair.substr(0, equals) == kSessionCookieName) {
        return pair.substr(equals + 1);
      }
    }
  }
  return {};
}

std::string failure_key(std::string_view address) {
  const std::string text(address);
  in6_addr v6{};
  // Text that does not parse as IPv6, such as an IPv4 address, is used as the key unchanged.
  if (inet_pton(AF_INET6, text.c_str(), &v6) != 1) return text;
  if (IN6_IS_ADDR_V4MAPPED(&v6)) {
    char v4[INET_ADDRSTRLEN];
    if (inet_ntop(AF_INET, &v6.s6_addr[12], v4, sizeof v4)) return v4;
  }
  // Keeps the first 8 bytes: "2001:db8:1:2::5" becomes "2001:db8:1:2::/64", so every address in
  // one /64 shares a failure count.
  in6_addr prefix{};
  std::copy_n(v6.s6_addr, 8, prefix.s6_addr);
  char out[INET6_ADDRSTRLEN];
  if (!inet_ntop(AF_INET6, &prefix, out, sizeof out)) return text;
  return std::string(out) + "/64";
}

std::optional<HttpResponse> login_gate(ConsoleLogin& login, const HttpRequest& request) {
  // Without a password, every request passes.
  if (!login.enabled()) return std::nullopt;
  const std::string_view path = route_path(request.target);
  const bool console_page = path.empty();
  // /metrics tells how busy the server is and what it shares: behind the login too.
  const bool api = path == "v1" || path.starts_with("v1/") || path == "metrics";
  // Paths that are neither the console page nor the API pass without a session.
  if (!console_page && !api) return std::nullopt;
  if (path == "v1/health" || path == "v1/login" || path == "v1/logout") return std::nullopt;
  // Only GET and HEAD of the console page are gated here.
  if (console_page && request.method != "GET" && request.method != "HEAD") return std::nullopt;
  if (login.touch(session_cookie_value(request))) return std::nullopt;
  // A browser asking for the page is sent to /login with a 303; API callers get a 401 error
  // instead.
  if (console_page) return HttpResponse{303, {{"Location", "/login"}}, {}, {}, nullptr};
  return ApiError::unauthorized("login required").response();
}

}  // namespace app_api
