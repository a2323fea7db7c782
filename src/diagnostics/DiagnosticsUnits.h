#pragma once
// The units the diagnostics page converts microsecond durations into.
#include <cstdint>

namespace diagnostics_units {
inline constexpr std::int64_t MicrosecondsPerMillisecond = 1000;
inline constexpr std::int64_t MicrosecondsPerSecond = 1000000;
inline constexpr std::int64_t MicrosecondsPerMinute = 60000000;
}  // namespace diagnostics_units
