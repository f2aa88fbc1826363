// The optional owner login through the real server: which requests need a
// session, the session cookie, wrong passwords and their limit per address,
// idle expiry and lifetime on a clock the test moves, logout, and the
// cross-site rules around the login itself.
#include <regex>
#include <set>

#include "api_fixture.h"
#include "web_ui/assets.h"

namespace tamsel_test {
namespace {

using namespace std::chrono_literals;

// Mixed case, a symbol and a space, so the wrong passwords below can differ from it only by case,
// a trailing space or truncation.
constexpr const char* kPassword = "Owner#Pass 1";

// Runs the server with an owner login on the fixture's standing clock: idle expiry 10 min,
// lifetime 1 h, at most 3 sessions. The shared log pipeline lets the tests read the server's own
// login log lines.
class ApiLogin : public ApiTest {
 protected:
  Options options() const override { return {.shared_log_pipeline = true}; }
  std::optional<app_api::LoginSettings> login_settings() const override {
    app_api::LoginSettings settings;
    settings.password = kPassword;
    settings.idle_expiry = 10min;
    settings.lifetime = 1h;
    settings.max_sessions = 3;
    return settings;
  }

  // emplace keeps a Content-Type the caller already gave, and other headers such as Origin pass
  // through unchanged.
  HttpAnswer attempt(const std::string& password, const std::map<std::string, std::string>& headers = {}) {
    std::map<std::string, std::string> all = headers;
    all.emplace("Content-Type", "application/json");
    return client_->request("POST", "/v1/login", Json{{"password", password}}.dump(), all);
  }

  // Logs in and returns the Cookie header value that carries the session.
  std::string log_in() {
    auto answer = attempt(kPassword);
    EXPECT_EQ(answer.status, 200u) << answer.body;
    const std::string set_cookie = answer.header("Set-Cookie");
    // Keeps only name=value by cutting Set-Cookie at the first ';', so the attributes are not sent
    // back as cookies.
    return set_cookie.substr(0, set_cookie.find(';'));
  }

  // An empty cookie sends no Cookie header at all, which stands for a browser without a session.
  HttpAnswer as(const std::string& cookie, const std::string& method, const std::string& target,
                const std::string& body = {}) {
    std::map<std::string, std::string> headers{{"Content-Type", "application/json"}};
    if (!cookie.empty()) headers.emplace("Cookie", cookie);
    return client_->request(method, target, body, headers);
  }

  // GET /v1/resources needs a session and answers 200 with one, so its status tells whether the
  // cookie still works.
  bool session_works(const std::string& cookie) { return as(cookie, "GET", "/v1/resources").status == 200; }
};

// Without a session every protected row must be 401, even those that would otherwise be 404, 405
// or 400. So the session check comes before routing and validation. After logging in, the same
// rows get the handler's own answer.
TEST_F(ApiLogin, EveryEndpointButHealthAndLoginNeedsASession) {
  // The folder lets the file-folder row succeed once logged in.
  std::filesystem::create_directories(browse_root() / "Movies");
  struct Case {
    const char* method;
    std::string target;
    std::string body;
    unsigned with_session;  // the handler's own answer once logged in
  };
  const std::vector<Case> protected_cases = {
      {"GET", "/v1/devices", "", 200},
      {"PUT", "/v1/devices/headset-1", R"({"enabled":false})", 200},
      {"GET", "/v1/resources", "", 200},
      {"POST", "/v1/resources/url", R"({"url":"https://nas/a"})", 200},
      {"POST", "/v1/resources/file-folder", R"({"path":")" + (browse_root() / "Movies").string() + R"("})", 200},
      {"POST", "/v1/resources/1/refresh", "", 200},
      {"DELETE", "/v1/resources/1", "", 200},
      {"GET", "/v1/fs/browse", "", 200},
      {"GET", "/v1/logs?after=0&limit=1", "", 200},
      {"GET", "/v1/media/thumbnail?path=missing.mp4", "", 400},
      {"GET", "/v1/settings", "", 200},
      {"PUT", "/v1/settings", R"({"self_name":"NAS","password":"","remote_enabled":false})", 200},
      {"HEAD", "/v1/settings", "", 200},
      {"PATCH", "/v1/settings", "", 405},
      {"GET", "/v1/no-such-endpoint", "", 404},
      {"GET", "/v1", "", 404},
      {"GET", "/metrics", "", 200},
  };
  for (const auto& c : protected_cases) {
    auto answer = as("", c.method, c.target, c.body);
    EXPECT_EQ(answer.status, 401u) << c.method << " " << c.target;
    // A HEAD answer has no body, so only its status is checked.
    if (std::string(c.method) != "HEAD") {
      EXPECT_EQ(answer.body, error_body("login required")) << c.method << " " << c.target;
    }
  }
  EXPECT_TRUE(backend_->calls_of("add_http_resource").empty()) << "a refused request reached the engine";
  EXPECT_TRUE(backend_->calls_of("apply_settings").empty()) << "a refused request reached the engine";
  // A cookie that names no session is no better than none.
  EXPECT_EQ(as("morvane_session=" + std::string(64, 'a'), "GET", "/v1/settings").status, 401u);

  const std::string cookie = log_in();
  for (const auto& c : protected_cases) {
    EXPECT_EQ(as(cookie, c.method, c.target, c.body).status, c.with_session) << c.method << " " << c.target;
  }
  // Only the logged-in pass reached the engine, and exactly once.
  EXPECT_EQ(backend_->calls_of("add_http_resource"), std::vector<std::string>{"https://nas/a"});

  // Open without a session: health checks, the login itself, static files.
  const std::vector<std::pair<std::string, std::string>> open_cases = {
      {"GET", "/v1/health"},
      {"GET", "/v1/login"},
      {"POST", "/v1/logout"},
      {"GET", "/assets/app.css"},
      {"GET", "/assets/login.js"},
      {"GET", "/assets/shared.js"},
      {"GET", "/assets/images/logo.png"},
      {"GET", "/login"},
      {"GET", "/help/remote-service.en.html"},
  };
  // These must answer 200 without any Cookie; even logout without a session succeeds.
  for (const auto& [method, target] : open_cases) {
    EXPECT_EQ(as("", method, target).status, 200u) << method << " " << target;
  }
}

// A browser page redirects with 303 instead of answering 401. A query string on / does not change
// that.
TEST_F(ApiLogin, TheConsolePageSendsABrowserWithoutASessionToTheLoginPage) {
  auto page = as("", "GET", "/");
  EXPECT_EQ(page.status, 303u);
  EXPECT_EQ(page.header("Location"), "/login");
  EXPECT_EQ(as("", "HEAD", "/?lang=en").status, 303u);
  auto login_page = as("", "GET", "/login");
  EXPECT_EQ(login_page.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_TRUE(login_page.body == web_ui::login_html());

  const std::string cookie = log_in();
  page = as(cookie, "GET", "/");
  EXPECT_EQ(page.status, 200u);
  EXPECT_TRUE(page.body == web_ui::index_html());
  // Logged in, the login page leads back to the console.
  login_page = as(cookie, "GET", "/login");
  EXPECT_EQ(login_page.status, 303u);
  EXPECT_EQ(login_page.header("Location"), "/");
}

// The regex pins every cookie attribute and a 64-digit lowercase hex id. Max-Age=3600 matches the
// 1 h lifetime set above.
TEST_F(ApiLogin, LoginSetsAStrictHttpOnlyCookieWithAFreshRandomSession) {
  auto status = parse_json(as("", "GET", "/v1/login").body);
  EXPECT_EQ(status, parse_json(R"({"ok":true,"login_required":true,"logged_in":false})"));

  std::set<std::string> sessions;
  for (int i = 0; i < 2; ++i) {
    auto answer = attempt(kPassword);
    ASSERT_EQ(answer.status, 200u);
    EXPECT_EQ(answer.body, R"({"ok":true})");
    const std::regex form(R"(morvane_session=([0-9a-f]{64}); Path=/; HttpOnly; SameSite=Strict; Max-Age=3600)");
    std::smatch match;
    const std::string set_cookie = answer.header("Set-Cookie");
    ASSERT_TRUE(std::regex_match(set_cookie, match, form)) << set_cookie;
    sessions.insert(match[1]);
    EXPECT_EQ(answer.header("Cache-Control"), "no-store");
  }
  // Collected in a set, so two equal ids would leave its size at 1.
  EXPECT_EQ(sessions.size(), 2u) << "two logins got the same session id";

  const std::string cookie = "morvane_session=" + *sessions.begin();
  // The session cookie must be found among other cookies, whatever its position.
  status = parse_json(as("theme=dark; " + cookie + "; other=1", "GET", "/v1/login").body);
  EXPECT_EQ(status, parse_json(R"({"ok":true,"login_required":true,"logged_in":true})"));
}

// Near misses by case, a trailing space and truncation, an empty password and a 5000-byte one are
// each refused.
TEST_F(ApiLogin, AWrongPasswordIsRefusedAndLoggedWithoutThePassword) {
  const auto cursor = log_cursor();
  for (const std::string& wrong :
       std::vector<std::string>{"owner#pass 1", "Owner#Pass 1 ", "Owner#Pass", "", std::string(5000, 'x')}) {
    auto answer = attempt(wrong);
    EXPECT_EQ(answer.status, 401u) << wrong.size();
    EXPECT_EQ(answer.body, error_body("wrong password"));
    EXPECT_EQ(answer.header("Set-Cookie"), "");
    // Moving the clock a minute between attempts leaves each failure alone in its window. That is
    // why every log line below reports failures=1.
    advance_clock(1min);  // keep the limit out of this test
  }
  std::vector<std::string> failures;
  // Reads only entries logged after the cursor. Neither the password text nor a run of the long
  // one may appear in any message.
  for (const auto& entry : logs_->entries_after(cursor, logs_->capacity())) {
    EXPECT_EQ(entry.message.find("wner#Pass"), std::string::npos) << entry.message;
    EXPECT_EQ(entry.message.find("xxxxx"), std::string::npos) << entry.message;
    if (entry.target == "app_api::login") failures.push_back(entry.level + " " + entry.message);
  }
  // Five identical WARN lines from the login target, one per attempt.
  EXPECT_EQ(failures,
            std::vector<std::string>(5, "WARN console login failed: wrong password address=127.0.0.1 failures=1"));
  // A body without the password is a rejection, not an attempt.
  expect_rejection(send_json("POST", "/v1/login", "{}"), 422, "missing password");
  expect_rejection(send_json("POST", "/v1/login", "password=x", "application/x-www-form-urlencoded"), 415, "form");
}

// Four failures followed by a success reset the count, so the lock is tripped by the next five
// failures. While locked, even the right password gets 429.
TEST_F(ApiLogin, FiveFailuresAMinuteLockTheAddressOutUntilTheMinuteHasPassed) {
  const auto cursor = log_cursor();
  // A success forgets earlier failures.
  for (int i = 0; i < 4; ++i) ASSERT_EQ(attempt("wrong").status, 401u);
  log_in();
  for (int i = 0; i < 5; ++i) ASSERT_EQ(attempt("wrong").status, 401u) << i;

  // Each step moves the clock forward by elapsed and checks that Retry-After gives the seconds
  // left of the minute (60, 30, 1). It then moves the clock back, so every probe is measured from
  // the fifth failure.
  for (const auto& [elapsed, retry_after] :
       std::vector<std::pair<std::chrono::seconds, std::string>>{{0s, "60"}, {30s, "30"}, {59s, "1"}}) {
    advance_clock(elapsed - std::chrono::seconds(0));
    auto refused = attempt(kPassword);  // even the right password
    EXPECT_EQ(refused.status, 429u);
    EXPECT_EQ(refused.header("Retry-After"), retry_after);
    EXPECT_EQ(refused.body, error_body("too many failed login attempts; try again in " + retry_after + " s"));
    EXPECT_EQ(refused.header("Set-Cookie"), "");
    advance_clock(-elapsed);
  }
  // A full minute after the fifth failure the lock has lapsed, and the right password logs in.
  advance_clock(60s);
  EXPECT_EQ(attempt(kPassword).status, 200u);

  std::vector<std::string> refusals;
  // Three refused probes produce a single log line, carrying the retry time of the first probe.
  for (const auto& entry : logs_->entries_after(cursor, logs_->capacity())) {
    if (entry.message.starts_with("console login refused")) refusals.push_back(entry.message);
  }
  // One line per locked-out window, however often the client knocks.
  EXPECT_EQ(refusals, std::vector<std::string>{
                          "console login refused: too many failed attempts address=127.0.0.1 retry_after_s=60"});
}

// Idle expiry counts from the last use, lifetime from the login. The idle session survives uses 9
// and 18 minutes in, but dies after a 10-minute gap. The busy one is used every 9 minutes and
// still ends at 61 minutes.
TEST_F(ApiLogin, SessionsEndWhenIdleAndAtTheEndOfTheirLifetime) {
  const std::string idle = log_in();
  advance_clock(9min);
  EXPECT_TRUE(session_works(idle));
  advance_clock(9min);  // 18 min old, but used 9 min ago
  EXPECT_TRUE(session_works(idle));
  advance_clock(10min);
  EXPECT_FALSE(session_works(idle));
  // An expired session on the console page redirects just like no session.
  EXPECT_EQ(as(idle, "GET", "/").status, 303u);

  const std::string busy = log_in();
  // Six uses 9 minutes apart bring it to 54 minutes, each within the idle limit.
  for (int i = 0; i < 6; ++i) {
    advance_clock(9min);
    EXPECT_TRUE(session_works(busy)) << i;
  }
  advance_clock(7min);  // 61 min after the login, used 7 min ago
  EXPECT_FALSE(session_works(busy));
}

// Two sessions show that logout ends only the one named by the cookie. The clearing cookie has an
// empty value and Max-Age=0.
TEST_F(ApiLogin, LogoutEndsTheSessionAndClearsTheCookie) {
  const std::string cookie = log_in();
  const std::string other = log_in();
  auto answer = as(cookie, "POST", "/v1/logout");
  EXPECT_EQ(answer.status, 200u);
  EXPECT_EQ(answer.body, R"({"ok":true})");
  EXPECT_EQ(answer.header("Set-Cookie"), "morvane_session=; Path=/; HttpOnly; SameSite=Strict; Max-Age=0");
  EXPECT_FALSE(session_works(cookie));
  EXPECT_TRUE(session_works(other)) << "logout ended another browser's session";
  // Logging out again, or without a session, still clears the cookie.
  EXPECT_EQ(as(cookie, "POST", "/v1/logout").header("Set-Cookie"), answer.header("Set-Cookie"));
  EXPECT_EQ(as("", "POST", "/v1/logout").status, 200u);
}

// With a cap of 3, the fourth login pushes out the first. The 1 s steps give each login a distinct
// time.
TEST_F(ApiLogin, TheOldestSessionsGiveWayBeyondTheCap) {
  std::vector<std::string> cookies;
  for (int i = 0; i < 4; ++i) {
    cookies.push_back(log_in());
    advance_clock(1s);
  }
  EXPECT_FALSE(session_works(cookies[0]));
  for (int i = 1; i < 4; ++i) EXPECT_TRUE(session_works(cookies[i])) << i;
  // session_count shows the cap holds inside the login object itself, not only in the answers.
  EXPECT_EQ(login_->session_count(), 3u);
}

// A foreign Origin gets 403 on both login and logout, and the refused logout leaves the session
// working. The loopback origin the client connects to is accepted.
TEST_F(ApiLogin, LoginAndLogoutFromAnotherOriginAreRefused) {
  const std::map<std::string, std::string> foreign{{"Origin", "http://evil.example"}};
  auto refused = attempt(kPassword, foreign);
  EXPECT_EQ(refused.status, 403u);
  EXPECT_EQ(refused.header("Set-Cookie"), "");
  const std::string cookie = log_in();
  auto logout = client_->request("POST", "/v1/logout", "", {{"Origin", "http://evil.example"}, {"Cookie", cookie}});
  EXPECT_EQ(logout.status, 403u);
  EXPECT_TRUE(session_works(cookie));
  // The console's own origin logs in.
  EXPECT_EQ(attempt(kPassword, {{"Origin", "http://127.0.0.1"}}).status, 200u);
}

// Without NAS_CONSOLE_PASSWORD nothing asks for a login.
using ApiLoginOff = ApiTest;

// Without login settings, GET /v1/login reports login_required false, and a POST is a 400
// ErrorBody naming NAS_CONSOLE_PASSWORD. Pages and API answer without a cookie, and /login sends
// the browser back to the console.
TEST_F(ApiLoginOff, NothingNeedsASessionAndLoginIsRefusedAsOff) {
  EXPECT_EQ(parse_json(get("/v1/login").body), parse_json(R"({"ok":true,"login_required":false,"logged_in":false})"));
  expect_error(send_json("POST", "/v1/login", Json{{"password", ""}}), 400,
               "console login is off (NAS_CONSOLE_PASSWORD is not set)", "login while off");
  EXPECT_EQ(get("/").status, 200u);
  EXPECT_EQ(get("/v1/settings").status, 200u);
  auto login_page = get("/login");
  EXPECT_EQ(login_page.status, 303u);
  EXPECT_EQ(login_page.header("Location"), "/");
}

}  // namespace
}  // namespace tamsel_test
