#pragma once
// XMLTreeParserPL builds a tree of XMLElementPL from the small parser's events
// (formats/xml/SimpleXMLParser.h); the relay reads its own small XML files with it.
//
//   XMLTreeParserPL parser;
//   parser.Parse(fileText);
//   if (parser.Root() == nullptr || parser.HasOpenElements()) throw MyFileError();
//   for (XMLElementPL& child : parser.Root()->ChildElements()) Use(child.GetAttribute(MakeRef("id")));
//
// The tree is loose on purpose: an end tag closes the innermost open element
// whatever its name, character data outside every element is dropped, and a
// second top-level element refills the root in place (its old children are
// reused, and the leftovers go when ChildElements is called). Readers decide
// what counts as malformed. Attribute lookups ignore ASCII case; the first
// match in document order wins.
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <vector>

#include "formats/xml/SimpleXMLParser.h"
#include "foundation/text/UString.h"

class XMLElementPL {
 public:
  using ChildList = std::list<XMLElementPL>;

  XMLElementPL() = default;
  // Copies the name and every attribute; no text, no children.
  XMLElementPL(UStringRef<UTF8> name, XMLAttributeList attributes);
  XMLElementPL(UStringRef<UTF8> name, const std::vector<XMLAttribute>& attributes);
  // Deep: the whole subtree is copied; the copy has no reuse position.
  XMLElementPL(const XMLElementPL& other);
  XMLElementPL& operator=(const XMLElementPL& other);
  XMLElementPL(XMLElementPL&& other) noexcept = default;
  XMLElementPL& operator=(XMLElementPL&& other) noexcept;
  // Destroys the subtree without recursion, so a deeply nested document
  // cannot exhaust the stack.
  ~XMLElementPL();

  UStringRef<UTF8> Name() const { return name_.Ref(); }
  const std::vector<XMLAttribute>& Attributes() const { return attributes_; }
  // All character data directly inside the element, the white space between
  // its children included.
  UStringRef<UTF8> Text() const { return text_.Ref(); }
  void AppendText(UStringRef<UTF8> text) { text_.AppendText(text); }

  bool HasAttribute(UStringRef<UTF8> name) const;
  // The value of the first attribute whose name matches ignoring ASCII case;
  // an empty range when there is none (ask HasAttribute to tell the two apart).
  UStringRef<UTF8> GetAttribute(UStringRef<UTF8> name) const;

  // Drops the children that a refill did not reuse, then returns the list in
  // document order.
  ChildList& ChildElements();

  // For the tree builder: the next child, reusing an old one when the element
  // is being refilled, else a new one appended.
  XMLElementPL& AddChild(UStringRef<UTF8> name, XMLAttributeList attributes);
  // New name and attributes, empty text; the children stay for reuse.
  void Reinitialise(UStringRef<UTF8> name, XMLAttributeList attributes);

 private:
  void AssignAttributes(XMLAttributeList attributes);

  CopiedUString<UTF8> name_;
  std::vector<XMLAttribute> attributes_;
  CopiedUString<UTF8> text_;
  std::unique_ptr<ChildList> children_;
  std::optional<ChildList::iterator> reuse_;
};

class XMLTreeParserPL : public SimpleXMLParserPL {
 public:
  XMLTreeParserPL() = default;

  // The root element, or null before the first start tag. Owned by the parser.
  XMLElementPL* Root() const { return root_.get(); }
  bool HasOpenElements() const { return !open_.empty(); }
  void ClearOpenElements() { open_.clear(); }

  void StartElement(UStringRef<UTF8> name, XMLAttributeList attributes) override;
  void EndElement(UStringRef<UTF8> name) override;
  void Text(UStringRef<UTF8> text) override;

 private:
  std::unique_ptr<XMLElementPL> root_;
  std::vector<XMLElementPL*> open_;
};
