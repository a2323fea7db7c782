#pragma once
// XMLTextWriter writes XML documents onto a UTextReceiver<UTF8>: download
// reports, status records and the typed values of formats/xml/XMLValues.h. Start
// tags stay open so that attributes can be added one call at a time; free text
// goes out as a CDATA section or as escaped character data, whichever fits;
// whole XMLTreeElement trees can be written in one call.
//
//   WriteXMLDeclaration(writer, false);
//   writer.StartElement("DownloadReport");
//   writer.StartElement("Item");
//   writer.AddAttribute("id", MakeRef("7"));
//   writer.WriteChoosingCDATA(url);
//   writer.EndElement();
//   writer.Finish(true);
//
// Nothing is validated: names are written as given, and an attribute added
// when no start tag is open lands wherever the output stands. Control bytes in
// character data are written behind a backslash, the form the relay's peers
// read.
#include <cstdint>
#include <vector>

#include "formats/xml/XMLTreeElement.h"
#include "foundation/text/TextReceivers.h"
#include "foundation/text/UString.h"

class XMLTextWriter {
 public:
  // Same layouts as XMLWriterPL: indented, line breaks only, one line.
  static constexpr std::int32_t Indented = 0;
  static constexpr std::int32_t LineBreaks = 1;
  static constexpr std::int32_t Compact = 2;

  // The output must outlive the writer.
  XMLTextWriter(UTextReceiver<UTF8>& output, std::int32_t layout) : output_(&output), layout_(layout) {}
  XMLTextWriter(const XMLTextWriter&) = delete;
  XMLTextWriter& operator=(const XMLTextWriter&) = delete;

  // CR and LF in text and attribute values as "&#xd;" and "&#xa;", and never
  // a CDATA section. Off after construction.
  void SetEscapeLineBreaks(bool escape) { escapeLineBreaks_ = escape; }

  // Begins the output (used by WriteXMLDeclaration).
  void BeginOutput() { output_->Begin(UTF8{}); }
  void WriteRaw(UStringRef<UTF8> text) { output_->ReceiveText(text.Begin(), text.End()); }

  void StartElement(UStringRef<UTF8> name);
  void StartElement(const char* name) { StartElement(MakeRef(name)); }
  // Right after StartElement or another AddAttribute.
  void AddAttribute(UStringRef<UTF8> name, UStringRef<UTF8> value);
  void AddAttribute(const char* name, UStringRef<UTF8> value) { AddAttribute(MakeRef(name), value); }
  void WriteText(UStringRef<UTF8> text);
  // A CDATA section when the text holds '<', '&' or '>' but no "]]>" (and line
  // breaks are not escaped); escaped character data otherwise.
  void WriteChoosingCDATA(UStringRef<UTF8> text);
  // Decimal digits as character data.
  void WriteNumber(std::uint32_t value);
  // With no element open it writes nothing but still counts as an end tag.
  void EndElement();
  // Ends every open element, then a line feed unless noFinalLineFeed, then
  // ends the output.
  void Finish(bool noFinalLineFeed);
  // The element, its attributes in map order, its text and its whole subtree.
  void WriteElementHeader(const XMLTreeElement& element);

 private:
  enum State : std::uint32_t { Nothing, TagOpen, TagClosed, Content, EndTag };

  void PrepareContent();
  void CloseStartTag();

  UTextReceiver<UTF8>* output_;
  std::int32_t layout_;
  bool escapeLineBreaks_ = false;
  std::vector<CopiedUString<UTF8>> open_;
  State state_ = Nothing;
};

// Begins the output and writes the declaration, with encoding="UTF-8" unless
// withoutEncoding.
void WriteXMLDeclaration(XMLTextWriter& writer, bool withoutEncoding);
