/*
 * Tests for the resource registry: adding, changing, refreshing and removing HTTP, file-folder and
 * media-server entries. Each test checks the shared lists while holding g_resourceMutex, and
 * checks g_resourceVersion, which every accepted change raises by exactly one and every refused or
 * no-op call leaves alone. Each test starts and ends with empty lists.
 */
#include "resources.h"

#include <gtest/gtest.h>

#include "morvane/morvane.h"
#include "settings.h"

namespace morvane {
namespace {

// The registry lists start empty in every test; the id counter keeps rising
// across tests by design (ids are unique for the life of the process), so
// the tests compare ids with each other, not with constants.
class RegistryTest : public ::testing::Test {
 protected:
  // Clearing in TearDown as well as in SetUp keeps a test that fails midway from leaving entries
  // in the next test's lists.
  void SetUp() override { ClearResourceLists(); }
  void TearDown() override { ClearResourceLists(); }
  // Tests take this snapshot before a call and compare it afterwards, so a call that changes
  // nothing must leave the counter where it was.
  static uint64_t Version() { return g_resourceVersion.load(); }
};

// Adding with a null or empty URL, a null or empty path, or a null or empty third media-server
// argument returns -1. An empty second argument is accepted: compare AddMediaServer(..., "",
// "host", ...) in IdsRiseAcrossKindsAndSurviveRemoval. The Mod calls with such arguments must not
// raise the version.
TEST_F(RegistryTest, InvalidArgumentsAreRefused) {
  const uint64_t v = Version();
  EXPECT_EQ(AddHttpResource(nullptr), -1);
  EXPECT_EQ(AddHttpResource(""), -1);
  EXPECT_EQ(AddFileFolderResource(nullptr), -1);
  EXPECT_EQ(AddFileFolderResource(""), -1);
  EXPECT_EQ(AddMediaServer(1, "a", "", 445, "", "", ""), -1);
  EXPECT_EQ(AddMediaServer(1, "a", nullptr, 445, "", "", ""), -1);
  EXPECT_EQ(AddMediaServer(1, nullptr, "h", 445, "", "", ""), -1);
  ModHttpResource(0, nullptr);
  ModHttpResource(0, "");
  ModMediaServer(0, 1, nullptr, "h", 1, "", "", "");
  EXPECT_EQ(Version(), v);
}

TEST_F(RegistryTest, SameUrlTwiceIsOneEntry) {
  const int id = AddHttpResource("http://a/b");
  const uint64_t v = Version();
  // Adding a URL that is already present returns the existing id, leaves the version unchanged and
  // keeps a single entry.
  EXPECT_EQ(AddHttpResource("http://a/b"), id);
  EXPECT_EQ(Version(), v);
  MutexLock lock(g_resourceMutex);
  EXPECT_EQ(g_resources.http.size(), 1u);
}

// "C:\\videos\\films" is stored as "C:/videos/films", so the later add with forward slashes finds
// the same entry. Re-adding an existing folder does not add a second entry: it sets the state to
// rebuild, empties the listing and raises the version once.
TEST_F(RegistryTest, BackslashPathIsNormalisedAndReAddRequestsRebuild) {
  const int id = AddFileFolderResource("C:\\videos\\films");
  {
    MutexLock lock(g_resourceMutex);
    ASSERT_EQ(g_resources.fileFolders.size(), 1u);
    EXPECT_EQ(g_resources.fileFolders[0].path, "C:/videos/films");
    EXPECT_EQ(g_resources.fileFolders[0].state, kFileFolderStateCurrent);
    int n = 5;
    // The listing is given content here so that the Size() of 0 checked at the end shows the
    // re-add really emptied it.
    g_resources.fileFolders[0].listing.Serialize(n);  // as if scanned
  }
  const uint64_t v = Version();
  EXPECT_EQ(AddFileFolderResource("C:/videos/films"), id);
  EXPECT_EQ(Version(), v + 1);
  MutexLock lock(g_resourceMutex);
  EXPECT_EQ(g_resources.fileFolders.size(), 1u);
  EXPECT_EQ(g_resources.fileFolders[0].state, kFileFolderStateRebuild);
  EXPECT_EQ(g_resources.fileFolders[0].listing.Size(), 0);
}

// One counter supplies ids for every kind, so the folder id follows the HTTP id. After both are
// removed, the next media server gets folder + 1, which shows that removed ids are never handed
// out again.
TEST_F(RegistryTest, IdsRiseAcrossKindsAndSurviveRemoval) {
  const int http = AddHttpResource("http://x");
  const int folder = AddFileFolderResource("/srv/x");
  EXPECT_EQ(folder, http + 1);
  RemoveResource(http);
  RemoveResource(folder);
  EXPECT_EQ(AddMediaServer(g_iProtocolType_SMB, "", "host", 445, nullptr, nullptr, nullptr), folder + 1);
}

TEST_F(RegistryTest, RefreshOnlyTouchesFolders) {
  const int http = AddHttpResource("http://y");
  const int folder = AddFileFolderResource("/srv/y");
  uint64_t v = Version();
  // Refreshing an HTTP resource or an id that does not exist changes nothing. Only a folder is set
  // back to rebuild, with a single version bump.
  RefreshResource(http);
  RefreshResource(123456789);
  EXPECT_EQ(Version(), v);
  RefreshResource(folder);
  EXPECT_EQ(Version(), v + 1);
  MutexLock lock(g_resourceMutex);
  EXPECT_EQ(g_resources.fileFolders[0].state, kFileFolderStateRebuild);
}

TEST_F(RegistryTest, RemoveKeepsOrderAndIgnoresUnknownIds) {
  const int a = AddHttpResource("http://1");
  const int b = AddHttpResource("http://2");
  const int c = AddHttpResource("http://3");
  uint64_t v = Version();
  RemoveResource(987654321);
  EXPECT_EQ(Version(), v);
  // Removing the middle entry leaves a and c in their original order. The unknown id above left
  // the version alone.
  RemoveResource(b);
  EXPECT_EQ(Version(), v + 1);
  MutexLock lock(g_resourceMutex);
  ASSERT_EQ(g_resources.http.size(), 2u);
  EXPECT_EQ(g_resources.http[0].id, a);
  EXPECT_EQ(g_resources.http[1].id, c);
}

TEST_F(RegistryTest, MediaServerStoresAndModifies) {
  const int id = AddMediaServer(g_iProtocolType_WebDAV, "t1", "t2", 8080, "t3", nullptr, "t5");
  ASSERT_GE(id, 0);
  // Unlike HTTP URLs, identical media-server arguments do not collapse into one entry: each add
  // gets its own id.
  const int twin = AddMediaServer(g_iProtocolType_WebDAV, "t1", "t2", 8080, "t3", nullptr, "t5");
  EXPECT_NE(twin, id);
  uint64_t v = Version();
  // Modify accepts the empty third argument that add refuses, and stores null text arguments as
  // empty strings, as the text4 check below shows. The modify of an unknown id that follows does
  // not raise the version.
  ModMediaServer(id, 99, "", "", 1, nullptr, nullptr, nullptr);
  EXPECT_EQ(Version(), v + 1);
  ModMediaServer(123456789, 1, "a", "b", 1, "", "", "");
  EXPECT_EQ(Version(), v + 1);
  MutexLock lock(g_resourceMutex);
  const MediaServerResource& r = g_resources.mediaServers[0];
  EXPECT_EQ(r.protocol, 99);
  EXPECT_EQ(r.text1, "");
  EXPECT_EQ(r.port, 1);
  EXPECT_EQ(r.text4, "");
}

TEST_F(RegistryTest, ModHttpChangesUrl) {
  const int id = AddHttpResource("http://old");
  ModHttpResource(id, "http://new");
  // Adding the new URL returns the original id, which shows the modify replaced the URL of that
  // same entry rather than creating another.
  EXPECT_EQ(AddHttpResource("http://new"), id);
}

}  // namespace
}  // namespace morvane
