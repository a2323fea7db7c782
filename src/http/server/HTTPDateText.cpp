/*
 * Renders a UTC time as header text in two forms and keeps the latest text of each form per
 * thread. CurrentTimeText reads the clock and calls TimeText only when the second has changed.
 */
#include "http/server/HTTPDateText.h"

#include "foundation/text/Format.h"
#include "foundation/numbers/Numerals.h"

namespace {

// Indexed by tm_wday, where 0 is Sunday; the comma and space are included because only the HTTP
// form has this part.
constexpr const char* WeekdayTexts[] = {"Sun, ", "Mon, ", "Tue, ", "Wed, ", "Thu, ", "Fri, ", "Sat, "};
constexpr const char* MonthTexts[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

constexpr const char* DateFormat = "{day} {month} {year} {hour}:{minute}:{second} {isHttp}";

}  // namespace

CopiedUString<UTF8> TimeText(std::time_t when, bool isHttp) {
  std::tm t{};
  if (gmtime_r(&when, &t) == nullptr) return CopiedUString<UTF8>();
  // Keeps the two table look-ups below within their arrays.
  if (t.tm_wday < 0 || t.tm_wday > 6 || t.tm_mday < 0 || t.tm_mday > 31 || t.tm_mon < 0 || t.tm_mon > 11 ||
      t.tm_hour < 0 || t.tm_hour > 24 || t.tm_min < 0 || t.tm_min > 60 || t.tm_sec < 0 || t.tm_sec > 60) {
    return CopiedUString<UTF8>();
  }
  const auto day = UnsignedNumeral32(static_cast<std::uint32_t>(t.tm_mday), 2);
  const auto hour = UnsignedNumeral32(static_cast<std::uint32_t>(t.tm_hour), 2);
  const auto minute = UnsignedNumeral32(static_cast<std::uint32_t>(t.tm_min), 2);
  const auto second = UnsignedNumeral32(static_cast<std::uint32_t>(t.tm_sec), 2);
  // tm_year counts from 1900, so 125 gives 2025.
  const auto year = SignedNumeral64(static_cast<std::int64_t>(t.tm_year) + 1900);
  CopiedUString<UTF8> text;
  if (isHttp) text.AppendText(MakeRef(WeekdayTexts[t.tm_wday]));
  text.AppendText(RenderFormatText(MakeRef(DateFormat), day.Text(), MakeRef(MonthTexts[t.tm_mon]), year.Text(),
                                   hour.Text(), minute.Text(), second.Text(), MakeRef(isHttp ? "GMT" : "+0000"))
                      .Ref());
  return text;
}

CopiedUString<UTF8> CurrentTimeText(bool isHttp) {
  // Made at most once a second per thread and form: formatting costs more
  // than all the other header lines of a small answer.
  struct Made {
    std::time_t when = -1;
    CopiedUString<UTF8> text;
  };
  // One slot per form, owned by the thread, so no lock is needed.
  thread_local Made made[2];
  Made& last = made[isHttp ? 1 : 0];
  const std::time_t now = std::time(nullptr);
  // Compares for inequality, so a clock set back also makes a new text.
  if (now != last.when) {
    last.text = TimeText(now, isHttp);
    // Set after the text: if TimeText throws, the next call tries again.
    last.when = now;
  }
  return last.text;
}
