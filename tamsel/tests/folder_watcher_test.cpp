// FolderWatcher in process, on real folders in a temporary folder, with
// short intervals: what makes it refresh a share, through notifications
// and through polling, and what does not.
#include "folder_watcher.h"

#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "api_fixture.h"
#include "test_logs.h"

namespace tamsel_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tamsel::AutoRefresh;
using tamsel::AutoRefreshSettings;
using tamsel::FolderWatcher;

// Makes any missing parent folders, then writes the file anew, so calling it on a file that
// already exists also changes it; the tests use it both to build trees and to trigger changes.
void touch(const fs::path& path) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "video";
}

// Each test gets a fresh temporary folder with its own store under "data" and an engine whose
// backend records every call; the watcher exists only once start() has run.
class FolderWatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = app_storage::AppStorage::connect(dir_.path() / "data");
    ASSERT_TRUE(opened.ok()) << opened.error().full_chain();
    storage_.emplace(std::move(opened).value());
  }

  // Shares `folder` as the API would (the engine first, then the store) and
  // returns the link id.
  std::int32_t share(const fs::path& folder) {
    auto link = engine_.add_file_folder_resource(folder.string());
    EXPECT_TRUE(link.ok());
    auto added = storage_->add_resource(app_core::ResourceKind::FileFolder, folder.string(), std::nullopt, true, *link);
    EXPECT_TRUE(added.ok());
    return *link;
  }

  void start(AutoRefreshSettings settings) {
    // The resync interval is forced short whatever the caller passed, which keeps the caught_up()
    // waits short; start() then fails the test if the watcher never catches up.
    settings.resync_interval = 20ms;
    watcher_.emplace(settings, *storage_, engine_);
    ASSERT_TRUE(caught_up());
  }

  // Waits (bounded) until the watcher has taken up the store's shares.
  bool caught_up() {
    // Checks every 10 ms for at most 20 s, and returns false rather than hanging when the watcher
    // never catches up.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!watcher_->caught_up()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  // A 300 ms quiet period and a 200 ms poll interval keep the tests short, and the extra second in
  // refreshes_after_settling() outlasts both, so a late surplus refresh still shows.
  static AutoRefreshSettings fast(AutoRefresh mode) {
    AutoRefreshSettings settings;
    settings.mode = mode;
    settings.quiet = 300ms;
    settings.poll_interval = 200ms;
    return settings;
  }

  // The link ids refreshed so far.
  std::vector<std::string> refreshed() const { return backend_->calls_of("refresh_resource"); }

  // Waits (bounded) until `count` refreshes happened; then a little longer,
  // so that a surplus one would show.
  std::vector<std::string> refreshes_after_settling(std::size_t count) {
    // Waits up to 20 s for `count` refreshes, then always sleeps one more second; with a count of
    // 0 only that second passes, which is how the tests check that nothing fired.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (refreshed().size() < count && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    std::this_thread::sleep_for(1s);
    return refreshed();
  }

  TempDir dir_;
  std::shared_ptr<RecordingBackend> backend_ = std::make_shared<RecordingBackend>();
  app_link::LinkEngine engine_{backend_};
  std::optional<app_storage::AppStorage> storage_;
  // Members are destroyed in reverse order, so the watcher goes before the store and the engine it
  // was given.
  std::optional<FolderWatcher> watcher_;  // last: stopped first
};

TEST_F(FolderWatcherTest, ABurstOfChangesAnywhereInTheTreeIsOneRefreshAfterTheQuietPeriod) {
  const fs::path movies = dir_.path() / "Movies";
  const fs::path other = dir_.path() / "Other";
  touch(movies / "Series" / "Deep" / "a.mp4");
  touch(other / "b.mp4");
  const auto movies_link = share(movies);
  share(other);
  start(fast(AutoRefresh::kNotify));
  // Taking up the existing trees at start is not a change in itself.
  EXPECT_TRUE(refreshed().empty()) << "refreshed without a change";

  // The five writes land well inside the 300 ms quiet period, so only one refresh is expected, and
  // it is for Movies only; Other is never refreshed.
  for (int i = 0; i < 5; ++i) touch(movies / "Series" / "Deep" / ("new-" + std::to_string(i) + ".mp4"));
  EXPECT_EQ(refreshes_after_settling(1), std::vector<std::string>{std::to_string(movies_link)});

  // A folder made after the start is watched as well, down to its files.
  fs::create_directories(movies / "Later" / "Inner");
  // Creating empty folders already counts as a change; the file written into the new inner folder
  // then gives a third refresh, which shows the new folder was taken up for watching.
  EXPECT_EQ(refreshes_after_settling(2).size(), 2u);
  touch(movies / "Later" / "Inner" / "c.mp4");
  EXPECT_EQ(refreshes_after_settling(3).size(), 3u);
  fs::remove(movies / "Series" / "Deep" / "a.mp4");
  // The removal is the fourth change, and all four refreshes belong to Movies.
  EXPECT_EQ(refreshes_after_settling(4), std::vector<std::string>(4, std::to_string(movies_link)));
}

TEST_F(FolderWatcherTest, PollingRefreshesWhenTheTreeStampMovesAndOnlyThen) {
  const fs::path movies = dir_.path() / "Movies";
  touch(movies / "Series" / "a.mp4");
  const auto link = share(movies);
  start(fast(AutoRefresh::kPoll));
  // The one-second settle spans about five polls of the unchanged tree.
  EXPECT_EQ(refreshes_after_settling(0), std::vector<std::string>{}) << "an unchanged tree was refreshed";

  touch(movies / "Series" / "b.mp4");
  EXPECT_EQ(refreshes_after_settling(1), std::vector<std::string>{std::to_string(link)});
  // A rename changes neither the number of entries nor the content, yet the polled tree stamp
  // still moves.
  fs::rename(movies / "Series" / "b.mp4", movies / "Series" / "c.mp4");
  EXPECT_EQ(refreshes_after_settling(2).size(), 2u);
  fs::create_directories(movies / "Series" / "Season 2");
  EXPECT_EQ(refreshes_after_settling(3).size(), 3u);
}

TEST_F(FolderWatcherTest, PastTheWatchLimitAShareIsPolledAndTheLimitIsLoggedOnce) {
  // Counts only the log lines written after this point; the cursor is 0 when the buffer is empty.
  const auto cursor = [] {
    auto newest = test_log_buffer().entries_after(0, 1);
    return newest.empty() ? 0 : newest.back().id;
  }();
  const fs::path big = dir_.path() / "Big";
  // Big holds five folders, itself and A to D, which is more than the three watches allowed.
  for (const char* folder : {"A", "B", "C", "D"}) touch(big / folder / "a.mp4");
  const fs::path small = dir_.path() / "Small";
  touch(small / "a.mp4");
  const auto big_link = share(big);
  share(small);
  AutoRefreshSettings settings = fast(AutoRefresh::kNotify);
  settings.max_watches = 3;
  start(settings);

  // The change in Big is refreshed even though the whole tree cannot be watched.
  touch(big / "C" / "b.mp4");
  EXPECT_EQ(refreshes_after_settling(1), std::vector<std::string>{std::to_string(big_link)});
  std::size_t limit_lines = 0;
  std::size_t polled_lines = 0;
  for (const auto& entry : test_log_buffer().entries_after(cursor, test_log_buffer().capacity())) {
    if (entry.target != "tamsel::auto_refresh") continue;
    // The limit line must appear exactly once for the run; the per-share line must appear at least
    // once.
    if (entry.message.starts_with("folder watch limit reached (3 watches)")) ++limit_lines;
    if (entry.message.find("watch limit reached resource_id=") != std::string::npos) ++polled_lines;
  }
  EXPECT_EQ(limit_lines, 1u);
  EXPECT_GE(polled_lines, 1u);
}

TEST_F(FolderWatcherTest, RemovedSharesAndSharedFilesAreNotRefreshed) {
  const fs::path movies = dir_.path() / "Movies";
  touch(movies / "a.mp4");
  share(movies);
  const fs::path single = dir_.path() / "single.mp4";
  touch(single);
  // The single file is stored with false where share() passes true.
  auto link = engine_.add_file_folder_resource(single.string());
  ASSERT_TRUE(
      storage_->add_resource(app_core::ResourceKind::FileFolder, single.string(), std::nullopt, false, *link).ok());
  start(fast(AutoRefresh::kNotify));

  // Resource 1 is taken to be Movies, the first one stored; caught_up() lets the watcher drop it
  // before the touches.
  ASSERT_TRUE(storage_->remove_resource(1).ok());
  ASSERT_TRUE(caught_up());
  touch(movies / "b.mp4");
  touch(single);
  // Neither the removed folder nor the shared single file is refreshed.
  EXPECT_EQ(refreshes_after_settling(0), std::vector<std::string>{});
}

}  // namespace
}  // namespace tamsel_test
