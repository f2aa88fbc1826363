// Waiting helpers shared by the four worker bodies. All waits go through the
// SDK clock, so a test clock drives them.
#pragma once

#include <atomic>
#include <cstdint>

namespace morvane {

// Step of the wait for initialisation at thread start.
inline constexpr int64_t kInitWaitStepUs = 10000;
// Longest idle wait of a worker pass; bounds how long a stop request takes.
inline constexpr int64_t kIdlePassUs = 100000;

// Sleeps in 10 ms steps until *stop is set or the SDK is initialised.
// True when initialised (and not stopped).
bool WaitForInitialisation(const std::atomic<bool>& stop);

// Sleeps about one idle pass unless *stop is already set.
void IdlePass(const std::atomic<bool>& stop);

// Sleeps about `micros` in idle-pass steps, returning within one step of
// *stop being set.
void SleepUnlessStopped(const std::atomic<bool>& stop, int64_t micros);

// Sets *running on construction and clears it on destruction, so the flag
// is false again whichever way the body returns.
class RunningFlag {
 public:
  explicit RunningFlag(std::atomic<bool>& running) : running_(running) { running_.store(true); }
  ~RunningFlag() { running_.store(false); }
  RunningFlag(const RunningFlag&) = delete;
  RunningFlag& operator=(const RunningFlag&) = delete;

 private:
  std::atomic<bool>& running_;
};

}  // namespace morvane
