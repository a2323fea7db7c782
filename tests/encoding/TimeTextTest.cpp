/*
 * Checks the texts written for dates, times, zones and intervals, and that the parsers read them
 * back. Expected strings are spelled out in tables, including the extremes of the 64-bit interval.
 * Other tests cover buffers too small for the text and years too long for it. Where the process's
 * zone could matter, a TimeZoneScope fixes it first.
 */
#include "encoding/TimeText.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "TimeZoneScope.h"

namespace time_text_test {

namespace {

// Derives zoneInterval from offset so that the two zone fields cannot disagree. The cast comes
// before the multiplication so that it is done in the wider type.
DateTime Make(std::uint32_t y, Month mo, std::uint8_t d, std::uint8_t h, std::uint8_t mi, std::uint8_t s,
              std::int32_t offset) {
  DateTime dt;
  dt.date = Date(d, mo, y);
  dt.time = TimeOfDay(h, mi, s);
  dt.zoneOffset = offset;
  dt.zoneInterval = static_cast<TimeInterval>(offset) * OneSecond;
  return dt;
}

TEST(TimeText, DateTimeForms) {
  EXPECT_EQ(DateTime().ToText().View(), "Thu, 01 Jan 1970 00:00:00 +0000");
  EXPECT_EQ(Make(2025, 1, 5, 12, 34, 56, 0).ToText().View(), "Sun, 05 Jan 2025 12:34:56 +0000");
  // Five hours before the epoch falls on the previous day, so the date and weekday must move along
  // with the hour.
  EXPECT_EQ(FormatTimePoint(0, -18000, -18000 * OneSecond).View(), "Wed, 31 Dec 1969 19:00:00 -0500");
  // Years below 1000 are padded to four digits.
  EXPECT_EQ(Date(7, 3, 5).ToText().View(), "Mon, 07 Mar 0005");
  EXPECT_EQ(TimeOfDay(7, 4, 5).ToText().View(), "07:04:05");
  EXPECT_EQ(Date(5, 1, 2025).ToText().Length(), 16u);
}

TEST(TimeText, ZoneForms) {
  // Seconds that do not fill a minute are dropped, and the sign is that of the whole offset: 3599
  // is 59 min 59 s and gives "+0059", while -30 gives "-0000".
  const struct { std::int32_t offset; const char* want; } cases[] = {
      {0, "+0000"}, {-18000, "-0500"}, {19800, "+0530"}, {-30, "-0000"}, {3599, "+0059"}, {-34200, "-0930"},
      {50400, "+1400"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offset);
    EXPECT_EQ(ZoneText(c.offset, c.offset * OneSecond).View(), c.want);
  }
}

TEST(TimeText, Names) {
  EXPECT_EQ(AsStringView(ShortDayName(6)), "Sat");
  EXPECT_EQ(AsStringView(ShortMonthName(12)), "Dec");
  // Day numbers end at 6, whereas month numbers run from 1 to 12.
  EXPECT_THROW(ShortDayName(7), InvalidDay);
  EXPECT_THROW(ShortMonthName(0), InvalidMonth);
  EXPECT_THROW(ShortMonthName(13), InvalidMonth);
  // A Date with month 13 can be built; the month is refused when its name is needed.
  EXPECT_THROW(Date(1, 13, 2025).ToText(), InvalidMonth);
}

TEST(TimeText, IntervalForms) {
  // With whole days, a zero time of day is left out. A fraction has three digits when it is whole
  // milliseconds and six otherwise. One leading sign covers the whole text, so -25 hours reads "-1
  // day, 01:00:00". The minimum's magnitude is one more than the maximum, so it cannot be negated
  // within 64 bits.
  const struct { TimeInterval v; const char* want; } cases[] = {
      {0, "00:00:00"},
      {OneDay, "1 day"},
      {2 * OneDay, "2 days"},
      {OneDay + 1, "1 day, 00:00:00.000001"},
      {OneDay + 2 * OneHour + 3 * OneMinute + 4 * OneSecond + 5006, "1 day, 02:03:04.005006"},
      {OneSecond + OneSecond / 2, "00:00:01.500"},
      {-OneSecond, "-00:00:01"},
      {-25 * OneHour, "-1 day, 01:00:00"},
      {-1, "-00:00:00.000001"},
      {100 * OneHour - OneDay * 4, "04:00:00"},
      {std::numeric_limits<TimeInterval>::min(), "-106751991 days, 04:00:54.775808"},
      {std::numeric_limits<TimeInterval>::max(), "106751991 days, 04:00:54.775807"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatTimeInterval(c.v).View(), c.want);
  }
}

TEST(TimeText, IntervalTextsReadBack) {
  for (TimeInterval v : {TimeInterval{0}, OneDay, 2 * OneDay, OneDay + 1, -25 * OneHour, TimeInterval{-1}, OneSecond + 500000,
                         OneDay + 2 * OneHour + 3 * OneMinute + 4 * OneSecond + 5006, 1234567 * OneDay + 7,
                         std::numeric_limits<TimeInterval>::max(), std::numeric_limits<TimeInterval>::min()}) {
    const ConstData<33> text = FormatTimeInterval(v);
    SCOPED_TRACE(std::string(text.View()));
    // The language goes through seconds as a double: exact to the
    // microsecond for intervals below about 285 years, close beyond.
    const TimeInterval back = ParseTimeInterval(text.Text());
    // The bound, 285 * 365 days, is about 8.99e15 microseconds, just under 2^53, up to which a
    // double holds each whole number.
    if (v > -285 * 365 * OneDay && v < 285 * 365 * OneDay) {
      EXPECT_EQ(back, v);
    } else {
      // Doubles just below 2^63 lie 1024 apart, so the tolerance is two such steps.
      EXPECT_NEAR(static_cast<double>(back), static_cast<double>(v), 2048.0);
    }
  }
}

TEST(TimeText, SmallCallerRangesCutTextAndRefuseSeparators) {
  // Six bytes end right after the second colon. Digits that do not fit are cut silently, but a
  // separator without room throws, as the five-byte buffer below shows.
  std::uint8_t buffer[6];
  ByteCursor out(buffer, buffer + sizeof buffer);
  WriteTimeOfDayText(out, TimeOfDay(12, 34, 56));  // "12:34:" fits, the seconds are cut
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 6), "12:34:");
  EXPECT_TRUE(out.IsFull());

  std::uint8_t small[5];
  ByteCursor tight(small, small + sizeof small);
  EXPECT_THROW(WriteTimeOfDayText(tight, TimeOfDay(1, 2, 3)), DataOverflow);  // second ':' finds no room
}

TEST(TimeText, DateTimeTextReadsBack) {
  // Every text the writer produces, in every zone, reads back to the same
  // instant and offset; run under two local zones to show the local zone
  // plays no part.
  for (const char* tz : {ZoneUTC, ZoneWithDaylightSaving}) {
    TimeZoneScope scope(tz);
    // Besides the epoch and an ordinary day, these are 29 February 2000, 1 January 1900 and the
    // last second of 30 December 9999. The last leaves a day's room, so no zone below pushes the
    // year to five digits.
    for (TimePoint t : {TimePoint{0}, TimePoint{1736080496} * OneSecond, TimePoint{951782400} * OneSecond,
                        TimePoint{-2208988800} * OneSecond, TimePoint{253402214399} * OneSecond}) {
      for (std::int32_t z : {0, 3600, -18000, 19800, -34200}) {
        const ConstData<31> text = FormatTimePoint(t, z, z * OneSecond);
        SCOPED_TRACE(std::string(text.View()));
        const DateTime back = DateTime::Parse(text.Text());
        EXPECT_EQ(back.ToTimePoint(), t);
        EXPECT_EQ(back.zoneOffset, z);
        EXPECT_EQ(back.ToText().View(), text.View());
      }
    }
  }
}

TEST(TimeText, YearsPastFourDigitsLoseTheEndOfTheText) {
  // 10000-01-01 00:00:00 UTC: one character too long, the last zone digit goes.
  EXPECT_EQ(FormatTimePoint(TimePoint{253402300800} * OneSecond, 0, 0).View(), "Sat, 01 Jan 10000 00:00:00 +000");
}

TEST(TimeText, LocalLogStampUsesTheLocalOffset) {
  TimeZoneScope scope(ZoneWithDaylightSaving);
  const TimePoint winter = TimePoint{1736080496} * OneSecond;  // 5 January 2025 12:34:56 UTC
  // This is the offset in force when the test runs, not the one for the January instant. In summer
  // it is two hours, so the check below accepts either text.
  const ZoneOffset offsetNow = LocalZoneOffset();
  const std::string text(FormatTimePoint(winter, offsetNow.seconds, offsetNow.interval).View());
  EXPECT_TRUE(text == "Sun, 05 Jan 2025 13:34:56 +0100" || text == "Sun, 05 Jan 2025 14:34:56 +0200") << text;
}

}  // namespace

}  // namespace time_text_test
