/*
 * Runs worker passes so that an exception ends only that pass, lets tests inject a fault into a
 * chosen pass, and does every wait through the SDK clock. The failure counter belongs to the
 * caller and is never reset here, not even by a pass that succeeds, so the log spacing runs across
 * the whole loop.
 */
#include "worker_wait.h"

#include <algorithm>
#include <exception>

#include "clock.h"
#include "settings.h"

namespace morvane {
namespace {

constexpr int64_t kFailedPassPauseUs = 10000;
constexpr uint64_t kFailureLogEvery = 1000;
// One hook per WorkerPass, all null at the start. The release store and acquire load let a pass on
// another thread see the hook a test has set.
std::atomic<void (*)()> g_passFaults[static_cast<int>(WorkerPass::kCount)] = {};

}  // namespace

void SetPassFaultForTesting(WorkerPass which, void (*fault)()) {
  g_passFaults[static_cast<int>(which)].store(fault, std::memory_order_release);
}

void RunPassFault(WorkerPass which) {
  if (void (*fault)() = g_passFaults[static_cast<int>(which)].load(std::memory_order_acquire); fault != nullptr) {
    fault();
  }
}

void GuardedPass(const char* worker, uint64_t& failures, void (*pass)(void*), void* context) {
  try {
    pass(context);
    return;
  } catch (const std::exception& e) {
    // failures counts earlier failures, so the log fires at 0, which is the 1st failure, then at
    // the 1001st, the 2001st and so on.
    if (failures % kFailureLogEvery == 0) MorvaneLog("%s worker: a pass failed (%s)", worker, e.what());
  } catch (...) {
    if (failures % kFailureLogEvery == 0) MorvaneLog("%s worker: a pass failed", worker);
  }
  ++failures;
  GetClock().SleepMicros(kFailedPassPauseUs);
}

bool WaitForInitialisation(const std::atomic<bool>& stop) {
  Clock& clock = GetClock();
  while (!stop.load(std::memory_order_acquire)) {
    if (g_initialized.load()) return true;
    clock.SleepMicros(kInitWaitStepUs);
  }
  return false;
}

void IdlePass(const std::atomic<bool>& stop) {
  if (!stop.load(std::memory_order_acquire)) GetClock().SleepMicros(kIdlePassUs);
}

void SleepUnlessStopped(const std::atomic<bool>& stop, int64_t micros) {
  Clock& clock = GetClock();
  while (micros > 0 && !stop.load(std::memory_order_acquire)) {
    // Sleeps in steps of at most kIdlePassUs: 250000 becomes 100000, 100000 and 50000, with stop
    // checked before each step. Zero or a negative value returns at once.
    const int64_t step = std::min(micros, kIdlePassUs);
    clock.SleepMicros(step);
    micros -= step;
  }
}

}  // namespace morvane
