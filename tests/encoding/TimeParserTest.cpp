/*
 * Checks how date-and-time texts and bare times of day are parsed, which of them are refused, and
 * with which exception. Table rows pair a text with an Outcome; Classify runs the parse and turns
 * the exception type into that enum, so accepted and refused texts share one loop. Parsed fields
 * are compared only when both the expected and the actual outcome are Ok. Tests that must not
 * depend on the machine's zone repeat their work under two TZ settings held by a TimeZoneScope.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "TimeZoneScope.h"
#include "encoding/DateTime.h"
#include "foundation/parsing/ParsingFailure.h"
#include "foundation/containers/SmallContainers.h"

namespace time_parser_test {

namespace {

// Apart from Ok, each value stands for one exception type caught in Classify. A new value needs a
// handler there and a case in Name.
enum class Outcome { Ok, ParsingFailure, StackFull, NoTimeZone, WrongDayOfWeek, NoSuchDate, NoSuchTimeOfDay };

// Gives the tests a text to compare, so a mismatch prints as words instead of a number.
const char* Name(Outcome o) {
  switch (o) {
    case Outcome::Ok: return "Ok";
    case Outcome::ParsingFailure: return "ParsingFailure";
    case Outcome::StackFull: return "StackFull";
    case Outcome::NoTimeZone: return "NoTimeZone";
    case Outcome::WrongDayOfWeek: return "WrongDayOfWeek";
    case Outcome::NoSuchDate: return "NoSuchDate";
    case Outcome::NoSuchTimeOfDay: return "NoSuchTimeOfDay";
  }
  return "?";
}

// Handlers are tried from top to bottom. An exception of another type leaves this function and
// fails the running test, so an unexpected error is not taken for one of the listed refusals.
template <class F>
Outcome Classify(F&& f) {
  try {
    f();
    return Outcome::Ok;
  } catch (const ParsingFailure&) {
    return Outcome::ParsingFailure;
  } catch (const StackFull&) {
    return Outcome::StackFull;
  } catch (const NoTimeZone&) {
    return Outcome::NoTimeZone;
  } catch (const WrongDayOfWeek&) {
    return Outcome::WrongDayOfWeek;
  } catch (const NoSuchDate&) {
    return Outcome::NoSuchDate;
  } catch (const NoSuchTimeOfDay&) {
    return Outcome::NoSuchTimeOfDay;
  }
}

// Rows for refused texts fill in only the first two fields. The zeros left in the others are not
// compared.
struct DateTimeCase {
  const char* text;
  Outcome outcome;
  // Expected fields when accepted.
  std::uint32_t year = 0;
  Month month = 0;
  int day = 0, hour = 0, minute = 0, second = 0;
  // Seconds east of UTC, so "-0500" is -5 * 3600 = -18000.
  std::int32_t offset = 0;
};

TEST(TimeParser, DateTimeTexts) {
  using O = Outcome;
  // An offset is hours times 3600 plus minutes times 60: "+0530" gives 18000 + 1800 = 19800, and
  // "+0099" is accepted as 99 minutes. A day may have one digit but an hour here may not. "Z"
  // counts as a missing zone, while "UTC" does not parse at all. Texts of the right form with
  // impossible values, such as 31 Feb or 23:59:60, get the more specific outcomes.
  const DateTimeCase cases[] = {
      {"Sun, 05 Jan 2025 12:34:56 +0000", O::Ok, 2025, 1, 5, 12, 34, 56, 0},
      {"05 JAN 2025 12:34 gmt", O::Ok, 2025, 1, 5, 12, 34, 0, 0},
      {"05 Jan 2025 12:34:56 -0500", O::Ok, 2025, 1, 5, 12, 34, 56, -18000},
      {"05 Jan 2025 12:34:56 +0530", O::Ok, 2025, 1, 5, 12, 34, 56, 19800},
      {"5 Jan 2025 12:34:56 EST", O::Ok, 2025, 1, 5, 12, 34, 56, -18000},
      {"05 Jan 2025 12:34:56 ut", O::Ok, 2025, 1, 5, 12, 34, 56, 0},
      {"05 Jan 2025 12:34:56 +0099", O::Ok, 2025, 1, 5, 12, 34, 56, 99 * 60},
      {"05 Jan 125 12:34:56 +0000", O::Ok, 125, 1, 5, 12, 34, 56, 0},
      // Two-digit years: 50..99 in the 1900s, 00..49 in the 2000s.
      {"05 Jan 99 12:34:56 +0000", O::Ok, 1999, 1, 5, 12, 34, 56, 0},
      {"05 Jan 25 12:34:56 +0000", O::Ok, 2025, 1, 5, 12, 34, 56, 0},
      {"05 Jan 50 12:34:56 +0000", O::Ok, 1950, 1, 5, 12, 34, 56, 0},
      {"05 Jan 00 12:34:56 +0000", O::Ok, 2000, 1, 5, 12, 34, 56, 0},
      {" \t\r\n Sun,\t05  Jan\n2025 12:34:56   +0000 \r\n", O::Ok, 2025, 1, 5, 12, 34, 56, 0},
      {"05Jan2025 12:34:56+0000", O::Ok, 2025, 1, 5, 12, 34, 56, 0},
      {"Mon, 05 Jan 2025 12:34:56 +0000", O::WrongDayOfWeek},
      {"Sun 05 Jan 2025 12:34:56 +0000", O::ParsingFailure},
      {"Sunday, 05 Jan 2025 12:34:56 +0000", O::ParsingFailure},
      {"5 Jan 2025 1:02:03 +0000", O::ParsingFailure},
      {"05 Jan 2025 12:34:56", O::NoTimeZone},
      {"05 Jan 2025 12:34:56 Z", O::NoTimeZone},
      {"05 Jan 2025 12:34:56 UTC", O::ParsingFailure},
      {"05 Jan 2025 12:34:56 +0000 GMT", O::ParsingFailure},
      {"05-Jan-2025 12:34:56 +0000", O::ParsingFailure},
      {"05 Jan 2025 12:34:56 +0000 (UTC)", O::ParsingFailure},
      {"05 Jan 2025 12:34:56 +000", O::ParsingFailure},
      {"05 Jan 20255 12:34:56 +0000", O::ParsingFailure},
      {"05 Jan 2025 12:34:56 +0000,", O::ParsingFailure},
      {"05 Jan 2025 12:34:56 +0000 \xC3\xA9", O::ParsingFailure},
      {"12:34:56 +0000", O::ParsingFailure},
      {"05 Jan 2025", O::ParsingFailure},
      {"", O::ParsingFailure},
      {"   ", O::ParsingFailure},
      {"31 Feb 2025 12:00:00 +0000", O::NoSuchDate},
      {"00 Jan 2025 12:00:00 +0000", O::NoSuchDate},
      {"29 Feb 2023 12:00:00 +0000", O::NoSuchDate},
      {"29 Feb 2024 12:00:00 +0000", O::Ok, 2024, 2, 29, 12, 0, 0, 0},
      {"05 Jan 2025 24:00:00 +0000", O::NoSuchTimeOfDay},
      {"05 Jan 2025 23:59:60 +0000", O::NoSuchTimeOfDay},
      {"05 Jan 2025 23:60:00 +0000", O::NoSuchTimeOfDay},
      {"1 2 3 4 5 6 7", O::StackFull},
  };
  for (const char* tz : {ZoneUTC, ZoneWithDaylightSaving}) {
    // Lives for one pass of the outer loop, so the old TZ is back before the next zone is set.
    TimeZoneScope scope(tz);
    for (const DateTimeCase& c : cases) {
      SCOPED_TRACE(tz);
      SCOPED_TRACE(c.text);
      DateTime d;
      // The result goes out through the captured d, because Classify returns only the outcome.
      // When Parse throws, d keeps its default value.
      const Outcome got = Classify([&] { d = DateTime::Parse(MakeRef(c.text)); });
      EXPECT_STREQ(Name(got), Name(c.outcome));
      // Without a parse that was both expected and successful there are no fields worth comparing.
      // Going on to the next row, instead of stopping the test, still reports the rest of the
      // table.
      if (got != Outcome::Ok || c.outcome != Outcome::Ok) continue;
      EXPECT_EQ(d.date, Date(static_cast<std::uint8_t>(c.day), c.month, c.year));
      EXPECT_EQ(d.time, TimeOfDay(static_cast<std::uint8_t>(c.hour), static_cast<std::uint8_t>(c.minute),
                                  static_cast<std::uint8_t>(c.second)));
      EXPECT_EQ(d.zoneOffset, c.offset);
      // The zone is held twice, in seconds and in microseconds, and both must describe the same
      // offset.
      EXPECT_EQ(d.zoneInterval, c.offset * OneSecond);
    }
  }
}

TEST(TimeParser, ParseInZone) {
  // Without a zone the text is wall-clock time of the given zone.
  for (const char* text : {"05 Jan 2025 12:34:56", "05 Jan 2025 12:34:56 Z"}) {
    SCOPED_TRACE(text);
    // The last two arguments are one offset given in both units, seconds and TimeInterval, and
    // have to agree.
    const DateTime d = DateTime::ParseInZone(MakeRef(text), 0, 0);
    EXPECT_EQ(d.time, TimeOfDay(12, 34, 56));
    EXPECT_EQ(d.zoneOffset, 0);
    const DateTime e = DateTime::ParseInZone(MakeRef(text), 3600, 3600 * OneSecond);
    // The clock reading stays 12:34:56 although the zone is now an hour east: the zone says how to
    // read the text and does not shift it. The "Z" row behaves the same, in line with Parse
    // reporting NoTimeZone for it.
    EXPECT_EQ(e.time, TimeOfDay(12, 34, 56));
    EXPECT_EQ(e.zoneOffset, 3600);
  }
  // With a zone it is the same instant re-expressed.
  const DateTime f = DateTime::ParseInZone(MakeRef("05 Jan 2025 12:34:56 +0000"), 3600, 3600 * OneSecond);
  // 12:34:56 at +0000 plus 3600 seconds is 13:34:56 at +0100, still on the same day.
  EXPECT_EQ(f.date, Date(5, 1, 2025));
  EXPECT_EQ(f.time, TimeOfDay(13, 34, 56));
  EXPECT_EQ(f.zoneOffset, 3600);
  EXPECT_EQ(f.zoneInterval, 3600 * OneSecond);
  // Weekday and date are checked even when the text has no zone: 5 January 2025 is a Sunday, and
  // April has 30 days.
  EXPECT_THROW(DateTime::ParseInZone(MakeRef("Mon, 05 Jan 2025 12:34:56"), 0, 0), WrongDayOfWeek);
  EXPECT_THROW(DateTime::ParseInZone(MakeRef("31 Apr 2025 12:34:56"), 0, 0), NoSuchDate);
}

TEST(TimeParser, ReExpressingBeforeYearZeroIsRefused) {
  // Midnight at +0600 is 18:00 UTC of the day before, and 23:30 of that day at +0530. That day
  // lies before 1 January of year 0, the earliest date, so it has no Date to return.
  EXPECT_THROW(DateTime::ParseInZone(MakeRef("Sat, 01 Jan 0000 00:00:00 +0600"), 19800, 19800 * OneSecond),
               NoSuchDate);
  EXPECT_THROW(DateTime::ParseInZone(MakeRef("01 Jan 0000 00:00:00 +7384"), 0, 0), NoSuchDate);
  // Zone minutes above 59 are part of the language (+7384 is 73 h 84 min).
  const DateTime far = DateTime::ParseInZone(MakeRef("05 Jan 2025 12:34:56 +7384"), 0, 0);
  // An offset east of UTC makes the instant earlier, hence the subtraction: 73 * 60 + 84 = 4464
  // minutes, or 74 h 24 min.
  EXPECT_EQ(far.ToTimePoint(), DateTime::Parse(MakeRef("05 Jan 2025 12:34:56 +0000")).ToTimePoint() -
                                   (73 * 60 + 84) * OneMinute);
  // What still exists on day 0 comes out right.
  const DateTime d = DateTime::ParseInZone(MakeRef("Sat, 01 Jan 0000 01:00:00 +0100"), 0, 0);
  // 01:00 at +0100 is exactly 00:00 UTC, the first moment that can still be expressed.
  EXPECT_EQ(d.date, Date(1, 1, 0));
  EXPECT_EQ(d.time, TimeOfDay(0, 0, 0));
  EXPECT_TRUE(d.IsValid());
}

TEST(TimeParser, ParseDoesNotDependOnTheLocalZone) {
  for (const char* tz : {ZoneUTC, ZoneWithDaylightSaving}) {
    SCOPED_TRACE(tz);
    TimeZoneScope scope(tz);
    // A July date matters here: in the second zone daylight saving applies to it, so a detour
    // through local time would shift the result. 12:00 at +0200 is 10:00 UTC.
    const DateTime summer = DateTime::Parse(MakeRef("Sat, 05 Jul 2025 12:00:00 +0200"));
    EXPECT_EQ(summer.ToTimePoint(), TimePoint{1751709600} * OneSecond);
    const DateTime winter = DateTime::Parse(MakeRef("05 Jan 2025 12:00:00 -0500"));
    // 12:00 at -0500 is 17:00 UTC.
    EXPECT_EQ(winter.ToTimePoint(), TimePoint{1736096400} * OneSecond);
  }
}

TEST(TimeParser, TimeOfDayTexts) {
  struct Case {
    const char* text;
    Outcome outcome;
    int h = 0, m = 0, s = 0;
  };
  using O = Outcome;
  // The hour may have one digit but the minutes need two, so "1:02:03" passes and "1:2" does not.
  // Seconds may be left out and count as 0. "24:00" has the right form and fails only on its
  // range, which is why its outcome differs from that of "noon".
  const Case cases[] = {
      {"1:02:03", O::Ok, 1, 2, 3},        {"01:02", O::Ok, 1, 2, 0},         {" 23:59:59 ", O::Ok, 23, 59, 59},
      {"24:00", O::NoSuchTimeOfDay},      {"12:60", O::NoSuchTimeOfDay},     {"1:2", O::ParsingFailure},
      {"123:00", O::ParsingFailure},      {"12:00 +0000", O::ParsingFailure}, {"", O::ParsingFailure},
      {"12:00:00:00", O::ParsingFailure}, {"noon", O::ParsingFailure},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    TimeOfDay t;
    const Outcome got = Classify([&] { t = TimeOfDay::Parse(MakeRef(c.text)); });
    EXPECT_STREQ(Name(got), Name(c.outcome));
    // As with the dates, a refused text leaves t at its default, which says nothing about the
    // parser.
    if (got == Outcome::Ok && c.outcome == Outcome::Ok) {
      EXPECT_EQ(t, TimeOfDay(static_cast<std::uint8_t>(c.h), static_cast<std::uint8_t>(c.m),
                             static_cast<std::uint8_t>(c.s)));
    }
  }
}

}  // namespace

}  // namespace time_parser_test
