#pragma once
// XMLTreeElement: an element of the XML trees built by the tree parser
// (formats/xml/XMLTreeParser.h), over the XML library or over the small parser.
// An element owns its name, attributes, character data and children, so the
// root owns the whole document.
//
//   std::unique_ptr<XMLTreeElement, DeleteXMLTreeElement> root = ParseXMLTree(bytes, nullptr);
//   const XMLTreeElement& host = root->GetChild(MakeRef("Host"));   // NoSuchChildElement if absent
//   UStringRef<UTF8> url = host.GetAttribute(MakeRef("url"));        // NoSuchAttribute if absent
//
// Lookups are exact: names compare byte for byte. The text of an element is
// all its character data concatenated, including the white space between its
// children. Ranges returned by the lookups borrow from the element.
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "foundation/errors/Exceptions.h"
#include "foundation/text/UString.h"

VLT_DECLARE_EXCEPTION(NoSuchChildElement, DebuggableException);
VLT_DECLARE_EXCEPTION(NoSuchAttribute, DebuggableException);

// Byte-wise order of names; a proper prefix sorts first. Accepts ranges as well
// as owned texts, so lookups need no copy.
struct XMLNameLess {
  using is_transparent = void;
  bool operator()(UStringRef<UTF8> a, UStringRef<UTF8> b) const { return a < b; }
};

// Attribute name to value, one entry per name, iterated in name order (not in
// document order).
using XMLAttributeMap = std::map<CopiedUString<UTF8>, CopiedUString<UTF8>, XMLNameLess>;

class XMLTreeElement {
 public:
  XMLTreeElement() = default;
  XMLTreeElement(UStringRef<UTF8> name, const XMLAttributeMap& attributes) : name_(name), attributes_(attributes) {}
  // A name in the locale's multibyte encoding, converted to UTF-8.
  XMLTreeElement(const char* localName, const XMLAttributeMap& attributes);
  XMLTreeElement(const XMLTreeElement&) = default;
  XMLTreeElement& operator=(const XMLTreeElement&) = default;
  XMLTreeElement(XMLTreeElement&&) noexcept = default;
  XMLTreeElement& operator=(XMLTreeElement&& other) noexcept;
  // Destroys the subtree without recursion: documents from outside may nest
  // deeper than the stack would allow.
  ~XMLTreeElement();

  void SetName(UStringRef<UTF8> name) { name_ = CopiedUString<UTF8>(name); }
  void AppendText(UStringRef<UTF8> text) { text_.insert(text_.end(), text.Begin(), text.End()); }
  // Appends a copy as the last child; the reference stays valid until this
  // element gets another child.
  XMLTreeElement& AddChild(const XMLTreeElement& element);
  XMLTreeElement& AddChild(XMLTreeElement&& element);
  void SetAttribute(UStringRef<UTF8> name, UStringRef<UTF8> value);

  UStringRef<UTF8> Name() const { return name_.Ref(); }
  const XMLAttributeMap& Attributes() const { return attributes_; }
  const std::vector<XMLTreeElement>& Children() const { return children_; }
  // An empty range when the element has no character data.
  UStringRef<UTF8> Text() const { return UStringRef<UTF8>(text_.data(), text_.data() + text_.size()); }
  CopiedUString<UTF8> TextCopy() const { return CopiedUString<UTF8>(Text()); }

  bool HasChildren() const { return !children_.empty(); }
  // The first child, in document order, with exactly that name.
  const XMLTreeElement& GetChild(UStringRef<UTF8> name) const;
  bool HasChild(UStringRef<UTF8> name) const;
  bool HasAttribute(UStringRef<UTF8> name) const { return attributes_.find(name) != attributes_.end(); }
  bool HasAttribute(const char* name) const { return HasAttribute(MakeRef(name)); }
  UStringRef<UTF8> GetAttribute(UStringRef<UTF8> name) const;
  UStringRef<UTF8> GetAttribute(const char* name) const { return GetAttribute(MakeRef(name)); }

 private:
  const XMLTreeElement* FindChild(UStringRef<UTF8> name) const;

  CopiedUString<UTF8> name_;
  XMLAttributeMap attributes_;
  std::vector<std::uint8_t> text_;
  std::vector<XMLTreeElement> children_;
};

// The deleter of an owned tree; nothing for a null pointer.
struct DeleteXMLTreeElement {
  void operator()(XMLTreeElement* element) const { delete element; }
};

using XMLTreeElementPtr = std::unique_ptr<XMLTreeElement, DeleteXMLTreeElement>;
