/*
 * Checks reading and writing of XML dates, times, date-times and durations. Date-times are read by
 * character position and turned into microseconds since 1970, using the zone in the text or,
 * failing that, the local one. Durations are held to a strict grammar, and each refusal must carry
 * one of three exact messages. Written texts are fed back to the readers to show that the value
 * survives.
 */
#include "encoding/XMLDateTime.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "TimeZoneScope.h"
#include "foundation/numbers/Numerals.h"

namespace {

// Turns Unix seconds into a TimePoint, which counts microseconds.
constexpr TimePoint Seconds(std::int64_t s) { return s * OneSecond; }

TEST(XMLDateTime, ParsesByPosition) {
  // A zone other than UTC is needed for the row ending in "x9": with a local offset of zero it
  // could not show that the offset is subtracted.
  TimeZoneScope scope(ZoneWithDaylightSaving);
  const TimePoint noon = Seconds(1704110400);  // 2024-01-01 12:00:00 UTC
  // A zone in the text is subtracted: 12:00 at +05:30 is 19800 seconds before noon UTC. Fraction
  // digits count from the left, so ".17" is 170000 microseconds, and digits after the sixth are
  // dropped. Days and hours outside their range carry over: 30 February 2024 becomes 1 March, day
  // 0 of March becomes 29 February, and 24:00 is the next midnight.
  const struct { const char* text; TimePoint want; } cases[] = {
      {"2024-02-30T00:00:00Z", Seconds(1709251200)},  // runs into 1 March
      {"1969-12-31T23:59:59Z", -OneSecond},
      {"2024-01-01T12:00:00Z", noon},
      {"2024/01/01 12.00.00Z", noon},  // separator positions are not examined
      {"2024-01-01T12:00:00+00:00", noon},
      {"2024-01-01T12:00:00-00:00", noon},
      {"2024-01-01T12:00:00+05:30", noon - Seconds(5 * 3600 + 1800)},
      {"2024-01-01T12:00:00-05:00", noon + Seconds(5 * 3600)},
      {"2024-01-01T12:00:00.17Z", noon + 170000},
      {"2024-01-01T12:00:00.1234567Z", noon + 123456},
      {"2024-01-01T12:00:00.12345678x9", noon + 123456 - LocalZoneOffset().interval},
      {"2024-01-01T12:00:00.5+01:00", noon + 500000 - Seconds(3600)},
      {"2024-01-01T24:00:00Z", noon + Seconds(12 * 3600)},
      {"2024-03-00T00:00:00Z", Seconds(1709164800)},  // day 0: 29 February
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseXMLDateTime(MakeRef(c.text)), c.want);
  }
}

TEST(XMLDateTime, TextsWithoutUsableZoneAreLocalTime) {
  for (const char* tz : {ZoneUTC, ZoneWithDaylightSaving}) {
    SCOPED_TRACE(tz);
    TimeZoneScope scope(tz);
    const TimePoint wall = Seconds(1704110400);
    // Has to be read after the scope has set TZ. It is asked for instead of written as one hour,
    // because under daylight saving the present offset is two.
    const TimeInterval local = LocalZoneOffset().interval;
    EXPECT_EQ(ParseXMLDateTime(MakeRef("2024-01-01T12:00:00")), wall - local);
    // A numeric zone without its colon is not used; the text is read as local time, just like the
    // one with no zone.
    EXPECT_EQ(ParseXMLDateTime(MakeRef("2024-01-01T12:00:00+0530")), wall - local);
  }
}

TEST(XMLDateTime, RefusesMalformedTexts) {
  // Months outside 1 to 12 are refused, unlike days, which carry over.
  EXPECT_THROW(ParseXMLDateTime(MakeRef("2024-13-01T00:00:00Z")), InvalidDateTimeString);
  EXPECT_THROW(ParseXMLDateTime(MakeRef("2024-00-01T00:00:00Z")), InvalidDateTimeString);
  EXPECT_THROW(ParseXMLDateTime(MakeRef("-2024-01-01T00:00:00Z")), InvalidDateTimeNegativeYear);
  // One digit short of the full seconds field.
  EXPECT_THROW(ParseXMLDateTime(MakeRef("2024-01-01T00:00:0")), InvalidDateTimeString);
  EXPECT_THROW(ParseXMLDateTime(MakeRef("")), InvalidDateTimeString);
  // A non-digit where a number is expected raises a different type than a wrong length or month.
  EXPECT_THROW(ParseXMLDateTime(MakeRef("2024-01-01T00:00:00.1x")), NotANumeral);
  EXPECT_THROW(ParseXMLDateTime(MakeRef("2024-01-0aT00:00:00Z")), NotANumeral);
  EXPECT_THROW(ParseXMLDateTime(MakeRef("2024-01-01T00:00:00+0a:00")), NotANumeral);
}

TEST(XMLDateTime, Dates) {
  EXPECT_EQ(ParseXMLDate(MakeRef("2025-01-05")), Date(5, 1, 2025));
  EXPECT_EQ(ParseXMLDate(MakeRef("2025-13-45junk")), Date(45, 13, 2025));  // nothing is range-checked
  // The day needs both of its digits, while text after them is ignored, as the line above shows.
  EXPECT_THROW(ParseXMLDate(MakeRef("2025-01-0")), InvalidDateTimeString);
  EXPECT_THROW(ParseXMLDate(MakeRef("2025-01-xx")), NotANumeral);
  EXPECT_EQ(AsStringView(FormatXMLDate(Date(5, 1, 2025)).Ref()), "2025-01-05");
  EXPECT_EQ(AsStringView(FormatXMLDate(Date(9, 12, 7)).Ref()), "0007-12-09");
  // Four digits is a minimum width for the year, so a longer one is written in full.
  EXPECT_EQ(AsStringView(FormatXMLDate(Date(1, 1, 12345)).Ref()), "12345-01-01");
  EXPECT_EQ(AsStringView(FormatXMLTime(TimeOfDay(7, 4, 5)).Ref()), "07:04:05");
}

TEST(XMLDateTime, FormatsLocalTimeWithNumericZone) {
  {
    // The enclosing block ends this scope first, so TZ is restored before the next scope saves and
    // replaces it.
    TimeZoneScope scope(ZoneUTC);
    EXPECT_EQ(AsStringView(FormatXMLDateTime(Seconds(1736080496)).Ref()), "2025-01-05T12:34:56+00:00");
    // Fractions are cut, not rounded: one microsecond short of :57 is still written as :56.
    EXPECT_EQ(AsStringView(FormatXMLDateTime(Seconds(1736080496) + 999999).Ref()), "2025-01-05T12:34:56+00:00");
  }
  TimeZoneScope scope(ZoneWithDaylightSaving);
  const std::string text(AsStringView(FormatXMLDateTime(Seconds(1736080496)).Ref()));
  // The writer applies the offset in force now, which is one or two hours depending on when the
  // test runs.
  EXPECT_TRUE(text == "2025-01-05T13:34:56+01:00" || text == "2025-01-05T14:34:56+02:00") << text;
  // The writer's text reads back to the same instant.
  EXPECT_EQ(ParseXMLDateTime(MakeRef(text)), Seconds(1736080496));
}

TEST(XMLDuration, Reads) {
  // The first row adds up to 86400 + 7200 + 180 + 4.5 = 93784.5 seconds. 4294967295 is the largest
  // number a 32-bit field holds.
  const struct { const char* text; TimeInterval want; } cases[] = {
      {"P1DT2H3M4.5S", 93784500000},
      {"-PT0.000001S", -1},
      {"PT0S", 0},
      {"P0D", 0},
      {"PT4294967295S", 4294967295000000},
      {"PT1M30S", 90 * OneSecond},
      {"PT1H", OneHour},
      {"P3D", 3 * OneDay},
      {"PT2H30S", 2 * OneHour + 30 * OneSecond},
      {"PT1.000000S", OneSecond},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(XMLDurationToTimeInterval(MakeRef(c.text)), c.want);
  }
  // The most negative interval is one microsecond further from zero than the
  // most positive one.
  EXPECT_EQ(XMLDurationToTimeInterval(MakeRef("-P106751991DT4H0M54.775808S")),
            std::numeric_limits<TimeInterval>::min());
}

// Returns the refusal's message, or a marker that equals none of the expected messages, so a text
// accepted by mistake shows up as a plain mismatch.
std::string FailureMessage(const char* text) {
  try {
    XMLDurationToTimeInterval(MakeRef(text));
  } catch (const ExceptionPL& e) {
    return std::string(AsStringView(e.Description()));
  }
  return "<accepted>";
}

TEST(XMLDuration, RefusesWithOneOfThreeMessages) {
  const std::string general = "Could not convert XMLDuration to TimeInterval";
  const std::string overflow = "Could not convert XMLDuration to TimeInterval due to integer overflow.";
  const std::string precision =
      "Could not convert XMLDuration to TimeInterval: cannot handle more than microsecond precision.";
  // The message member is a reference, so the three strings above must outlive the table. The rows
  // with the general message break the grammar: hours without "T" before them, units out of order,
  // a fraction on something other than seconds, or a "P" or "T" with nothing after it. The
  // positive duration ending in .775808 is one microsecond above the maximum.
  const struct { const char* text; const std::string& message; } cases[] = {
      {"PT1.0000001S", precision},
      // So many fraction digits that a 32-bit power of ten would wrap to 0.
      {"PT0.00000000000000000000000000000000001S", precision},
      {"PT4294967296S", overflow},
      {"P4294967295D", overflow},  // fits its field, not the 64-bit total
      {"P106751991DT4H0M54.775808S", overflow},
      {"P1Y", general}, {"P1M", general}, {"P1D2H", general}, {"PT1M1H", general}, {"PT.5S", general},
      {"PT1.5M", general}, {"P", general}, {"PT", general}, {"P1DT", general}, {"-P", general},
      {"P-1D", general}, {" PT1S", general}, {"pt1s", general}, {"PT1s", general}, {"", general},
      {"PT1", general}, {"PT1.S", general}, {"PT1.5", general}, {"P1DT1S2", general}, {"--PT1S", general},
      {"P5T1S", general}, {"PT1S1M", general},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(FailureMessage(c.text), c.message);
  }
}

TEST(XMLDuration, WritesAndReadsBack) {
  // Parts that are zero are left out, even between others, as in "4H54.775808S". Zero itself still
  // needs "PT0S", since the reader refuses a bare "P" or "PT". A fraction has six digits even when
  // fewer would do.
  const struct { TimeInterval v; const char* want; } cases[] = {
      {0, "PT0S"},
      {90 * OneSecond, "PT1M30S"},
      {OneHour, "PT1H"},
      {3 * OneDay, "P3D"},
      {OneDay + OneSecond + OneSecond / 2, "P1DT1.500000S"},
      {-2 * OneHour, "-PT2H"},
      {1, "PT0.000001S"},
      {OneDay + OneHour + OneMinute, "P1DT1H1M"},
      {std::numeric_limits<TimeInterval>::min(), "-P106751991DT4H54.775808S"},
      {std::numeric_limits<TimeInterval>::max(), "P106751991DT4H54.775807S"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    const CopiedUString<UTF8> text = FormatXMLDuration(c.v);
    EXPECT_EQ(AsStringView(text.Ref()), c.want);
    EXPECT_EQ(XMLDurationToTimeInterval(text.Ref()), c.v);
  }
}

}  // namespace
