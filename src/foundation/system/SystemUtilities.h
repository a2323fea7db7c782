#pragma once
// Thin system and arithmetic helpers used by retry loops, pollers, condition
// waits and parsers.
#include <sys/types.h>
#include <time.h>

#include <cstdint>
#include <limits>
#include <type_traits>

#include "foundation/text/UStringRef.h"

// Sleeps the calling thread for ms milliseconds; a signal does not cut it short.
void SleepMilliseconds(std::uint32_t ms);

// The time that lies `microseconds` after the clock reading `now`, as seconds
// and nanoseconds. Negative times count as 0; the seconds saturate one below
// the largest 64-bit value, so "no limit" waits cannot overflow.
//   DeadlineAfter({10, 900000000}, 1500000) == {12, 400000000}
timespec DeadlineAfter(const timespec& now, std::int64_t microseconds);

// The absolute time-out of a condition wait that lies `microseconds` ahead, on
// the monotonic clock that every condition variable of the system waits on (a
// deadline on the wall clock would move when the system time is set).
// `check` receives the clock call's result and throws on failure.
template <class Check>
timespec AbsoluteDeadline(std::int64_t microseconds, Check&& check) {
  timespec now{};
  check(clock_gettime(CLOCK_MONOTONIC, &now));
  return DeadlineAfter(now, microseconds);
}

// The operating system's 64-bit lseek: the new offset, or -1 with errno set.
std::int64_t SeekFile(int descriptor, std::int64_t offset, int whence);

// True when a + b does not overflow the unsigned type T.
template <class T>
constexpr bool CanAddUnsigned(T a, T b) {
  static_assert(std::is_unsigned_v<T>);
  return a <= std::numeric_limits<T>::max() - b;
}
constexpr bool CanAddUInt8(std::uint8_t a, std::uint8_t b) { return CanAddUnsigned(a, b); }
constexpr bool CanAddUInt16(std::uint16_t a, std::uint16_t b) { return CanAddUnsigned(a, b); }
constexpr bool CanAddUInt32(std::uint32_t a, std::uint32_t b) { return CanAddUnsigned(a, b); }
constexpr bool CanAddUInt64(std::uint64_t a, std::uint64_t b) { return CanAddUnsigned(a, b); }

// C string comparison of unsigned bytes: 0 when equal, else the difference of
// the first differing bytes.
int CompareCStrings(const char* a, const char* b);

// The same with the range's end acting as the terminator: a C string that
// ends first gives -1; a C string that starts at the range's own first byte
// gives 0 (it is taken to be the range's own text).
int CompareCStringToBytes(const char* text, const std::uint8_t* begin, const std::uint8_t* end);

template <class E>
int CompareCStringToRange(const char* text, UStringRef<E> range) {
  static_assert(sizeof(CodeUnit<E>) == 1, "byte-unit encodings only");
  return CompareCStringToBytes(text, reinterpret_cast<const std::uint8_t*>(range.Begin()),
                               reinterpret_cast<const std::uint8_t*>(range.End()));
}
