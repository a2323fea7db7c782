/*
 * Sleep, deadline, seek and byte-comparison helpers that work only on their arguments and keep no
 * state between calls.
 */
#include "foundation/system/SystemUtilities.h"

#include <errno.h>
#include <unistd.h>

void SleepMilliseconds(std::uint32_t ms) {
  // nanosleep tells what is left when a signal (SIGCHLD of a finished child
  // process, for one) interrupts it; sleep the rest.
  timespec left{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  // The call writes the unslept time back into the same variable, so each retry waits only for the
  // remainder; any error other than EINTR ends the loop.
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

timespec DeadlineAfter(const timespec& now, std::int64_t microseconds) {
  constexpr std::int64_t kLargest = std::numeric_limits<std::int64_t>::max();
  if (microseconds < 0) microseconds = 0;
  const std::int64_t addSeconds = microseconds / 1000000;
  std::int64_t seconds = static_cast<std::int64_t>(now.tv_sec);
  // Comparing against the limit minus the addend avoids computing a sum that could overflow.
  seconds = seconds > kLargest - addSeconds ? kLargest : seconds + addSeconds;
  if (seconds == kLargest) seconds = kLargest - 1;
  // For 10 s 900000000 ns plus 1500000 this gives 1400000000, which carries one second: 11 becomes
  // 12 and 400000000 remains.
  std::int64_t nanoseconds = (microseconds % 1000000) * 1000 + now.tv_nsec;
  if (nanoseconds >= 1000000000) {
    nanoseconds -= 1000000000;
    if (seconds < kLargest - 1) ++seconds;
  }
  timespec deadline{};
  deadline.tv_sec = static_cast<time_t>(seconds);
  deadline.tv_nsec = static_cast<long>(nanoseconds);
  return deadline;
}

std::int64_t SeekFile(int descriptor, std::int64_t offset, int whence) {
  return static_cast<std::int64_t>(lseek64(descriptor, static_cast<off64_t>(offset), whence));
}

int CompareCStrings(const char* a, const char* b) {
  auto* x = reinterpret_cast<const unsigned char*>(a);
  auto* y = reinterpret_cast<const unsigned char*>(b);
  while (*x != 0 && *x == *y) {
    ++x;
    ++y;
  }
  return static_cast<int>(*x) - static_cast<int>(*y);
}

int CompareCStringToBytes(const char* text, const std::uint8_t* begin, const std::uint8_t* end) {
  auto* s = reinterpret_cast<const std::uint8_t*>(text);
  // This tests pointer identity before any byte is read, so the range's length plays no part.
  if (s == begin) return 0;
  for (const std::uint8_t* p = begin;; ++p, ++s) {
    if (p == end) return static_cast<int>(*s);  // the range's end acts as a 0 byte
    if (*s == 0) return -1;
    if (*s != *p) return static_cast<int>(*s) - static_cast<int>(*p);
  }
}
