// ConsoleLogin on its own: how addresses are grouped for the failure limit,
// that the limit and the tables stay per address and bounded, how the
// session cookie is found among others, and which paths the gate guards.
#include "app_api/login.h"

#include <gtest/gtest.h>

#include <atomic>

namespace app_api {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Each ConsoleLogin gets a clock that reads start_ plus offset_ns_, so a test moves time forward
// with advance() instead of sleeping; the lambda captures this, so the fixture must outlive the
// login it makes.
class LoginTest : public ::testing::Test {
 protected:
  std::shared_ptr<ConsoleLogin> make(LoginSettings settings) {
    auto login = ConsoleLogin::create(std::move(settings),
                                      [this] { return start_ + std::chrono::nanoseconds(offset_ns_.load()); });
    // EXPECT rather than ASSERT, because this helper returns a value and ASSERT can only be used
    // in a function returning void.
    EXPECT_TRUE(login.ok());
    return *login;
  }
  static LoginSettings with_password(std::string password) {
    LoginSettings settings;
    settings.password = std::move(password);
    return settings;
  }
  void advance(std::chrono::nanoseconds by) { offset_ns_ += by.count(); }

  const Clock::time_point start_ = Clock::now();
  // The clock reads this through load(), and advance() adds to it atomically.
  std::atomic<std::int64_t> offset_ns_{0};
};

using Outcome = ConsoleLogin::Attempt::Outcome;

// IPv4 is kept whole, an IPv4-mapped IPv6 address is reduced to its IPv4 form, any other IPv6
// address is reduced to its /64 prefix (even ::1), and text that is not an address is kept as it
// stands.
TEST(LoginFailureKey, AddressesAreCountedAsOneClientWouldUseThem) {
  const std::pair<const char*, const char*> cases[] = {
      {"192.0.2.7", "192.0.2.7"},
      {"::ffff:192.0.2.7", "192.0.2.7"},  // IPv4 through a dual-stack socket
      {"2001:db8:1:2:aaaa::1", "2001:db8:1:2::/64"},
      {"2001:db8:1:2:bbbb:cccc:dddd:eeee", "2001:db8:1:2::/64"},
      {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
      {"::1", "::/64"},
      {"unknown", "unknown"},
  };
  for (const auto& [address, key] : cases) EXPECT_EQ(failure_key(address), key) << address;
}

// With max_failures 2, a third attempt is refused as kLimited even with the right password; with
// max_addresses 3, the table keeps at most three failure entries.
TEST_F(LoginTest, TheLimitIsPerAddressAndTheAddressTableIsBounded) {
  LoginSettings settings = with_password("right");
  settings.max_failures = 2;
  settings.max_addresses = 3;
  auto login = make(settings);
  for (int i = 0; i < 2; ++i) ASSERT_EQ(login->attempt("192.0.2.1", "wrong")->outcome, Outcome::kWrongPassword);
  EXPECT_EQ(login->attempt("192.0.2.1", "right")->outcome, Outcome::kLimited);
  // Another client of the same IPv6 /64 shares the count; another address does not.
  for (int i = 0; i < 2; ++i) ASSERT_EQ(login->attempt("2001:db8::1", "wrong")->outcome, Outcome::kWrongPassword);
  // 2001:db8::1 and 2001:db8::2 both map to 2001:db8::/64, so the second client inherits the first
  // one's two failures.
  EXPECT_EQ(login->attempt("2001:db8::2", "right")->outcome, Outcome::kLimited);
  EXPECT_EQ(login->attempt("192.0.2.2", "right")->outcome, Outcome::kAccepted);

  // Two more addresses fill the table of three; the oldest entry gives way.
  advance(1s);
  ASSERT_EQ(login->attempt("192.0.2.3", "wrong")->outcome, Outcome::kWrongPassword);
  ASSERT_EQ(login->attempt("192.0.2.4", "wrong")->outcome, Outcome::kWrongPassword);
  EXPECT_EQ(login->attempt("192.0.2.1", "right")->outcome, Outcome::kAccepted);
  // The /64 entry is newer and survives the eviction, so its limit still holds.
  EXPECT_EQ(login->attempt("2001:db8::3", "right")->outcome, Outcome::kLimited);
}

// With login off, an empty password does not match an empty attempt, and the gate refuses nothing,
// not even API paths.
TEST_F(LoginTest, AnEmptyPasswordTurnsLoginOffAndMatchesNothing) {
  auto login = make(with_password(""));
  EXPECT_FALSE(login->enabled());
  EXPECT_EQ(login->attempt("192.0.2.1", "")->outcome, Outcome::kWrongPassword);
  HttpRequest request{"GET", "/v1/settings", {}, {}};
  EXPECT_FALSE(login_gate(*login, request).has_value());
}

TEST_F(LoginTest, TheSessionCookieIsFoundAmongOthers) {
  // Each string becomes its own "cookie" header, so the cases cover pairs split within one header
  // and pairs spread across several headers.
  auto with_cookies = [](std::vector<std::string> values) {
    HttpRequest request{"GET", "/", {}, {}};
    for (auto& value : values) request.headers.emplace_back("cookie", std::move(value));
    return request;
  };
  // Pairs may be separated by "; " or ";". The name must match exactly, so a longer name that only
  // contains it does not count. A bare name with no "=", or no cookie header at all, gives an
  // empty value.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"morvane_session=abc"}, "abc"},
      {{"a=1; morvane_session=abc; b=2"}, "abc"},
      {{"a=1;morvane_session=abc"}, "abc"},
      {{"a=1", "morvane_session=abc"}, "abc"},
      {{"xmorvane_session=abc; morvane_sessionx=def"}, ""},
      {{"morvane_session"}, ""},
      {{}, ""},
  };
  for (const auto& [values, expected] : cases) {
    EXPECT_EQ(session_cookie_value(with_cookies(values)), expected) << (values.empty() ? "" : values[0]);
  }
}

// GET and HEAD of "/" redirect with 303, with or without a query. "/v1" and everything under it
// gets 401, even without the leading slash. Only /v1/health, /v1/login and /v1/logout are exempt,
// and only when matched exactly, a query aside. /metrics is guarded only as an exact path.
TEST_F(LoginTest, TheGateGuardsEveryPathTheRouterGivesToTheConsoleOrTheApi) {
  auto login = make(with_password("right"));
  struct Case {
    const char* method;
    const char* target;
    unsigned status;  // 0: may go on
  };
  const Case cases[] = {
      {"GET", "/", 303},
      {"HEAD", "/", 303},
      {"GET", "/?lang=en", 303},
      {"POST", "/", 0},
      {"GET", "/v1/settings", 401},
      {"GET", "/v1/settings?x=1", 401},
      {"GET", "v1/settings", 401},
      {"GET", "/v1", 401},
      {"GET", "/v1/", 401},
      {"GET", "/v1/health", 0},
      {"GET", "/v1/health?x", 0},
      {"GET", "/v1/login", 0},
      {"POST", "/v1/logout", 0},
      {"GET", "/v1/health/x", 401},
      {"GET", "/v1/loginx", 401},
      {"GET", "/login", 0},
      {"GET", "/assets/app.js", 0},
      {"GET", "/favicon.ico", 0},
      {"GET", "/metrics", 401},    {"GET", "/metrics?x", 401},   {"GET", "/metricsx", 0},
      {"GET", "//v1/settings", 0},  // no route: the fallback's 404
  };
  for (const auto& c : cases) {
    HttpRequest request{c.method, c.target, {}, {}};
    const auto refusal = login_gate(*login, request);
    // A missing refusal is compared as 0, the "may go on" value of the table.
    EXPECT_EQ(refusal ? refusal->status : 0u, c.status) << c.method << " " << c.target;
  }
}

}  // namespace
}  // namespace app_api
