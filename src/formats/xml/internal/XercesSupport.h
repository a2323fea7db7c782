#pragma once
// Conversions between the XML library's types and the relay's, shared by the
// SAX reader and its tests. Only code inside src/formats includes this.
#include <xercesc/sax/SAXParseException.hpp>
#include <xercesc/util/XercesDefs.hpp>

#include <cstdint>

#include "foundation/text/UString.h"

// The library's UTF-16 text as UTF-8; null gives the empty text.
CopiedUString<UTF8> XMLChToUTF8(const XMLCh* text);
CopiedUString<UTF8> XMLChToUTF8(const XMLCh* text, XMLSize_t length);

// "XML parsing error: {msg} Line {num}, Character {pos}".
CopiedUString<UTF8> FormatXMLParseErrorText(UStringRef<UTF8> message, std::uint64_t line, std::uint64_t column);
CopiedUString<UTF8> FormatXMLParseError(const xercesc::SAXParseException& error);
