#include "worker_wait.h"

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

}  // namespace morvane
