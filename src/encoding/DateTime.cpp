#include "encoding/DateTime.h"

#include <ctime>

#include "foundation/system/Clock.h"

namespace {

constexpr std::uint32_t MonthLengths[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
constexpr std::uint32_t DaysBefore[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
constexpr std::uint32_t SecondsPerDay = 86400;

}  // namespace

bool IsLeapYear(std::uint32_t year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

std::uint32_t DaysInMonth(Month month, bool leap) {
  if (month < 1 || month > 12) throw InvalidMonth();
  return MonthLengths[month - 1] + ((leap && month == 2) ? 1 : 0);
}

std::uint32_t DaysBeforeMonth(Month month, bool leap) {
  if (month < 1 || month > 12) throw InvalidMonth();
  return DaysBefore[month - 1] + ((leap && month > 2) ? 1 : 0);
}

Month MonthOfDayOfYear(std::uint32_t dayOfYear, bool leap) {
  const std::uint32_t d = (leap && dayOfYear > 58) ? dayOfYear - 1 : dayOfYear;
  for (Month m = 2; m <= 12; ++m) {
    if (DaysBefore[m - 1] > d) return m - 1;
  }
  return 12;
}

std::uint32_t DaysBeforeYear(std::uint32_t year) {
  if (year == 0) return 0;
  const std::uint32_t p = year - 1;
  // The final 1 is year 0's leap day.
  return 365 * year + p / 4 - p / 100 + p / 400 + 1;
}

std::uint32_t YearOfDayNumber(std::uint32_t dayNumber) {
  if (dayNumber == 0) return 0;
  // Closed form: remove the leap days of whole 400-year cycles, add back the
  // century days that are not leap, then remove the 4-year leap days.
  std::uint32_t e = dayNumber - 1;
  e -= e / 146097;
  e += (e / 4) / 9131;
  e -= e / 1461;
  return e / 365;
}

bool Date::IsValid() const {
  if (month < 1 || month > 12 || day < 1) return false;
  return day <= DaysInMonth(month, IsLeapYear(year));
}

std::uint16_t Date::DayOfYear() const {
  return static_cast<std::uint16_t>(DaysBeforeMonth(month, IsLeapYear(year)) + day - 1);
}

void Date::SetDayOfYear(std::uint32_t dayOfYear) {
  const bool leap = IsLeapYear(year);
  month = MonthOfDayOfYear(dayOfYear, leap);
  day = static_cast<std::uint8_t>(dayOfYear + 1 - DaysBeforeMonth(month, leap));
}

std::uint32_t Date::DayNumber() const {
  // Unsigned arithmetic on purpose: an invalid day still gives a number.
  return DaysBeforeYear(year) + DaysBeforeMonth(month, IsLeapYear(year)) + day - 1u;
}

void Date::SetDayNumber(std::uint32_t dayNumber) {
  year = YearOfDayNumber(dayNumber);
  SetDayOfYear(dayNumber - DaysBeforeYear(year));
}

::DayOfWeek Date::DayOfWeek() const { return (DayNumber() + 6) % 7; }

void Date::AddDays(std::uint32_t n) { SetDayNumber(DayNumber() + n); }

void Date::SubtractDays(std::uint32_t n) {
  // Day 0 is 1 January of year 0; a day before it has no number, and
  // wrapping round would give a date far in the future that looks valid.
  const std::uint32_t dayNumber = DayNumber();
  if (n > dayNumber) throw NoSuchDate();
  SetDayNumber(dayNumber - n);
}

void Date::AddSignedDays(std::int64_t n) {
  // Day numbers are 32-bit; far beyond their top the result is meaningless
  // anyway, so a forward count is reduced modulo 2^32 like the day number.
  const std::uint64_t wide = n < 0 ? -static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);
  // A step back of 2^32 days or more passes day 0 from any date.
  if (n < 0 && wide > UINT32_MAX) throw NoSuchDate();
  const std::uint32_t magnitude = static_cast<std::uint32_t>(wide);
  if (n < 0) {
    SubtractDays(magnitude);
  } else {
    AddDays(magnitude);
  }
}

std::int32_t Date::DaysSince(const Date& other) const {
  return static_cast<std::int32_t>(DayNumber() - other.DayNumber());
}

bool Date::operator<(const Date& o) const {
  if (year != o.year) return year < o.year;
  if (month != o.month) return month < o.month;
  return day < o.day;
}

void TimeOfDay::SetSecondsOfDay(std::uint32_t seconds) {
  seconds %= SecondsPerDay;
  hour = static_cast<std::uint8_t>(seconds / 3600);
  minute = static_cast<std::uint8_t>((seconds / 60) % 60);
  second = static_cast<std::uint8_t>(seconds % 60);
}

void TimeOfDay::AddSeconds(std::uint64_t n) {
  SetSecondsOfDay(static_cast<std::uint32_t>(n % SecondsPerDay) + SecondsOfDay());
}

void TimeOfDay::SubtractSeconds(std::uint64_t n) {
  SetSecondsOfDay(SecondsOfDay() - static_cast<std::uint32_t>(n % SecondsPerDay) + SecondsPerDay);
}

void TimeOfDay::AddSignedSeconds(std::int64_t n) {
  if (n < 0) {
    SubtractSeconds(-static_cast<std::uint64_t>(n));
  } else {
    AddSeconds(static_cast<std::uint64_t>(n));
  }
}

std::int32_t TimeOfDay::SecondsSince(const TimeOfDay& other) const {
  return static_cast<std::int32_t>(SecondsOfDay()) - static_cast<std::int32_t>(other.SecondsOfDay());
}

bool TimeOfDay::operator<(const TimeOfDay& o) const {
  if (hour != o.hour) return hour < o.hour;
  if (minute != o.minute) return minute < o.minute;
  return second < o.second;
}

ZoneOffset LocalZoneOffset() {
  const std::time_t now = std::time(nullptr);
  std::tm broken{};
  if (::localtime_r(&now, &broken) == nullptr) return {};
  const auto seconds = static_cast<std::int32_t>(broken.tm_gmtoff);
  return {seconds, static_cast<TimeInterval>(seconds) * OneSecond};
}

void DateTime::AddSeconds(std::int64_t s) {
  std::int64_t days = s / SecondsPerDay;
  std::int64_t r = s - days * SecondsPerDay;
  if (r < 0) {
    days -= 1;
    r += SecondsPerDay;
  }
  // Now 0 <= r <= 86399. The carry past midnight joins the whole days before
  // the date moves, so that a step back that the clock makes up again (one
  // hour back from 01:00 on day 0) never passes below day 0 on the way.
  const bool carry = time.SecondsOfDay() + r > SecondsPerDay - 1;
  date.AddSignedDays(carry ? days + 1 : days);
  if (!carry) {
    time.AddSeconds(static_cast<std::uint64_t>(r));
  } else {
    time.SubtractSeconds(static_cast<std::uint64_t>(SecondsPerDay - r));
  }
}

void DateTime::SetZone(std::int32_t offsetSeconds, TimeInterval offsetInterval) {
  AddSeconds(static_cast<std::int32_t>(static_cast<std::uint32_t>(offsetSeconds) - static_cast<std::uint32_t>(zoneOffset)));
  zoneOffset = offsetSeconds;
  zoneInterval = offsetInterval;
}

DateTime DateTime::FromTimePoint(TimePoint t, std::int32_t offsetSeconds, TimeInterval offsetInterval) {
  DateTime d;
  d.AddSeconds(t / OneSecond);
  d.SetZone(offsetSeconds, offsetInterval);
  return d;
}

TimePoint DateTime::ToTimePoint() const {
  const std::int64_t days = static_cast<std::int64_t>(date.DayNumber()) - static_cast<std::int64_t>(EpochDayNumber);
  return days * OneDay + static_cast<std::int64_t>(time.SecondsOfDay()) * OneSecond - zoneInterval;
}

std::int64_t DateTime::SecondsSince(const DateTime& other) const {
  DateTime o = other;
  o.SetZone(zoneOffset, zoneInterval);
  return static_cast<std::int64_t>(date.DaysSince(o.date)) * SecondsPerDay + time.SecondsSince(o.time);
}

bool DateTime::operator==(const DateTime& other) const {
  DateTime o = other;
  o.SetZone(zoneOffset, zoneInterval);
  return date == o.date && time == o.time;
}

bool DateTime::operator<(const DateTime& other) const {
  DateTime o = other;
  o.SetZone(zoneOffset, zoneInterval);
  if (date == o.date) return time < o.time;
  return date < o.date;
}

DateTime DateTime::Now() { return FromTimePoint(static_cast<TimePoint>(std::time(nullptr)) * OneSecond, 0, 0); }

void Stopwatch::Start() {
  running = true;
  started = MonotonicMicroseconds();
}

TimeInterval Stopwatch::Stop() {
  const TimeInterval period = MonotonicMicroseconds() - started;
  running = false;
  total += period;
  return period;
}

TimeInterval Stopwatch::Elapsed() const { return total + (running ? MonotonicMicroseconds() - started : 0); }

void ZonedTimeOfDay::ChangeZone(ZoneOffset newZone) {
  // The shift wraps like 32-bit arithmetic; the clock wraps at midnight.
  const std::int32_t shift =
      static_cast<std::int32_t>(static_cast<std::uint32_t>(newZone.seconds) - static_cast<std::uint32_t>(zone.seconds));
  time.AddSignedSeconds(shift);
  zone = newZone;
}

bool ZonedTimeOfDay::operator==(const ZonedTimeOfDay& other) const {
  ZonedTimeOfDay moved = *this;
  moved.ChangeZone(other.zone);
  return moved.time == other.time;
}
