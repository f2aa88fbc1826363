// The SDK's single source of time. Every wait and every elapsed-time decision
// (address-change checks, idle waits, later the resend timers) asks the
// current Clock so tests can drive time without sleeping.
#pragma once

#include <cstdint>

namespace morvane {

class Clock {
 public:
  virtual ~Clock() = default;
  // Monotonic time in microseconds.
  virtual int64_t NowMicros() = 0;
  // Blocks the calling thread for about `micros` microseconds.
  virtual void SleepMicros(int64_t micros) = 0;
};

// The process-wide clock: the monotonic system clock unless a test installed
// another. Installing is not synchronised with running threads: tests install
// a clock before they start SDK threads and restore it after joining them.
Clock& GetClock();
// nullptr restores the system clock. The caller keeps ownership.
void SetClockForTesting(Clock* clock);

inline int64_t NowMicros() { return GetClock().NowMicros(); }

}  // namespace morvane
