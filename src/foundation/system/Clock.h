#pragma once
// The process's elapsed-time clock: the time base of durations, time-outs,
// throttles and last-use stamps.
//
//   const std::int64_t start = MonotonicMicroseconds();
//   DoWork();
//   const std::int64_t took = MonotonicMicroseconds() - start;
//
// Caveat: the values only mean something relative to each other inside one
// process; they are not times of day and must never be stored or sent.
#include <cstdint>

// Microseconds since the first call in the process (the first call takes the
// base and returns a value near 0). The clock is the monotonic one, so setting
// the system time neither stretches nor shortens a measured duration, and a
// later call never returns less than an earlier one. Never fails.
std::int64_t MonotonicMicroseconds();
