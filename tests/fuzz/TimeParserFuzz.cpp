// Date-time texts as mail and HTTP peers send them (Date, Last-Modified,
// Expires, ...) and bare times of day. A text either parses into a valid value
// or is refused with the parser's own exceptions; a parsed value's own text
// form parses back to the same instant.
#include <cstddef>
#include <cstdint>

#include "encoding/DateTime.h"
#include "fuzz/support/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const UStringRef<UTF8> text(data, data + size);
  try {
    const DateTime parsed = DateTime::Parse(text);
    if (!parsed.IsValid()) FuzzFailure("Parse gave an invalid date-time");
    const auto written = parsed.ToText();
    const DateTime again = DateTime::Parse(UStringRef<UTF8>(written.Begin(), written.End()));
    if (!(again == parsed)) FuzzFailure("a parsed date-time does not read back from its text");
  } catch (const DebuggableException&) {
  }
  try {
    const DateTime parsed = DateTime::ParseInZone(text, 3600, 3600 * OneSecond);
    if (!parsed.IsValid()) FuzzFailure("ParseInZone gave an invalid date-time");
  } catch (const DebuggableException&) {
  }
  try {
    const TimeOfDay parsed = TimeOfDay::Parse(text);
    if (!parsed.IsValid()) FuzzFailure("TimeOfDay::Parse gave an invalid time");
    const auto written = parsed.ToText();
    if (!(TimeOfDay::Parse(UStringRef<UTF8>(written.Begin(), written.End())) == parsed)) {
      FuzzFailure("a parsed time of day does not read back from its text");
    }
  } catch (const DebuggableException&) {
  }
  return 0;
}
