#pragma once
// XMLWriterPL writes the relay's own small XML files onto a LineReceiver (a
// LineFlattener joins the lines into the file). It keeps the stack of open
// elements, checks element and attribute names before it writes any byte of
// a tag, escapes attribute values and character data, and lays the document
// out with line breaks and one tab per level.
//
//   LineFlattener file(LineFeedText.Begin(), LineFeedText.End(), sink);
//   XMLWriterPL writer(file, XMLWriterPL::Indented);
//   XMLWriterPL::AttributeList none;
//   writer.WriteDeclaration(MakeRef("GatherStatus"), none, nullptr);
//   writer.StartElement(MakeRef("Site"), attributes);
//   writer.WriteText(MakeRef("x"));
//   writer.EndElement();
//   writer.Finish();
//
// It never writes an empty-element tag, and it writes every byte of 0x80 and
// above in character data as "&#xHH;", so SimpleXMLParserPL reads the file
// back to exactly the bytes that were written.
#include <cstdint>
#include <vector>

#include "foundation/errors/Exceptions.h"
#include "foundation/streams/LineReceivers.h"
#include "foundation/containers/ListPL.h"
#include "foundation/text/UString.h"

class InvalidXMLElementName : public ExceptionPL {
 public:
  explicit InvalidXMLElementName(UStringRef<UTF8> elementName);
};

class InvalidXMLAttributeName : public ExceptionPL {
 public:
  InvalidXMLAttributeName(UStringRef<UTF8> elementName, UStringRef<UTF8> attributeName);
};

// The first byte an ASCII letter, '_' or ':'; every further byte a letter, a
// digit, '-', '.', ':', '_' or 0xB7. The empty name is not valid.
bool IsValidXMLName(UStringRef<UTF8> name);

class XMLWriterPL {
 public:
  using AttributeList = ListPL<Pair<CopiedUString<UTF8>, CopiedUString<UTF8>>>;

  // Layouts: a line break and one tab per open element before each start tag;
  // line breaks only; everything on one line (any value from 2 up).
  static constexpr std::int32_t Indented = 0;
  static constexpr std::int32_t LineBreaks = 1;
  static constexpr std::int32_t Compact = 2;

  // The output must outlive the writer.
  XMLWriterPL(LineReceiver& output, std::int32_t layout);
  XMLWriterPL(const XMLWriterPL&) = delete;
  XMLWriterPL& operator=(const XMLWriterPL&) = delete;

  // Begins the output with the declaration (with the encoding text when one
  // is given), then starts the root element.
  void WriteDeclaration(UStringRef<UTF8> rootName, AttributeList& rootAttributes, const UStringRef<UTF8>* encoding);
  // The same with no attributes, and no encoding when the text is empty.
  void StartDocument(UStringRef<UTF8> rootName, UStringRef<UTF8> encoding);
  // Checks every name first: InvalidXMLElementName or InvalidXMLAttributeName
  // leave the output and the open elements as they were. The list's cursor is
  // moved, so a list is not shared while a tag is written.
  void StartElement(UStringRef<UTF8> name, AttributeList& attributes);
  void StartElement(UStringRef<UTF8> name);
  // Closes the innermost open element; one must be open.
  void EndElement();
  void WriteText(UStringRef<UTF8> text);
  // The text goes out as it is: no escaping, no check for "--".
  void WriteComment(UStringRef<UTF8> text);
  // Closes every open element and ends the output.
  void Finish();

  std::uint64_t OpenElementCount() const { return open_.size(); }

 private:
  enum LastItem : std::uint32_t { Nothing, StartTag, Content, EndTag };

  void Write(UStringRef<UTF8> text) { output_->LineText(text.Begin(), text.End()); }
  void LineBreak() { output_->LineEnd(0, 0); }
  void Indent(std::uint64_t tabs);

  LineReceiver* output_;
  std::int32_t layout_;
  bool checkNames_ = true;
  std::vector<CopiedUString<UTF8>> open_;
  LastItem last_ = Nothing;
};
