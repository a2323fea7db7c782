#include "foundation/net/MACAddress.h"

#include <algorithm>

#include "foundation/numbers/Numerals.h"

namespace MACAddress {

ConstData<TextLength> ToText(std::uint64_t address) {
  static const char kHex[] = "0123456789abcdef";
  std::uint8_t text[TextLength];
  for (int i = 0; i < 6; ++i) {
    const unsigned byte = static_cast<unsigned>(address >> (8 * (5 - i))) & 0xFF;
    text[3 * i] = static_cast<std::uint8_t>(kHex[byte >> 4]);
    text[3 * i + 1] = static_cast<std::uint8_t>(kHex[byte & 0xF]);
    if (i < 5) text[3 * i + 2] = '-';
  }
  ConstData<TextLength> result;
  result.Assign(text, text + TextLength);
  return result;
}

namespace {

std::uint64_t ShiftInPart(std::uint64_t value, const std::uint8_t* begin, const std::uint8_t* end) {
  const std::uint32_t part = HexNumeralToUInt32(UStringRef<UTF8>(begin, end));
  if (part > 0xFF) throw NotAMACAddress();
  return value * 256 + part;
}

}  // namespace

std::uint64_t Parse(UStringRef<UTF8> text, bool allowLongForms) {
  const std::uint64_t length = text.Length();
  int separators = 5;
  if (!allowLongForms) {
    if (length >= 18) throw NotAMACAddress();
  } else {
    if (length > 59) throw NotAMACAddress();
    if (length > 17) separators = 19;
  }
  std::uint64_t value = 0;
  const std::uint8_t* p = text.Begin();
  const std::uint8_t* const end = text.End();
  for (int i = 0; i < separators; ++i) {
    const std::uint8_t* dash = std::find(p, end, '-');
    if (dash == end) throw NotAMACAddress();
    value = ShiftInPart(value, p, dash);
    p = dash + 1;
  }
  // Shifting a 20-byte address through 64 bits keeps its last 8 bytes.
  return ShiftInPart(value, p, end);
}

}  // namespace MACAddress
