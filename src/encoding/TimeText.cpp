/*
 * Writes dates, times of day, zone offsets and intervals as text. The Write functions append to a
 * caller's cursor and build on one another, a date-time being a date, a time and a zone joined by
 * spaces. The fixed-size variants run the same writers over a stack buffer through Build, so each
 * capacity must match the longest text its writer is meant to produce.
 */
#include "encoding/TimeText.h"

#include <cstring>
#include <string_view>

#include "foundation/streams/ByteStreams.h"
#include "foundation/parsing/IntervalLanguage.h"
#include "foundation/numbers/Numerals.h"

namespace {

constexpr std::string_view DayNames[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::string_view MonthNames[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Copies as much of the text as the range has room for.
void Put(ByteCursor& out, UStringRef<UTF8> text) {
  // Text that does not fit is cut short silently, unlike a separator, which throws. A full cursor
  // therefore shows up only at the next separator or sign.
  const std::uint64_t room = out.Remaining();
  const std::uint64_t n = text.Length() < room ? text.Length() : room;
  if (n) std::memcpy(out.current, text.Begin(), n);
  out.current += n;
}

// A separator or sign must fit (DataOverflow otherwise).
void PutChar(ByteCursor& out, char c) { out.Put(static_cast<std::uint8_t>(c)); }

void PutNumber(ByteCursor& out, std::uint64_t value, unsigned minimumDigits) {
  // The digit count is a minimum, so larger values take more room: with 2, the value 5 gives "05"
  // and 123 gives "123".
  const ConstData<20> digits = UnsignedNumeral64(value, minimumDigits);
  Put(out, digits.Text());
}

template <std::uint64_t N, class Writer>
ConstData<N> Build(Writer&& write) {
  std::uint8_t buffer[N];
  ByteCursor out(buffer, buffer + N);
  write(out);
  ConstData<N> text;
  // Only the bytes actually written are taken, so the result may be shorter than N.
  text.Assign(buffer, out.current);
  return text;
}

}  // namespace

UStringRef<UTF8> ShortDayName(DayOfWeek day) {
  // The day indexes the table directly, with Sunday as 0, so the range check must come first.
  if (day > 6) throw InvalidDay();
  return MakeRef(DayNames[day]);
}

UStringRef<UTF8> ShortMonthName(Month month) {
  if (month < 1 || month > 12) throw InvalidMonth();
  // Months count from 1 and the table from 0: month 1 reads entry 0, "Jan".
  return MakeRef(MonthNames[month - 1]);
}

void WriteDateText(ByteCursor& out, const Date& date) {
  Put(out, ShortDayName(date.DayOfWeek()));
  PutChar(out, ',');
  PutChar(out, ' ');
  PutNumber(out, date.day, 2);
  PutChar(out, ' ');
  Put(out, ShortMonthName(date.month));
  PutChar(out, ' ');
  PutNumber(out, date.year, 4);
}

void WriteTimeOfDayText(ByteCursor& out, const TimeOfDay& time) {
  PutNumber(out, time.hour, 2);
  PutChar(out, ':');
  PutNumber(out, time.minute, 2);
  PutChar(out, ':');
  PutNumber(out, time.second, 2);
}

ByteCursor& WriteTimeOfDayText(ByteCursor& out, const ZonedTimeOfDay& time) {
  WriteTimeOfDayText(out, time.time);
  PutChar(out, ' ');
  WriteZoneText(out, time.zone.seconds);
  return out;
}

ConstData<14> ZonedTimeOfDay::ToText() const {
  return Build<14>([&](ByteCursor& out) { WriteTimeOfDayText(out, *this); });
}

void WriteZoneText(ByteCursor& out, std::int32_t offsetSeconds) {
  PutChar(out, offsetSeconds < 0 ? '-' : '+');
  // Widening to 64 bits before negating keeps the most negative offset from overflowing.
  const std::uint64_t magnitude =
      offsetSeconds < 0 ? static_cast<std::uint64_t>(-static_cast<std::int64_t>(offsetSeconds)) : offsetSeconds;
  PutNumber(out, magnitude / 3600, 2);
  // Left-over seconds are dropped. For -19800 the magnitude gives 19800 / 3600 = 5 hours and 330 %
  // 60 = 30 minutes, so the text is "-0530".
  PutNumber(out, (magnitude / 60) % 60, 2);
}

// The text depends on the seconds alone; the interval argument is ignored.
ConstData<5> ZoneText(std::int32_t offsetSeconds, TimeInterval) {
  return Build<5>([&](ByteCursor& out) { WriteZoneText(out, offsetSeconds); });
}

void WriteDateTimeText(ByteCursor& out, const DateTime& dateTime) {
  WriteDateText(out, dateTime.date);
  PutChar(out, ' ');
  WriteTimeOfDayText(out, dateTime.time);
  PutChar(out, ' ');
  WriteZoneText(out, dateTime.zoneOffset);
}

ConstData<31> FormatTimePoint(TimePoint t, std::int32_t offsetSeconds, TimeInterval offsetInterval) {
  return DateTime::FromTimePoint(t, offsetSeconds, offsetInterval).ToText();
}

void WriteTimeIntervalText(ByteCursor& out, TimeInterval v) {
  // Magnitudes are unsigned so that the most negative interval needs no
  // negation that overflows.
  std::uint64_t magnitude;
  if (v < 0) {
    PutChar(out, '-');
    // Unsigned negation wraps around, so -5 gives 5 and the most negative value gives 2 to the
    // power 63.
    magnitude = -static_cast<std::uint64_t>(v);
  } else {
    magnitude = static_cast<std::uint64_t>(v);
  }
  const std::uint64_t days = magnitude / OneDay;
  if (days > 0) {
    PutNumber(out, days, 1);
    Put(out, days == 1 ? MakeRef(" day") : MakeRef(" days"));
    magnitude -= days * OneDay;
    // A whole number of days ends here, as "2 days"; a zero interval skips this block and gives
    // "00:00:00".
    if (magnitude == 0) return;
    PutChar(out, ',');
    PutChar(out, ' ');
  }
  // Less than one day is left, so the hours stay within 00 to 23.
  const std::uint64_t c = magnitude;
  PutNumber(out, c / OneHour, 2);
  PutChar(out, ':');
  PutNumber(out, (c % OneHour) / OneMinute, 2);
  PutChar(out, ':');
  PutNumber(out, (c % OneMinute) / OneSecond, 2);
  const std::uint64_t f = c % OneSecond;
  if (f == 0) return;
  PutChar(out, '.');
  // The fraction has three digits, or six when the last three are not all zero: f = 250000 gives
  // ".250" and f = 400 gives ".000400".
  PutNumber(out, f / 1000, 3);
  if (f % 1000 == 0) return;
  PutNumber(out, f % 1000, 3);
}

ConstData<33> FormatTimeInterval(TimeInterval interval) {
  return Build<33>([&](ByteCursor& out) { WriteTimeIntervalText(out, interval); });
}

ConstData<16> Date::ToText() const {
  // Exactly the length of "Sun, 05 Jan 2025"; a longer form needs a larger capacity here and in
  // DateTime::ToText.
  return Build<16>([&](ByteCursor& out) { WriteDateText(out, *this); });
}

ConstData<8> TimeOfDay::ToText() const {
  return Build<8>([&](ByteCursor& out) { WriteTimeOfDayText(out, *this); });
}

ConstData<31> DateTime::ToText() const {
  // 16 bytes of date, 8 of time, 5 of zone and two spaces make 31.
  return Build<31>([&](ByteCursor& out) { WriteDateTimeText(out, *this); });
}

TimeInterval ParseTimeInterval(UStringRef<UTF8> text) { return ParseInterval(text); }
