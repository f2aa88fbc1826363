// GET /v1/scan through the real router and HTTP server: each scan state of
// the engine under its name, null counts where the engine cannot tell, and
// only file or folder resources, in storage order.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "server_process.h"
#include "test_server.h"

#include <gtest/gtest.h>

namespace tamsel_test {
namespace {

using app_core::ResourceKind;
using app_link::ScanState;
using app_link::ScanStatus;

// The in-process backend, plus a scan status per link id set by the test.
class ScanBackend final : public app_link::LinkBackend {
 public:
  // Looked up by scan_status; the test fills it before TestServer is constructed and does not
  // touch it afterwards.
  std::map<std::int32_t, ScanStatus> statuses;  // set before the server starts

  // Every other engine call is forwarded to the in-process MockBackend, so status, settings and
  // resource registration behave as in the other API tests.
  app_core::LinkStatus status() override { return mock_.status(); }
  app_core::Result<app_core::LinkStatus> apply_settings(const app_core::AppSettings& s) override {
    return mock_.apply_settings(s);
  }
  app_link::LinkRuntimeSettings runtime_settings() override { return mock_.runtime_settings(); }
  bool password_allowed_for_remote(const std::string& p) override { return mock_.password_allowed_for_remote(p); }
  app_core::Result<std::int32_t> add_file_folder_resource(const std::string& p) override {
    return mock_.add_file_folder_resource(p);
  }
  app_core::Result<std::int32_t> add_http_resource(const std::string& u) override { return mock_.add_http_resource(u); }
  app_core::Status refresh_resource(std::int32_t id) override { return mock_.refresh_resource(id); }
  app_core::Status remove_resource(std::int32_t id) override { return mock_.remove_resource(id); }
  app_core::Result<std::vector<app_core::DeviceInfo>> devices() override { return mock_.devices(); }
  app_core::Status set_device_enabled(const std::string& g, bool e) override { return mock_.set_device_enabled(g, e); }
  bool router_supporting_ipv6() override { return false; }
  void shutdown() override {}
  // A link id with no entry answers nullopt, which the endpoint shows as state "unknown" with null
  // folders, videos and last_scan_ms, as case 6 expects.
  std::optional<ScanStatus> scan_status(std::int32_t link_id) override {
    auto it = statuses.find(link_id);
    if (it == statuses.end()) return std::nullopt;
    return it->second;
  }

 private:
  app_link::MockBackend mock_{app_core::AppSettings{}};
};

TEST(ScanApi, EachStateByNameWithItsCountsAndUnknownWhereTheEngineCannotTell) {
  TempDir dir;
  auto storage = app_storage::AppStorage::connect(dir.path() / "data");
  ASSERT_TRUE(storage.ok()) << storage.error().full_chain();
  auto backend = std::make_shared<ScanBackend>();
  struct Case {
    std::optional<std::int32_t> link_id;
    std::optional<ScanStatus> status;
    std::string expected;  // the entry, without its id
  };
  // The fourth ScanStatus value reaches last_scan_ms divided by 1000 with the remainder dropped:
  // 1'520'999 gives 1520, 250 gives 0, 4000 gives 4, and nullopt gives null.
  const std::vector<Case> cases = {
      {1, ScanStatus{ScanState::kWaiting, 0, 0, std::nullopt, 0},
       R"("state":"waiting","folders":0,"videos":0,"last_scan_ms":null)"},
      {2, ScanStatus{ScanState::kScanning, 12, 340, 1'520'999, 1},
       R"("state":"scanning","folders":12,"videos":340,"last_scan_ms":1520)"},
      {3, ScanStatus{ScanState::kBuilt, 3, 9, 250, 2}, R"("state":"built","folders":3,"videos":9,"last_scan_ms":0)"},
      {4, ScanStatus{ScanState::kCutShort, 800, 20000, 32'000'000, 1},
       R"("state":"cut_short","folders":800,"videos":20000,"last_scan_ms":32000)"},
      {5, ScanStatus{ScanState::kCached, 1, 2, 4000, 1}, R"("state":"cached","folders":1,"videos":2,"last_scan_ms":4)"},
      {6, std::nullopt, R"("state":"unknown","folders":null,"videos":null,"last_scan_ms":null)"},
      {std::nullopt, std::nullopt, R"("state":"unknown","folders":null,"videos":null,"last_scan_ms":null)"},
  };
  std::string expected = R"({"ok":true,"resources":[)";
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    // Only a case with both a link id and a status registers one; case 6 has link id 6 but no
    // entry, the last case has no link id at all, and both come out unknown.
    if (c.link_id && c.status) backend->statuses[*c.link_id] = *c.status;
    // Each case adds a folder record with is_directory true, followed by a URL record with link id
    // 100 + i, so the listing must skip every second stored record.
    auto added =
        storage->add_resource(ResourceKind::FileFolder, "/shared/" + std::to_string(i), std::nullopt, true, c.link_id);
    ASSERT_TRUE(added.ok());
    // A URL between them: never scanned, never listed.
    ASSERT_TRUE(storage
                    ->add_resource(ResourceKind::Url, "https://nas.local/" + std::to_string(i), std::nullopt,
                                   std::nullopt, 100 + static_cast<std::int32_t>(i))
                    .ok());
    // The id comes from the storage's answer rather than being counted here, and entries are
    // joined by commas in the order they were added.
    expected += (i == 0 ? "" : ",") + std::string(R"({"id":)") + std::to_string(added->id) + "," + c.expected + "}";
  }
  expected += "]}";
  // Set after the loop: even with a status available for its link id, the URL record must not
  // appear.
  backend->statuses[100] = ScanStatus{};  // the first URL's link id: still left out

  app_api::RuntimeLogBuffer logs(10);
  // The server gets the storage by reference and wraps the shared backend in a LinkEngine, so the
  // records and statuses set above are what GET /v1/scan reads.
  TestServer server(
      app_api::ApiState{dir.path() / "shared", dir.path() / "thumbs", *storage, app_link::LinkEngine(backend), logs});
  HttpClient client(server.port());
  const HttpAnswer answer = client.request("GET", "/v1/scan");
  EXPECT_EQ(answer.status, 200u);
  EXPECT_EQ(answer.header("Content-Type"), "application/json");
  EXPECT_EQ(answer.body, expected);
}

}  // namespace
}  // namespace tamsel_test
