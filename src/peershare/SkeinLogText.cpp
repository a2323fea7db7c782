/*
 * Builds a copy in one pass, replacing control bytes with hex escapes.
 */
#include "peershare/SkeinLogText.h"

std::string SkeinLogText(UStringRef<UTF8> text) {
  static const char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.Length());
  for (const char c : AsStringView(text)) {
    // As a signed char, 0xc3 would be negative and count as a control byte.
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f) {
      out += "\\x";
      out.push_back(hex[b >> 4]);
      out.push_back(hex[b & 15]);
    } else {
      out.push_back(c);
    }
  }
  return out;
}
