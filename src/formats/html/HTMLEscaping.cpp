#include "formats/html/HTMLEscaping.h"

#include <string>

#include "formats/xml/MarkupEscaping.h"

CopiedUString<UTF8> EscapeHTML(UStringRef<UTF8> text) {
  std::string out;
  out.reserve(static_cast<std::size_t>(text.Length()));
  EmitEscaped(
      text, [](std::uint8_t b) { return b == '\0' ? MakeRef("&#00;") : MarkupEntity(b); },
      [&out](const std::uint8_t* begin, const std::uint8_t* end) {
        out.append(reinterpret_cast<const char*>(begin), static_cast<std::size_t>(end - begin));
      });
  return CopiedUString<UTF8>(MakeRef(out));
}
