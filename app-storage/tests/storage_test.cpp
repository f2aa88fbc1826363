/*
 * Exercises AppStorage, which keeps shared resources and app settings as pretty-printed JSON in
 * resources.json and settings.json inside one data folder. Each fixture test opens a store on its
 * own temporary folder, changes it through add_resource, remove_resource, update_resource_link_ids
 * and update_settings, then compares memory, file bytes, file modes and error chains. An error
 * chain is read as a list whose first entry names the failing step and path and whose second gives
 * the cause. Separate tests check default_label on its own and drive detail::MirroredFile's
 * numbered snapshots directly.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "app_core/text.h"
#include "app_storage/storage.h"
#include "mirrored_file.h"
#include "temp_folder.h"

namespace app_storage {
namespace {

namespace fs = std::filesystem;
using app_core::os_error_text;
using Chain = std::vector<std::string>;

// Returns nullopt only when the file cannot be opened, so a missing file compares equal to an
// absent optional while an empty file gives an empty string.
std::optional<std::string> read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Truncates any existing file; throwing on a failed flush turns a broken setup into a test error
// instead of a misleading assertion later.
void write_bytes(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  if (!out.flush()) throw std::runtime_error("cannot write test file " + path.string());
}

// Builds expected file bytes with the same pretty printer the stored files are compared against,
// so whole files can be checked without restating the format.
std::string pretty(const Json& value) { return app_core::to_pretty_text(value).value(); }

// Masking with 07777 keeps the permission, setuid, setgid and sticky bits and drops the file-type
// bits, so a regular file created 0600 compares equal to 0600u.
unsigned file_mode(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) throw std::system_error(errno, std::generic_category(), path.string());
  return info.st_mode & 07777;
}

// Turns a failed connect into an exception carrying the full error chain, for tests where
// connecting is setup rather than the thing under test.
AppStorage open_store(const fs::path& dir) {
  auto store = AppStorage::connect(dir);
  if (!store) throw std::runtime_error(store.error().full_chain());
  return std::move(store).value();
}

// Every test gets a fresh folder of its own, removed with everything in it.
class StorageTest : public ::testing::Test {
 protected:
  // Declared before root_ so it is constructed first; root_ is initialised from its path.
  testing::TempFolder folder_{"app_storage_test"};
  fs::path root_ = folder_.path();
};

// Connecting several levels below an existing folder must create every level yet leave the data
// folder empty: no JSON file is written until something changes, and defaults come back for
// settings and the resource list.
TEST_F(StorageTest, ConnectCreatesMissingParentsAndWritesNothing) {
  fs::path dir = root_ / "a" / "b\xff" / "data";
  auto store = open_store(dir);
  EXPECT_TRUE(fs::is_directory(dir));
  EXPECT_TRUE(fs::is_empty(dir));
  EXPECT_EQ(store.data_dir(), dir);
  EXPECT_EQ(store.get_settings(), AppSettings{});
  EXPECT_TRUE(store.list_resources().empty());
}

// A folder cannot be created below a regular file; the expected chain names the data folder, then
// the operating system's ENOTDIR text.
TEST_F(StorageTest, ConnectBelowARegularFileFails) {
  write_bytes(root_ / "file", "x");
  fs::path dir = root_ / "file" / "data";
  auto store = AppStorage::connect(dir);
  ASSERT_FALSE(store.ok());
  EXPECT_EQ(store.error().chain(), (Chain{"create data dir failed: " + dir.string(), os_error_text(ENOTDIR)}));
}

TEST_F(StorageTest, ConnectRejectsStoredFilesThatDoNotParseAndLeavesThemAlone) {
  const std::string valid_settings = pretty(to_json(AppSettings{}));
  struct Case {
    std::optional<std::string> resources;  // absent: no file
    std::optional<std::string> settings;
    std::string failing_file;
    std::string cause;  // empty: whatever the JSON parser says
  } cases[] = {
      {"[\n  {\n    \"id\": 1,", std::nullopt, "resources.json", ""},
      {"", valid_settings, "resources.json", ""},
      {"{}", valid_settings, "resources.json", "invalid type: expected a sequence of resources"},
      {R"([{"id":1,"kind":"folder","label":"a","target":"/a","created_at":1}])", std::nullopt, "resources.json",
       "unknown variant `folder`, expected one of `file_folder`, `url`"},
      // A hand-edited list that repeats an id: start-up must not restore it.
      {R"([{"id":3,"kind":"url","label":"a","target":"http://a","link_id":4,"created_at":1},)"
       R"({"id":3,"kind":"url","label":"b","target":"http://b","link_id":5,"created_at":1}])",
       valid_settings, "resources.json", "duplicate resource id `3`"},
      {std::nullopt, "not json", "settings.json", ""},
      {"[]", "", "settings.json", ""},
      {"[]", R"({"self_name":"a","password":"","remote_enabled":false})", "settings.json", "missing field `deletable`"},
      {std::nullopt, "[]", "settings.json", "invalid type: expected a settings object"},
      {"[", "{", "resources.json", ""},  // resources.json is read first
  };
  // index both names each case's own subfolder, so files from one case cannot affect the next, and
  // labels the trace; it is bumped when the folder path is built.
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE("case " + std::to_string(index));
    fs::path dir = root_ / std::to_string(index++);
    fs::create_directory(dir);
    if (c.resources) write_bytes(dir / "resources.json", *c.resources);
    if (c.settings) write_bytes(dir / "settings.json", *c.settings);

    auto store = AppStorage::connect(dir);
    ASSERT_FALSE(store.ok());
    const Chain& chain = store.error().chain();
    // Asserting exactly two entries before chain[1] is read keeps a shorter chain from being
    // indexed out of range; the full chain is printed when the size differs.
    ASSERT_EQ(chain.size(), 2u) << store.error().full_chain();
    EXPECT_EQ(chain[0], "parse json failed: " + (dir / c.failing_file).string());
    // Where the case leaves cause empty only a non-empty message is required, because its wording
    // comes from the JSON parser.
    if (c.cause.empty()) {
      EXPECT_FALSE(chain[1].empty());
    } else {
      EXPECT_EQ(chain[1], c.cause);
    }
    // Both files must read back exactly as given, and stay absent where none was given, so a
    // failed connect neither rewrites, deletes nor creates them; the entry count also rules out
    // any extra file left in the folder.
    EXPECT_EQ(read_bytes(dir / "resources.json"), c.resources);
    EXPECT_EQ(read_bytes(dir / "settings.json"), c.settings);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()),
              int{c.resources.has_value()} + int{c.settings.has_value()});
  }
}

// A directory named settings.json makes the read itself fail, so the chain is expected to report
// the read step with EISDIR rather than a parse error.
TEST_F(StorageTest, ConnectReportsAFileThatCannotBeRead) {
  fs::create_directory(root_ / "settings.json");
  auto store = AppStorage::connect(root_);
  ASSERT_FALSE(store.ok());
  EXPECT_EQ(store.error().chain(),
            (Chain{"read json failed: " + (root_ / "settings.json").string(), os_error_text(EISDIR)}));
}

// The three adds get ids 1, 2 and 3, and removing id 2 returns the record for /shared/b. A second
// store on the same folder must then load the same settings and the two remaining resources in the
// same order.
TEST_F(StorageTest, ReconnectLoadsWhatWasWritten) {
  auto store = open_store(root_);
  AppSettings settings{"Den", "pw", true, true};
  ASSERT_TRUE(store.update_settings(settings).ok());
  for (const char* target : {"/shared/a", "/shared/b", "http://nas.local/c"}) {
    ASSERT_TRUE(store.add_resource(app_core::ResourceKind::FileFolder, target, std::nullopt, false, 3).ok());
  }
  auto removed = store.remove_resource(2);
  ASSERT_TRUE(removed.ok() && removed->has_value());
  EXPECT_EQ((*removed)->target, "/shared/b");

  auto again = open_store(root_);
  EXPECT_EQ(again.get_settings(), settings);
  EXPECT_EQ(again.list_resources(), store.list_resources());
  EXPECT_EQ(again.list_resources().size(), 2u);
}

// Traced cases: adding 3 and removing 3 leaves 2 as the largest, so the next id is 3; removing 1
// or 2 leaves 3, giving 4; removing all three leaves none, so ids restart at 1 as in an empty
// store.
TEST_F(StorageTest, NewIdIsOneMoreThanTheLargestPresent) {
  struct Case {
    int added;
    std::vector<std::uint64_t> removed;
    std::uint64_t next;
  } cases[] = {{0, {}, 1}, {3, {3}, 3}, {3, {2}, 4}, {3, {1}, 4}, {3, {1, 2, 3}, 1}};
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE("case " + std::to_string(index));
    auto store = open_store(root_ / std::to_string(index++));
    for (int i = 0; i < c.added; ++i) {
      ASSERT_TRUE(store.add_resource(app_core::ResourceKind::Url, "http://h/" + std::to_string(i), {}, {}, {}).ok());
    }
    for (auto id : c.removed) {
      auto removed = store.remove_resource(id);
      ASSERT_TRUE(removed.ok() && removed->has_value());
      EXPECT_EQ((*removed)->id, id);
    }
    auto next = store.add_resource(app_core::ResourceKind::Url, "http://h/next", {}, {}, {});
    ASSERT_TRUE(next.ok());
    EXPECT_EQ(next->id, c.next);
  }
}

// Absent labels and labels made only of whitespace, including U+00A0 and U+3000, are replaced by
// the default from the target, "Movies"; a label with any other character is stored untouched,
// surrounding spaces included, and the listed record must agree with the returned one.
TEST_F(StorageTest, LabelIsKeptAsGivenUnlessBlank) {
  struct Case {
    std::optional<std::string> label;
    std::string expected;
  } cases[] = {
      {std::nullopt, "Movies"}, {"", "Movies"},     {"   ", "Movies"},      {"\t\r\n\u00A0\u3000", "Movies"},
      {" x ", " x "},           {"Films", "Films"}, {"\u00A0x", "\u00A0x"},
  };
  auto store = open_store(root_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label.value_or("(absent)"));
    auto added = store.add_resource(app_core::ResourceKind::FileFolder, "/shared/Movies/", c.label, true, {});
    ASSERT_TRUE(added.ok());
    EXPECT_EQ(added->label, c.expected);
    EXPECT_EQ(store.list_resources().back().label, c.expected);
  }
}

// Trailing slashes and a final "." are dropped and repeated slashes merged before the last
// component is taken, and a URL is read as a path, giving a.mp4. When no usable name remains, as
// for "/", a trailing "..", "." or "", or when the last component holds the \xff byte, the target
// itself is returned; \xff in an earlier component does not matter.
TEST(DefaultLabel, LastComponentReadAsAPath) {
  struct Case {
    std::string target;
    std::string expected;
  } cases[] = {
      {"/shared/Movies/", "Movies"},
      {"/shared/clip.mkv", "clip.mkv"},
      {"clip.mkv", "clip.mkv"},
      {"//shared//Movies//", "Movies"},
      {"/shared/Movies/.", "Movies"},
      {"/shared/Filmé", "Filmé"},
      {"http://nas.local/videos/a.mp4", "a.mp4"},
      {"/", "/"},
      {"/shared/..", "/shared/.."},
      {".", "."},
      {"", ""},
      {"/shared/\xff.mkv", "/shared/\xff.mkv"},
      {"/shared/\xff/ok.mkv", "ok.mkv"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(default_label(c.target), c.expected) << c.target;
  }
}

TEST_F(StorageTest, FilesHoldExactlyThePrettyFormOfTheState) {
  // A temporary file left behind by a crash must not pass its mode on.
  write_bytes(root_ / "settings.json.tmp", "stale");
  fs::permissions(root_ / "settings.json.tmp", fs::perms(0644));

  auto store = open_store(root_);
  auto movies = store.add_resource(app_core::ResourceKind::FileFolder, "/shared/Movies", std::nullopt, true, -4);
  auto live = store.add_resource(app_core::ResourceKind::Url, "http://nas.local/a.m3u8", "Live \"TV\"", {}, {});
  ASSERT_TRUE(movies.ok() && live.ok());
  // The expected text fixes key order, two-space indentation, escaped quotes and no trailing
  // newline; is_directory appears only for the file_folder record, and an absent link_id is
  // written as null. created_at comes from the returned records because it is set when each
  // resource is added.
  EXPECT_EQ(read_bytes(root_ / "resources.json"),
            "[\n"
            "  {\n"
            "    \"id\": 1,\n"
            "    \"kind\": \"file_folder\",\n"
            "    \"label\": \"Movies\",\n"
            "    \"target\": \"/shared/Movies\",\n"
            "    \"is_directory\": true,\n"
            "    \"link_id\": -4,\n"
            "    \"created_at\": " +
                std::to_string(movies->created_at) +
                "\n"
                "  },\n"
                "  {\n"
                "    \"id\": 2,\n"
                "    \"kind\": \"url\",\n"
                "    \"label\": \"Live \\\"TV\\\"\",\n"
                "    \"target\": \"http://nas.local/a.m3u8\",\n"
                "    \"link_id\": null,\n"
                "    \"created_at\": " +
                std::to_string(live->created_at) +
                "\n"
                "  }\n"
                "]");

  AppSettings wanted{"Home", "sécret", true, false};
  auto updated = store.update_settings(wanted);
  ASSERT_TRUE(updated.ok());
  EXPECT_EQ(*updated, wanted);
  EXPECT_EQ(store.get_settings(), wanted);
  // Non-ASCII text such as the é is expected verbatim in UTF-8, not as an escape sequence.
  EXPECT_EQ(read_bytes(root_ / "settings.json"),
            "{\n"
            "  \"self_name\": \"Home\",\n"
            "  \"password\": \"sécret\",\n"
            "  \"remote_enabled\": true,\n"
            "  \"deletable\": false\n"
            "}");

  // The settings file, which holds the password, must be 0600 and the resources file 0644, and no
  // .tmp file may remain after successful writes, including the stale one made before connecting.
  EXPECT_EQ(file_mode(root_ / "settings.json"), 0600u);
  EXPECT_EQ(file_mode(root_ / "resources.json"), 0644u);
  EXPECT_FALSE(fs::exists(root_ / "settings.json.tmp"));
  EXPECT_FALSE(fs::exists(root_ / "resources.json.tmp"));
}

// An empty link id update and removing the unknown id 99 change nothing, so resources.json must
// stay absent after being deleted while memory still holds the one resource.
TEST_F(StorageTest, OperationsThatChangeNothingDoNotWrite) {
  auto store = open_store(root_);
  EXPECT_TRUE(store.update_resource_link_ids({}).ok());
  EXPECT_FALSE(fs::exists(root_ / "resources.json"));

  ASSERT_TRUE(store.add_resource(app_core::ResourceKind::Url, "http://h/a", {}, {}, {}).ok());
  fs::remove(root_ / "resources.json");
  auto removed = store.remove_resource(99);
  ASSERT_TRUE(removed.ok());
  EXPECT_FALSE(removed->has_value());
  EXPECT_TRUE(store.update_resource_link_ids({}).ok());
  EXPECT_FALSE(fs::exists(root_ / "resources.json"));
  EXPECT_EQ(store.list_resources().size(), 1u);
}

// Resources 1, 2 and 3 start with link ids 7, none and 9. The update sets 1 to 0, clears 3, sets 2
// to -1 and skips 42, which matches no resource, without failing; memory and file both reflect the
// result.
TEST_F(StorageTest, LinkIdUpdatesSetClearAndSkipUnknownIds) {
  auto store = open_store(root_);
  for (std::optional<std::int32_t> link_id :
       {std::optional<std::int32_t>(7), std::optional<std::int32_t>(), std::optional<std::int32_t>(9)}) {
    ASSERT_TRUE(store.add_resource(app_core::ResourceKind::FileFolder, "/shared/x", {}, false, link_id).ok());
  }
  auto expected = store.list_resources();
  expected[0].link_id = 0;
  expected[1].link_id = -1;
  expected[2].link_id = std::nullopt;

  ASSERT_TRUE(store.update_resource_link_ids({{1, 0}, {3, std::nullopt}, {42, 5}, {2, -1}}).ok());
  EXPECT_EQ(store.list_resources(), expected);
  EXPECT_EQ(read_bytes(root_ / "resources.json"), pretty(to_json(expected)));
}

// Removing the data folder after connect makes the first write fail with ENOENT, yet A stays in
// memory. Once the folder exists again, the next add writes both A and B, so disk catches up with
// memory at the next successful write.
TEST_F(StorageTest, FailedResourceWriteKeepsTheChangeForTheNextWrite) {
  fs::path dir = root_ / "data\xff";
  auto store = open_store(dir);
  fs::remove_all(dir);

  auto first = store.add_resource(app_core::ResourceKind::Url, "http://h/a", "A", {}, {});
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().chain(),
            (Chain{"write json failed: " + app_core::path_text(dir / "resources.json"), os_error_text(ENOENT)}));
  ASSERT_EQ(store.list_resources().size(), 1u);

  fs::create_directory(dir);
  ASSERT_TRUE(store.add_resource(app_core::ResourceKind::Url, "http://h/b", "B", {}, {}).ok());
  auto resources = store.list_resources();
  ASSERT_EQ(resources.size(), 2u);
  EXPECT_EQ(resources[0].label, "A");
  EXPECT_EQ(read_bytes(dir / "resources.json"), pretty(to_json(resources)));
}

// The rename onto a directory fails with EISDIR; the new settings must still be in memory and the
// temporary file removed.
TEST_F(StorageTest, FailedSettingsWriteRemovesTheTemporaryFileAndKeepsTheChange) {
  auto store = open_store(root_);
  fs::create_directory(root_ / "settings.json");  // the rename cannot replace a directory

  AppSettings wanted{"Den", "pw", true, false};
  auto updated = store.update_settings(wanted);
  ASSERT_FALSE(updated.ok());
  EXPECT_EQ(updated.error().chain(),
            (Chain{"write json failed: " + (root_ / "settings.json").string(), os_error_text(EISDIR)}));
  EXPECT_EQ(store.get_settings(), wanted);
  EXPECT_FALSE(fs::exists(root_ / "settings.json.tmp"));
}

// Each call carries a \xff or \xfe byte the JSON writer refuses; each must fail with a two-entry
// chain headed "serialize json failed", leave memory unchanged and write nothing, and no id is
// used up, so the next good add gets 1.
TEST_F(StorageTest, TextThatCannotBeWrittenIsRefusedBeforeItEntersMemory) {
  auto store = open_store(root_);
  auto bad_target = store.add_resource(app_core::ResourceKind::FileFolder, "/shared/\xff", std::nullopt, false, {});
  auto bad_label = store.add_resource(app_core::ResourceKind::Url, "http://h/a", "\xfe", {}, {});
  auto bad_settings = store.update_settings(AppSettings{"Den", "p\xff", false, false});
  ASSERT_FALSE(bad_target.ok() || bad_label.ok() || bad_settings.ok());
  for (const Error* error : {&bad_target.error(), &bad_label.error(), &bad_settings.error()}) {
    EXPECT_EQ(error->message(), "serialize json failed");
    EXPECT_EQ(error->chain().size(), 2u);
  }
  EXPECT_TRUE(store.list_resources().empty());
  EXPECT_EQ(store.get_settings(), AppSettings{});
  EXPECT_TRUE(fs::is_empty(root_));

  // Nothing poisoned: the next change is written.
  auto good = store.add_resource(app_core::ResourceKind::Url, "http://h/a", {}, {}, {});
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(good->id, 1u);
  EXPECT_EQ(read_bytes(root_ / "resources.json"), pretty(to_json(store.list_resources())));
}

// Snapshot numbers are passed explicitly here: a write numbered below the highest one already
// written successfully is dropped yet still reports ok.
TEST_F(StorageTest, AnOlderSnapshotNeverReplacesANewerOne) {
  fs::path path = root_ / "resources.json";
  detail::MirroredFile file(path, 0644);
  auto record = [](std::uint64_t id) { return SharedResource{id, app_core::ResourceKind::Url, "l", "t", {}, {}, 0}; };
  const std::vector<SharedResource> first{record(1)}, second{record(1), record(2)}, third{record(1), record(3)};

  // Snapshot 2 reaches the file before snapshot 1: 1 is dropped, 2 stays.
  ASSERT_TRUE(file.write(2, second).ok());
  ASSERT_TRUE(file.write(1, first).ok());
  EXPECT_EQ(read_bytes(path), pretty(to_json(second)));

  // A failed write does not count as written, so an older snapshot that
  // arrives after it still brings the file closer to memory.
  fs::remove(path);
  fs::create_directory(path);
  EXPECT_FALSE(file.write(4, first).ok());
  fs::remove(path);
  ASSERT_TRUE(file.write(3, third).ok());
  EXPECT_EQ(read_bytes(path), pretty(to_json(third)));
}

// Eight threads each make twenty adds and twenty settings updates through their own handle copies,
// so the copies must share one state: all 160 resources must be present with distinct ids, and
// both files must match memory once the threads end.
TEST_F(StorageTest, ConcurrentChangesEndWithTheLastSnapshotOnDisk) {
  constexpr int kThreads = 8;
  constexpr int kChangesPerThread = 20;
  auto store = open_store(root_);
  std::atomic<int> failures = 0;
  {
    // The jthreads join when this block closes, before any check below reads the store.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // Each thread works through its own copy of the handle.
      threads.emplace_back([&failures, t, handle = store]() mutable {
        for (int i = 0; i < kChangesPerThread; ++i) {
          std::string name = std::to_string(t) + "-" + std::to_string(i);
          if (!handle.add_resource(app_core::ResourceKind::Url, "http://h/" + name, {}, {}, t).ok()) ++failures;
          if (!handle.update_settings(AppSettings{name, "", false, false}).ok()) ++failures;
        }
      });
    }
  }
  EXPECT_EQ(failures, 0);

  auto resources = store.list_resources();
  ASSERT_EQ(resources.size(), std::size_t{kThreads * kChangesPerThread});
  std::set<std::uint64_t> ids;
  for (const auto& resource : resources) ids.insert(resource.id);
  EXPECT_EQ(ids.size(), resources.size());
  EXPECT_EQ(read_bytes(root_ / "resources.json"), pretty(to_json(resources)));
  EXPECT_EQ(read_bytes(root_ / "settings.json"), pretty(to_json(store.get_settings())));
}

}  // namespace
}  // namespace app_storage
