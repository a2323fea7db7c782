#include "foundation/system/Clock.h"

#include <time.h>

namespace {

std::int64_t MonotonicNow() {
  timespec now{};
  // CLOCK_MONOTONIC cannot fail on Linux with a valid pointer.
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

}  // namespace

std::int64_t MonotonicMicroseconds() {
  // A function-local static: the base is taken exactly once, even when the
  // first calls race on several threads.
  static const std::int64_t base = MonotonicNow();
  return MonotonicNow() - base;
}
