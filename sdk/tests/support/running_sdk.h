// A running SDK for tests on real sockets: initialised in a temporary
// working directory, one shared folder scanned, and the worker bodies the
// test asks for on their own threads. Files written through it hold a
// pattern that differs at every offset of a 4 KiB block and between blocks,
// so a misplaced chunk shows.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "support/scan_fixture.h"
#include "support/temp_dir.h"

namespace morvane::testing {

struct SdkPorts {
  int tcp;
  int udp;
  int client;
};

class RunningSdk : public ::testing::Test {
 protected:
  enum Workers : unsigned { kTcp = 1, kUdp = 2, kVideo = 4 };

  // Initialises the SDK, shares tree_.Path("share") and scans it, then starts
  // the chosen workers. Files the test needs must exist before.
  void Start(SdkPorts ports, const char* password, unsigned workers);
  void TearDown() override;

  // The pattern byte at `offset`.
  static uint8_t PatternAt(int64_t offset) { return static_cast<uint8_t>((offset * 7 + offset / 4096) & 0xff); }
  // Writes `size` pattern bytes to tree_.Path(relative).
  std::vector<uint8_t> WritePattern(const std::string& relative, size_t size);
  // Shares the folder again and scans it (after adding files).
  void Rescan();
  int32_t Id(const std::string& relative);

  ScopedTempCwd cwd_;
  TempTree tree_;

 private:
  std::atomic<bool> stop_{false};
  std::atomic<bool> running_[3] = {};
  std::vector<std::thread> threads_;
};

}  // namespace morvane::testing
