/*
 * Converts versions between text and components; the JSON value reader goes through the plain text
 * parser, so both accept the same forms.
 */
#include "formats/json/JSONObjectReader.h"

#include "formats/json/JSONWriter.h"

ManyVersion ManyVersionFromText(UStringRef<UTF8> text) {
  ManyVersion version;
  std::size_t count = 0;
  const std::uint8_t* p = text.Begin();
  const std::uint8_t* const end = text.Begin() + text.Length();
  while (p < end && count < ManyVersion::MaxComponents) {
    // Separators add no component of their own: "1..3" gives 1 and 3, with no zero between.
    if (*p < '0' || *p > '9') {
      ++p;
      continue;
    }
    std::uint64_t value = 0;
    for (; p < end && *p >= '0' && *p <= '9'; ++p) {
      value = value * 10 + (*p - '0');
      // From 2^32 the next step reaches at most 10 * 2^32 + 9, so no run of digits, however long,
      // wraps 64 bits.
      if (value > 0xFFFFFFFFull) value = 0x100000000ull;  // saturated; stays out of range
    }
    version[count++] = value > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<std::uint32_t>(value);
  }
  return version;
}

void WriteManyVersionText(JSONWriter& writer, const ManyVersion& version) {
  const ManyVersionTextBuffer text = ManyVersionText(version.Components());
  writer.WriteString(text.Text());
}

void ReadManyVersionValue(const SharingPtr<JSONValue>& value, ManyVersion& out) {
  CopiedUString<UTF8> text;
  // A throw here leaves out as it was.
  ReadJSONValue(value, text);
  out = ManyVersionFromText(text.Ref());
}
