// The console routes (page, style sheet, script, images), HEAD on every GET
// route, and the permissive cross-origin layer around everything.
#include "api_fixture.h"
#include "web_ui/assets.h"

namespace tamsel_test {
namespace {

namespace fs = std::filesystem;
using ApiConsole = ApiTest;
using ApiCors = ApiTest;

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
  for (std::string_view name : web_ui::image_names()) {
    cases.push_back({"/assets/images/" + std::string(name), "image/png", *web_ui::image_asset(name), kImageCache});
  }
  ASSERT_EQ(cases.size(), 3u + 36u);
  for (const auto& c : cases) {
    auto answer = get(c.target);
    EXPECT_EQ(answer.status, 200u) << c.target;
    EXPECT_EQ(answer.header("Content-Type"), c.content_type) << c.target;
    EXPECT_EQ(answer.header("Cache-Control"), c.cache_control) << c.target;
    EXPECT_TRUE(answer.body == c.bytes) << c.target << ": " << answer.body.size() << " bytes instead of "
                                        << c.bytes.size();
  }
}

TEST_F(ApiConsole, UnknownImagesAndAssetsAreNotFound) {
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

TEST_F(ApiConsole, HeadOfEveryGetRouteHasTheGetHeadersAndNoBody) {
  for (const char* target :
       {"/", "/assets/app.css", "/assets/app.js", "/assets/images/logo.png", "/assets/images/LOGO.png", "/v1/health",
        "/v1/devices", "/v1/resources", "/v1/logs", "/v1/settings", "/v1/unknown"}) {
    auto got = client_->request("GET", target);
    auto head = client_->request("HEAD", target);
    EXPECT_EQ(head.status, got.status) << target;
    EXPECT_EQ(head.headers, got.headers) << target;
    EXPECT_EQ(head.header("Content-Length"), std::to_string(got.body.size())) << target;
    // Had the HEAD answer carried a body, it would be read as the next answer.
    EXPECT_EQ(client_->request("GET", "/v1/health").body,
              R"({"ok":true,"service":"morvane-nas-web","version":"2.0.1"})")
        << "after HEAD " << target;
  }
}

TEST_F(ApiCors, EveryAnswerToACrossOriginRequestAllowsAnyOrigin) {
  const std::map<std::string, std::string> origin = {{"Origin", "http://console.example"}};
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
      {"HEAD", "/v1/settings", "", nullptr, 200},
  };
  for (const auto& c : cases) {
    auto headers = origin;
    if (c.content_type) headers["Content-Type"] = c.content_type;
    auto answer = client_->request(c.method, c.target, c.body, headers);
    EXPECT_EQ(answer.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(answer.header("Access-Control-Allow-Origin"), "*") << c.method << " " << c.target;
  }
}

// BUG: the 413 for an oversized body is written by the HTTP server itself
// (tamsel/src/http_server.cpp, read_failure_response) and never passes the
// cross-origin layer, so a browser console cannot read it: the request had a
// path and an Origin, and the body limit is a rejection of that route's JSON
// body like any other.
TEST_F(ApiCors, OversizedBodyRejectionAllowsAnyOrigin) {
  const std::string reply = client_->raw(
      "POST /v1/resources/url HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: http://console.example\r\n"
      "Content-Type: application/json\r\nContent-Length: 2097153\r\n\r\n");
  ASSERT_TRUE(reply.starts_with("HTTP/1.1 413")) << reply;
  EXPECT_NE(reply.find("\r\nAccess-Control-Allow-Origin: *\r\n"), std::string::npos) << reply;
}

TEST_F(ApiCors, PreflightIsAnsweredWithoutReachingTheHandler) {
  auto answer = client_->request("OPTIONS", "/v1/settings", R"({"self_name":"x","password":"","remote_enabled":false})",
                                 {{"Origin", "http://console.example"},
                                  {"Access-Control-Request-Method", "PUT"},
                                  {"Access-Control-Request-Headers", "content-type"},
                                  {"Content-Type", "application/json"}});
  EXPECT_GE(answer.status, 200u);
  EXPECT_LT(answer.status, 300u);
  EXPECT_EQ(answer.header("Access-Control-Allow-Origin"), "*");
  const std::string methods = answer.header("Access-Control-Allow-Methods");
  EXPECT_TRUE(methods == "*" || methods.find("PUT") != std::string::npos) << methods;
  const std::string headers = answer.header("Access-Control-Allow-Headers");
  EXPECT_TRUE(headers == "*" || headers.find("content-type") != std::string::npos) << headers;

  EXPECT_EQ(backend_->calls(), std::vector<std::string>{}) << "neither status nor apply_settings was asked";
  EXPECT_FALSE(fs::exists(settings_file()));
  // The connection stays usable after a preflight.
  EXPECT_EQ(get("/v1/health").status, 200u);
}

}  // namespace
}  // namespace tamsel_test
