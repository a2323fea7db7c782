#include "encoding/DateTime.h"

#include <gtest/gtest.h>

#include <ctime>

#include "TimeZoneScope.h"

namespace {

DateTime Make(std::uint32_t y, Month mo, std::uint8_t d, std::uint8_t h, std::uint8_t mi, std::uint8_t s,
              std::int32_t offset = 0) {
  DateTime dt;
  dt.date = Date(d, mo, y);
  dt.time = TimeOfDay(h, mi, s);
  dt.zoneOffset = offset;
  dt.zoneInterval = static_cast<TimeInterval>(offset) * OneSecond;
  return dt;
}

void ExpectWallClock(const DateTime& dt, std::uint32_t y, Month mo, std::uint8_t d, std::uint8_t h, std::uint8_t mi,
                     std::uint8_t s) {
  EXPECT_EQ(dt.date, Date(d, mo, y));
  EXPECT_EQ(dt.time, TimeOfDay(h, mi, s));
}

TEST(Calendar, LeapYearsAndYearNumbers) {
  struct { std::uint32_t year; bool leap; } leaps[] = {{1900, false}, {2000, true}, {2024, true}, {2100, false}, {0, true}};
  for (const auto& c : leaps) EXPECT_EQ(IsLeapYear(c.year), c.leap) << c.year;

  EXPECT_EQ(DaysBeforeYear(0), 0u);
  EXPECT_EQ(DaysBeforeYear(1), 366u);
  EXPECT_EQ(DaysBeforeYear(1970), EpochDayNumber);
  EXPECT_EQ(YearOfDayNumber(0), 0u);
  EXPECT_EQ(YearOfDayNumber(365), 0u);
  EXPECT_EQ(YearOfDayNumber(366), 1u);
}

TEST(Calendar, YearOfDayNumberInvertsDaysBeforeYear) {
  // Every first and last day of a year, across several 400-year cycles.
  for (std::uint32_t y = 0; y <= 2800; ++y) {
    ASSERT_EQ(YearOfDayNumber(DaysBeforeYear(y)), y);
    ASSERT_EQ(YearOfDayNumber(DaysBeforeYear(y + 1) - 1), y);
  }
  for (std::uint32_t y : {9999u, 100000u, 11758978u}) {
    EXPECT_EQ(YearOfDayNumber(DaysBeforeYear(y)), y);
  }
}

TEST(Calendar, MonthTables) {
  EXPECT_EQ(MonthOfDayOfYear(59, true), 2u);
  EXPECT_EQ(MonthOfDayOfYear(59, false), 3u);
  EXPECT_EQ(MonthOfDayOfYear(60, true), 3u);
  EXPECT_EQ(MonthOfDayOfYear(364, false), 12u);
  EXPECT_EQ(DaysInMonth(2, true), 29u);
  EXPECT_EQ(DaysBeforeMonth(3, true), 60u);
  for (Month bad : {0u, 13u}) {
    EXPECT_THROW(DaysInMonth(bad, false), InvalidMonth);
    EXPECT_THROW(DaysBeforeMonth(bad, false), InvalidMonth);
  }
}

TEST(Date, ValidityWeekdaysAndDayArithmetic) {
  EXPECT_FALSE(Date(29, 2, 2023).IsValid());
  EXPECT_TRUE(Date(29, 2, 2024).IsValid());
  EXPECT_FALSE(Date(0, 1, 2024).IsValid());
  EXPECT_FALSE(Date(1, 13, 2024).IsValid());
  EXPECT_EQ(Date(1, 1, 1970).DayOfWeek(), 4u);  // Thursday
  EXPECT_EQ(Date(1, 1, 0).DayOfWeek(), 6u);     // Saturday
  EXPECT_EQ(Date(5, 1, 2025).DayOfWeek(), 0u);  // Sunday

  Date d(31, 2, 2023);  // invalid: counts as 3 March
  d.AddDays(0);
  EXPECT_EQ(d, Date(3, 3, 2023));

  Date e(28, 2, 2024);
  e.AddSignedDays(2);
  EXPECT_EQ(e, Date(1, 3, 2024));
  e.AddSignedDays(-366);
  EXPECT_EQ(e, Date(1, 3, 2023));
  EXPECT_EQ(Date(1, 3, 2024).DaysSince(Date(1, 3, 2023)), 366);
  EXPECT_EQ(Date(1, 3, 2023).DaysSince(Date(1, 3, 2024)), -366);
  EXPECT_TRUE(Date(31, 12, 2023) < Date(1, 1, 2024));
  EXPECT_FALSE(Date(1, 1, 2024) < Date(1, 1, 2024));

  Date f;
  f.year = 2024;
  f.SetDayOfYear(59);
  EXPECT_EQ(f, Date(29, 2, 2024));
}

TEST(TimeOfDay, WrapsAtMidnight) {
  TimeOfDay t(23, 59, 30);
  t.AddSeconds(45);
  EXPECT_EQ(t, TimeOfDay(0, 0, 15));
  t.AddSignedSeconds(-30);
  EXPECT_EQ(t, TimeOfDay(23, 59, 45));
  t.SetSecondsOfDay(86400 + 61);
  EXPECT_EQ(t, TimeOfDay(0, 1, 1));
  EXPECT_EQ(TimeOfDay(0, 0, 0).SecondsSince(TimeOfDay(1, 0, 0)), -3600);
  EXPECT_FALSE(TimeOfDay(24, 0, 0).IsValid());
  EXPECT_FALSE(TimeOfDay(23, 59, 60).IsValid());
}

TEST(DateTime, AddSecondsCarriesIntoTheDate) {
  DateTime epoch;
  DateTime a = epoch;
  a.AddSeconds(-1);
  ExpectWallClock(a, 1969, 12, 31, 23, 59, 59);

  DateTime b = Make(2024, 12, 31, 23, 0, 0);
  b.AddSeconds(86400);
  ExpectWallClock(b, 2025, 1, 1, 23, 0, 0);

  DateTime c = Make(2024, 3, 1, 0, 0, 5);
  c.AddSeconds(-86400 - 10);
  ExpectWallClock(c, 2024, 2, 28, 23, 59, 55);
}

TEST(DateTime, NothingWrapsRoundBeforeYearZero) {
  // Day 0 cannot go further back; the date stays as it was.
  Date first(1, 1, 0);
  EXPECT_THROW(first.SubtractDays(1), NoSuchDate);
  EXPECT_EQ(first, Date(1, 1, 0));
  EXPECT_THROW(first.AddSignedDays(-1), NoSuchDate);
  EXPECT_THROW(first.AddSignedDays(-(std::int64_t{1} << 32)), NoSuchDate);
  Date second(2, 1, 0);
  second.SubtractDays(1);
  EXPECT_EQ(second, first);

  // A step back that the clock makes up again stays on day 0.
  DateTime oneAm = Make(0, 1, 1, 1, 0, 0, 3600);
  oneAm.SetZone(0, 0);
  ExpectWallClock(oneAm, 0, 1, 1, 0, 0, 0);
  EXPECT_TRUE(oneAm.IsValid());

  DateTime midnight = Make(0, 1, 1, 0, 0, 0, 21600);
  EXPECT_THROW(midnight.SetZone(19800, 19800 * OneSecond), NoSuchDate);
  ExpectWallClock(midnight, 0, 1, 1, 0, 0, 0);
  EXPECT_EQ(midnight.zoneOffset, 21600);
  EXPECT_THROW(midnight.AddSeconds(-1), NoSuchDate);
  EXPECT_THROW(DateTime::FromTimePoint(TimePoint{-62167219201} * OneSecond, 0, 0), NoSuchDate);
}

TEST(DateTime, TimePointConversions) {
  const DateTime oneAm = DateTime::FromTimePoint(0, 3600, 3600 * OneSecond);
  ExpectWallClock(oneAm, 1970, 1, 1, 1, 0, 0);
  EXPECT_EQ(oneAm.zoneOffset, 3600);
  EXPECT_EQ(oneAm.ToTimePoint(), 0);

  ExpectWallClock(DateTime::FromTimePoint(-500000, 0, 0), 1970, 1, 1, 0, 0, 0);
  ExpectWallClock(DateTime::FromTimePoint(-1000000, 0, 0), 1969, 12, 31, 23, 59, 59);
  EXPECT_EQ(DateTime::FromTimePoint(-1000000, 0, 0).ToTimePoint(), -1000000);

  // A round trip through many zones and instants, including far dates.
  for (TimePoint t : {TimePoint{0}, TimePoint{1736080496} * OneSecond, TimePoint{-2208988800} * OneSecond,
                      TimePoint{253402300799} * OneSecond}) {
    for (std::int32_t z : {0, 3600, -18000, 19800, 50400}) {
      SCOPED_TRACE(t);
      SCOPED_TRACE(z);
      EXPECT_EQ(DateTime::FromTimePoint(t, z, z * OneSecond).ToTimePoint(), t);
    }
  }
  // 1 January of year 0 is the earliest day.
  ExpectWallClock(DateTime::FromTimePoint(TimePoint{-62167219200} * OneSecond, 0, 0), 0, 1, 1, 0, 0, 0);
}

TEST(DateTime, ZonesChangeTheWallClockNotTheInstant) {
  DateTime d = Make(2025, 1, 5, 12, 0, 0, 3600);
  const TimePoint before = d.ToTimePoint();
  d.SetZone(-18000, -18000 * OneSecond);
  ExpectWallClock(d, 2025, 1, 5, 6, 0, 0);
  EXPECT_EQ(d.ToTimePoint(), before);

  const DateTime noonUtc = Make(2025, 1, 5, 12, 0, 0, 0);
  const DateTime oneCet = Make(2025, 1, 5, 13, 0, 0, 3600);
  EXPECT_TRUE(noonUtc == oneCet);
  EXPECT_EQ(noonUtc.SecondsSince(oneCet), 0);
  EXPECT_FALSE(noonUtc < oneCet);
  const DateTime later = Make(2025, 1, 5, 13, 0, 1, 3600);
  EXPECT_TRUE(noonUtc < later);
  EXPECT_EQ(later.SecondsSince(noonUtc), 1);
  EXPECT_EQ(Make(2025, 1, 6, 0, 0, 0).SecondsSince(Make(2025, 1, 5, 23, 0, 0, -3600)), 0);
}

TEST(DateTime, LocalZoneOffsetFollowsTheZoneAndDaylightSaving) {
  {
    TimeZoneScope utc(ZoneUTC);
    const ZoneOffset z = LocalZoneOffset();
    EXPECT_EQ(z.seconds, 0);
    EXPECT_EQ(z.interval, 0);
  }
  TimeZoneScope cet(ZoneWithDaylightSaving);
  const ZoneOffset z = LocalZoneOffset();
  // Which of the two depends on today's date; both are whole hours east.
  EXPECT_TRUE(z.seconds == 3600 || z.seconds == 7200) << z.seconds;
  EXPECT_EQ(z.interval, z.seconds * OneSecond);
  // The offset matches what the system says for now.
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  EXPECT_EQ(z.seconds, tm.tm_gmtoff);
}

TEST(DateTime, NowIsUtcWallClockInWholeSeconds) {
  const std::time_t before = std::time(nullptr);
  const DateTime now = DateTime::Now();
  const std::time_t after = std::time(nullptr);
  EXPECT_EQ(now.zoneOffset, 0);
  EXPECT_TRUE(now.IsValid());
  EXPECT_GE(now.ToTimePoint(), before * OneSecond);
  EXPECT_LE(now.ToTimePoint(), after * OneSecond);
  EXPECT_EQ(now.ToTimePoint() % OneSecond, 0);
}

}  // namespace

namespace {

TEST(Stopwatch, AccumulatesPeriodsOnTheMonotonicClock) {
  Stopwatch w;
  EXPECT_EQ(w.Elapsed(), 0);
  w.Start();
  const TimeInterval open = w.Elapsed();
  EXPECT_GE(open, 0);
  EXPECT_GE(w.Elapsed(), open);  // the open period counts and never goes back
  const TimeInterval first = w.Stop();
  EXPECT_GE(first, 0);
  EXPECT_EQ(w.Elapsed(), first);  // stopped: nothing more accrues
  w.Start();
  const TimeInterval second = w.Stop();
  EXPECT_EQ(w.Elapsed(), first + second);
  w.Start();
  w.Reset();
  EXPECT_FALSE(w.running);
  EXPECT_EQ(w.Elapsed(), 0);
}

}  // namespace
