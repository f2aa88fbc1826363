/*
 * Tests RuntimeLogBuffer for keeping only the newest entries within its capacity, for selecting
 * entries after a cursor under a limit, for distinct ids under concurrent pushes, and checks the
 * member order of an entry's JSON form.
 */
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "app_api/logging.h"

namespace app_api {
namespace {

std::vector<std::uint64_t> ids(const std::vector<RuntimeLogEntry>& entries) {
  std::vector<std::uint64_t> out;
  for (const auto& entry : entries) out.push_back(entry.id);
  return out;
}

// Both ends are included: range(2, 4) is 2, 3, 4.
std::vector<std::uint64_t> range(std::uint64_t first, std::uint64_t last) {
  std::vector<std::uint64_t> out;
  for (auto id = first; id <= last; ++id) out.push_back(id);
  return out;
}

TEST(RuntimeLogBuffer, KeepsTheNewestEntriesUpToItsCapacity) {
  RuntimeLogBuffer buffer(5000);
  EXPECT_TRUE(buffer.entries_after(0, 200).empty());
  for (int i = 0; i < 5001; ++i) buffer.push("INFO", "tamsel", "event " + std::to_string(i));
  auto all = buffer.entries_after(0, 5000);
  // Ids start at 1; the 5001st push drops id 1, so the oldest kept is id 2, whose message is
  // "event 1".
  EXPECT_EQ(ids(all), range(2, 5001));
  EXPECT_EQ(all.front().message, "event 1");
  EXPECT_EQ(all.front().level, "INFO");
  EXPECT_EQ(all.front().target, "tamsel");
}

TEST(RuntimeLogBuffer, CursorAndLimitSelectTheNewestEntriesAfterTheCursor) {
  RuntimeLogBuffer buffer(5000);
  for (int i = 0; i < 400; ++i) buffer.push("DEBUG", "t", "m");
  struct Case {
    std::uint64_t after;
    std::size_t limit;
    std::vector<std::uint64_t> expected;
  } cases[] = {
      {100, 200, range(201, 400)},  // 300 newer than the cursor: the oldest 100 are skipped
      {390, 200, range(391, 400)},
      {0, 0, {400}},                // a limit of 0 still returns the newest entry
      {0, 100000, range(1, 400)},   // a huge limit counts as the capacity
      {400, 200, {}},
      {9999, 200, {}},
  };
  // The cursor and limit are printed on failure to tell the cases apart.
  for (const auto& c : cases) {
    EXPECT_EQ(ids(buffer.entries_after(c.after, c.limit)), c.expected) << c.after << " " << c.limit;
  }
}

TEST(RuntimeLogBuffer, CapacityZeroKeepsOneEntry) {
  RuntimeLogBuffer buffer(0);
  // A capacity of 0 becomes 1, so only the newest entry, id 2, remains.
  EXPECT_EQ(buffer.capacity(), 1u);
  buffer.push("INFO", "t", "a");
  buffer.push("INFO", "t", "b");
  EXPECT_EQ(ids(buffer.entries_after(0, 10)), std::vector<std::uint64_t>{2});
}

TEST(RuntimeLogBuffer, ConcurrentPushesGetDistinctIdsAndStayBounded) {
  RuntimeLogBuffer buffer(1000);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The lambdas capture copies of `buffer`, and the checks below read the original, so the test
    // relies on copies sharing one set of entries.
    threads.emplace_back([buffer] {
      for (int i = 0; i < 2000; ++i) buffer.push("INFO", "t", "m");
    });
  }
  for (auto& thread : threads) thread.join();
  auto entries = buffer.entries_after(0, 1000);
  ASSERT_EQ(entries.size(), 1000u);
  std::set<std::uint64_t> distinct;
  for (const auto& entry : entries) distinct.insert(entry.id);
  EXPECT_EQ(distinct.size(), 1000u);
  // Four threads push 2000 entries each, giving 8000 ids; the newest kept is 8000.
  EXPECT_EQ(*distinct.rbegin(), 8000u);
}

TEST(RuntimeLogEntry, JsonMembersInOrder) {
  RuntimeLogEntry entry{7, 1700000000123, "WARN", "app_link", "x k=v"};
  EXPECT_EQ(to_json(entry).dump(),
            R"({"id":7,"timestamp_ms":1700000000123,"level":"WARN","target":"app_link","message":"x k=v"})");
}

}  // namespace
}  // namespace app_api
