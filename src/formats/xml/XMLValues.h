#pragma once
// Typed values in the relay's XML records: texts, booleans and unsigned 32-bit
// numbers read from XMLTreeElement nodes and written through XMLTextWriter,
// in the fixed text forms the relay's files use. (Hash values, which belong to
// the crypto library's types, are in crypto/digests/XMLHashValue.h.)
//
//   bool done;
//   ReadXMLBool(record.GetChild(MakeRef("Done")), done);
//   writer.StartElement("Done"); WriteXMLBool(writer, done); writer.EndElement();
//
// Booleans are written "true" or "false"; a text reads as false only when it
// is exactly "0" or "false", every other text (the empty one included) reads
// as true. The readers write their output only on success.
#include <cstdint>
#include <string>

#include "formats/xml/XMLTextWriter.h"
#include "formats/xml/XMLTreeElement.h"
#include "foundation/text/UString.h"

// The element's text, byte for byte.
void ReadXMLText(const XMLTreeElement& element, CopiedUString<UTF8>& out);
void ReadXMLText(const XMLTreeElement& element, AutoUString<UTF8>& out);
void ReadXMLText(const XMLTreeElement& element, std::string& out);
// A named attribute's value; NoSuchAttribute when it is missing.
void ReadXMLAttributeText(const XMLTreeElement& element, UStringRef<UTF8> name, CopiedUString<UTF8>& out);
void ReadXMLAttributeText(const XMLTreeElement& element, UStringRef<UTF8> name, AutoUString<UTF8>& out);
void ReadXMLAttributeText(const XMLTreeElement& element, UStringRef<UTF8> name, std::string& out);

bool ReadXMLBool(const XMLTreeElement& element, bool& out);
// False when the element has no such attribute.
bool ReadXMLBoolAttribute(const XMLTreeElement& element, UStringRef<UTF8> name, bool& out);
// Decimal digits only: NotANumeral for anything else (an empty text, a sign,
// a blank), NumeralTooLarge above 4294967295.
void ReadXMLUInt32(const XMLTreeElement& element, std::uint32_t& out);

// "true" or "false".
UStringRef<UTF8> BoolText(bool value);
void WriteXMLBool(XMLTextWriter& writer, bool value);
void WriteXMLBoolAttribute(XMLTextWriter& writer, UStringRef<UTF8> name, bool value);
// As a CDATA section or escaped, as XMLTextWriter::WriteChoosingCDATA decides.
void WriteXMLString(XMLTextWriter& writer, UStringRef<UTF8> text);
void WriteXMLAttribute(XMLTextWriter& writer, UStringRef<UTF8> name, UStringRef<UTF8> value);
void WriteXMLAttribute(XMLTextWriter& writer, UStringRef<UTF8> name, const std::string& value);
