/*
 * Provides the process-wide clock, held in an atomic pointer that starts at a CLOCK_MONOTONIC
 * system clock and that tests may point at their own Clock.
 */
#include "clock.h"

#include <time.h>

#include <atomic>
#include <cerrno>

namespace morvane {
namespace {

class SystemClock final : public Clock {
 public:
  int64_t NowMicros() override {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Example: tv_sec 2 and tv_nsec 1500999 give 2000000 + 1500 = 2001500 µs; the sub-microsecond
    // part is dropped.
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
  }
  void SleepMicros(int64_t micros) override {
    if (micros <= 0) return;
    timespec ts{static_cast<time_t>(micros / 1000000), static_cast<long>((micros % 1000000) * 1000)};
    // nanosleep writes the unslept time back into ts, so after a signal the loop sleeps only the
    // rest.
    while (nanosleep(&ts, &ts) == -1 && errno == EINTR) {
    }
  }
};

SystemClock g_systemClock;
// Acquire/release so a clock installed by a test is fully built when seen.
std::atomic<Clock*> g_clock{&g_systemClock};

}  // namespace

Clock& GetClock() { return *g_clock.load(std::memory_order_acquire); }

void SetClockForTesting(Clock* clock) {
  g_clock.store(clock != nullptr ? clock : &g_systemClock, std::memory_order_release);
}

}  // namespace morvane
