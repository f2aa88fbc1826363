// GET /v1/fs/browse through the real HTTP server, over a folder tree built
// in a temporary folder: listing, order, confinement to the browse root and
// the error answers.
#include <dirent.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cctype>
#include <fstream>
#include <optional>

#include "server_process.h"
#include "tamsel/logging.h"
#include "test_server.h"

namespace tamsel_test {
namespace {

namespace fs = std::filesystem;
using app_core::Json;

constexpr const char* kFsTarget = "app_api::handlers::fs";
const std::string kLongName = std::string(251, 'v') + ".mp4";  // 255 bytes, the longest name Linux allows
const std::string kInvalidName = "name\xFF.bin";               // shown as "name\uFFFD.bin"

// The real log pipeline, installed once for this test program.
app_api::RuntimeLogBuffer& logs() {
  static app_api::RuntimeLogBuffer buffer(5000);
  static const bool installed = (tamsel::init_logging(buffer), true);
  (void)installed;
  return buffer;
}

std::uint64_t log_cursor() {
  auto last = logs().entries_after(0, 1);
  return last.empty() ? 0 : last.back().id;
}

// "LEVEL message k=v" of this endpoint's events since `cursor`.
std::vector<std::string> fs_events_after(std::uint64_t cursor) {
  std::vector<std::string> out;
  for (const auto& entry : logs().entries_after(cursor, 5000)) {
    if (entry.target == kFsTarget) out.push_back(entry.level + " " + entry.message);
  }
  return out;
}

void write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

app_api::ApiState make_state(const fs::path& browse_root, const fs::path& scratch) {
  auto storage = app_storage::AppStorage::connect(scratch / "data");
  if (!storage) throw std::runtime_error(storage.error().full_chain());
  return app_api::ApiState{browse_root, scratch / "thumbs", *storage,
                           app_link::LinkEngine(std::make_shared<app_link::MockBackend>(app_core::AppSettings{})),
                           logs()};
}

// The test folder:
//   shared/                     the browse root
//     A (1 byte), b (2 bytes), .mp4, <kInvalidName>, <kLongName>
//     Y/inner/deep.mkv, z/ (empty)
//     to-file    -> ../outside/secret.txt
//     to-outside -> ../outside
//   shared2/x.txt               a sibling whose name starts with the root's
//   outside/secret.txt
class BrowseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = fs::canonical(dir_.path());
    root_ = base_ / "shared";
    fs::create_directories(root_ / "Y" / "inner");
    fs::create_directories(root_ / "z");
    fs::create_directories(base_ / "shared2");
    fs::create_directories(base_ / "outside");
    write_file(root_ / "b", "bb");
    write_file(root_ / "A", "A");
    write_file(root_ / ".mp4", "");
    write_file(root_ / kInvalidName, "xyz");
    write_file(root_ / kLongName, "long");
    write_file(root_ / "Y" / "inner" / "deep.mkv", "deep");
    write_file(base_ / "shared2" / "x.txt", "x");
    write_file(base_ / "outside" / "secret.txt", "secret");
    fs::create_symlink("../outside/secret.txt", root_ / "to-file");
    fs::create_directory_symlink("../outside", root_ / "to-outside");
    server_.emplace(make_state(root_, base_));
    client_.emplace(server_->port());
  }

  HttpAnswer get(const std::string& target) { return client_->request("GET", target); }
  Json get_json(const std::string& target) {
    auto answer = get(target);
    EXPECT_EQ(answer.header("Content-Type"), "application/json") << target;
    return Json::parse(answer.body);
  }
  std::string at(const std::string& relative) const { return (relative.empty() ? root_ : root_ / relative).string(); }

  TempDir dir_;
  fs::path base_;
  fs::path root_;
  std::optional<TestServer> server_;
  std::optional<HttpClient> client_;
};

Json entry(const std::string& name, const std::string& path, bool is_dir, Json size) {
  Json out = Json::object();
  out["name"] = name;
  out["path"] = path;
  out["is_dir"] = is_dir;
  out["size"] = std::move(size);
  return out;
}

TEST_F(BrowseTest, RootListingHasEveryEntryDirectoriesFirstThenByLowerCaseName) {
  Json expected = Json::object();
  expected["ok"] = true;
  expected["root"] = at("");
  expected["current"] = at("");
  expected["parent"] = nullptr;
  expected["entries"] = Json::array({
      entry("Y", at("Y"), true, nullptr),
      entry("z", at("z"), true, nullptr),
      entry(".mp4", at(".mp4"), false, 0),
      entry("A", at("A"), false, 1),
      entry("b", at("b"), false, 2),
      entry("name\uFFFD.bin", at("name\uFFFD.bin"), false, 3),
      // Links are listed as themselves: never a directory, no size.
      entry("to-file", at("to-file"), false, nullptr),
      entry("to-outside", at("to-outside"), false, nullptr),
      entry(kLongName, at(kLongName), false, 4),
  });
  EXPECT_EQ(get_json("/v1/fs/browse"), expected);
}

TEST_F(BrowseTest, ListsTheRequestedFolderWithItsParent) {
  struct Case {
    std::string query;
    std::string current;                // relative to the root; empty for the root
    std::optional<std::string> parent;  // likewise; absent for null
    std::vector<std::string> names;
  };
  const std::vector<std::string> root_names{"Y",       "z",          ".mp4",   "A", "b", "name\uFFFD.bin",
                                            "to-file", "to-outside", kLongName};
  const Case cases[] = {
      {"", "", std::nullopt, root_names},
      {"?path=", "", std::nullopt, root_names},
      {"?path=%20", "", std::nullopt, root_names},
      {"?path=%09+%E3%80%80", "", std::nullopt, root_names},  // tab, space, ideographic space
      {"?path=.", "", std::nullopt, root_names},
      {"?path=Y/..", "", std::nullopt, root_names},
      {"?path=" + percent_encode(at("") + "/"), "", std::nullopt, root_names},
      {"?path=Y", "Y", "", {"inner"}},
      {"?path=%20Y%20", "Y", "", {"inner"}},
      {"?path=Y/", "Y", "", {"inner"}},
      {"?path=Y//inner/", "Y/inner", "Y", {"deep.mkv"}},
      {"?path=" + percent_encode(at("Y/inner")), "Y/inner", "Y", {"deep.mkv"}},
      {"?path=Y/inner/../../z", "z", "", {}},
      {"?path=to-outside/../shared/z", "z", "", {}},  // the link is resolved first, then ".."
      {"?path=Y&other=1", "Y", "", {"inner"}},        // unknown parameters are ignored
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    const Json body = get_json("/v1/fs/browse" + c.query);
    ASSERT_EQ(body.value("ok", false), true) << body.dump();
    EXPECT_EQ(body["root"], at(""));
    EXPECT_EQ(body["current"], at(c.current));
    EXPECT_EQ(body["parent"], c.parent ? Json(at(*c.parent)) : Json(nullptr));
    std::vector<std::string> names;
    for (const auto& e : body["entries"]) names.push_back(e["name"]);
    EXPECT_EQ(names, c.names);
  }
}

TEST_F(BrowseTest, RefusesWhatIsOutsideTheRootOrNotAFolder) {
  struct Case {
    std::string query;
    unsigned status;
    std::string message;
  };
  const std::string outside = "path is outside the configured browse root";
  const Case cases[] = {
      {"?path=..", 400, outside},
      {"?path=Y/../..", 400, outside},
      {"?path=/", 400, outside},
      {"?path=" + percent_encode((base_ / "outside").string()), 400, outside},
      {"?path=../outside", 400, outside},
      {"?path=to-outside", 400, outside},  // a link inside the root to a folder outside it
      {"?path=to-outside/", 400, outside},
      {"?path=" + percent_encode((base_ / "shared2").string()), 400, outside},  // shares the root's name as a prefix
      {"?path=../shared2", 400, outside},
      {"?path=b", 400, "browse path invalid: not a directory"},
      {"?path=to-file", 400, "browse path invalid: not a directory"},
      {"?path=missing", 400, "browse path invalid: No such file or directory (os error 2)"},
      {"?path=b/below", 400, "browse path invalid: Not a directory (os error 20)"},
      {"?path=" + percent_encode(at("Y") + "/" + std::string(256, 'n')), 400,
       "browse path invalid: File name too long (os error 36)"},
      // No file name can hold a NUL byte; the path is not cut short at it.
      {"?path=z%00/../..", 400, "browse path invalid: Invalid argument (os error 22)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    const auto answer = get("/v1/fs/browse" + c.query);
    EXPECT_EQ(answer.status, c.status);
    Json expected = Json::object();
    expected["ok"] = false;
    expected["message"] = c.message;
    EXPECT_EQ(answer.body, expected.dump());
  }
}

TEST_F(BrowseTest, MalformedQueriesAreRejectedInPlainText) {
  for (const std::string query : {"?path=%FF", "?path=%zz", "?path=a&path=b"}) {
    const auto answer = get("/v1/fs/browse" + query);
    EXPECT_EQ(answer.status, 400u) << query;
    EXPECT_EQ(answer.header("Content-Type"), "text/plain; charset=utf-8") << query;
  }
}

// Names compare by their full Unicode lower case as UTF-8 bytes; every pair
// below would come out the other way round by raw bytes, and "İc" (whose
// lower case is "i" U+0307 "c") would land first with the one-to-one
// mapping alone.
TEST_F(BrowseTest, SortsByFullUnicodeLowerCaseAndKeepsListingOrderForEqualNames) {
  const fs::path folder = root_ / "names";
  fs::create_directory(folder);
  const std::vector<std::string> files{"İc", "id", "Ie",  "Éb",  "éa",          "Ωb",          "ωa",   "Жb",  "жa",
                                       "Աb", "աa", "Ａb", "ａa", "\U00010400b", "\U00010428a", "same", "SAME"};
  for (const auto& name : files) write_file(folder / name, "");
  fs::create_directory(folder / "zz");

  // "same" and "SAME" are equal under the mapping: they keep the order the
  // file system lists them in.
  std::vector<std::string> listing_order;
  for (const auto& e : fs::directory_iterator(folder)) {
    const std::string name = e.path().filename().string();
    if (name == "same" || name == "SAME") listing_order.push_back(name);
  }
  const std::vector<std::string> expected{
      "zz", "id", "Ie",  "İc",  listing_order[0], listing_order[1], "éa", "Éb", "ωa", "Ωb", "жa", "Жb",
      "աa", "Աb", "ａa", "Ａb", "\U00010428a",    "\U00010400b"};

  const Json body = get_json("/v1/fs/browse?path=names");
  std::vector<std::string> names;
  for (const auto& e : body["entries"]) names.push_back(e["name"]);
  EXPECT_EQ(names, expected);
}

TEST_F(BrowseTest, LogsEachListingAndEachInvalidPathButNotRefusals) {
  const auto cursor = log_cursor();
  EXPECT_EQ(get("/v1/fs/browse?path=Y").status, 200u);
  EXPECT_EQ(get("/v1/fs/browse?path=missing").status, 400u);
  EXPECT_EQ(get("/v1/fs/browse?path=..").status, 400u);
  EXPECT_EQ(fs_events_after(cursor),
            (std::vector<std::string>{
                "INFO NAS path browsed path=" + at("Y") + " entries=1",
                "WARN browse path invalid path=" + at("missing") + " error=No such file or directory (os error 2)",
            }));
}

TEST(BrowseRoot, EveryRequestNeedsAResolvableRootFolder) {
  TempDir dir;
  const fs::path base = fs::canonical(dir.path());
  write_file(base / "plain-file", "");
  fs::create_directories(base / "real" / "sub");
  fs::create_directory_symlink("real", base / "via-link");
  struct Case {
    fs::path configured;
    std::string error;  // empty: the root is usable
  } cases[] = {
      {base / "missing", "No such file or directory (os error 2)"},
      {base / "plain-file", "not a directory"},
      {"", "No such file or directory (os error 2)"},
      {base / "via-link", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.configured);
    TestServer server(make_state(c.configured, base));
    HttpClient client(server.port());
    const auto cursor = log_cursor();
    for (const std::string query : {"", "?path=sub", "?path=/"}) {
      const auto answer = client.request("GET", "/v1/fs/browse" + query);
      if (c.error.empty()) {
        // Shown resolved, and confinement is against the resolved root.
        const Json body = Json::parse(answer.body);
        if (query == "?path=/") {
          EXPECT_EQ(body["message"], "path is outside the configured browse root");
        } else {
          EXPECT_EQ(body["root"], (base / "real").string()) << query;
        }
        continue;
      }
      EXPECT_EQ(answer.status, 400u) << query;
      EXPECT_EQ(Json::parse(answer.body)["message"], "browse root invalid: " + c.error) << query;
    }
    if (!c.error.empty()) {
      const std::string warning = "WARN browse root invalid browse_root=" + c.configured.string() + " error=" + c.error;
      EXPECT_EQ(fs_events_after(cursor), std::vector<std::string>(3, warning));
    }
  }
}

// Clears CAP_DAC_OVERRIDE and CAP_DAC_READ_SEARCH from the effective set of
// the calling thread, so that file permissions hold for it and for threads
// it starts even when the tests run as root; restores them on destruction.
// Capabilities are per thread: the rest of the test program is unaffected.
class FilePermissionsEnforced {
 public:
  FilePermissionsEnforced() {
    if (syscall(SYS_capget, &header_, saved_) != 0) throw std::runtime_error("capget failed");
    __user_cap_data_struct reduced[2] = {saved_[0], saved_[1]};
    reduced[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
    if (syscall(SYS_capset, &header_, reduced) != 0) throw std::runtime_error("capset failed");
  }
  ~FilePermissionsEnforced() { syscall(SYS_capset, &header_, saved_); }

 private:
  __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct saved_[2]{};
};

TEST(BrowsePermissions, AnUnreadableFolderFailsWhileUnreadableMetadataOnlyBlanksTheSize) {
  TempDir dir;
  const fs::path root = fs::canonical(dir.path()) / "shared";
  fs::create_directories(root / "locked");
  fs::create_directories(root / "listable" / "sub");
  write_file(root / "listable" / "clip.mp4", "12345");
  // Without search permission the names can be read but not looked up.
  fs::permissions(root / "locked", fs::perms::none);
  fs::permissions(root / "listable", fs::perms::owner_read);

  std::optional<TestServer> server;
  {
    FilePermissionsEnforced enforced;  // the server's threads inherit it
    if (DIR* probe = opendir((root / "locked").c_str())) {
      closedir(probe);
      GTEST_SKIP() << "file permissions cannot be enforced for this process";
    }
    server.emplace(make_state(root, dir.path()));
  }
  HttpClient client(server->port());

  const auto locked = client.request("GET", "/v1/fs/browse?path=locked");
  EXPECT_EQ(locked.status, 500u);
  EXPECT_EQ(locked.body, R"json({"ok":false,"message":"Permission denied (os error 13)"})json");

  const Json listed = Json::parse(client.request("GET", "/v1/fs/browse?path=listable").body);
  EXPECT_EQ(listed["entries"], Json::array({
                                   entry("sub", (root / "listable" / "sub").string(), true, nullptr),
                                   entry("clip.mp4", (root / "listable" / "clip.mp4").string(), false, nullptr),
                               }));
  server.reset();
  fs::permissions(root / "locked", fs::perms::owner_all);
  fs::permissions(root / "listable", fs::perms::owner_all);
}

}  // namespace
}  // namespace tamsel_test
