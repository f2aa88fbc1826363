// Scan passes over the registry: the payload and its frames, listings written
// back, deleted paths, cache use, the sessions' generations, and the thread
// body. No sockets are opened.
#include "resource_data.h"

#include <zlib.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "clock.h"
#include "data_folder.h"
#include "lifecycle.h"
#include "listing_cache.h"
#include "morvane/morvane.h"
#include "net/session.h"
#include "resources.h"
#include "settings.h"
#include "support/scan_fixture.h"
#include "support/temp_dir.h"

namespace morvane {
namespace {

using testing::HookedFileSystem;
using testing::Records;
using testing::TempTree;

std::string AsString(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }
std::string AsString(const SharedBytes& v) { return v == nullptr ? std::string() : AsString(*v); }

ResourceListFrames Published() {
  MutexLock lock(g_resourceListMutex);
  return g_resourceListFrames;
}

// The payload inside the published plain frame, checked against the
// compressed frame's content.
std::string PublishedPayload() {
  const ResourceListFrames frames = Published();
  const std::string plain = AsString(frames.plain);
  EXPECT_GE(plain.size(), 8u);
  if (plain.size() < 8) return {};
  std::string head;
  testing::AppendU32(head, 0x056EE617);
  testing::AppendU32(head, static_cast<uint32_t>(plain.size() - 8));
  EXPECT_EQ(plain.substr(0, 8), head);
  const std::string payload = plain.substr(8);

  const std::string zipped = AsString(frames.compressed);
  EXPECT_GE(zipped.size(), 12u);
  if (zipped.size() < 12) return payload;
  std::string zhead;
  testing::AppendU32(zhead, 0x95B396DB);
  testing::AppendU32(zhead, static_cast<uint32_t>(payload.size()));
  testing::AppendU32(zhead, static_cast<uint32_t>(zipped.size() - 12));
  EXPECT_EQ(zipped.substr(0, 12), zhead);
  std::string unzipped(payload.size(), '\0');
  uLongf length = unzipped.size();
  EXPECT_EQ(uncompress(reinterpret_cast<Bytef*>(unzipped.data()), &length,
                       reinterpret_cast<const Bytef*>(zipped.data() + 12), zipped.size() - 12),
            Z_OK);
  EXPECT_EQ(unzipped, payload);
  return payload;
}

std::string PayloadHead(uint32_t folders, uint32_t urls, uint32_t servers) {
  std::string p;
  testing::AppendU32(p, 0x4F7152BD);
  testing::AppendU32(p, 0x00100001);
  testing::AppendU32(p, folders);
  testing::AppendU32(p, urls);
  testing::AppendU32(p, servers);
  return p;
}

class ScanPassTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ClearResourceLists();
    {
      MutexLock lock(g_resourceMutex);
      g_resources.deletedPaths.clear();
    }
    settings_.extensions = &testing::DefaultExtensions();
    settings_.signature = ExtensionSignature(testing::DefaultExtensions());
    settings_.cachePrefix = data_.path() + "/filefolder_";
    settings_.fs = &fs_;
  }
  void TearDown() override {
    ClearResourceLists();
    DestroyAllSessions();
  }

  void Pass() { RunResourceScanPass(settings_); }

  std::vector<uint8_t> LiveListing(int id) {
    MutexLock lock(g_resourceMutex);
    for (const FileFolderResource& r : g_resources.fileFolders) {
      if (r.id == id) {
        EXPECT_EQ(r.state, kFileFolderStateCurrent);
        return r.listing.Data();
      }
    }
    ADD_FAILURE() << "no resource " << id;
    return {};
  }

  testing::ScopedTempCwd data_;
  HookedFileSystem fs_;
  ScanSettings settings_;
};

TEST_F(ScanPassTest, OneUrlPayloadByteForByte) {
  AddHttpResource("http://nas.local/live.m3u8");
  Pass();
  std::string expected = PayloadHead(0, 1, 0);
  testing::AppendStr(expected, "http://nas.local/live.m3u8");
  EXPECT_EQ(PublishedPayload(), expected);
}

TEST_F(ScanPassTest, MediaServersUrlsAndFoldersInRegistryOrder) {
  TempTree t;
  t.File("v.mkv", 2);
  AddMediaServer(g_iProtocolType_SFTP, "one", "two", 2222, "three", "four", "five");
  const int folder = AddFileFolderResource(t.root().c_str());
  AddHttpResource("http://b");
  AddFileFolderResource((t.root() + "/missing").c_str());
  AddHttpResource(std::string(20000, 'u').c_str());
  Pass();

  std::string expected = PayloadHead(2, 2, 1);
  expected += AsString(LiveListing(folder));
  expected += std::string(4, '\0');  // the missing folder: count 0
  testing::AppendStr(expected, "http://b");
  testing::AppendStr(expected, std::string(16384, 'u'));  // written truncated
  testing::AppendU32(expected, g_iProtocolType_SFTP);
  testing::AppendStr(expected, "one");
  testing::AppendStr(expected, "two");
  testing::AppendStr(expected, "three");
  testing::AppendU32(expected, 2222);
  testing::AppendStr(expected, "four");
  testing::AppendStr(expected, "five");
  EXPECT_EQ(PublishedPayload(), expected);
  EXPECT_EQ(Records(LiveListing(folder)).size(), 2u);
}

TEST_F(ScanPassTest, BuiltListingsAreReusedAndWrittenToTheCache) {
  TempTree t;
  t.File("a/v.mkv", 2);
  const int id = AddFileFolderResource(t.root().c_str());
  Pass();
  const std::vector<uint8_t> built = LiveListing(id);
  const int walked = fs_.lstatCalls;
  EXPECT_GT(walked, 0);
  std::string cache;
  ASSERT_TRUE(ListingCachePath(settings_.cachePrefix, t.root(), settings_.signature, cache));
  EXPECT_TRUE(testing::FileExists(cache));

  // Another change of the registry: the listing is copied, not rebuilt.
  t.File("a/new.mkv", 2);
  AddHttpResource("http://x");
  Pass();
  EXPECT_EQ(fs_.lstatCalls, walked);
  EXPECT_EQ(LiveListing(id), built);

  // A restart: the registry is filled again and the cache answers...
  ClearResourceLists();
  std::remove((t.root() + "/a/new.mkv").c_str());
  const int again = AddFileFolderResource(t.root().c_str());
  Pass();
  EXPECT_EQ(fs_.lstatCalls, walked);
  EXPECT_EQ(LiveListing(again), built);
  // ...unless a rebuild is asked for.
  t.File("a/new.mkv", 2);
  RefreshResource(again);
  Pass();
  EXPECT_GT(fs_.lstatCalls, walked);
  EXPECT_EQ(Records(LiveListing(again)).size(), 4u);
}

TEST_F(ScanPassTest, DeletedPathsRebuildTheFoldersAboveThem) {
  TempTree one;
  TempTree two;
  one.File("x.mkv", 1);
  two.File("y.mkv", 1);
  const int a = AddFileFolderResource(one.root().c_str());
  const int b = AddFileFolderResource(two.root().c_str());
  Pass();
  one.File("x2.mkv", 1);
  two.File("y2.mkv", 1);
  {
    MutexLock lock(g_resourceMutex);
    g_resources.deletedPaths.push_back(one.Path("x.mkv"));
  }
  BumpResourceVersion();
  Pass();
  EXPECT_EQ(Records(LiveListing(a)).size(), 3u);  // rebuilt from the disk
  EXPECT_EQ(Records(LiveListing(b)).size(), 2u);  // untouched
  MutexLock lock(g_resourceMutex);
  EXPECT_TRUE(g_resources.deletedPaths.empty());
}

TEST_F(ScanPassTest, GenerationsMoveOnlyWhenTheFrameBytesChange) {
  std::vector<ClientSession*> sessions;
  {
    MutexLock lock(g_sessionMutex);
    g_sessions.tcp.push_back(std::make_shared<ClientSession>());
    g_sessions.udp.push_back(std::make_shared<ClientSession>());
    g_sessions.udp.push_back(std::make_shared<ClientSession>());
    for (auto* list : {&g_sessions.tcp, &g_sessions.udp}) {
      for (auto& s : *list) sessions.push_back(s.get());
    }
  }
  auto generations = [&] {
    std::vector<uint64_t> g;
    for (ClientSession* s : sessions) g.push_back(s->resourceListGeneration.load());
    return g;
  };
  const int first = AddHttpResource("http://first-url");
  Pass();
  const auto after = generations();
  const std::vector<uint64_t> ones(sessions.size(), after[0]);
  EXPECT_EQ(after, ones);

  // A rebuild with identical bytes is not announced.
  BumpResourceVersion();
  Pass();
  EXPECT_EQ(generations(), after);

  // Removed and re-added as another URL of the same length: the bytes differ,
  // so every session hears of it.
  RemoveResource(first);
  AddHttpResource("http://other-url");
  Pass();
  for (uint64_t g : generations()) EXPECT_EQ(g, after[0] + 1);
  EXPECT_NE(PublishedPayload().find("http://other-url"), std::string::npos);
}

TEST_F(ScanPassTest, ACacheThatFailsFallsBackToTheDisk) {
  TempTree t;
  t.File("v.mkv", 2);
  AddFileFolderResource(t.root().c_str());
  Pass();
  std::string cache;
  ASSERT_TRUE(ListingCachePath(settings_.cachePrefix, t.root(), settings_.signature, cache));
  const std::string good = testing::ReadFileBytes(cache);
  testing::WriteFileBytes(cache, good.substr(0, good.size() / 2));
  // A restart: the record is new, so its cache file is tried first.
  ClearResourceLists();
  const int again = AddFileFolderResource(t.root().c_str());
  const int before = fs_.lstatCalls;
  Pass();
  EXPECT_GT(fs_.lstatCalls, before);
  EXPECT_EQ(Records(LiveListing(again)).size(), 2u);
  EXPECT_EQ(testing::ReadFileBytes(cache).size(), good.size());  // written anew
}

// The thread body: idles until initialised, makes a pass per version change,
// and ends on the stop flag.
TEST(ScanThread, PublishesAfterChangesAndStops) {
  testing::ScopedTempCwd data;
  ClearResourceLists();
  const std::vector<std::string> savedList = g_extensionList;
  const DataPaths savedPaths = g_dataPaths;
  g_extensionList = BuildExtensionList();
  g_dataPaths = ReadDataPaths();
  std::atomic<bool> stop{false};
  std::atomic<bool> running{false};
  g_initialized.store(true);
  AddHttpResource("http://thread-visible");
  std::thread body(ResFileScanRun, &stop, &running);
  bool seen = false;
  for (int i = 0; i < 20000 && !seen; ++i) {
    {
      MutexLock lock(g_resourceListMutex);
      const std::string plain = AsString(g_resourceListFrames.plain);
      seen = plain.find("http://thread-visible") != std::string::npos;
    }
    if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(running.load());
  stop.store(true);
  body.join();
  g_initialized.store(false);
  EXPECT_TRUE(seen);
  EXPECT_FALSE(running.load());
  ClearResourceLists();
  g_extensionList = savedList;
  g_dataPaths = savedPaths;
}

// A clock whose sleeps end only when the test releases them, one at a time.
// Between two releases the scan thread is parked in a sleep, so what it did
// in between (version checks, passes) is complete when the test looks.
class SteppedClock final : public Clock {
 public:
  SteppedClock() { SetClockForTesting(this); }
  ~SteppedClock() override { SetClockForTesting(nullptr); }

  int64_t NowMicros() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return now_;
  }
  void SleepMicros(int64_t micros) override {
    std::unique_lock<std::mutex> lock(mutex_);
    const uint64_t ticket = ++started_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return released_ >= ticket; });
    now_ += micros;
  }
  // Waits until the thread sleeps (or the bound runs out).
  bool AwaitSleep() {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return started_ > released_; });
  }
  // Ends the pending sleep and waits until the thread sleeps again.
  bool Step() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++released_;
      changed_.notify_all();
    }
    return AwaitSleep();
  }
  void ReleaseAll() {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = UINT64_MAX;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int64_t now_ = 1'000'000;
  uint64_t started_ = 0;
  uint64_t released_ = 0;
};

bool PlainFrameHolds(const std::string& text) { return AsString(Published().plain).find(text) != std::string::npos; }

// The thread body checks the resource version every 400 ms and rests 4 s
// after every pass, so a change during the rest waits for its end and a
// change while idle waits for the next check; measured on the driven clock.
TEST(ScanThread, PollsEvery400MsAndPassesAtMostEvery4s) {
  testing::ScopedTempCwd data;
  ClearResourceLists();
  const std::vector<std::string> savedList = g_extensionList;
  const DataPaths savedPaths = g_dataPaths;
  g_extensionList = BuildExtensionList();
  g_dataPaths = ReadDataPaths();
  g_initialized.store(true);
  AddHttpResource("http://first");

  std::atomic<bool> stop{false};
  std::atomic<bool> running{false};
  SteppedClock clock;
  std::thread body(ResFileScanRun, &stop, &running);
  // Ends the thread however the test leaves (a failed assertion included).
  struct Joiner {
    std::atomic<bool>& stop;
    SteppedClock& clock;
    std::thread& body;
    Joiner(std::atomic<bool>& s, SteppedClock& c, std::thread& b) : stop(s), clock(c), body(b) {}
    ~Joiner() {
      stop.store(true);
      clock.ReleaseAll();
      body.join();
    }
  };
  std::optional<Joiner> joiner(std::in_place, stop, clock, body);
  // Steps until `text` is published; the driven time at which it was.
  auto publishedAt = [&](const std::string& text) -> int64_t {
    for (int i = 0; i < 1000; ++i) {
      if (PlainFrameHolds(text)) return clock.NowMicros();
      if (!clock.Step()) break;
    }
    ADD_FAILURE() << text << " never published";
    return -1;
  };

  ASSERT_TRUE(clock.AwaitSleep());
  ASSERT_TRUE(PlainFrameHolds("http://first"));  // the first pass needs no wait
  const int64_t firstPass = clock.NowMicros();

  // A change right after a pass is taken up when the 4 s rest is over.
  AddHttpResource("http://during-rest");
  const int64_t secondPass = publishedAt("http://during-rest");
  EXPECT_EQ(secondPass - firstPass, 4'000'000);

  // Idle after the rest: checks at rest end + k * 400 ms. A change made
  // 100 ms into idling is published at the first check after it.
  while (clock.NowMicros() < secondPass + 4'100'000) ASSERT_TRUE(clock.Step());
  ASSERT_EQ(clock.NowMicros(), secondPass + 4'100'000);
  AddHttpResource("http://while-idle");
  EXPECT_EQ(publishedAt("http://while-idle") - secondPass, 4'400'000);

  joiner.reset();
  g_initialized.store(false);
  EXPECT_FALSE(running.load());
  ClearResourceLists();
  g_extensionList = savedList;
  g_dataPaths = savedPaths;
}

}  // namespace
}  // namespace morvane
