#include "formats/xml/XMLValues.h"

#include "foundation/numbers/Numerals.h"

namespace {

const UStringRef<UTF8> kTrue = MakeRef("true");
const UStringRef<UTF8> kFalse = MakeRef("false");

bool BoolFromText(UStringRef<UTF8> text) { return !(text == MakeRef("0") || text == kFalse); }

}  // namespace

void ReadXMLText(const XMLTreeElement& element, CopiedUString<UTF8>& out) { out = element.TextCopy(); }
void ReadXMLText(const XMLTreeElement& element, AutoUString<UTF8>& out) { out = AutoUString<UTF8>(element.Text()); }
void ReadXMLText(const XMLTreeElement& element, std::string& out) { out = std::string(AsStringView(element.Text())); }

void ReadXMLAttributeText(const XMLTreeElement& element, UStringRef<UTF8> name, CopiedUString<UTF8>& out) {
  out = CopiedUString<UTF8>(element.GetAttribute(name));
}
void ReadXMLAttributeText(const XMLTreeElement& element, UStringRef<UTF8> name, AutoUString<UTF8>& out) {
  out = AutoUString<UTF8>(element.GetAttribute(name));
}
void ReadXMLAttributeText(const XMLTreeElement& element, UStringRef<UTF8> name, std::string& out) {
  out = std::string(AsStringView(element.GetAttribute(name)));
}

bool ReadXMLBool(const XMLTreeElement& element, bool& out) {
  out = BoolFromText(element.Text());
  return out;
}

bool ReadXMLBoolAttribute(const XMLTreeElement& element, UStringRef<UTF8> name, bool& out) {
  out = element.HasAttribute(name) && BoolFromText(element.GetAttribute(name));
  return out;
}

void ReadXMLUInt32(const XMLTreeElement& element, std::uint32_t& out) {
  const std::uint64_t value = NumeralToUInt64(element.Text());
  if (value > 0xFFFFFFFFu) throw NumeralTooLarge();
  out = static_cast<std::uint32_t>(value);
}

UStringRef<UTF8> BoolText(bool value) { return value ? kTrue : kFalse; }

void WriteXMLBool(XMLTextWriter& writer, bool value) { writer.WriteText(BoolText(value)); }

void WriteXMLBoolAttribute(XMLTextWriter& writer, UStringRef<UTF8> name, bool value) {
  writer.AddAttribute(name, BoolText(value));
}

void WriteXMLString(XMLTextWriter& writer, UStringRef<UTF8> text) { writer.WriteChoosingCDATA(text); }

void WriteXMLAttribute(XMLTextWriter& writer, UStringRef<UTF8> name, UStringRef<UTF8> value) {
  writer.AddAttribute(name, value);
}

void WriteXMLAttribute(XMLTextWriter& writer, UStringRef<UTF8> name, const std::string& value) {
  writer.AddAttribute(name, MakeRef(value));
}
