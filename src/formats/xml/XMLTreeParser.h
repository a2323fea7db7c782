#pragma once
// Whole documents in memory to owned trees of XMLTreeElement, read either by
// the XML library (ParseXMLTree) or by the relay's small parser
// (ParseSimpleXMLTree).
//
//   XMLTreeElementPtr list = ParseXMLTree(ByteRange(body), nullptr);
//   for (const XMLTreeElement& item : list->Children()) ...
//
// Both throw FormatError when the document has no element at all and let
// every parse error through (the library's "XML parsing error: ..."
// ExceptionPL, errors of the reader or the transcoder). The small parser keeps
// prefixed names as written ("p:a"); the library gives local names ("a").
#include <cstdint>
#include <memory>
#include <vector>

#include "formats/xml/SimpleXMLParser.h"
#include "formats/xml/XMLTreeElement.h"
#include "formats/xml/XercesSAX.h"
#include "foundation/streams/ByteStreams.h"

// Builds a tree from receiver events. A parser can take several documents in
// turn; each new root replaces the one before.
class XMLTreeParser : public XMLReceiver {
 public:
  XMLTreeParser() = default;

  void StartElement(UStringRef<UTF8> name, const XMLAttributeMap& attributes) override;
  void EndElement() override;
  void Characters(UStringRef<UTF8> text) override;

  bool HasRoot() const { return root_ != nullptr; }
  // Moves the root out; the parser is left without one (null when none).
  [[nodiscard]] XMLTreeElementPtr TakeRoot();

 private:
  XMLTreeElementPtr root_;
  // Pointers into the tree stay valid while it grows: a child is only ever
  // added to the innermost open element, whose own place does not move
  // until it is closed.
  std::vector<XMLTreeElement*> open_;
};

namespace SimpleXML {

// Feeds the small parser's events to an XMLReceiver. Attributes given twice
// keep the later value; processing instructions (the declaration among them)
// leave no trace.
class SAXParser : public SimpleXMLParserPL {
 public:
  explicit SAXParser(XMLReceiver& receiver) : receiver_(&receiver) {}

  void StartElement(UStringRef<UTF8> name, XMLAttributeList attributes) override;
  void EndElement(UStringRef<UTF8> name) override;
  void Text(UStringRef<UTF8> text) override;
  void ProcessingInstruction(UStringRef<UTF8>, XMLAttributeList) override {}

 private:
  XMLReceiver* receiver_;
};

}  // namespace SimpleXML

// Through the XML library, validating against the schema when one is given.
[[nodiscard]] XMLTreeElementPtr ParseXMLTree(ByteRange bytes, const FileLocation* schema);
// The same with an entity source for external entities.
[[nodiscard]] XMLTreeElementPtr ParseXMLTreeWithEntities(const std::uint8_t* begin, const std::uint8_t* end,
                                                         const FileLocation* schema, XMLEntitySource& entities);
// With an existing library parser whose receiver is `treeParser`.
[[nodiscard]] XMLTreeElementPtr ParseIntoTree(XercesSAXParser& parser, XMLTreeParser& treeParser, ByteRange bytes);
// Through the small parser; elements left open at the end do not matter.
[[nodiscard]] XMLTreeElementPtr ParseSimpleXMLTree(ByteRange bytes);

// True when the first attribute named "encoding" (ignoring ASCII case) has the
// value "utf-8" (ignoring ASCII case). Attributes with an empty name are
// passed over.
bool DeclaresUTF8(XMLAttributeList attributes);
