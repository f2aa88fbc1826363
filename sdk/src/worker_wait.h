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

// The worker passes that a test can make fail (see SetPassFaultForTesting).
enum class WorkerPass { kUdp, kTcp, kScan, kCount };

// Test seam: `fault` runs at the start of every pass of `which` (after the
// scan pass has taken the paths headsets deleted); nullptr removes it.
void SetPassFaultForTesting(WorkerPass which, void (*fault)());
void RunPassFault(WorkerPass which);

// Runs one pass of a worker loop. An exception ends that pass only: it is
// logged (the first one, then every 1000th) and the loop pauses 10 ms before
// the next pass, so nothing unwinds out of a thread body and a fault that
// repeats cannot spin the loop.
void GuardedPass(const char* worker, uint64_t& failures, void (*pass)(void*), void* context);
template <typename F>
void GuardedPass(const char* worker, uint64_t& failures, F&& pass) {
  GuardedPass(
      worker, failures, [](void* f) { (*static_cast<F*>(f))(); }, &pass);
}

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
