/*
 * Starts an in-process server over a temporary folder with a mock link backend, then checks
 * through one real HTTP client the health answer by GET and HEAD, adding a URL resource, and the
 * Allow header sent for a method the settings route does not take.
 */
#include <gtest/gtest.h>

#include "server_process.h"
#include "test_server.h"

namespace tamsel_test {
namespace {

TEST(ApiSmoke, HealthOverRealHttp) {
  TempDir dir;
  auto storage = app_storage::AppStorage::connect(dir.path() / "data");
  ASSERT_TRUE(storage.ok());
  app_api::ApiState state{dir.path() / "shared", dir.path() / "thumbs", *storage,
                          app_link::LinkEngine(std::make_shared<app_link::MockBackend>(app_core::AppSettings{})),
                          app_api::RuntimeLogBuffer(100)};
  TestServer server(state);
  HttpClient client(server.port());
  auto answer = client.request("GET", "/v1/health");
  EXPECT_EQ(answer.status, 200u);
  EXPECT_EQ(answer.body, R"({"ok":true,"service":"morvane-nas-web","version":"2.0.1"})");
  auto again = client.request("HEAD", "/v1/health");
  EXPECT_EQ(again.status, 200u);
  // HEAD gives the length of the GET body above, 57 bytes, without sending the body.
  EXPECT_EQ(again.header("Content-Length"), "57");
  auto listed = client.request("POST", "/v1/resources/url", R"({"url":" https://x/a "})", {{"Content-Type", "application/json"}});
  EXPECT_EQ(listed.status, 200u) << listed.body;
  // PATCH is not in the list of methods /v1/settings accepts.
  EXPECT_EQ(client.request("PATCH", "/v1/settings").header("Allow"), "GET,HEAD,PUT");
}

}  // namespace
}  // namespace tamsel_test
