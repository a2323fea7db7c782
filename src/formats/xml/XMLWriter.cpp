#include "formats/xml/XMLWriter.h"

#include "formats/xml/MarkupEscaping.h"
#include "foundation/text/AsciiText.h"
#include "foundation/text/Format.h"

InvalidXMLElementName::InvalidXMLElementName(UStringRef<UTF8> elementName)
    : ExceptionPL(RenderFormatText(MakeRef("Unable to write XML element with invalid element name '{s}'"), elementName)
                      .Ref()) {}

InvalidXMLAttributeName::InvalidXMLAttributeName(UStringRef<UTF8> elementName, UStringRef<UTF8> attributeName)
    : ExceptionPL(RenderFormatText(MakeRef("Unable to write XML element '{elementName}' with invalid attribute name "
                                           "'{attributeName}'"),
                                   elementName, attributeName)
                      .Ref()) {}

namespace {

constexpr Ascii::CharacterClass kNameStart = Ascii::LetterSet.With('_').With(':');
constexpr Ascii::CharacterClass kNameRest =
    Ascii::LetterOrDigitSet.With('-').With('.').With(':').With('_').With(0xB7);

const UStringRef<UTF8> kWriterTab = MakeRef("\t");

// Writes text through a line receiver, byte runs that need no escape in one
// piece. `escape` gives the replacement of a byte, or an empty range.
template <class Escape>
void XMLWriteEscaped(LineReceiver& out, UStringRef<UTF8> text, Escape escape) {
  char numeric[6] = {'&', '#', 'x', 0, 0, ';'};
  EmitEscaped(
      text, [&](std::uint8_t b) { return escape(b, numeric); },
      [&out](const std::uint8_t* begin, const std::uint8_t* end) { out.LineText(begin, end); });
}

UStringRef<UTF8> EscapeTextByte(std::uint8_t b, char (&numeric)[6]) {
  const UStringRef<UTF8> entity = ElementTextEntity(b);
  if (!entity.IsEmpty() || b < 0x80) return entity;
  // Each byte of a multi-byte character separately; the small parser turns
  // every reference back into its one byte.
  numeric[3] = HexDigitForNibble(b >> 4);
  numeric[4] = HexDigitForNibble(b & 15);
  return MakeRef(std::string_view(numeric, 6));
}

UStringRef<UTF8> EscapeAttributeByte(std::uint8_t b, char (&)[6]) { return MarkupEntity(b); }

}  // namespace

bool IsValidXMLName(UStringRef<UTF8> name) {
  if (name.IsEmpty() || !kNameStart.Contains(name.First())) return false;
  for (const std::uint8_t* p = name.Begin() + 1; p < name.End(); ++p) {
    if (!kNameRest.Contains(*p)) return false;
  }
  return true;
}

XMLWriterPL::XMLWriterPL(LineReceiver& output, std::int32_t layout) : output_(&output), layout_(layout) {}

void XMLWriterPL::Indent(std::uint64_t tabs) {
  for (std::uint64_t i = 0; i < tabs; ++i) Write(kWriterTab);
}

void XMLWriterPL::WriteDeclaration(UStringRef<UTF8> rootName, AttributeList& rootAttributes,
                                   const UStringRef<UTF8>* encoding) {
  output_->Begin(0);
  Write(MakeRef("<?xml version=\"1.0\""));
  if (encoding != nullptr) {
    Write(MakeRef(" encoding=\""));
    Write(*encoding);
    Write(MakeRef("\""));
  }
  Write(MakeRef("?>"));
  StartElement(rootName, rootAttributes);
}

void XMLWriterPL::StartDocument(UStringRef<UTF8> rootName, UStringRef<UTF8> encoding) {
  AttributeList none;
  WriteDeclaration(rootName, none, encoding.IsEmpty() ? nullptr : &encoding);
}

void XMLWriterPL::StartElement(UStringRef<UTF8> name) {
  AttributeList none;
  StartElement(name, none);
}

void XMLWriterPL::StartElement(UStringRef<UTF8> name, AttributeList& attributes) {
  if (checkNames_) {
    if (!IsValidXMLName(name)) throw InvalidXMLElementName(name);
    attributes.Rewind();
    while (attributes.HasNext()) {
      const auto& attribute = attributes.Next();
      if (!IsValidXMLName(attribute.first.Ref())) throw InvalidXMLAttributeName(name, attribute.first.Ref());
    }
  }
  if (layout_ < Compact) {
    LineBreak();
    if (layout_ == Indented) Indent(open_.size());
  }
  Write(MakeRef("<"));
  Write(name);
  attributes.Rewind();
  while (attributes.HasNext()) {
    const auto& attribute = attributes.Next();
    Write(MakeRef(" "));
    Write(attribute.first.Ref());
    Write(MakeRef("=\""));
    XMLWriteEscaped(*output_, attribute.second.Ref(), EscapeAttributeByte);
    Write(MakeRef("\""));
  }
  Write(MakeRef(">"));
  open_.emplace_back(name);
  last_ = StartTag;
}

void XMLWriterPL::EndElement() {
  // Every writer closes only what it opened; Finish stops at the root.
  VLT_REQUIRE(!open_.empty());
  if (last_ == EndTag && layout_ < Compact) {
    LineBreak();
    if (layout_ == Indented) Indent(open_.size() - 1);
  }
  Write(MakeRef("</"));
  Write(open_.back().Ref());
  Write(MakeRef(">"));
  last_ = EndTag;
  open_.pop_back();
}

void XMLWriterPL::WriteText(UStringRef<UTF8> text) {
  if (last_ == EndTag && layout_ < Compact) LineBreak();
  XMLWriteEscaped(*output_, text, EscapeTextByte);
  last_ = Content;
}

void XMLWriterPL::WriteComment(UStringRef<UTF8> text) {
  const bool severalLines = text.Length() >= 2 && UStringRef<UTF8>(text.Begin() + 1, text.End()).Contains('\n');
  if (layout_ < Compact) LineBreak();
  Write(MakeRef("<!-- "));
  if (severalLines) {
    LineBreak();
    Write(text);
    LineBreak();
  } else {
    Write(text);
  }
  Write(MakeRef(" -->"));
  last_ = Content;
}

void XMLWriterPL::Finish() {
  while (!open_.empty()) EndElement();
  output_->End(0);
}
