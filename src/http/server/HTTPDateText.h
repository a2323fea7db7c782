#pragma once
// The current time for a "Date" line that plug-ins write themselves.
//
//   CurrentTimeText(true);    // "Sun, 05 Jan 2025 12:34:56 GMT"
//   CurrentTimeText(false);   // "05 Jan 2025 12:34:56 +0000"
//
// Always UTC, broken down without shared state, so request threads may call
// it at once. A breakdown out of range gives an empty text, and callers then
// leave the header out.
#include <ctime>

#include "foundation/text/UString.h"

[[nodiscard]] CopiedUString<UTF8> CurrentTimeText(bool isHttp);
// The same for a given calendar time.
[[nodiscard]] CopiedUString<UTF8> TimeText(std::time_t when, bool isHttp);
