// Rules every /v1 request shares: routing (404 fallback, 405 with Allow),
// request extraction (JSON bodies, path ids and texts, query strings) and
// the shapes of their answers.
#include "api_fixture.h"

namespace tamsel_test {
namespace {

using ApiFrame = ApiTest;

// The exact health body, compared as text. The query-string row below shows that an unused
// parameter leaves it unchanged.
constexpr const char* kHealth = R"({"ok":true,"service":"morvane-nas-web","version":"2.0.1"})";

// Each row sends a request without a body and checks status, Content-Type, body and Allow
// together. A 404 carries the plain-text "not found". A 405 carries no body and no Content-Type,
// but lists the allowed methods in Allow. Trailing slashes, and prefixes of real routes such as
// /v1, count as unknown paths.
TEST_F(ApiFrame, RoutingAnswersHealthNotFoundAndMethodNotAllowed) {
  struct Case {
    const char* method;
    const char* target;
    unsigned status;
    const char* content_type;
    const char* body;
    const char* allow;  // expected Allow header; nullptr: none
  } cases[] = {
      {"GET", "/v1/health", 200, "application/json", kHealth, nullptr},
      {"GET", "/v1/health?unused=1", 200, "application/json", kHealth, nullptr},
      {"GET", "/v1/unknown", 404, "text/plain; charset=utf-8", "not found", nullptr},
      {"GET", "/favicon.ico", 404, "text/plain; charset=utf-8", "not found", nullptr},
      {"GET", "/v1/resources/", 404, "text/plain; charset=utf-8", "not found", nullptr},
      {"GET", "/v1/health/", 404, "text/plain; charset=utf-8", "not found", nullptr},
      {"GET", "/v1", 404, "text/plain; charset=utf-8", "not found", nullptr},
      {"DELETE", "/nowhere", 404, "text/plain; charset=utf-8", "not found", nullptr},
      {"PATCH", "/v1/settings", 405, "", "", "GET,HEAD,PUT"},
      {"OPTIONS", "/v1/settings", 405, "", "", "GET,HEAD,PUT"},  // not a preflight: routed
      {"POST", "/", 405, "", "", "GET,HEAD"},
      {"POST", "/v1/health", 405, "", "", "GET,HEAD"},
      {"DELETE", "/v1/resources", 405, "", "", "GET,HEAD"},
      // A literal segment beats a capture: file-folder is not an id.
      {"DELETE", "/v1/resources/file-folder", 405, "", "", "POST"},
      {"GET", "/v1/resources/url", 405, "", "", "POST"},
      {"GET", "/v1/resources/7", 405, "", "", "DELETE"},
      {"GET", "/v1/resources/7/refresh", 405, "", "", "POST"},
      {"GET", "/v1/devices/headset-1", 405, "", "", "PUT"},
      {"PUT", "/v1/logs", 405, "", "", "GET,HEAD"},
  };
  for (const auto& c : cases) {
    const std::string what = std::string(c.method) + " " + c.target;
    auto answer = client_->request(c.method, c.target);
    EXPECT_EQ(answer.status, c.status) << what;
    EXPECT_EQ(answer.header("Content-Type"), c.content_type) << what;
    EXPECT_EQ(answer.body, c.body) << what;
    // Rows without an expected Allow compare against an empty value.
    EXPECT_EQ(answer.header("Allow"), c.allow ? c.allow : "") << what;
  }
  // GET /v1/resources/url answers 405, so no row in the table may reach add_http_resource.
  EXPECT_TRUE(backend_->calls_of("add_http_resource").empty());
}

// The rows cover three stages in turn: Content-Type (415), JSON syntax and encoding (400), and
// shape against the expected members (422). Every rejection must be plain text. Duplicates of a
// known member count as a shape error here, although duplicated unknown members are accepted in
// the next test.
TEST_F(ApiFrame, JsonBodiesAreRejectedByContentTypeSyntaxAndShape) {
  struct Case {
    const char* what;
    const char* method;
    const char* target;
    std::string body;
    const char* content_type;  // nullptr: no Content-Type header
    unsigned status;
  } cases[] = {
      {"text/plain", "POST", "/v1/resources/url", R"({"url":"https://nas/a"})", "text/plain", 415},
      {"no content type", "POST", "/v1/resources/url", R"({"url":"https://nas/a"})", nullptr, 415},
      {"text/json", "POST", "/v1/resources/url", R"({"url":"https://nas/a"})", "text/json", 415},
      {"application/jsonp", "POST", "/v1/resources/url", R"({"url":"https://nas/a"})", "application/jsonp", 415},
      {"form", "PUT", "/v1/settings", "self_name=x", "application/x-www-form-urlencoded", 415},
      {"unterminated object", "POST", "/v1/resources/url", R"({"url":"https://nas/a")", "application/json", 400},
      {"empty body", "POST", "/v1/resources/file-folder", "", "application/json", 400},
      {"trailing bytes", "POST", "/v1/resources/url", R"({"url":"https://nas/a"} x)", "application/json", 400},
      {"invalid UTF-8 in a string", "POST", "/v1/resources/url", "{\"url\":\"https://nas/\xff\"}", "application/json",
       400},
      {"lone surrogate escape", "POST", "/v1/resources/url", R"({"url":"https://nas/\ud800"})", "application/json",
       400},
      {"missing member", "POST", "/v1/resources/url", R"({"label":"x"})", "application/json", 422},
      {"wrong member type", "POST", "/v1/resources/url", R"({"url":5})", "application/json", 422},
      {"wrong optional member type", "POST", "/v1/resources/url", R"({"url":"https://nas/a","label":5})",
       "application/json", 422},
      {"duplicate member", "POST", "/v1/resources/url", R"({"url":"https://nas/a","url":"https://nas/b"})",
       "application/json", 422},
      {"duplicate optional member", "POST", "/v1/resources/file-folder", R"({"path":"/a","label":"x","label":"y"})",
       "application/json", 422},
      {"top-level array", "POST", "/v1/resources/url", R"(["https://nas/a"])", "application/json", 422},
      {"top-level string", "POST", "/v1/resources/url", R"("https://nas/a")", "application/json", 422},
      {"settings without remote_enabled", "PUT", "/v1/settings", R"({"self_name":"n","password":""})",
       "application/json", 422},
      {"settings with deletable as text", "PUT", "/v1/settings",
       R"({"self_name":"n","password":"","remote_enabled":false,"deletable":"yes"})", "application/json", 422},
  };
  // Taken before the loop, so the final comparison shows resources.json was neither created nor
  // rewritten by any rejected request.
  const auto before = file_state(resources_file());
  for (const auto& c : cases) {
    std::map<std::string, std::string> headers;
    // Rows with a null content_type send no header, which must be treated like a wrong type.
    if (c.content_type) headers["Content-Type"] = c.content_type;
    auto answer = client_->request(c.method, c.target, c.body, headers);
    expect_rejection(answer, c.status, c.what);
  }
  // A rejection ends the request before the handler: nothing reached the
  // engine or the store.
  EXPECT_EQ(backend_->calls(), std::vector<std::string>{});
  EXPECT_EQ(file_state(resources_file()), before);
  // Neither rejected PUT /v1/settings row may have written settings.json.
  EXPECT_FALSE(std::filesystem::exists(settings_file()));
}

// The accepted types include a charset parameter, a +json suffix and mixed case. Unknown members,
// even nested or duplicated ones, are ignored.
TEST_F(ApiFrame, JsonBodiesAcceptJsonMediaTypesAndIgnoreUnknownMembers) {
  struct Case {
    const char* body;
    const char* content_type;
  } cases[] = {
      {R"({"url":"https://nas/1"})", "application/json"},
      {R"({"url":"https://nas/2"})", "application/json; charset=utf-8"},
      {R"({"url":"https://nas/3"})", "application/vnd.x+json"},
      {R"({"url":"https://nas/4"})", "Application/JSON"},
      {R"({"url":"https://nas/5","extra":{"nested":[1,2]},"x":1,"x":2})", "application/json"},
  };
  for (const auto& c : cases) {
    auto answer = send_json("POST", "/v1/resources/url", c.body, c.content_type);
    EXPECT_EQ(answer.status, 200u) << c.content_type << " " << c.body << ": " << answer.body;
  }
  // The backend saw all five URLs in send order, which also shows the unknown members did not
  // alter url.
  EXPECT_EQ(
      backend_->calls_of("add_http_resource"),
      (std::vector<std::string>{"https://nas/1", "https://nas/2", "https://nas/3", "https://nas/4", "https://nas/5"}));
}

// Ids are unsigned 64-bit decimals. Letters, a sign, a fraction, 2^64 and a bad escape are
// plain-text 400s before any lookup. A well-formed id that names nothing reaches the handler and
// gets a 404 ErrorBody.
TEST_F(ApiFrame, PathParametersAreRejectedBeforeTheHandler) {
  struct Case {
    const char* method;
    const char* target;
    unsigned status;  // 400: plain-text rejection; 404: ErrorBody
  } cases[] = {
      {"DELETE", "/v1/resources/abc", 400},
      {"DELETE", "/v1/resources/-1", 400},
      {"DELETE", "/v1/resources/1.5", 400},
      {"DELETE", "/v1/resources/18446744073709551616", 400},  // 2^64
      {"DELETE", "/v1/resources/%zz", 400},
      {"POST", "/v1/resources/abc/refresh", 400},
      {"POST", "/v1/resources/18446744073709551616/refresh", 400},
      {"DELETE", "/v1/resources/99999", 404},
      {"DELETE", "/v1/resources/18446744073709551615", 404},  // 2^64 - 1 is an id
      {"POST", "/v1/resources/99999/refresh", 404},
  };
  for (const auto& c : cases) {
    const std::string what = std::string(c.method) + " " + c.target;
    auto answer = client_->request(c.method, c.target);
    if (c.status == 404) {
      expect_error(answer, 404, "resource not found", what);
    } else {
      expect_rejection(answer, c.status, what);
    }
  }

  // The path text of a device is decoded first: a bad escape or bytes that
  // are not UTF-8 are a 400 even before the body is looked at.
  for (const char* target : {"/v1/devices/%zz", "/v1/devices/%FF", "/v1/devices/abc%2"}) {
    // Each target is tried both with a valid body and with none; both must fail on the path alone.
    expect_rejection(send_json("PUT", target, R"({"enabled":true})"), 400, target);
    expect_rejection(client_->request("PUT", target), 400, std::string(target) + " without a body");
  }
  // The backend log stays empty, so even the 404 rows were answered without a backend call.
  EXPECT_EQ(backend_->calls(), std::vector<std::string>{});
}

// after and limit must each be a non-negative integer given at most once. An empty value, a sign,
// a fraction, 2^64, a repeat (even limit=1&limit=1) or a bad escape each get a plain-text 400.
TEST_F(ApiFrame, LogsQueryIsRejectedWhenItDoesNotFitItsType) {
  for (const char* query : {"after=abc", "after=-1", "after=", "after=1.0", "limit=x", "limit=-5",
                            "limit=18446744073709551616", "after=1&after=2", "limit=1&limit=1", "after=%zz"}) {
    expect_rejection(get(std::string("/v1/logs?") + query), 400, query);
  }
  // Every accepted query answers the same empty entry list. An empty query, a bare '?', unknown
  // names and a name that only begins with "after" are all ignored.
  for (const char* query : {"", "?", "?unknown=x", "?unknown=x&unknown=y", "?after=0&limit=10&after_x=1"}) {
    auto answer = get(std::string("/v1/logs") + query);
    EXPECT_EQ(answer.status, 200u) << query << ": " << answer.body;
    EXPECT_EQ(answer.body, R"({"ok":true,"entries":[]})") << query;
  }
}

// BUG: unknown query parameters are ignored whatever their values hold, so a
// stray malformed escape in one (a cache-buster such as `_=100%`) must not
// fail the request; query_params (app-api/src/extract.cpp) percent-decodes
// every parameter before it skips the unknown ones, and answers 400.
TEST_F(ApiFrame, UnknownQueryParametersAreIgnoredEvenWithMalformedEscapes) {
  // Each query carries an unknown parameter whose value is not a valid percent escape, once alone
  // and once beside a valid after. The test expects such parameters to be skipped and the request
  // answered 200 with no entries.
  for (const char* query : {"?_=100%", "?x=%zz&after=0"}) {
    auto answer = get(std::string("/v1/logs") + query);
    EXPECT_EQ(answer.status, 200u) << query << ": " << answer.body;
    EXPECT_EQ(answer.body, R"({"ok":true,"entries":[]})") << query;
  }
}

}  // namespace
}  // namespace tamsel_test
