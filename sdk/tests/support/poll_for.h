// Waiting for a condition in tests without depending on timing: poll often,
// give up only after a generous bound.
#pragma once

#include <unistd.h>

namespace morvane::testing {

// Polls `done` every millisecond for at most `seconds`.
template <typename F>
bool PollFor(F done, int seconds = 10) {
  for (int i = 0; i < seconds * 1000; ++i) {
    if (done()) return true;
    ::usleep(1000);
  }
  return done();
}

}  // namespace morvane::testing
