#pragma once
// The current time of day for time stamps: microseconds since 1970 (UTC),
// truncated to the whole second. Never fails.
#include <cstdint>

std::int64_t CurrentLocalTimePoint();
