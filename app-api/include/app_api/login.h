// The optional owner login of the console and the API (NAS_CONSOLE_PASSWORD):
// the password check, the sessions behind the session cookie and the limit
// on failed attempts per source address.
//
// - The password is kept only as two keyed digests (SipHash-2-4 under keys
//   drawn at start), and a candidate is compared digest against digest
//   without an early exit: the time taken tells nothing about the password,
//   its length included.
// - Session ids are 256 random bits from getrandom, sent as 64 hex digits in
//   the cookie and kept only as keyed digests, so looking one up does not
//   compare the secret itself byte by byte.
// - A session ends after `idle_expiry` without a request, after `lifetime`
//   in any case, at logout, or when `max_sessions` newer ones push it out.
// - After `max_failures` wrong passwords from one address (an IPv6 client
//   counts by its /64) within `failure_window`, further attempts from it are
//   refused until the window has passed; at most `max_addresses` addresses
//   are tracked, the longest-known giving way first.
//
// Thread-safety: every member function may be called from many threads.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app_api/http.h"
#include "app_core/error.h"
#include "app_core/thread_annotations.h"

namespace app_api {

inline constexpr std::string_view kSessionCookieName = "morvane_session";

struct LoginSettings {
  std::string password;  // empty: no login, everything is open
  std::chrono::milliseconds idle_expiry = std::chrono::hours(12);
  std::chrono::milliseconds lifetime = std::chrono::hours(24 * 7);
  // A household has a few browsers; old sessions beyond this give way.
  std::size_t max_sessions = 64;
  unsigned max_failures = 5;
  std::chrono::milliseconds failure_window = std::chrono::minutes(1);
  // Bounds the memory an address-hopping client can make us hold.
  std::size_t max_addresses = 1024;
};

using LoginClock = std::function<std::chrono::steady_clock::time_point()>;

class ConsoleLogin {
 public:
  // Draws the digest keys from getrandom. Error: "random source failed".
  static app_core::Result<std::shared_ptr<ConsoleLogin>> create(LoginSettings settings, LoginClock clock = {});

  bool enabled() const { return enabled_; }

  struct Attempt {
    enum class Outcome { kAccepted, kWrongPassword, kLimited };
    Outcome outcome;
    std::string session;                 // kAccepted: the new session id
    unsigned failures = 0;               // kWrongPassword: failures of this address in the window, this one included
    std::chrono::seconds retry_after{};  // kLimited: when the address may try again (at least 1 s)
    bool first_refusal = false;          // kLimited: the first refusal of this window (worth a log line)
  };
  // A login from `address` (the client's IP address as text). A limited
  // address gets kLimited whatever password it sends; an accepted
  // login forgets the address's failures. Error: "random source failed"
  // when no session id could be drawn.
  app_core::Result<Attempt> attempt(std::string_view address, std::string_view password);

  // Whether `session` is live; a live one counts as used now.
  bool touch(std::string_view session);
  void logout(std::string_view session);
  std::size_t session_count() const;

  // The cookie that carries `session`, and the one that clears it.
  std::string session_cookie(std::string_view session) const;
  static std::string cleared_cookie();

 private:
  using Digest = std::array<std::uint64_t, 2>;
  using Clock = std::chrono::steady_clock;
  struct Session {
    Clock::time_point created;
    Clock::time_point last_used;
  };
  struct Failures {
    Clock::time_point window_start;
    unsigned count = 0;
    bool refused = false;  // an attempt was refused in this window
  };

  using Key = std::array<std::uint8_t, 16>;
  // Two keys give a 128-bit digest from the 64-bit SipHash.
  using DigestKeys = std::array<Key, 2>;

  ConsoleLogin(LoginSettings settings, LoginClock clock, DigestKeys password_keys, DigestKeys session_keys);
  static Digest digest(const DigestKeys& keys, std::string_view text);
  bool live(const Session& session, Clock::time_point now) const;
  void make_room_for_session(Clock::time_point now) APP_REQUIRES(mutex_);
  Failures& failures_of(const std::string& address, Clock::time_point now) APP_REQUIRES(mutex_);

  // Constant after construction.
  LoginSettings settings_;  // without the password, which is kept as its digest only
  const LoginClock clock_;
  const bool enabled_;
  const DigestKeys password_keys_;
  const DigestKeys session_keys_;
  Digest password_digest_{};

  mutable app_core::Mutex mutex_;  // guards sessions_ and failures_
  std::map<Digest, Session> sessions_ APP_GUARDED_BY(mutex_);
  std::map<std::string, Failures, std::less<>> failures_ APP_GUARDED_BY(mutex_);
};

// The value of the session cookie among the request's cookies, or empty.
std::string_view session_cookie_value(const HttpRequest& request);

// The key under which failed logins of `address` are counted: the address
// itself, an IPv4-mapped IPv6 address as IPv4, other IPv6 addresses by
// their /64 (one home or one client hands out many of those).
std::string failure_key(std::string_view address);

// What a request without a live session gets while login is on, or none
// when it may go on: the console page redirects to /login (303), every
// /v1/ endpoint but health, login and logout, and /metrics, answer 401 in
// the API's error body; everything else (images, style sheets, help pages, the login page
// itself) is open.
std::optional<HttpResponse> login_gate(ConsoleLogin& login, const HttpRequest& request);

}  // namespace app_api
