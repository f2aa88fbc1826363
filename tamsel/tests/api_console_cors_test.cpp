// The console routes (page, style sheet, script, images), HEAD on every GET
// route, and the cross-site protection around everything: which origins may
// read answers, which Host names are served, which state-changing requests
// are refused for their Origin.
#include "api_fixture.h"
#include "web_ui/assets.h"

namespace tamsel_test {
namespace {

namespace fs = std::filesystem;
using ApiConsole = ApiTest;
using ApiCrossSiteDefault = ApiTest;

// This is the exact origin that ApiCrossSite lists: scheme, host and port together.
// OnlyListedOriginsMayReadAnswers shows that changing any one of the three stops it from matching.
constexpr const char* kAllowedOrigin = "http://allowed.example:8080";
constexpr const char* kForeignOrigin = "http://evil.example";
// A valid settings body; tests check that settings_file() is still absent after a refused change.
const std::string kSettingsBody = R"({"self_name":"x","password":"","remote_enabled":false})";

// NAS_CORS_ORIGINS lists one origin, NAS_ALLOWED_HOSTS one name, and the
// machine is called nas-box.
class ApiCrossSite : public ApiTest {
 protected:
  app_api::CrossSiteSettings cross_site() const override {
    return {{kAllowedOrigin}, {"media.example.org"}, "nas-box"};
  }
};

// NAS_CORS_ORIGINS=*: every origin, as before the allow-list existed.
class ApiCorsAnyOrigin : public ApiTest {
 protected:
  app_api::CrossSiteSettings cross_site() const override { return {{"*"}, {}, {}}; }
};

// True when the error's message member mentions the variable, so each refusal is checked for
// naming the setting to change. A body without a message member yields an empty string.
bool names_variable(const HttpAnswer& answer, const std::string& variable) {
  return Json::parse(answer.body).value("message", "").find(variable) != std::string::npos;
}

// Images get a one-day lifetime of 86400 seconds; page, style sheet and script are expected with
// no Cache-Control at all.
constexpr const char* kImageCache = "public, max-age=86400";

TEST_F(ApiConsole, AssetsAreServedWithTheirTypesAndCacheRules) {
  struct Case {
    std::string target;
    const char* content_type;
    std::string_view bytes;
    const char* cache_control;
  };
  std::vector<Case> cases = {
      {"/", "text/html; charset=utf-8", web_ui::index_html(), ""},
      {"/assets/app.css", "text/css; charset=utf-8", web_ui::app_css(), ""},
      {"/assets/app.js", "application/javascript; charset=utf-8", web_ui::app_js(), ""},
  };
  // One case is built per name in the asset table, so the loop follows the table. image_asset is
  // dereferenced, relying on every listed name resolving.
  for (std::string_view name : web_ui::image_names()) {
    cases.push_back({"/assets/images/" + std::string(name), "image/png", *web_ui::image_asset(name), kImageCache});
  }
  // Pins the table at three fixed assets plus the image count, so adding or removing an image
  // means updating this number.
  ASSERT_EQ(cases.size(), 3u + 36u);
  for (const auto& c : cases) {
    auto answer = get(c.target);
    EXPECT_EQ(answer.status, 200u) << c.target;
    EXPECT_EQ(answer.header("Content-Type"), c.content_type) << c.target;
    EXPECT_EQ(answer.header("Cache-Control"), c.cache_control) << c.target;
    // Compared with EXPECT_TRUE, so a mismatch prints only the two sizes and not the bodies.
    EXPECT_TRUE(answer.body == c.bytes) << c.target << ": " << answer.body.size() << " bytes instead of "
                                        << c.bytes.size();
  }
}

TEST_F(ApiConsole, UnknownImagesAndAssetsAreNotFound) {
  // Names match exactly and case-sensitively. Encoded slashes, trailing slashes and subdirectories
  // are not resolved, and /index.html is no alias of /. All of them get the same plain-text 404.
  for (const char* target :
       {"/assets/images/LOGO.png", "/assets/images/logo.PNG", "/assets/images/missing.png",
        "/assets/images/..%2Flogo.png", "/assets/images/images%2Flogo.png", "/assets/images/logo.png/",
        "/assets/images/", "/assets/logo.png", "/assets/app.CSS", "/index.html", "/assets/images/sub/logo.png"}) {
    auto answer = get(target);
    EXPECT_EQ(answer.status, 404u) << target;
    EXPECT_EQ(answer.header("Content-Type"), "text/plain; charset=utf-8") << target;
    EXPECT_EQ(answer.body, "not found") << target;
  }
}

// /assets/images/LOGO.png and /v1/unknown cover HEAD on a 404 as well as on served routes.
TEST_F(ApiConsole, HeadOfEveryGetRouteHasTheGetHeadersAndNoBody) {
  for (const char* target :
       {"/", "/assets/app.css", "/assets/app.js", "/assets/images/logo.png", "/assets/images/LOGO.png", "/v1/health",
        "/v1/devices", "/v1/resources", "/v1/logs", "/v1/settings", "/v1/unknown"}) {
    auto got = client_->request("GET", target);
    auto head = client_->request("HEAD", target);
    EXPECT_EQ(head.status, got.status) << target;
    EXPECT_EQ(head.headers, got.headers) << target;
    // Content-Length on HEAD states the size the GET body would have, not zero.
    EXPECT_EQ(head.header("Content-Length"), std::to_string(got.body.size())) << target;
    // Had the HEAD answer carried a body, it would be read as the next answer.
    EXPECT_EQ(client_->request("GET", "/v1/health").body,
              R"({"ok":true,"service":"morvane-nas-web","version":"2.0.1"})")
        << "after HEAD " << target;
  }
}

// Reads are answered whatever the Origin. The Origin only decides whether
// Access-Control-Allow-Origin echoes it back; an opaque null origin or a missing Origin never gets
// it.
TEST_F(ApiCrossSite, OnlyListedOriginsMayReadAnswers) {
  struct Case {
    const char* what;
    std::map<std::string, std::string> headers;
    const char* allow_origin;  // expected Access-Control-Allow-Origin
  } cases[] = {
      {"listed origin", {{"Origin", kAllowedOrigin}}, kAllowedOrigin},
      {"other origin", {{"Origin", kForeignOrigin}}, ""},
      {"listed host, other port", {{"Origin", "http://allowed.example"}}, ""},
      {"listed host, other scheme", {{"Origin", "https://allowed.example:8080"}}, ""},
      {"opaque origin", {{"Origin", "null"}}, ""},
      {"no origin", {}, ""},
  };
  for (const auto& c : cases) {
    // /favicon.ico and /v1/unknown are not routes, so the rule is also checked on 404 answers.
    for (const char* target : {"/v1/settings", "/v1/health", "/", "/v1/unknown", "/favicon.ico"}) {
      auto answer = client_->request("GET", target, "", c.headers);
      EXPECT_NE(answer.status, 403u) << c.what << " " << target << ": reading is never refused, only not shared";
      EXPECT_EQ(answer.header("Access-Control-Allow-Origin"), c.allow_origin) << c.what << " " << target;
      // find is case-sensitive, so Vary must name origin in lower case. Caches need it on every
      // answer because the answer's headers depend on the Origin.
      EXPECT_NE(answer.header("Vary").find("origin"), std::string::npos) << c.what << " " << target;
    }
  }
}

// A preflight is answered by the cross-site layer: 200 with the allowed methods and headers for
// the listed origin, 403 naming NAS_CORS_ORIGINS for any other.
TEST_F(ApiCrossSite, PreflightsFollowTheAllowList) {
  struct Case {
    const char* origin;
    unsigned status;
    const char* allow_origin;
  } cases[] = {
      {kAllowedOrigin, 200, kAllowedOrigin},
      {kForeignOrigin, 403, ""},
      {"null", 403, ""},
  };
  for (const auto& c : cases) {
    // A full settings body and Content-Type go with the OPTIONS request, so a preflight that
    // reached the PUT handler would show up in the checks below.
    auto answer = client_->request("OPTIONS", "/v1/settings", kSettingsBody,
                                   {{"Origin", c.origin},
                                    {"Access-Control-Request-Method", "PUT"},
                                    {"Access-Control-Request-Headers", "content-type"},
                                    {"Content-Type", "application/json"}});
    EXPECT_EQ(answer.status, c.status) << c.origin << ": " << answer.body;
    EXPECT_EQ(answer.header("Access-Control-Allow-Origin"), c.allow_origin) << c.origin;
    if (c.status == 200) {
      const std::string methods = answer.header("Access-Control-Allow-Methods");
      // Either the wildcard or an explicit list containing the requested method passes; the
      // headers check below works the same way.
      EXPECT_TRUE(methods == "*" || methods.find("PUT") != std::string::npos) << methods;
      const std::string headers = answer.header("Access-Control-Allow-Headers");
      EXPECT_TRUE(headers == "*" || headers.find("content-type") != std::string::npos) << headers;
    } else {
      EXPECT_TRUE(names_variable(answer, "NAS_CORS_ORIGINS")) << answer.body;
    }
  }
  EXPECT_EQ(backend_->calls(), std::vector<std::string>{}) << "no preflight reaches a handler";
  EXPECT_FALSE(fs::exists(settings_file()));
  // The preflights carried a body; had it been left unread, its bytes would be taken as the start
  // of the next request.
  EXPECT_EQ(get("/v1/health").status, 200u) << "the connection stays usable after preflights";
}

// Host matching ignores case and port and accepts one trailing dot. A name is served if it is an
// IP literal (IPv6 only in brackets), localhost, the machine name, a name with a label before
// .local, or a listed name. It is never served merely for starting with one of these.
TEST_F(ApiCrossSite, HostsAreServedByTheirRuleAndOthersAreMisdirected) {
  struct Case {
    const char* host;
    bool served;
  } cases[] = {
      // IP literals, with and without a port
      {"127.0.0.1", true},
      {"127.0.0.1:18080", true},
      {"192.168.1.20:18080", true},
      {"[::1]", true},
      {"[::1]:18080", true},
      {"[fe80::1]:80", true},
      // localhost, the machine's name, .local names
      {"localhost", true},
      {"LocalHost:18080", true},
      {"localhost.", true},
      {"nas-box", true},
      {"NAS-BOX:18080", true},
      {"nas-box.local", true},
      {"living-room.local:18080", true},
      // NAS_ALLOWED_HOSTS
      {"media.example.org", true},
      {"Media.Example.Org:8443", true},
      // rebinding-style names and malformed ones
      {"evil.example", false},
      {"evil.example:18080", false},
      {"127.0.0.1.evil.example", false},
      {"localhost.evil.example", false},
      {"nas-box.evil.example", false},
      {"media.example.org.evil.example", false},
      {"local", false},
      {".local", false},
      {"::1", false},
      {"[::1", false},
      {"[nas-box]", false},
      {"127.0.0.1:port", false},
  };
  // Each served host must pass for a read, for the console and for a change; every refused host
  // must fail all three with 421.
  for (const auto& c : cases) {
    const std::map<std::string, std::string> host = {{"Host", c.host}};
    auto settings = client_->request("GET", "/v1/settings", "", host);
    auto console = client_->request("GET", "/", "", host);
    auto change = client_->request("PUT", "/v1/settings", kSettingsBody,
                                   {{"Host", c.host}, {"Content-Type", "application/json"}});
    if (c.served) {
      EXPECT_EQ(settings.status, 200u) << c.host;
      EXPECT_EQ(console.status, 200u) << c.host;
      EXPECT_EQ(change.status, 200u) << c.host << ": " << change.body;
    } else {
      for (const auto* answer : {&settings, &console, &change}) {
        EXPECT_EQ(answer->status, 421u) << c.host;
        EXPECT_EQ(answer->header("Content-Type"), "application/json") << c.host;
        EXPECT_TRUE(names_variable(*answer, "NAS_ALLOWED_HOSTS")) << c.host << ": " << answer->body;
        // The settings body has a password member; a refusal must carry none of it.
        EXPECT_EQ(answer->body.find("password\""), std::string::npos) << c.host;
      }
    }
    // Health checks answer under any name.
    EXPECT_EQ(client_->request("GET", "/v1/health", "", host).status, 200u) << c.host;
  }
  // Pins the full text: the refusal echoes the Host as sent, port included, then names the
  // variable.
  expect_error(client_->request("GET", "/v1/settings", "", {{"Host", "evil.example:18080"}}), 421,
               "host name not served: evil.example:18080; to reach the server under this name, add it to "
               "NAS_ALLOWED_HOSTS",
               "the refusal");
}

// The Origin of a POST, PUT or DELETE must match the request's own Host or be listed. A missing
// Origin is let through, but null and another name for the same address are not. An https Origin
// whose host equals the Host header is accepted even though the test server is reached over plain
// HTTP.
TEST_F(ApiCrossSite, StateChangesFromAnotherOriginAreRefused) {
  const std::string self = "127.0.0.1:" + std::to_string(server_->port());
  struct Case {
    const char* what;
    std::string origin;
    std::string host;
    bool accepted;
  } cases[] = {
      {"foreign origin", kForeignOrigin, self, false},
      {"opaque origin", "null", self, false},
      {"same address, other port", "http://127.0.0.1:9", self, false},
      {"other name for the same address", "http://localhost:" + std::to_string(server_->port()), self, false},
      {"same origin", "http://" + self, self, true},
      {"same origin by name, default port", "http://nas-box", "nas-box", true},
      {"same origin by name, explicit default port", "http://nas-box.local:80", "nas-box.local", true},
      {"behind a TLS proxy that keeps the Host", "https://media.example.org", "media.example.org", true},
      {"listed origin", kAllowedOrigin, self, true},
      {"no origin (curl, scripts)", "", self, true},
  };
  for (const auto& c : cases) {
    std::map<std::string, std::string> headers = {{"Host", c.host}, {"Content-Type", "application/json"}};
    // An empty origin leaves the header out entirely, as non-browser clients do.
    if (!c.origin.empty()) headers["Origin"] = c.origin;
    // The count before the requests lets a refused case prove that it added no backend call.
    const auto before = backend_->calls().size();
    auto post = client_->request("POST", "/v1/resources/url", R"({"url":"https://nas/a"})", headers);
    auto put = client_->request("PUT", "/v1/settings", kSettingsBody, headers);
    auto remove = client_->request("DELETE", "/v1/resources/99999", "", headers);
    if (c.accepted) {
      EXPECT_EQ(post.status, 200u) << c.what << ": " << post.body;
      EXPECT_EQ(put.status, 200u) << c.what << ": " << put.body;
      // An accepted DELETE is expected to answer 404 for id 99999, which still tells it apart from
      // the 403 of a refusal.
      EXPECT_EQ(remove.status, 404u) << c.what << ": " << remove.body;
    } else {
      for (const auto* answer : {&post, &put, &remove}) {
        EXPECT_EQ(answer->status, 403u) << c.what;
        EXPECT_EQ(answer->header("Content-Type"), "application/json") << c.what;
        EXPECT_TRUE(names_variable(*answer, "NAS_CORS_ORIGINS")) << c.what << ": " << answer->body;
        EXPECT_EQ(answer->header("Access-Control-Allow-Origin"), "") << c.what;
      }
      EXPECT_EQ(backend_->calls().size(), before) << c.what << ": a refused request reached the backend";
      // The refused cases come first in the table. Once an accepted PUT has answered 200, this
      // check is not expected to hold, so new refused cases belong above the accepted ones.
      EXPECT_FALSE(fs::exists(settings_file())) << c.what;
    }
  }
  // With no Host override, the refusal text quotes the Origin exactly as sent.
  expect_error(client_->request("POST", "/v1/resources/url", R"({"url":"https://nas/a"})",
                                {{"Origin", kForeignOrigin}, {"Content-Type", "application/json"}}),
               403,
               "cross-origin request refused: http://evil.example is not an allowed origin; to allow it, add it to "
               "NAS_CORS_ORIGINS",
               "the refusal");
}

// Unset variables: no origin but the console's own, the console unaffected.
TEST_F(ApiCrossSiteDefault, OnlyTheSameOriginIsServed) {
  // This is the origin the console sends when loaded from the test server's own address and port.
  const std::string self = "http://127.0.0.1:" + std::to_string(server_->port());
  // Nothing is listed by default, so an outside origin can still read, but its answer is not
  // shared.
  auto read = client_->request("GET", "/v1/settings", "", {{"Origin", kAllowedOrigin}});
  EXPECT_EQ(read.status, 200u);
  EXPECT_EQ(read.header("Access-Control-Allow-Origin"), "");
  auto preflight = client_->request("OPTIONS", "/v1/settings", "",
                                    {{"Origin", kAllowedOrigin}, {"Access-Control-Request-Method", "PUT"}});
  EXPECT_EQ(preflight.status, 403u);
  EXPECT_EQ(preflight.header("Access-Control-Allow-Origin"), "");
  auto change = client_->request("PUT", "/v1/settings", kSettingsBody,
                                 {{"Origin", kAllowedOrigin}, {"Content-Type", "application/json"}});
  EXPECT_EQ(change.status, 403u);
  // Checked before own_change, whose accepted PUT comes after it.
  EXPECT_FALSE(fs::exists(settings_file()));
  // What the console itself sends.
  EXPECT_EQ(client_->request("GET", "/", "").status, 200u);
  auto own_change =
      client_->request("PUT", "/v1/settings", kSettingsBody, {{"Origin", self}, {"Content-Type", "application/json"}});
  EXPECT_EQ(own_change.status, 200u);
  // The Host rule applies with the default settings too.
  EXPECT_EQ(client_->request("GET", "/v1/settings", "", {{"Host", "evil.example"}}).status, 421u);
}

// With * in the list, every answer to a request with an Origin carries *, errors such as 404, 405,
// 415 and 400 included, and state changes from any origin are accepted.
TEST_F(ApiCorsAnyOrigin, EveryAnswerToACrossOriginRequestAllowsAnyOrigin) {
  const std::map<std::string, std::string> origin = {{"Origin", kForeignOrigin}};
  struct Case {
    const char* method;
    const char* target;
    std::string body;
    const char* content_type;
    unsigned status;
  } cases[] = {
      {"GET", "/v1/health", "", nullptr, 200},
      {"GET", "/", "", nullptr, 200},
      {"GET", "/assets/images/logo.png", "", nullptr, 200},
      {"GET", "/assets/images/nope.png", "", nullptr, 404},
      {"GET", "/favicon.ico", "", nullptr, 404},
      {"PATCH", "/v1/settings", "", nullptr, 405},
      {"POST", "/v1/resources/url", R"({"url":"https://nas/a"})", "text/plain", 415},
      {"POST", "/v1/resources/url", R"({"url":"ftp://nas/a"})", "application/json", 400},
      {"DELETE", "/v1/resources/99999", "", nullptr, 404},
      {"POST", "/v1/resources/url", R"({"url":"https://nas/a"})", "application/json", 200},
      {"PUT", "/v1/settings", kSettingsBody, "application/json", 200},
      {"HEAD", "/v1/settings", "", nullptr, 200},
  };
  for (const auto& c : cases) {
    auto headers = origin;
    // A null content_type leaves the header out; the text/plain POST is the 415 case.
    if (c.content_type) headers["Content-Type"] = c.content_type;
    auto answer = client_->request(c.method, c.target, c.body, headers);
    EXPECT_EQ(answer.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(answer.header("Access-Control-Allow-Origin"), "*") << c.method << " " << c.target;
  }
  // Unlike with the allow-list, the preflight is allowed for a foreign origin.
  auto preflight = client_->request("OPTIONS", "/v1/settings", "",
                                    {{"Origin", kForeignOrigin}, {"Access-Control-Request-Method", "PUT"}});
  EXPECT_EQ(preflight.status, 200u);
  EXPECT_EQ(preflight.header("Access-Control-Allow-Origin"), "*");
  // The Host rule holds whatever the origins.
  EXPECT_EQ(client_->request("GET", "/v1/settings", "", {{"Host", "evil.example"}}).status, 421u);
}

// The 413 for an oversized body is written by the HTTP layer before any
// route runs; with every origin allowed it carries the header too.
TEST_F(ApiCorsAnyOrigin, OversizedBodyRejectionAllowsAnyOrigin) {
  // Only headers are sent, declaring a length over the limit, and no body follows. The 413 must
  // therefore be decided from Content-Length alone, and the reply is read raw to see the exact
  // header lines.
  const std::string reply = client_->raw(
      "POST /v1/resources/url HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: http://console.example\r\n"
      "Content-Type: application/json\r\nContent-Length: 2097153\r\n\r\n");
  ASSERT_TRUE(reply.starts_with("HTTP/1.1 413")) << reply;
  // The CRLFs on both sides make the search match a whole header line with exactly this value.
  EXPECT_NE(reply.find("\r\nAccess-Control-Allow-Origin: *\r\n"), std::string::npos) << reply;
}

// Entries are split on commas, trimmed of spaces and dropped when empty; * is kept as an ordinary
// entry.
TEST(CrossSiteSettings, ListsAreSplitOnCommasAndTrimmed) {
  using app_api::CrossSiteSettings;
  EXPECT_EQ(CrossSiteSettings::parse_list(""), std::vector<std::string>{});
  EXPECT_EQ(CrossSiteSettings::parse_list(" , ,"), std::vector<std::string>{});
  EXPECT_EQ(CrossSiteSettings::parse_list("*"), std::vector<std::string>{"*"});
  EXPECT_EQ(CrossSiteSettings::parse_list(" http://a:1 ,http://b,, nas.lan "),
            (std::vector<std::string>{"http://a:1", "http://b", "nas.lan"}));
}

}  // namespace
}  // namespace tamsel_test
