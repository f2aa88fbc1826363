/*
 * Tests how persisted resources are re-registered with a link engine and how runtime settings
 * reported by the backend are merged back into storage. ScriptedBackend forwards every call to a
 * MockBackend, except that it refuses file-folder targets containing "refuse" and returns whatever
 * runtime settings a test assigns. Each fixture test opens storage in a fresh temporary directory
 * and builds a LinkEngine over that backend. A test takes a log cursor before acting, then
 * compares the log lines added since, the stored link ids and the JSON files on disk.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "server_process.h"
#include "test_logs.h"
#include "tamsel/runtime_sync.h"

namespace tamsel {
namespace {

namespace fs = std::filesystem;
using app_core::AppSettings;
using app_core::ResourceKind;
using app_link::LinkRuntimeSettings;

const app_api::RuntimeLogBuffer& logs() { return tamsel_test::test_log_buffer(); }

// Formats each entry after `cursor` as "LEVEL message", so one vector comparison checks both
// severity and text; at most 5000 entries are read.
std::vector<std::string> messages_after(std::uint64_t cursor) {
  std::vector<std::string> out;
  for (const auto& entry : logs().entries_after(cursor, 5000)) out.push_back(entry.level + " " + entry.message);
  return out;
}

// Returns 0 when the buffer is empty, so messages_after(0) then yields every entry.
std::uint64_t log_cursor() {
  auto last = logs().entries_after(0, 1);
  return last.empty() ? 0 : last.back().id;
}

// A missing file yields an empty string, because the unopened stream reads as immediately at end.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// A backend that refuses targets containing "refuse" and otherwise behaves
// like the in-process one; its runtime settings are what the test sets.
class ScriptedBackend final : public app_link::LinkBackend {
 public:
  app_link::MockBackend mock{AppSettings{}};
  // Returned unchanged by runtime_settings(); tests assign it to simulate settings changed on the
  // SDK side.
  LinkRuntimeSettings runtime;

  app_core::LinkStatus status() override { return mock.status(); }
  app_core::Result<app_core::LinkStatus> apply_settings(const AppSettings& s) override { return mock.apply_settings(s); }
  LinkRuntimeSettings runtime_settings() override { return runtime; }
  bool password_allowed_for_remote(const std::string& p) override { return mock.password_allowed_for_remote(p); }
  app_core::Result<std::int32_t> add_file_folder_resource(const std::string& path) override {
    // Only file-folder adds are refused; URL resources always reach the mock. The error text
    // reappears verbatim in the WARN log line.
    if (path.find("refuse") != std::string::npos) return app_core::Error("AddFileFolderResource failed");
    return mock.add_file_folder_resource(path);
  }
  app_core::Result<std::int32_t> add_http_resource(const std::string& url) override {
    return mock.add_http_resource(url);
  }
  app_core::Status refresh_resource(std::int32_t id) override { return mock.refresh_resource(id); }
  app_core::Status remove_resource(std::int32_t id) override { return mock.remove_resource(id); }
  app_core::Result<std::vector<app_core::DeviceInfo>> devices() override { return mock.devices(); }
  app_core::Status set_device_enabled(const std::string& g, bool e) override { return mock.set_device_enabled(g, e); }
  bool router_supporting_ipv6() override { return false; }
  void shutdown() override {}
};

class RuntimeSyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logs();
    // Storage lives under dir_/data, which is where resources_file() and settings_file() point.
    auto opened = app_storage::AppStorage::connect(dir_.path() / "data");
    ASSERT_TRUE(opened.ok()) << opened.error().full_chain();
    storage_.emplace(std::move(opened).value());
  }
  fs::path resources_file() const { return dir_.path() / "data" / "resources.json"; }
  fs::path settings_file() const { return dir_.path() / "data" / "settings.json"; }

  // Declared before storage_ so the directory outlives the storage, because members are destroyed
  // in reverse order.
  tamsel_test::TempDir dir_;
  std::optional<app_storage::AppStorage> storage_;
  // Must be declared before engine_, because members are initialized in declaration order and
  // engine_ is built from backend_.
  std::shared_ptr<ScriptedBackend> backend_ = std::make_shared<ScriptedBackend>();
  app_link::LinkEngine engine_{backend_};
};

// With no stored resources, restore logs one INFO line and never creates resources.json.
TEST_F(RuntimeSyncTest, RestoreWithNothingStoredWritesNothing) {
  const auto cursor = log_cursor();
  ASSERT_TRUE(restore_persisted_resources(*storage_, engine_).ok());
  EXPECT_EQ(messages_after(cursor), std::vector<std::string>{"INFO no persisted resources to restore into Morvane SDK"});
  EXPECT_FALSE(fs::exists(resources_file()));
}

// Trace: resource 1 gets link id 1000, resource 2 is refused and loses its stored 7-or-8 id, and
// resource 3 gets 1001, giving restored=2 failed=1.
TEST_F(RuntimeSyncTest, RestoreRegistersEachResourceAndKeepsRefusedOnesWithoutLinkId) {
  ASSERT_TRUE(storage_->add_resource(ResourceKind::FileFolder, "/shared/a", {}, true, 7).ok());
  ASSERT_TRUE(storage_->add_resource(ResourceKind::FileFolder, "/shared/refuse", {}, true, 8).ok());
  ASSERT_TRUE(storage_->add_resource(ResourceKind::Url, "http://nas/c", {}, {}, {}).ok());

  const auto cursor = log_cursor();
  ASSERT_TRUE(restore_persisted_resources(*storage_, engine_).ok());

  std::vector<std::optional<std::int32_t>> link_ids;
  for (const auto& resource : storage_->list_resources()) link_ids.push_back(resource.link_id);
  EXPECT_EQ(link_ids, (std::vector<std::optional<std::int32_t>>{1000, std::nullopt, 1001}));
  // The refused resource's old link id 8 must be gone from the file too, not only from memory.
  EXPECT_EQ(read_file(resources_file()).find("\"link_id\": 8"), std::string::npos);

  EXPECT_EQ(messages_after(cursor),
            (std::vector<std::string>{
                "INFO restoring persisted resources into Morvane SDK resource_count=3",
                "INFO persisted resource restored into Morvane SDK resource_id=1 link_id=1000 kind=FileFolder "
                "target=/shared/a",
                "WARN failed to restore persisted resource into Morvane SDK resource_id=2 kind=FileFolder "
                "target=/shared/refuse error=AddFileFolderResource failed",
                "INFO persisted resource restored into Morvane SDK resource_id=3 link_id=1001 kind=Url "
                "target=http://nas/c",
                "INFO persisted resource restore completed restored=2 failed=1",
            }));
}

// Replacing resources.json with a directory makes the write fail; the error chain's second entry
// names the JSON write.
TEST_F(RuntimeSyncTest, RestoreFailsWhenTheLinkIdsCannotBeWritten) {
  ASSERT_TRUE(storage_->add_resource(ResourceKind::Url, "http://nas/a", {}, {}, {}).ok());
  fs::remove(resources_file());
  fs::create_directory(resources_file());  // a folder where the file must go: the rename fails
  auto restored = restore_persisted_resources(*storage_, engine_);
  ASSERT_FALSE(restored.ok());
  EXPECT_EQ(restored.error().message(), "persist restored resource link IDs failed");
  EXPECT_EQ(restored.error().chain().at(1), "write json failed: " + resources_file().string());
}

// A nullopt merged value means no change was detected. Names are trimmed, and an empty or blank
// name is ignored. Passwords compare byte-wise, and an empty password counts as a change. The
// fourth field is always kept from `stored`.
TEST(MergeRuntimeSettings, TakesOverWhatTheSdkChanged) {
  const AppSettings stored{"Living Room", "Secret123!", false, true};
  struct Case {
    const char* name;
    LinkRuntimeSettings runtime;
    std::optional<AppSettings> merged;
    bool self_name_changed = false, password_changed = false, remote_enabled_changed = false;
  } cases[] = {
      {"same", {"Living Room", "Secret123!", false}, std::nullopt},
      {"spaces around the same name", {"  Living Room \t", "Secret123!", false}, std::nullopt},
      {"empty name keeps the stored one", {"", "Secret123!", false}, std::nullopt},
      {"blank name keeps the stored one", {"   ", "Secret123!", false}, std::nullopt},
      {"absent name and password", {std::nullopt, std::nullopt, false}, std::nullopt},
      {"new name is trimmed", {" Den ", "Secret123!", false}, AppSettings{"Den", "Secret123!", false, true}, true},
      {"empty password replaces", {"Living Room", "", false}, AppSettings{"Living Room", "", false, true}, false, true},
      {"password compared byte-wise", {"Living Room", "Secret123! ", false},
       AppSettings{"Living Room", "Secret123! ", false, true}, false, true},
      {"remote switch", {std::nullopt, std::nullopt, true}, AppSettings{"Living Room", "Secret123!", true, true},
       false, false, true},
  };
  for (const auto& c : cases) {
    // Labels any failure with the case name, since all cases share one test body.
    SCOPED_TRACE(c.name);
    auto merged = merge_runtime_settings(stored, c.runtime);
    ASSERT_EQ(merged.has_value(), c.merged.has_value());
    // Field and flag checks run only when a merge is expected.
    if (!merged) continue;
    EXPECT_EQ(merged->settings, *c.merged);
    EXPECT_EQ(merged->self_name_changed, c.self_name_changed);
    EXPECT_EQ(merged->password_changed, c.password_changed);
    EXPECT_EQ(merged->remote_enabled_changed, c.remote_enabled_changed);
  }
}

// Expected results: stored settings take over the runtime values, the file contains the new
// password, and exactly one INFO line lists which fields changed.
TEST_F(RuntimeSyncTest, SyncStepWritesHeadsetChangesOnce) {
  backend_->runtime = {"Morvane NAS", "Abcdefg1", true};
  const auto cursor = log_cursor();
  sync_runtime_settings_once(*storage_, engine_);
  EXPECT_EQ(storage_->get_settings(), (AppSettings{"Morvane NAS", "Abcdefg1", true, false}));
  EXPECT_NE(read_file(settings_file()).find("\"password\": \"Abcdefg1\""), std::string::npos);
  EXPECT_EQ(messages_after(cursor),
            std::vector<std::string>{"INFO settings synchronized from Morvane SDK source=morvane-sdk remote_enabled=true "
                                     "remote_enabled_changed=true password_changed=true self_name_changed=false"});

  // Nothing changed since: no write, no log line.
  fs::remove(settings_file());
  sync_runtime_settings_once(*storage_, engine_);
  EXPECT_FALSE(fs::exists(settings_file()));
  EXPECT_EQ(messages_after(cursor).size(), 1u);
}

// A directory at settings.json's path forces the write to fail.
TEST_F(RuntimeSyncTest, FailedSyncStepIsLoggedAndKeptInMemory) {
  fs::create_directory(settings_file());
  backend_->runtime = {"Den", std::nullopt, false};
  const auto cursor = log_cursor();
  sync_runtime_settings_once(*storage_, engine_);
  EXPECT_EQ(messages_after(cursor), std::vector<std::string>{"WARN synchronize settings from Morvane SDK failed error="
                                                            "write json failed: " + settings_file().string()});
  // Despite the failed write and the WARN line, the in-memory settings already hold the merged
  // name.
  EXPECT_EQ(storage_->get_settings().self_name, "Den");
}

}  // namespace
}  // namespace tamsel
