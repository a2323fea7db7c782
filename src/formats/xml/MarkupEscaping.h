#pragma once
// What the markup writers share when they put text into a document: the
// named reference of each byte that would otherwise be read as markup, and
// the walk that writes a text with some bytes replaced, handing on the runs
// that need nothing in one piece.
//
//   MarkupEntity('<');                                        // "&lt;"
//   EmitEscaped(text, MarkupEntity, [&](auto b, auto e) { out.append(b, e); });
#include <cstdint>

#include "foundation/text/UStringRef.h"

// "&lt;", "&gt;", "&amp;" or "&quot;" for those four bytes, empty for any
// other: the replacements a value between double quotes needs (element text
// may leave '"' as it is).
inline UStringRef<UTF8> MarkupEntity(std::uint8_t b) {
  switch (b) {
    case '<':
      return MakeRef("&lt;");
    case '>':
      return MakeRef("&gt;");
    case '&':
      return MakeRef("&amp;");
    case '"':
      return MakeRef("&quot;");
    default:
      return UStringRef<UTF8>();
  }
}

// MarkupEntity but for '"', which element text may keep as it is.
inline UStringRef<UTF8> ElementTextEntity(std::uint8_t b) { return b == '"' ? UStringRef<UTF8>() : MarkupEntity(b); }

// Calls `emit(begin, end)` with the text in order, each byte for which
// `escape(byte)` gives a non-empty range replaced by that range.
template <class Escape, class Emit>
void EmitEscaped(UStringRef<UTF8> text, Escape&& escape, Emit&& emit) {
  const std::uint8_t* run = text.Begin();
  for (const std::uint8_t* p = text.Begin(); p < text.End(); ++p) {
    const UStringRef<UTF8> replacement = escape(*p);
    if (replacement.IsEmpty()) continue;
    if (run < p) emit(run, p);
    emit(replacement.Begin(), replacement.End());
    run = p + 1;
  }
  if (run < text.End()) emit(run, text.End());
}
