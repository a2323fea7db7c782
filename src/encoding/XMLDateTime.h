#pragma once
// XML Schema date-times, dates and durations.
//
// A fixed-position reader and writer of exactly three shapes, not a general
// ISO 8601 parser:
//   date-time  2025-01-05T12:34:56.5+01:00   (fraction and zone optional)
//   date       2025-01-05
//   duration   -P1DT2H3M4.5S                 (no years, months or weeks)
//
//   ParseXMLDateTime(MakeRef("1969-12-31T23:59:59Z"))   // -1000000
//   XMLDurationToTimeInterval(MakeRef("PT1M30S"))        // 90000000
//   FormatXMLDuration(90 * OneSecond)                    // "PT1M30S"
//
// Caveat: a date-time without a zone, or with an offset not written as
// +hh:mm, is read as local time with the local zone's current offset.
#include "encoding/DateTime.h"
#include "foundation/text/UString.h"
#include "foundation/text/UStringRef.h"

VLT_DECLARE_EXCEPTION(InvalidDateTimeString, DebuggableException);
VLT_DECLARE_EXCEPTION(InvalidDateTimeNegativeYear, DebuggableException);

// Fields are taken by position (year 0-3, month 5-6, day 8-9, hour 11-12,
// minute 14-15, second 17-18); the separator positions are not examined and
// day, hour, minute and second are not range-checked (they run on into the
// next month, day, ...). Throws InvalidDateTimeNegativeYear for a leading
// '-', InvalidDateTimeString for fewer than 19 bytes or a month outside 1..12
// and NotANumeral for a non-digit in a field. Up to seven fraction digits are
// read (the seventh is truncated).
TimePoint ParseXMLDateTime(UStringRef<UTF8> text);
// Local time with a numeric zone: "2025-01-05T12:34:56+01:00"; no fraction.
CopiedUString<UTF8> FormatXMLDateTime(TimePoint t);

// Year 0-3, month 5-6, day 8-9 by position, nothing checked; NotANumeral for
// a non-digit field, InvalidDateTimeString for a text shorter than 10 bytes.
Date ParseXMLDate(UStringRef<UTF8> text);
CopiedUString<UTF8> FormatXMLDate(const Date& date);
CopiedUString<UTF8> FormatXMLTime(const TimeOfDay& time);

// Reads [-]P[nD][T[nH][nM][n[.f]S]] with at least one component; throws
// ExceptionPL with one of three messages: the general one for text outside
// the form, one for a component above 4294967295 or a total outside the
// signed 64-bit microsecond range, one for more than six fraction digits.
TimeInterval XMLDurationToTimeInterval(UStringRef<UTF8> text);
// "PT0S", "PT1M30S", "P3D", "P1DT1.500000S", "-PT2H"; read back exactly by
// XMLDurationToTimeInterval.
CopiedUString<UTF8> FormatXMLDuration(TimeInterval d);
