#include "formats/xml/XMLTreeElement.h"

#include <utility>

#include "foundation/text/LocaleText.h"

namespace {

// Moves every descendant into a flat work list before letting it go, so that
// no destructor below this point has children of its own to destroy.
void DestroyTreeIteratively(std::vector<XMLTreeElement>& children, std::vector<XMLTreeElement> XMLTreeElement::*member) {
  if (children.empty()) return;
  std::vector<XMLTreeElement> work = std::move(children);
  children.clear();
  while (!work.empty()) {
    XMLTreeElement last = std::move(work.back());
    work.pop_back();
    std::vector<XMLTreeElement>& below = last.*member;
    for (XMLTreeElement& child : below) work.push_back(std::move(child));
    below.clear();
  }
}

}  // namespace

XMLTreeElement::XMLTreeElement(const char* localName, const XMLAttributeMap& attributes)
    : name_(Local8BitToUTF8(MakeRef<Local8Bit>(localName))), attributes_(attributes) {}

XMLTreeElement& XMLTreeElement::operator=(XMLTreeElement&& other) noexcept {
  if (this != &other) {
    DestroyTreeIteratively(children_, &XMLTreeElement::children_);
    name_ = std::move(other.name_);
    attributes_ = std::move(other.attributes_);
    text_ = std::move(other.text_);
    children_ = std::move(other.children_);
  }
  return *this;
}

XMLTreeElement::~XMLTreeElement() { DestroyTreeIteratively(children_, &XMLTreeElement::children_); }

XMLTreeElement& XMLTreeElement::AddChild(const XMLTreeElement& element) {
  children_.push_back(element);
  return children_.back();
}

XMLTreeElement& XMLTreeElement::AddChild(XMLTreeElement&& element) {
  children_.push_back(std::move(element));
  return children_.back();
}

void XMLTreeElement::SetAttribute(UStringRef<UTF8> name, UStringRef<UTF8> value) {
  auto at = attributes_.find(name);
  if (at == attributes_.end()) at = attributes_.emplace(CopiedUString<UTF8>(name), CopiedUString<UTF8>()).first;
  at->second = CopiedUString<UTF8>(value);
}

const XMLTreeElement* XMLTreeElement::FindChild(UStringRef<UTF8> name) const {
  for (const XMLTreeElement& child : children_) {
    if (child.name_.Ref() == name) return &child;
  }
  return nullptr;
}

const XMLTreeElement& XMLTreeElement::GetChild(UStringRef<UTF8> name) const {
  const XMLTreeElement* child = FindChild(name);
  if (child == nullptr) throw NoSuchChildElement();
  return *child;
}

bool XMLTreeElement::HasChild(UStringRef<UTF8> name) const { return FindChild(name) != nullptr; }

UStringRef<UTF8> XMLTreeElement::GetAttribute(UStringRef<UTF8> name) const {
  const auto at = attributes_.find(name);
  if (at == attributes_.end()) throw NoSuchAttribute();
  return at->second.Ref();
}
