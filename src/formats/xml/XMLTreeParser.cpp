#include "formats/xml/XMLTreeParser.h"

#include <utility>

#include "foundation/text/AsciiText.h"

void XMLTreeParser::StartElement(UStringRef<UTF8> name, const XMLAttributeMap& attributes) {
  if (open_.empty()) {
    root_.reset(new XMLTreeElement(name, attributes));
    open_.push_back(root_.get());
    return;
  }
  XMLTreeElement& child = open_.back()->AddChild(XMLTreeElement(name, attributes));
  open_.push_back(&child);
}

void XMLTreeParser::EndElement() {
  if (!open_.empty()) open_.pop_back();
}

void XMLTreeParser::Characters(UStringRef<UTF8> text) {
  // Character data outside the root has no element to go to.
  if (!open_.empty()) open_.back()->AppendText(text);
}

XMLTreeElementPtr XMLTreeParser::TakeRoot() {
  open_.clear();
  return std::move(root_);
}

namespace SimpleXML {

void SAXParser::StartElement(UStringRef<UTF8> name, XMLAttributeList attributes) {
  XMLAttributeMap map;
  for (const XMLAttribute* a : attributes) map.insert_or_assign(a->name, a->value);
  receiver_->StartElement(name, map);
}

void SAXParser::EndElement(UStringRef<UTF8>) { receiver_->EndElement(); }

void SAXParser::Text(UStringRef<UTF8> text) { receiver_->Characters(text); }

}  // namespace SimpleXML

XMLTreeElementPtr ParseIntoTree(XercesSAXParser& parser, XMLTreeParser& treeParser, ByteRange bytes) {
  // A document that failed earlier may have left elements open; they must not
  // take this document's elements as children.
  (void)treeParser.TakeRoot();
  parser.ParseBytes(bytes);
  XMLTreeElementPtr root = treeParser.TakeRoot();
  if (!root) throw FormatError();
  return root;
}

XMLTreeElementPtr ParseXMLTree(ByteRange bytes, const FileLocation* schema) {
  XMLTreeParser tree;
  XercesSAXParser parser(tree, schema, nullptr);
  return ParseIntoTree(parser, tree, bytes);
}

XMLTreeElementPtr ParseXMLTreeWithEntities(const std::uint8_t* begin, const std::uint8_t* end,
                                           const FileLocation* schema, XMLEntitySource& entities) {
  XMLTreeParser tree;
  XercesSAXParser parser(tree, schema, &entities);
  return ParseIntoTree(parser, tree, ByteRange(begin, end));
}

XMLTreeElementPtr ParseSimpleXMLTree(ByteRange bytes) {
  XMLTreeParser tree;
  SimpleXML::SAXParser parser(tree);
  parser.Parse(UStringRef<UTF8>(bytes.begin, bytes.end));
  XMLTreeElementPtr root = tree.TakeRoot();
  if (!root) throw FormatError();
  return root;
}

bool DeclaresUTF8(XMLAttributeList attributes) {
  for (const XMLAttribute* a : attributes) {
    if (a->name.IsEmpty()) continue;
    if (Ascii::EqualIgnoringCase(a->name.Ref(), MakeRef("encoding"))) {
      return Ascii::EqualIgnoringCase(a->value.Ref(), MakeRef("utf-8"));
    }
  }
  return false;
}
