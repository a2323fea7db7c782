#include "formats/html/HTMLEscaping.h"

#include <string>

CopiedUString<UTF8> EscapeHTML(UStringRef<UTF8> text) {
  std::string out;
  out.reserve(static_cast<std::size_t>(text.Length()));
  for (const std::uint8_t* p = text.Begin(); p < text.End(); ++p) {
    switch (*p) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\0':
        out += "&#00;";
        break;
      default:
        out += static_cast<char>(*p);
    }
  }
  return CopiedUString<UTF8>(MakeRef(out));
}
