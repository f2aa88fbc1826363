#include "worker_wait.h"

#include <algorithm>

#include "clock.h"
#include "settings.h"

namespace morvane {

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
    const int64_t step = std::min(micros, kIdlePassUs);
    clock.SleepMicros(step);
    micros -= step;
  }
}

}  // namespace morvane
