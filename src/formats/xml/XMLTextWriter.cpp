#include "formats/xml/XMLTextWriter.h"

#include "formats/xml/MarkupEscaping.h"
#include "foundation/text/AsciiText.h"
#include "foundation/numbers/Numerals.h"

namespace {

// Control bytes written behind a backslash; tab, line feed and carriage
// return are not among them.
constexpr Ascii::CharacterClass kBackslashed = Ascii::ControlSet.Without('\t').Without('\n').Without('\r');

const UStringRef<UTF8> kLineFeed = MakeRef("\n");
const UStringRef<UTF8> kTextTab = MakeRef("\t");

// Writes the text with the bytes that `escape` replaces replaced; runs that
// need nothing go out in one piece. `escape` may use `pair` for a backslash
// and the byte.
template <class Escape>
void TextWriteEscaped(UTextReceiver<UTF8>& out, UStringRef<UTF8> text, Escape escape) {
  std::uint8_t pair[2] = {'\\', 0};
  EmitEscaped(
      text, [&](std::uint8_t b) { return escape(b, pair); },
      [&out](const std::uint8_t* begin, const std::uint8_t* end) { out.ReceiveText(begin, end); });
}

UStringRef<UTF8> LineBreakEscape(std::uint8_t b, bool escapeLineBreaks) {
  if (!escapeLineBreaks) return UStringRef<UTF8>();
  if (b == '\r') return MakeRef("&#xd;");
  if (b == '\n') return MakeRef("&#xa;");
  return UStringRef<UTF8>();
}

}  // namespace

void WriteXMLDeclaration(XMLTextWriter& writer, bool withoutEncoding) {
  writer.BeginOutput();
  writer.WriteRaw(withoutEncoding ? MakeRef("<?xml version=\"1.0\"?>")
                                  : MakeRef("<?xml version=\"1.0\" encoding=\"UTF-8\"?>"));
}

void XMLTextWriter::CloseStartTag() {
  WriteRaw(MakeRef(">"));
  state_ = TagClosed;
}

void XMLTextWriter::PrepareContent() {
  if (state_ == TagOpen) {
    CloseStartTag();
  } else if (state_ == EndTag && layout_ < Compact) {
    WriteRaw(kLineFeed);
  }
}

void XMLTextWriter::StartElement(UStringRef<UTF8> name) {
  if (state_ == TagOpen) CloseStartTag();
  if (layout_ < Compact) {
    WriteRaw(kLineFeed);
    if (layout_ == Indented) {
      for (std::size_t i = 0; i < open_.size(); ++i) WriteRaw(kTextTab);
    }
  }
  WriteRaw(MakeRef("<"));
  WriteRaw(name);
  open_.emplace_back(name);
  state_ = TagOpen;
}

void XMLTextWriter::AddAttribute(UStringRef<UTF8> name, UStringRef<UTF8> value) {
  WriteRaw(MakeRef(" "));
  WriteRaw(name);
  WriteRaw(MakeRef("=\""));
  const bool escapeLineBreaks = escapeLineBreaks_;
  TextWriteEscaped(*output_, value, [escapeLineBreaks](std::uint8_t b, std::uint8_t(&)[2]) -> UStringRef<UTF8> {
    const UStringRef<UTF8> entity = MarkupEntity(b);
    return entity.IsEmpty() ? LineBreakEscape(b, escapeLineBreaks) : entity;
  });
  WriteRaw(MakeRef("\""));
}

void XMLTextWriter::WriteText(UStringRef<UTF8> text) {
  PrepareContent();
  const bool escapeLineBreaks = escapeLineBreaks_;
  TextWriteEscaped(*output_, text, [escapeLineBreaks](std::uint8_t b, std::uint8_t(&pair)[2]) -> UStringRef<UTF8> {
    const UStringRef<UTF8> entity = ElementTextEntity(b);
    if (!entity.IsEmpty()) return entity;
    if (kBackslashed.Contains(b)) {
      pair[1] = b;
      return UStringRef<UTF8>(pair, pair + 2);
    }
    return LineBreakEscape(b, escapeLineBreaks);
  });
  state_ = Content;
}

void XMLTextWriter::WriteChoosingCDATA(UStringRef<UTF8> text) {
  const bool needsEscape = text.Contains('<') || text.Contains('&') || text.Contains('>');
  if (!needsEscape || escapeLineBreaks_ || ContainsRange(text, MakeRef("]]>"))) {
    WriteText(text);
    return;
  }
  PrepareContent();
  WriteRaw(MakeRef("<![CDATA["));
  WriteRaw(text);
  WriteRaw(MakeRef("]]>"));
  state_ = Content;
}

void XMLTextWriter::WriteNumber(std::uint32_t value) {
  const auto digits = UnsignedNumeral32(value);
  WriteText(digits.Text());
}

void XMLTextWriter::EndElement() {
  if (state_ == TagOpen) CloseStartTag();
  if (!open_.empty()) {
    if (state_ == EndTag && layout_ < Compact) {
      WriteRaw(kLineFeed);
      if (layout_ == Indented) {
        for (std::size_t i = 0; i + 1 < open_.size(); ++i) WriteRaw(kTextTab);
      }
    }
    WriteRaw(MakeRef("</"));
    WriteRaw(open_.back().Ref());
    WriteRaw(MakeRef(">"));
    open_.pop_back();
  }
  state_ = EndTag;
}

void XMLTextWriter::Finish(bool noFinalLineFeed) {
  while (!open_.empty()) EndElement();
  if (!noFinalLineFeed) WriteRaw(kLineFeed);
  output_->End();
}

void XMLTextWriter::WriteElementHeader(const XMLTreeElement& element) {
  StartElement(element.Name());
  for (const auto& [name, value] : element.Attributes()) AddAttribute(name.Ref(), value.Ref());
  // Also when empty: it closes the start tag.
  WriteText(element.Text());
  for (const XMLTreeElement& child : element.Children()) WriteElementHeader(child);
  EndElement();
}
