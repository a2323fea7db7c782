#include "encoding/XMLDateTime.h"

#include <cstdint>
#include <string_view>

#include "encoding/TimeText.h"
#include "foundation/numbers/Numerals.h"

namespace {

constexpr std::string_view GeneralMessage = "Could not convert XMLDuration to TimeInterval";
constexpr std::string_view OverflowMessage = "Could not convert XMLDuration to TimeInterval due to integer overflow.";
constexpr std::string_view PrecisionMessage =
    "Could not convert XMLDuration to TimeInterval: cannot handle more than microsecond precision.";

[[noreturn]] void Fail(std::string_view message) { throw ExceptionPL(MakeRef(message)); }

std::uint32_t Field(UStringRef<UTF8> text, std::uint64_t first, std::uint64_t last) {
  return NumeralToUInt32(text.Slice(first, last));
}

bool Contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

void AppendNumber(CopiedUString<UTF8>& out, std::uint64_t value, unsigned minimumDigits) {
  const ConstData<20> digits = UnsignedNumeral64(value, minimumDigits);
  out.AppendText(digits.Text());
}

void AppendText(CopiedUString<UTF8>& out, std::string_view text) { out.AppendText(MakeRef(text)); }

}  // namespace

TimePoint ParseXMLDateTime(UStringRef<UTF8> text) {
  if (!text.IsEmpty() && text.First() == '-') throw InvalidDateTimeNegativeYear();
  if (text.Length() < 19) throw InvalidDateTimeString();
  const std::uint32_t year = Field(text, 0, 4);
  const std::uint32_t month = Field(text, 5, 7);
  const std::uint32_t day = Field(text, 8, 10);
  const std::uint32_t hour = Field(text, 11, 13);
  const std::uint32_t minute = Field(text, 14, 16);
  const std::uint32_t second = Field(text, 17, 19);
  if (month < 1 || month > 12) throw InvalidDateTimeString();

  // Day 0 is the last day of the month before; day numbers wrap the same way.
  const Date date(static_cast<std::uint8_t>(day), month, year);
  const std::int64_t days = static_cast<std::int64_t>(date.DayNumber()) - static_cast<std::int64_t>(EpochDayNumber);
  TimePoint t = days * OneDay + hour * OneHour + minute * OneMinute + second * OneSecond;

  const std::string_view all = AsStringView(text);
  std::size_t p = 19;
  if (p < all.size() && all[p] == '.') {
    ++p;
    const std::size_t stop = all.find_first_of("-+Z", p);
    const std::size_t k = (stop == std::string_view::npos ? all.size() : stop) - p;
    if (k > 0) {
      // Seven digits are read so that the seventh can be dropped by
      // truncation; anything after it is skipped unexamined.
      const std::size_t n = k > 7 ? 7 : k;
      const std::uint32_t v = Field(text, p, p + n);
      if (n <= 6) {
        std::uint32_t scale = 1;
        for (std::size_t i = n; i < 6; ++i) scale *= 10;
        t += static_cast<TimePoint>(v) * scale;
      } else {
        t += v / 10;
      }
      p += k;
    }
  }

  const std::string_view rest = all.substr(p);
  if (Contains(rest, "Z")) return t;
  if (Contains(rest, "+00:00") || Contains(rest, "-00:00")) return t;
  if ((Contains(rest, "+") || Contains(rest, "-")) && rest.size() == 6) {
    const UStringRef<UTF8> r = MakeRef(rest);
    const std::int64_t offset = static_cast<std::int64_t>(Field(r, 1, 3)) * 3600 + Field(r, 4, 6) * 60;
    return t - (rest.front() == '-' ? -offset : offset) * OneSecond;
  }
  return t - LocalZoneOffset().interval;
}

Date ParseXMLDate(UStringRef<UTF8> text) {
  if (text.Length() < 10) throw InvalidDateTimeString();
  const std::uint32_t year = Field(text, 0, 4);
  const std::uint32_t month = Field(text, 5, 7);
  const std::uint32_t day = Field(text, 8, 10);
  return Date(static_cast<std::uint8_t>(day), month, year);
}

CopiedUString<UTF8> FormatXMLDate(const Date& date) {
  CopiedUString<UTF8> out;
  AppendNumber(out, date.year, 4);
  AppendText(out, "-");
  AppendNumber(out, date.month, 2);
  AppendText(out, "-");
  AppendNumber(out, date.day, 2);
  return out;
}

CopiedUString<UTF8> FormatXMLTime(const TimeOfDay& time) {
  CopiedUString<UTF8> out;
  AppendNumber(out, time.hour, 2);
  AppendText(out, ":");
  AppendNumber(out, time.minute, 2);
  AppendText(out, ":");
  AppendNumber(out, time.second, 2);
  return out;
}

CopiedUString<UTF8> FormatXMLDateTime(TimePoint t) {
  // One reading of the offset serves both the clock time and the suffix.
  const ZoneOffset zone = LocalZoneOffset();
  const DateTime local = DateTime::FromTimePoint(t, zone);
  const ConstData<5> z = ZoneText(zone.seconds, zone.interval);
  const std::string_view zv = z.View();
  CopiedUString<UTF8> out = FormatXMLDate(local.date);
  AppendText(out, "T");
  out.AppendText(FormatXMLTime(local.time).Ref());
  AppendText(out, zv.substr(0, 3));
  AppendText(out, ":");
  AppendText(out, zv.substr(3));
  return out;
}

TimeInterval XMLDurationToTimeInterval(UStringRef<UTF8> text) {
  // The designators accepted next, as bits.
  enum : unsigned { Sign = 1, P = 2, D = 4, T = 8, H = 16, M = 32, Dot = 64, S = 128 };
  unsigned allowed = Sign | P;
  bool digitsAllowed = false;
  bool pending = false;
  std::uint64_t value = 0;
  // 10 to the count of fraction digits, held at 10^7 once past the six
  // digits that can be represented, so it can neither wrap nor reach zero.
  std::uint64_t scale = 1;
  std::uint64_t intPart = 0;
  bool inFraction = false;
  bool haveComponent = false;
  bool negative = false;
  std::uint64_t days = 0, hours = 0, minutes = 0, seconds = 0, micro = 0;

  auto resetNumber = [&](bool digits) {
    pending = false;
    value = 0;
    scale = 1;
    digitsAllowed = digits;
  };

  for (const std::uint8_t c : AsStringView(text)) {
    if (c >= '0' && c <= '9') {
      if (!digitsAllowed) Fail(GeneralMessage);
      pending = true;
      value = value * 10 + (c - '0');
      if (value > 0xFFFFFFFFu) Fail(OverflowMessage);
      if (scale <= 1000000) scale *= 10;
      continue;
    }
    unsigned bit = 0;
    switch (c) {
      case '-': bit = Sign; break;
      case 'P': bit = P; break;
      case 'D': bit = D; break;
      case 'T': bit = T; break;
      case 'H': bit = H; break;
      case 'M': bit = M; break;
      case '.': bit = Dot; break;
      case 'S': bit = S; break;
      default: Fail(GeneralMessage);
    }
    if ((allowed & bit) == 0) Fail(GeneralMessage);
    switch (bit) {
      case Sign:
        negative = true;
        allowed &= ~Sign;
        break;
      case P:
        resetNumber(true);
        allowed = D | T;
        break;
      case D:
        if (!pending) Fail(GeneralMessage);
        days = value;
        haveComponent = true;
        resetNumber(false);
        allowed = T;
        break;
      case T:
        if (pending) Fail(GeneralMessage);
        haveComponent = false;
        resetNumber(true);
        allowed = H | M | Dot | S;
        break;
      case H:
        if (!pending) Fail(GeneralMessage);
        hours = value;
        haveComponent = true;
        resetNumber(true);
        allowed &= ~H;
        break;
      case M:
        if (!pending) Fail(GeneralMessage);
        minutes = value;
        haveComponent = true;
        resetNumber(true);
        allowed &= ~(H | M);
        break;
      case Dot:
        if (!pending) Fail(GeneralMessage);
        intPart = value;
        inFraction = true;
        resetNumber(true);
        allowed = S;
        break;
      case S:
        if (!pending) Fail(GeneralMessage);
        if (inFraction) {
          if (scale > 1000000) Fail(PrecisionMessage);
          seconds = intPart;
          micro = value * (1000000 / scale);
        } else {
          seconds = value;
        }
        haveComponent = true;
        inFraction = false;
        resetNumber(false);
        allowed = 0;
        break;
    }
  }
  if (pending || inFraction || !haveComponent) Fail(GeneralMessage);

  // Each component is below 2^32, so the sum fits 128 bits; it must then fit
  // the signed 64-bit range (one more for a negative duration).
  const unsigned __int128 total = static_cast<unsigned __int128>(days) * OneDay +
                                  static_cast<unsigned __int128>(hours) * OneHour +
                                  static_cast<unsigned __int128>(minutes) * OneMinute +
                                  static_cast<unsigned __int128>(seconds) * OneSecond + micro;
  const unsigned __int128 limit = static_cast<unsigned __int128>(INT64_MAX) + (negative ? 1 : 0);
  if (total > limit) Fail(OverflowMessage);
  const std::uint64_t magnitude = static_cast<std::uint64_t>(total);
  return negative ? static_cast<TimeInterval>(0 - magnitude) : static_cast<TimeInterval>(magnitude);
}

CopiedUString<UTF8> FormatXMLDuration(TimeInterval d) {
  CopiedUString<UTF8> out;
  if (d == 0) {
    AppendText(out, "PT0S");
    return out;
  }
  std::uint64_t rest;
  if (d < 0) {
    AppendText(out, "-");
    rest = 0 - static_cast<std::uint64_t>(d);
  } else {
    rest = static_cast<std::uint64_t>(d);
  }
  AppendText(out, "P");
  if (rest >= static_cast<std::uint64_t>(OneDay)) {
    AppendNumber(out, rest / OneDay, 1);
    AppendText(out, "D");
    rest %= OneDay;
    if (rest == 0) return out;
  }
  AppendText(out, "T");
  if (rest >= static_cast<std::uint64_t>(OneHour)) {
    AppendNumber(out, rest / OneHour, 1);
    AppendText(out, "H");
    rest %= OneHour;
  }
  if (rest >= static_cast<std::uint64_t>(OneMinute)) {
    AppendNumber(out, rest / OneMinute, 1);
    AppendText(out, "M");
    rest %= OneMinute;
  }
  if (rest > 0) {
    AppendNumber(out, rest / OneSecond, 1);
    if (rest % OneSecond != 0) {
      AppendText(out, ".");
      AppendNumber(out, rest % OneSecond, 6);
    }
    AppendText(out, "S");
  }
  return out;
}
