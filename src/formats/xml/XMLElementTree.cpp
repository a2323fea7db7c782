#include "formats/xml/XMLElementTree.h"

#include <utility>

#include "foundation/text/AsciiText.h"

namespace {

// Takes every list below `list` apart level by level, so that destroying the
// elements never recurses.
void DestroyIteratively(std::unique_ptr<XMLElementPL::ChildList> list,
                        std::unique_ptr<XMLElementPL::ChildList> XMLElementPL::*children) {
  if (!list) return;
  std::vector<std::unique_ptr<XMLElementPL::ChildList>> work;
  work.push_back(std::move(list));
  while (!work.empty()) {
    std::unique_ptr<XMLElementPL::ChildList> next = std::move(work.back());
    work.pop_back();
    for (XMLElementPL& child : *next) {
      if (child.*children) work.push_back(std::move(child.*children));
    }
  }
}

}  // namespace

XMLElementPL::XMLElementPL(UStringRef<UTF8> name, XMLAttributeList attributes) : name_(name) {
  AssignAttributes(attributes);
}

XMLElementPL::XMLElementPL(UStringRef<UTF8> name, const std::vector<XMLAttribute>& attributes)
    : name_(name), attributes_(attributes) {}

XMLElementPL::XMLElementPL(const XMLElementPL& other)
    : name_(other.name_), attributes_(other.attributes_), text_(other.text_) {
  // Level by level with a list of pending elements instead of recursion, so
  // copying a deeply nested document cannot exhaust the stack. A failure
  // leaves a partial copy whose destructor frees what was made.
  std::vector<std::pair<const XMLElementPL*, XMLElementPL*>> pending{{&other, this}};
  while (!pending.empty()) {
    const auto [from, to] = pending.back();
    pending.pop_back();
    if (!from->children_) continue;
    to->children_ = std::make_unique<ChildList>();
    for (const XMLElementPL& child : *from->children_) {
      XMLElementPL& copy = to->children_->emplace_back();
      copy.name_ = child.name_;
      copy.attributes_ = child.attributes_;
      copy.text_ = child.text_;
      pending.emplace_back(&child, &copy);
    }
  }
}

XMLElementPL& XMLElementPL::operator=(const XMLElementPL& other) {
  if (this != &other) *this = XMLElementPL(other);
  return *this;
}

XMLElementPL& XMLElementPL::operator=(XMLElementPL&& other) noexcept {
  if (this != &other) {
    DestroyIteratively(std::move(children_), &XMLElementPL::children_);
    name_ = std::move(other.name_);
    attributes_ = std::move(other.attributes_);
    text_ = std::move(other.text_);
    children_ = std::move(other.children_);
    reuse_ = std::move(other.reuse_);
    other.reuse_.reset();
  }
  return *this;
}

XMLElementPL::~XMLElementPL() { DestroyIteratively(std::move(children_), &XMLElementPL::children_); }

void XMLElementPL::AssignAttributes(XMLAttributeList attributes) {
  attributes_.clear();
  attributes_.reserve(attributes.size());
  for (const XMLAttribute* a : attributes) attributes_.push_back(*a);
}

bool XMLElementPL::HasAttribute(UStringRef<UTF8> name) const {
  for (const XMLAttribute& a : attributes_) {
    if (Ascii::EqualIgnoringCase(a.name.Ref(), name)) return true;
  }
  return false;
}

UStringRef<UTF8> XMLElementPL::GetAttribute(UStringRef<UTF8> name) const {
  for (const XMLAttribute& a : attributes_) {
    if (Ascii::EqualIgnoringCase(a.name.Ref(), name)) return a.value.Ref();
  }
  return UStringRef<UTF8>();
}

XMLElementPL::ChildList& XMLElementPL::ChildElements() {
  if (!children_) children_ = std::make_unique<ChildList>();
  if (reuse_) {
    children_->erase(*reuse_, children_->end());
    reuse_.reset();
  }
  return *children_;
}

XMLElementPL& XMLElementPL::AddChild(UStringRef<UTF8> name, XMLAttributeList attributes) {
  if (!children_) children_ = std::make_unique<ChildList>();
  if (reuse_ && *reuse_ != children_->end()) {
    XMLElementPL& child = **reuse_;
    ++*reuse_;
    child.Reinitialise(name, attributes);
    return child;
  }
  children_->emplace_back(name, attributes);
  return children_->back();
}

void XMLElementPL::Reinitialise(UStringRef<UTF8> name, XMLAttributeList attributes) {
  name_ = CopiedUString<UTF8>(name);
  AssignAttributes(attributes);
  text_.Clear();
  if (!children_) children_ = std::make_unique<ChildList>();
  reuse_ = children_->begin();
}

void XMLTreeParserPL::StartElement(UStringRef<UTF8> name, XMLAttributeList attributes) {
  XMLElementPL* element;
  if (!open_.empty()) {
    element = &open_.back()->AddChild(name, attributes);
  } else if (root_) {
    root_->Reinitialise(name, attributes);
    element = root_.get();
  } else {
    root_ = std::make_unique<XMLElementPL>(name, attributes);
    element = root_.get();
  }
  open_.push_back(element);
}

void XMLTreeParserPL::EndElement(UStringRef<UTF8>) {
  if (!open_.empty()) open_.pop_back();
}

void XMLTreeParserPL::Text(UStringRef<UTF8> text) {
  if (open_.empty() || text.IsEmpty()) return;
  open_.back()->AppendText(text);
}
