#pragma once
// The text forms of calendar values and intervals.
//
// One date-time form serves everywhere the system writes an instant: HTTP
// Date/Expires/Last-Modified headers, cookie expiry, state files and the
// stamp at the head of every log line. DateTime::Parse reads it back.
//
//   FormatTimePoint(0, 0, 0).View()             // "Thu, 01 Jan 1970 00:00:00 +0000"
//   ZoneText(19800, 19800 * OneSecond).View()   // "+0530"
//   FormatTimeInterval(OneDay + 1).View()       // "1 day, 00:00:00.000001"
//
// The value-returning forms build into fixed-capacity buffers (ConstData)
// sized for the longest text with a four-digit year, so they never allocate.
// Years above 9999 make a date one character longer per digit; the forms then
// lose characters at their end without notice.
#include <cstdint>

#include "encoding/DateTime.h"
#include "foundation/streams/ByteStreams.h"
#include "foundation/streams/ConstData.h"

// The writers append at `out.current` of a caller's buffer and never pass
// `out.end`: names, numerals and fixed pieces are cut where the room ends,
// while a separator or sign that finds no room throws DataOverflow.

// "Sun" ... "Sat"; InvalidDay outside 0..6.
UStringRef<UTF8> ShortDayName(DayOfWeek day);
// "Jan" ... "Dec"; InvalidMonth outside 1..12.
UStringRef<UTF8> ShortMonthName(Month month);

// "Sun, 05 Jan 2025": the weekday is computed from the date (Date::ToText).
void WriteDateText(ByteCursor& out, const Date& date);
// "07:04:05" (TimeOfDay::ToText).
void WriteTimeOfDayText(ByteCursor& out, const TimeOfDay& time);
// "07:08:09 -0500": the time of day, a space and the zone text. A separator,
// the space or the sign without room throws DataOverflow (what was written
// stays); a number is cut where the room ends.
ByteCursor& WriteTimeOfDayText(ByteCursor& out, const ZonedTimeOfDay& time);
// "+0000", "-0500", "+0530": sign, hours and minutes of the offset; seconds
// of the offset are dropped.
void WriteZoneText(ByteCursor& out, std::int32_t offsetSeconds);
ConstData<5> ZoneText(std::int32_t offsetSeconds, TimeInterval offsetInterval);
// Date text, ' ', time-of-day text, ' ', zone text: 31 characters
// (DateTime::ToText).
void WriteDateTimeText(ByteCursor& out, const DateTime& dateTime);
// The instant on the wall clock of the given zone, as date-time text.
ConstData<31> FormatTimePoint(TimePoint t, std::int32_t offsetSeconds, TimeInterval offsetInterval);
// "00:00:00", "2 days", "-1 day, 01:00:00", "00:00:01.500",
// "1 day, 02:03:04.005006".
void WriteTimeIntervalText(ByteCursor& out, TimeInterval interval);
ConstData<33> FormatTimeInterval(TimeInterval interval);
// Reads every text FormatTimeInterval writes (and "1.5 days", "0:90:00", ...)
// with the interval language (foundation/parsing/IntervalLanguage.h); throws
// ParsingFailure or StackFull. Values beyond the 64-bit range are clamped.
TimeInterval ParseTimeInterval(UStringRef<UTF8> text);
