#pragma once
// Calendar values that go with the system's instants.
//
// An instant is a TimePoint: signed microseconds since 1 January 1970 00:00
// UTC; a duration is a TimeInterval in microseconds. Date, TimeOfDay and
// DateTime are the broken-down forms: a DateTime is a date and a wall-clock
// time in a zone whose offset (seconds east of UTC) it carries, so the same
// instant has one DateTime per zone.
//
//   DateTime d = DateTime::FromTimePoint(0, 3600, 3600 * OneSecond);
//   // d: 1 January 1970 01:00:00, offset +3600; d.ToTimePoint() == 0
//
// Dates are in the proleptic Gregorian calendar with a year 0 (a leap year).
// The values do not check themselves: arithmetic and conversions take the
// fields as they are (31 February counts as 3 March); callers test IsValid.
// Only a month outside 1..12 that reaches the month tables throws, and
// NoSuchDate where a result would fall before 1 January of year 0 (day
// numbers do not go below 0, so wrapping round would give a far-future date
// that passes IsValid).
#include <cstdint>

#include "foundation/streams/ConstData.h"
#include "foundation/errors/Exceptions.h"
#include "foundation/text/UStringRef.h"

using TimePoint = std::int64_t;
using TimeInterval = std::int64_t;

inline constexpr TimeInterval OneSecond = 1000000;
inline constexpr TimeInterval OneMinute = 60 * OneSecond;
inline constexpr TimeInterval OneHour = 60 * OneMinute;
inline constexpr TimeInterval OneDay = 24 * OneHour;

// 0 = Sunday ... 6 = Saturday.
using DayOfWeek = std::uint32_t;
// 1 = January ... 12 = December.
using Month = std::uint32_t;

VLT_DECLARE_EXCEPTION(InvalidMonth, DebuggableException);
VLT_DECLARE_EXCEPTION(InvalidDay, DebuggableException);
// Root of the failures of reading a date-time text; never thrown itself.
VLT_DECLARE_EXCEPTION(InvalidTime, DebuggableException);
VLT_DECLARE_EXCEPTION(NoTimeZone, InvalidTime);
VLT_DECLARE_EXCEPTION(WrongDayOfWeek, InvalidTime);
VLT_DECLARE_EXCEPTION(NoSuchDate, InvalidTime);
VLT_DECLARE_EXCEPTION(NoSuchTimeOfDay, InvalidTime);

bool IsLeapYear(std::uint32_t year);
// Both throw InvalidMonth for a month outside 1..12.
std::uint32_t DaysInMonth(Month month, bool leap);
std::uint32_t DaysBeforeMonth(Month month, bool leap);
// Month of a 0-based day of the year.
Month MonthOfDayOfYear(std::uint32_t dayOfYear, bool leap);
// Day numbers count days from 1 January of year 0 (day 0); 1 January 1970 is
// day 719528. Meaningful up to year 11,758,978.
std::uint32_t DaysBeforeYear(std::uint32_t year);
std::uint32_t YearOfDayNumber(std::uint32_t dayNumber);

// The day number of 1 January 1970.
inline constexpr std::uint32_t EpochDayNumber = 719528;

// A calendar date; fields are public and unchecked (see IsValid).
struct Date {
  std::uint8_t day = 0;
  Month month = 0;
  std::uint32_t year = 0;

  Date() = default;
  // Arguments in the order of the fields: day, month, year.
  Date(std::uint8_t d, Month m, std::uint32_t y) : day(d), month(m), year(y) {}

  bool IsValid() const;
  // 0-based.
  std::uint16_t DayOfYear() const;
  void SetDayOfYear(std::uint32_t dayOfYear);
  std::uint32_t DayNumber() const;
  void SetDayNumber(std::uint32_t dayNumber);
  ::DayOfWeek DayOfWeek() const;
  void AddDays(std::uint32_t n);
  // NoSuchDate, with the date unchanged, when the result would fall before
  // day 0.
  void SubtractDays(std::uint32_t n);
  void AddSignedDays(std::int64_t n);
  // This date's day number minus the other's.
  std::int32_t DaysSince(const Date& other) const;

  bool operator==(const Date& o) const { return day == o.day && month == o.month && year == o.year; }
  bool operator<(const Date& o) const;

  // "Sun, 05 Jan 2025" (see encoding/TimeText.h).
  ConstData<16> ToText() const;
};

// A wall-clock time of day, no leap second.
struct TimeOfDay {
  std::uint8_t hour = 0;
  std::uint8_t minute = 0;
  std::uint8_t second = 0;

  TimeOfDay() = default;
  TimeOfDay(std::uint8_t h, std::uint8_t m, std::uint8_t s) : hour(h), minute(m), second(s) {}

  bool IsValid() const { return hour <= 23 && minute <= 59 && second <= 59; }
  std::uint32_t SecondsOfDay() const { return hour * 3600u + minute * 60u + second; }
  // Taken modulo 86400 first.
  void SetSecondsOfDay(std::uint32_t seconds);
  // Move the clock, wrapping at midnight.
  void AddSeconds(std::uint64_t n);
  void SubtractSeconds(std::uint64_t n);
  void AddSignedSeconds(std::int64_t n);
  std::int32_t SecondsSince(const TimeOfDay& other) const;

  bool operator==(const TimeOfDay& o) const { return hour == o.hour && minute == o.minute && second == o.second; }
  bool operator<(const TimeOfDay& o) const;

  // "07:04:05".
  ConstData<8> ToText() const;

  // Reads "7:04" or "07:04:05" (hours of one or two digits, minutes and
  // seconds of two). Throws ParsingFailure or NoSuchTimeOfDay.
  static TimeOfDay Parse(UStringRef<UTF8> text);
};

// The offset of a zone, held as seconds and as the same amount in
// microseconds: wall clock minus offset gives UTC.
struct ZoneOffset {
  std::int32_t seconds = 0;
  TimeInterval interval = 0;
};

// A time of day in a zone of its own, as a time parsed with its zone gives
// it. Only the zone's seconds take part in moving and comparing.
//
//   ZonedTimeOfDay t{TimeOfDay(10, 0, 0), ZoneOffset{3600, 3600 * OneSecond}};
//   t.ChangeZone(ZoneOffset{});     // 09:00:00 +0000
struct ZonedTimeOfDay {
  TimeOfDay time;
  ZoneOffset zone;

  // The same instant shown in the new zone, wrapping at midnight (no date
  // takes part); the zone is replaced.
  void ChangeZone(ZoneOffset newZone);
  // The same time of day once both are in one zone; the zones themselves
  // are not compared.
  bool operator==(const ZonedTimeOfDay& other) const;
  // "07:08:09 -0500" (WriteTimeOfDayText).
  ConstData<14> ToText() const;
};

// The local zone's offset at the current moment, asked from the operating
// system at each call (so a change of daylight saving time shows at once).
ZoneOffset LocalZoneOffset();

// A date and a wall-clock time in the zone of its offset.
struct DateTime {
  Date date{1, 1, 1970};
  TimeOfDay time;
  std::int32_t zoneOffset = 0;
  TimeInterval zoneInterval = 0;

  // 1 January 1970 00:00:00, offset 0.
  DateTime() = default;

  bool IsValid() const { return date.IsValid() && time.IsValid(); }
  // The wall clock moves by the count, carrying into the date; the offset
  // stays. NoSuchDate, with the value unchanged, before year 0.
  void AddSeconds(std::int64_t seconds);
  // The same instant on another zone's wall clock (NoSuchDate when that
  // wall clock would read a day before year 0).
  void SetZone(std::int32_t offsetSeconds, TimeInterval offsetInterval);
  void SetZone(ZoneOffset z) { SetZone(z.seconds, z.interval); }

  // The sub-second part is dropped toward 1970.
  static DateTime FromTimePoint(TimePoint t, std::int32_t offsetSeconds, TimeInterval offsetInterval);
  static DateTime FromTimePoint(TimePoint t, ZoneOffset z) { return FromTimePoint(t, z.seconds, z.interval); }
  TimePoint ToTimePoint() const;

  // Differences and comparisons are between instants, whatever the zones.
  std::int64_t SecondsSince(const DateTime& other) const;
  bool operator==(const DateTime& o) const;
  bool operator<(const DateTime& o) const;

  // "Sun, 05 Jan 2025 12:34:56 +0000".
  ConstData<31> ToText() const;

  // The current time on the UTC wall clock, in whole seconds.
  static DateTime Now();

  // Reads a mail/HTTP style date-time such as "Sun, 05 Jan 2025 12:34:56
  // +0000". Parse requires a zone (NoTimeZone otherwise); ParseInZone takes
  // a text without zone as wall-clock time of the given zone and re-expresses
  // a text with one in it. Both throw ParsingFailure, StackFull or the
  // InvalidTime family.
  static DateTime Parse(UStringRef<UTF8> text);
  static DateTime ParseInZone(UStringRef<UTF8> text, std::int32_t offsetSeconds, TimeInterval offsetInterval);
};

// Accumulated elapsed time over any number of start/stop periods, measured on
// the process's monotonic clock, so changing the system time does not
// stretch, shrink or reverse a measurement.
//
//   Stopwatch watch;
//   watch.Start();
//   DoWork();
//   TimeInterval took = watch.Stop();
struct Stopwatch {
  TimeInterval total = 0;    // the finished periods
  std::int64_t started = 0;  // clock reading at the last Start
  bool running = false;

  void Start();
  // Ends the open period and returns its length.
  TimeInterval Stop();
  // Back to zero, stopped.
  void Reset() {
    total = 0;
    running = false;
  }
  // The finished periods plus the open one, if any.
  TimeInterval Elapsed() const;
};
