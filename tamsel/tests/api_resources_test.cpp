// The resources endpoints: list, add a URL, add a file or folder, delete,
// refresh; what each leaves in the engine and in resources.json, also when
// one of its steps fails.
#include <chrono>
#include <fstream>

#include "api_fixture.h"

namespace tamsel_test {
namespace {

namespace fs = std::filesystem;
using ApiResources = ApiTest;

std::uint64_t now_seconds() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// The expected record; created_at is taken from `answered` after checking
// that it lies within [from, to].
Json expected_resource(const Json& answered, std::uint64_t id, const char* kind, const std::string& label,
                       const std::string& target, std::optional<bool> is_directory, std::optional<int> link_id,
                       std::uint64_t from, std::uint64_t to) {
  const auto created_at = answered.value("created_at", std::uint64_t{0});
  EXPECT_GE(created_at, from);
  EXPECT_LE(created_at, to);
  Json record = {{"id", id}, {"kind", kind}, {"label", label}, {"target", target}};
  if (is_directory) record["is_directory"] = *is_directory;
  record["link_id"] = link_id ? Json(*link_id) : Json(nullptr);
  record["created_at"] = created_at;
  return record;
}

// The records as answered by GET /v1/resources and as stored in
// resources.json must be the same list.
void expect_listed_and_stored(const Json& records, const fs::path& file, const HttpAnswer& listed) {
  EXPECT_EQ(listed.status, 200u);
  EXPECT_EQ(listed.body, (Json{{"ok", true}, {"resources", records}}.dump()));
  EXPECT_EQ(parse_json(read_file(file)), records);
}

TEST_F(ApiResources, ListStartsEmpty) {
  auto answer = get("/v1/resources");
  EXPECT_EQ(answer.status, 200u);
  EXPECT_EQ(answer.header("Content-Type"), "application/json");
  EXPECT_EQ(answer.body, R"({"ok":true,"resources":[]})");
  EXPECT_FALSE(fs::exists(resources_file())) << "a read must not create the file";
}

// The listing is built once per version of the store and then reused: every
// change, through the API or behind its back (the start-up restore writing
// link ids), must show in the very next answer, and answers in between are
// the same bytes.
TEST_F(ApiResources, TheListingFollowsEveryChangeOfTheStore) {
  const auto listed = [&] { return parse_json(get("/v1/resources").body)["resources"]; };
  ASSERT_EQ(send_json("POST", "/v1/resources/url", R"({"url":"http://nas/a.mp4"})").status, 200u);
  const std::string first = get("/v1/resources").body;
  EXPECT_EQ(get("/v1/resources").body, first);
  ASSERT_EQ(listed().size(), 1u);

  ASSERT_EQ(send_json("POST", "/v1/resources/url", R"({"url":"http://nas/b.mp4"})").status, 200u);
  ASSERT_EQ(listed().size(), 2u);

  ASSERT_TRUE(storage_->update_resource_link_ids({{1, 77}, {2, std::nullopt}}).ok());
  Json after_restore = listed();
  EXPECT_EQ(after_restore[0]["link_id"], 77);
  EXPECT_EQ(after_restore[1]["link_id"], nullptr);

  ASSERT_EQ(send_json("DELETE", "/v1/resources/1", "").status, 200u);
  Json remaining = listed();
  ASSERT_EQ(remaining.size(), 1u);
  EXPECT_EQ(remaining[0]["target"], "http://nas/b.mp4");
  EXPECT_EQ(parse_json(read_file(resources_file())), remaining);
}

TEST_F(ApiResources, AddUrlTrimsChecksTheSchemeAndStoresWithTheEngineLinkId) {
  struct Case {
    std::string body;
    const char* error;  // nullptr: accepted
    std::string target;
    std::string label;
  } cases[] = {
      {R"({"url":"  https://nas.local/videos/  "})", nullptr, "https://nas.local/videos/", "videos"},
      // Unicode white space (ideographic space, no-break space, tab, line feed) is trimmed too.
      {"{\"url\":\"\\u3000https://nas.local/a\\u00a0\\t\\n\"}", nullptr, "https://nas.local/a", "a"},
      {R"({"url":"http://"})", nullptr, "http://", ""},  // bare scheme: no other syntax check
      {R"({"url":"http://nas/clip.mp4","label":null})", nullptr, "http://nas/clip.mp4", "clip.mp4"},
      {R"({"url":"http://nas/clip.mp4","label":"   "})", nullptr, "http://nas/clip.mp4", "clip.mp4"},
      {R"({"url":"http://nas/clip.mp4","label":" Mine "})", nullptr, "http://nas/clip.mp4", " Mine "},
      {R"({"url":"HTTP://nas/a"})", "url must start with http:// or https://", "", ""},
      {R"({"url":"Https://nas/a"})", "url must start with http:// or https://", "", ""},
      {R"({"url":"ftp://nas/a"})", "url must start with http:// or https://", "", ""},
      {R"({"url":"nas.local/movies"})", "url must start with http:// or https://", "", ""},
      {R"({"url":"http:/nas"})", "url must start with http:// or https://", "", ""},
      {R"({"url":"   "})", "url must start with http:// or https://", "", ""},
  };

  Json stored = Json::array();
  std::vector<std::string> registered;
  for (const auto& c : cases) {
    const auto from = now_seconds();
    auto answer = send_json("POST", "/v1/resources/url", c.body);
    const auto to = now_seconds();
    if (c.error) {
      expect_error(answer, 400, c.error, c.body);
      continue;
    }
    ASSERT_EQ(answer.status, 200u) << c.body << ": " << answer.body;
    const Json body = parse_json(answer.body);
    const std::uint64_t id = stored.size() + 1;
    const int link_id = 1000 + static_cast<int>(stored.size());
    // The bare "http://" gets the storage's default label, whatever it is.
    const std::string label = c.label.empty() ? body["resource"].value("label", "") : c.label;
    const Json record =
        expected_resource(body["resource"], id, "url", label, c.target, std::nullopt, link_id, from, to);
    EXPECT_EQ(answer.body, (Json{{"ok", true}, {"resource", record}}.dump())) << c.body;
    stored.push_back(record);
    registered.push_back(c.target);
  }
  // Refused requests never reached the engine; accepted ones reached it trimmed.
  EXPECT_EQ(backend_->calls_of("add_http_resource"), registered);
  expect_listed_and_stored(stored, resources_file(), get("/v1/resources"));
}

TEST_F(ApiResources, AddFileFolderProbesTheTrimmedPathWithoutRequiringIt) {
  const fs::path folder = browse_root() / "Movies";
  fs::create_directories(folder);
  std::ofstream(browse_root() / "clip.mkv") << "not really a video";
  fs::create_directory_symlink(folder, browse_root() / "linked");
  const std::string root = browse_root().string();

  struct Case {
    Json body;
    const char* error;
    std::string target;
    std::string label;
    std::optional<bool> is_directory;
  } cases[] = {
      {{{"path", "   "}}, "path is required", "", "", std::nullopt},
      {{{"path", ""}}, "path is required", "", "", std::nullopt},
      {{{"path", "\u3000\t"}}, "path is required", "", "", std::nullopt},
      {{{"path", folder.string()}}, nullptr, folder.string(), "Movies", true},
      {{{"path", "  " + root + "/clip.mkv \t"}}, nullptr, root + "/clip.mkv", "clip.mkv", false},
      {{{"path", root + "/linked"}}, nullptr, root + "/linked", "linked", true},  // links are followed
      {{{"path", root + "/missing"}, {"label", "Later"}}, nullptr, root + "/missing", "Later", std::nullopt},
      {{{"path", "/outside/the/browse/root"}, {"label", nullptr}},
       nullptr,
       "/outside/the/browse/root",
       "root",
       std::nullopt},
  };

  Json stored = Json::array();
  std::vector<std::string> registered;
  for (const auto& c : cases) {
    const std::string what = c.body.dump();
    const auto from = now_seconds();
    auto answer = send_json("POST", "/v1/resources/file-folder", c.body);
    const auto to = now_seconds();
    if (c.error) {
      expect_error(answer, 400, c.error, what);
      continue;
    }
    ASSERT_EQ(answer.status, 200u) << what << ": " << answer.body;
    const Json record =
        expected_resource(parse_json(answer.body)["resource"], stored.size() + 1, "file_folder", c.label, c.target,
                          c.is_directory, 1000 + static_cast<int>(stored.size()), from, to);
    EXPECT_EQ(answer.body, (Json{{"ok", true}, {"resource", record}}.dump())) << what;
    stored.push_back(record);
    registered.push_back(c.target);
  }
  EXPECT_EQ(backend_->calls_of("add_file_folder_resource"), registered);
  expect_listed_and_stored(stored, resources_file(), get("/v1/resources"));
}

// BUG: the directory probe hands the path to stat() as a C string, so a path
// with an embedded NUL is probed as its prefix: "<folder>\0x" is reported as
// the directory "<folder>" although no such path can exist (its metadata
// cannot be read, so is_directory must be unknown, and the member omitted).
TEST_F(ApiResources, AddFileFolderWithAnEmbeddedNulIsNotProbedAsItsPrefix) {
  fs::create_directories(browse_root() / "Movies");
  const std::string path = (browse_root() / "Movies").string() + std::string("\0x", 2);
  auto answer = send_json("POST", "/v1/resources/file-folder", Json{{"path", path}});
  ASSERT_EQ(answer.status, 200u) << answer.body;
  EXPECT_FALSE(parse_json(answer.body)["resource"].contains("is_directory")) << answer.body;
}

TEST_F(ApiResources, AddWithoutAPathMemberIsAShapeRejection) {
  // A missing `path` is a 422 rejection, not the "path is required" ErrorBody.
  expect_rejection(send_json("POST", "/v1/resources/file-folder", R"({"label":"x"})"), 422, "no path member");
  EXPECT_EQ(backend_->calls(), std::vector<std::string>{});
}

TEST_F(ApiResources, DeleteUnregistersAndAnswersTheRemainingList) {
  for (const char* url : {"https://nas/1", "https://nas/2", "https://nas/3"}) {
    ASSERT_EQ(send_json("POST", "/v1/resources/url", Json{{"url", url}}).status, 200u);
  }
  // A record that failed to register at start-up has no link id.
  ASSERT_TRUE(storage_->add_resource(app_core::ResourceKind::Url, "https://nas/4", {}, {}, {}).ok());

  const Json before = parse_json(get("/v1/resources").body)["resources"];
  auto deleted = client_->request("DELETE", "/v1/resources/2");
  const Json remaining = Json::array({before[0], before[2], before[3]});
  EXPECT_EQ(deleted.status, 200u);
  EXPECT_EQ(deleted.body, (Json{{"ok", true}, {"resources", remaining}}.dump()));
  EXPECT_EQ(parse_json(read_file(resources_file())), remaining);
  EXPECT_EQ(backend_->calls_of("remove_resource"), std::vector<std::string>{"1001"});

  auto without_link = client_->request("DELETE", "/v1/resources/4");
  EXPECT_EQ(without_link.body, (Json{{"ok", true}, {"resources", {before[0], before[2]}}}.dump()));
  EXPECT_EQ(backend_->calls_of("remove_resource"), std::vector<std::string>{"1001"}) << "no link id, no engine call";

  // Deleting it again: unknown now; the file is not rewritten.
  const FileState file = file_state(resources_file());
  expect_error(client_->request("DELETE", "/v1/resources/2"), 404, "resource not found", "second delete");
  EXPECT_EQ(file_state(resources_file()), file);
  EXPECT_EQ(backend_->calls_of("remove_resource"), std::vector<std::string>{"1001"});
}

TEST_F(ApiResources, RefreshAsksTheEngineOnlyForRegisteredRecordsAndAnswersTheFullList) {
  ASSERT_EQ(send_json("POST", "/v1/resources/url", Json{{"url", "https://nas/1"}}).status, 200u);
  ASSERT_TRUE(storage_->add_resource(app_core::ResourceKind::FileFolder, "/shared/x", {}, {}, {}).ok());
  const std::string full = get("/v1/resources").body;
  const FileState file = file_state(resources_file());

  auto registered = client_->request("POST", "/v1/resources/1/refresh");
  EXPECT_EQ(registered.status, 200u);
  EXPECT_EQ(registered.body, full);
  auto unregistered = client_->request("POST", "/v1/resources/2/refresh");
  EXPECT_EQ(unregistered.status, 200u);
  EXPECT_EQ(unregistered.body, full);
  expect_error(client_->request("POST", "/v1/resources/3/refresh"), 404, "resource not found", "unknown id");

  EXPECT_EQ(backend_->calls_of("refresh_resource"), std::vector<std::string>{"1000"});
  EXPECT_EQ(file_state(resources_file()), file) << "a refresh writes nothing";
}

// Each handler runs its steps in a fixed order and answers at the first
// failing one without undoing the earlier ones.
TEST_F(ApiResources, AddKeepsTheEngineRegistrationWhenTheStoreCannotWrite) {
  fs::create_directory(resources_file());  // the file cannot replace a folder
  const std::string message = "write json failed: " + resources_file().string();

  expect_error(send_json("POST", "/v1/resources/url", Json{{"url", "https://nas/a"}}), 500, message, "url");
  expect_error(send_json("POST", "/v1/resources/file-folder", Json{{"path", "/shared/b"}}), 500, message, "path");

  EXPECT_EQ(backend_->calls_of("add_http_resource"), std::vector<std::string>{"https://nas/a"});
  EXPECT_EQ(backend_->calls_of("add_file_folder_resource"), std::vector<std::string>{"/shared/b"});
  EXPECT_TRUE(backend_->calls_of("remove_resource").empty()) << "nothing is rolled back";
  // The store keeps the records in memory; its file lags behind.
  const Json listed = parse_json(get("/v1/resources").body)["resources"];
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0]["link_id"], 1000);
  EXPECT_EQ(listed[1]["link_id"], 1001);
}

TEST_F(ApiResources, AddStoresNothingWhenTheEngineRefuses) {
  backend_->fail("add_http_resource", app_core::Error("AddHttpResource failed"));
  backend_->fail("add_file_folder_resource", app_core::Error("AddFileFolderResource failed"));

  expect_error(send_json("POST", "/v1/resources/url", Json{{"url", "https://nas/a"}}), 500, "AddHttpResource failed",
               "url");
  expect_error(send_json("POST", "/v1/resources/file-folder", Json{{"path", "/shared/b"}}), 500,
               "AddFileFolderResource failed", "path");
  EXPECT_EQ(get("/v1/resources").body, R"({"ok":true,"resources":[]})");
  EXPECT_FALSE(fs::exists(resources_file()));
}

TEST_F(ApiResources, DeleteRemovesTheRecordEvenWhenTheEngineFails) {
  ASSERT_EQ(send_json("POST", "/v1/resources/url", Json{{"url", "https://nas/a"}}).status, 200u);
  backend_->fail("remove_resource", app_core::Error("RemoveResource failed"));

  expect_error(client_->request("DELETE", "/v1/resources/1"), 500, "RemoveResource failed", "delete");
  EXPECT_EQ(backend_->calls_of("remove_resource"), std::vector<std::string>{"1000"});
  EXPECT_EQ(get("/v1/resources").body, R"({"ok":true,"resources":[]})");
  EXPECT_EQ(read_file(resources_file()), "[]");
}

TEST_F(ApiResources, DeleteDoesNotReachTheEngineWhenTheStoreCannotWrite) {
  ASSERT_EQ(send_json("POST", "/v1/resources/url", Json{{"url", "https://nas/a"}}).status, 200u);
  fs::remove(resources_file());
  fs::create_directory(resources_file());

  expect_error(client_->request("DELETE", "/v1/resources/1"), 500, "write json failed: " + resources_file().string(),
               "delete");
  EXPECT_TRUE(backend_->calls_of("remove_resource").empty()) << "the store comes first";
  EXPECT_EQ(get("/v1/resources").body, R"({"ok":true,"resources":[]})") << "removed from memory all the same";
}

TEST_F(ApiResources, RefreshFailureOfTheEngineIsAnInternalError) {
  ASSERT_EQ(send_json("POST", "/v1/resources/url", Json{{"url", "https://nas/a"}}).status, 200u);
  backend_->fail("refresh_resource", app_core::Error("inner").context("RefreshResource failed"));
  expect_error(client_->request("POST", "/v1/resources/1/refresh"), 500, "RefreshResource failed", "refresh");
}

}  // namespace
}  // namespace tamsel_test
