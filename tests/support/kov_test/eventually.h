// Waits (really) for a state that other threads reach. Time-outs of the code under test go through the
// platform's test clock instead; this is only for threads the test cannot step.
#pragma once

#include <time.h>

namespace kov_test {

// Checks cond every millisecond for about `milliseconds` and once more at the end; true as soon as it
// holds, false when it never did.
template <class Cond>
bool eventually(Cond cond, int milliseconds = 10000) {
  for (int i = 0; i < milliseconds; ++i) {
    if (cond()) return true;
    struct timespec pause {0, 1000000};
    nanosleep(&pause, nullptr);
  }
  return cond();
}

}  // namespace kov_test
