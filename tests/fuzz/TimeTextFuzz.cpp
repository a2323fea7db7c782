// Date-time texts from mail and HTTP headers, cookies and stored files: read
// with and without a zone, re-expressed in a zone taken from the input. A
// result is a real instant: valid, the same wall clock again when its
// instant is put back into its zone, and the same instant again when its own
// text is read; a time of day reads back from its own text too.
#include <cstddef>
#include <cstdint>

#include "encoding/DateTime.h"
#include "foundation/errors/Exceptions.h"
#include "fuzz/support/FuzzSupport.h"

namespace {

void CheckInstant(const DateTime& d) {
  if (!d.IsValid()) FuzzFailure("date-time read from text is not valid");
  const DateTime again = DateTime::FromTimePoint(d.ToTimePoint(), d.zoneOffset, d.zoneInterval);
  if (!(again.date == d.date) || !(again.time == d.time)) FuzzFailure("date-time does not survive its instant");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The first two bytes choose a zone of -24 h to +24 h in minutes.
  std::int32_t zone = 0;
  if (size >= 2) {
    zone = (static_cast<std::int32_t>(data[0] << 8 | data[1]) % (2 * 1440 + 1) - 1440) * 60;
    data += 2;
    size -= 2;
  }
  const UStringRef<UTF8> text(data, data + size);
  try {
    const DateTime parsed = DateTime::Parse(text);
    CheckInstant(parsed);
    // Its own text form reads back as the same instant. A zone such as
    // +9989 is read as 99 hours 89 minutes; from 100 hours on, the zone text
    // has three hour digits, so the 31-character form cuts its last digit and
    // the four-digit zone no longer names the offset. Only the date and the
    // wall clock, which are written in full, must read back then.
    const auto written = parsed.ToText();
    const DateTime again = DateTime::Parse(UStringRef<UTF8>(written.Begin(), written.End()));
    const bool zoneFits = parsed.zoneOffset > -100 * 3600 && parsed.zoneOffset < 100 * 3600;
    if (zoneFits ? !(again == parsed) : !(again.date == parsed.date) || !(again.time == parsed.time)) {
      FuzzFailure("a date-time does not read back from its text");
    }
  } catch (const DebuggableException&) {
  }
  try {
    CheckInstant(DateTime::ParseInZone(text, zone, static_cast<TimeInterval>(zone) * OneSecond));
  } catch (const DebuggableException&) {
  }
  try {
    const TimeOfDay parsed = TimeOfDay::Parse(text);
    if (!parsed.IsValid()) FuzzFailure("time of day read from text is not valid");
    const auto written = parsed.ToText();
    if (!(TimeOfDay::Parse(UStringRef<UTF8>(written.Begin(), written.End())) == parsed)) {
      FuzzFailure("a time of day does not read back from its text");
    }
  } catch (const DebuggableException&) {
  }
  return 0;
}
