// The scan's status of file and folder resources, through real scan passes
// over temporary trees, with the clock driven from the walk.
#include "scan_status.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>

#include "listing_cache.h"
#include "morvane/morvane.h"
#include "resource_data.h"
#include "resources.h"
#include "support/fake_network.h"
#include "support/scan_fixture.h"

namespace morvane {
namespace {

using testing::DefaultExtensions;
using testing::HookedFileSystem;
using testing::TempTree;

class ScanStatusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ClearResourceLists();
    tree_.File("a.mkv", 1);
    tree_.File("films/b.mp4", 1);
    tree_.File("films/old/c.mkv", 1);
    tree_.File("films/old/d.mkv", 1);
    tree_.File("films/readme.txt", 1);
    tree_.Folder("empty");
    settings_.extensions = &DefaultExtensions();
    settings_.signature = ExtensionSignature(DefaultExtensions());
    settings_.cachePrefix = cache_.root() + "/filefolder_";
    settings_.fs = &fs_;
    fs_.sortNames = true;
  }
  void TearDown() override { ClearResourceLists(); }

  ScanStatus StatusOf(int id) {
    ScanStatus s;
    EXPECT_TRUE(GetScanStatus(id, s));
    return s;
  }

  TempTree tree_;
  TempTree cache_;
  HookedFileSystem fs_;
  ScanSettings settings_;
  testing::FakeClock clock_;
};

TEST_F(ScanStatusTest, WaitingThenScanningWithCountsThenBuilt) {
  const int id = AddFileFolderResource(tree_.root().c_str());
  EXPECT_EQ(StatusOf(id).state, ScanState::kWaiting);
  EXPECT_EQ(StatusOf(id).lastBuildUs, -1);

  // Seen from inside the walk, when it reaches films/old/d.mkv: three
  // videos found and three folders walked so far (the empty one too, which
  // the listing leaves out); the walk then takes 2.5 s.
  ScanStatus during;
  fs_.onLstat = [&](const std::string& path) {
    if (path != tree_.Path("films/old/d.mkv")) return;
    during = StatusOf(id);
    clock_.now += 2'500'000;
  };
  RunResourceScanPass(settings_);
  EXPECT_EQ(during.state, ScanState::kScanning);
  EXPECT_EQ(during.folders, 3);
  EXPECT_EQ(during.videos, 3);

  const ScanStatus done = StatusOf(id);
  EXPECT_EQ(done.state, ScanState::kBuilt);
  EXPECT_EQ(done.folders, 2);  // films and films/old; the empty folder is not listed
  EXPECT_EQ(done.videos, 4);
  EXPECT_EQ(done.lastBuildUs, 2'500'000);
  EXPECT_EQ(done.builds, 1);

  // A pass that finds the listing built leaves the status alone.
  RunResourceScanPass(settings_);
  EXPECT_EQ(StatusOf(id).builds, 1);
}

TEST_F(ScanStatusTest, TheBudgetCuttingTheWalkShortIsTold) {
  struct Case {
    const char* name;
    int64_t jumpUs;  // time that passes when the walk opens the root
    ScanState state;
    int32_t videos;
  };
  const Case cases[] = {
      {"within the budget", 1'000'000, ScanState::kBuilt, 4},
      // Past 3 s only five levels are walked: this tree has four, all listed.
      {"depth limit without effect", 3'500'000, ScanState::kBuilt, 4},
      // Past 24 s two levels: films/old is skipped.
      {"depth limit skipping a folder", 24'500'000, ScanState::kCutShort, 2},
      // Past 32 s the walk stops at once.
      {"walk stopped", 32'500'000, ScanState::kCutShort, 0},
  };
  for (const Case& c : cases) {
    ClearResourceLists();
    // A fresh resource path each time, so no cache file of an earlier case is found.
    TempTree copy;
    const std::string root = copy.root() + "/share";
    std::filesystem::copy(tree_.root(), root, std::filesystem::copy_options::recursive);
    const int id = AddFileFolderResource(root.c_str());
    const int64_t start = clock_.now;
    fs_.onOpen = [&](const std::string& path) {
      if (path == root + "/") clock_.now = start + c.jumpUs;
    };
    RunResourceScanPass(settings_);
    const ScanStatus s = StatusOf(id);
    EXPECT_EQ(s.state, c.state) << c.name;
    EXPECT_EQ(s.videos, c.videos) << c.name;
    EXPECT_EQ(s.lastBuildUs, c.jumpUs) << c.name;
  }
}

TEST_F(ScanStatusTest, AnUnchangedFolderComesFromItsCacheAfterARestart) {
  int id = AddFileFolderResource(tree_.root().c_str());
  RunResourceScanPass(settings_);
  ASSERT_EQ(StatusOf(id).state, ScanState::kBuilt);

  ClearResourceLists();  // what a new start of the SDK begins with
  id = AddFileFolderResource(tree_.root().c_str());
  RunResourceScanPass(settings_);
  const ScanStatus s = StatusOf(id);
  EXPECT_EQ(s.state, ScanState::kFromCache);
  EXPECT_EQ(s.videos, 4);
  EXPECT_EQ(s.folders, 2);

  // Refreshing walks the disk again.
  RefreshResource(id);
  RunResourceScanPass(settings_);
  EXPECT_EQ(StatusOf(id).state, ScanState::kBuilt);
  EXPECT_EQ(StatusOf(id).builds, 2);
}

TEST_F(ScanStatusTest, RemovedOrAbandonedBuilds) {
  // Removed while its listing is being built: not brought back.
  const int removed = AddFileFolderResource(tree_.root().c_str());
  fs_.onOpen = [&](const std::string&) { RemoveResource(removed); };
  RunResourceScanPass(settings_);
  ScanStatus s;
  EXPECT_FALSE(GetScanStatus(removed, s));

  // A build that throws leaves the resource waiting (and nothing pointing at
  // the walk's counters).
  const int id = AddFileFolderResource(tree_.root().c_str());
  fs_.onOpen = [](const std::string&) { throw std::runtime_error("disk gone"); };
  EXPECT_THROW(RunResourceScanPass(settings_), std::runtime_error);  // the worker's guard takes it
  EXPECT_EQ(StatusOf(id).state, ScanState::kWaiting);
  EXPECT_EQ(StatusOf(id).builds, 0);

  // Other kinds of resources have no scan status.
  EXPECT_FALSE(GetScanStatus(AddHttpResource("http://nas/a.mp4"), s));
  EXPECT_FALSE(GetScanStatus(-5, s));
}

}  // namespace
}  // namespace morvane
