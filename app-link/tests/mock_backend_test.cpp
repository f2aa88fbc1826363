/*
 * Tests MockBackend, the backend used when no bridge is loaded: its fixed status, settings echoed
 * back for the settings synchronisation, link ids from a counter starting at 1000 that no removal
 * rewinds, even under concurrent adds, no scan status, zero figures, and its shutdown log line.
 */
#include <algorithm>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app_link/engine.h"
#include "log_capture.h"

namespace app_link {
namespace {

TEST(MockBackend, ReportsItselfAndEchoesAppliedSettings) {
  MockBackend backend(AppSettings{"Start name", "Start-pass1", false, false});
  // The same status comes back from status() and from apply_settings, whatever settings are
  // applied.
  const LinkStatus expected{false, "mock", "真实 morvane bridge 未加载，当前使用本地 mock 后端", ""};
  EXPECT_EQ(backend.status(), expected);
  EXPECT_EQ(backend.runtime_settings(), (LinkRuntimeSettings{"Start name", "Start-pass1", false}));

  // What the settings synchronisation compares against: it must find no
  // difference after an apply.
  auto applied = backend.apply_settings(AppSettings{"Other name", "Other-pass2", true, true});
  ASSERT_TRUE(applied.ok());
  EXPECT_EQ(*applied, expected);
  EXPECT_EQ(backend.runtime_settings(), (LinkRuntimeSettings{"Other name", "Other-pass2", true}));
}

// Removing 1001 twice succeeds both times, and the next add gets 1002: a removed id is never
// handed out again.
TEST(MockBackend, LinkIdsStartAt1000AndAreNeverReused) {
  MockBackend backend(AppSettings{});
  EXPECT_EQ(*backend.add_file_folder_resource("/shared/films"), 1000);
  EXPECT_EQ(*backend.add_http_resource("http://nas.local/media"), 1001);
  ASSERT_TRUE(backend.remove_resource(1001).ok());
  ASSERT_TRUE(backend.remove_resource(1001).ok());
  EXPECT_EQ(*backend.add_http_resource("http://nas.local/media"), 1002);
}

// It scans nothing and serves no headset: no scan status, zero figures.
TEST(MockBackend, KnowsNoScanAndCountsNothing) {
  MockBackend backend(AppSettings{});
  const std::int32_t id = *backend.add_file_folder_resource("/shared/films");
  EXPECT_FALSE(backend.scan_status(id).has_value());
  // LinkStats{} is all zeros, so every figure must be zero.
  EXPECT_EQ(backend.link_stats(), LinkStats{});
}

// Four threads add 200 resources each; sorted, the 800 ids must be exactly 1000 to 1799, with no
// duplicate or gap.
TEST(MockBackend, ConcurrentAdditionsGetDistinctIds) {
  MockBackend backend(AppSettings{});
  constexpr int kThreads = 4;
  constexpr int kPerThread = 200;
  std::vector<std::vector<std::int32_t>> ids(kThreads);
  {
    std::vector<std::jthread> workers;
    for (auto& mine : ids) {
      workers.emplace_back([&backend, &mine] {
        for (int i = 0; i < kPerThread; ++i) mine.push_back(*backend.add_file_folder_resource("/shared"));
      });
    }
  }
  std::vector<std::int32_t> all;
  for (const auto& mine : ids) all.insert(all.end(), mine.begin(), mine.end());
  std::sort(all.begin(), all.end());
  std::vector<std::int32_t> expected(kThreads * kPerThread);
  // Expected ids are 1000 plus the index, e.g. index 799 gives 1799.
  for (std::size_t i = 0; i < expected.size(); ++i) expected[i] = 1000 + static_cast<std::int32_t>(i);
  EXPECT_EQ(all, expected);
}

// The log is cleared after construction so only the shutdown line is compared.
TEST(MockBackend, ShutdownLogsCompletion) {
  MockBackend backend(AppSettings{});
  test_support::clear_logs();
  backend.shutdown();
  EXPECT_EQ(test_support::log_lines(),
            std::vector<std::string>{"INFO app_link mock Morvane backend shutdown completed"});
}

}  // namespace
}  // namespace app_link
