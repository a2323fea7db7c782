#pragma once
// The two small XML files of the mirror inbox (the site URL map and the
// gather state) are written and read the same way: tab-indented XML with
// CR LF line ends, replaced in one step so a crash or a full disk leaves the
// old file or the new one, never a cut-short file.
#include <cstdint>
#include <functional>
#include <string>

#include "foundation/text/UString.h"
#include "formats/xml/XMLElementTree.h"
#include "formats/xml/XMLWriter.h"
#include "platform/locations/FileLocation.h"

// Builds the document with `write` (which gets a writer positioned before the
// declaration) and makes it the whole content of `target`.
void ReplaceXMLFile(const FileLocation& target, const std::function<void(XMLWriterPL&)>& write);

// The file's text (a byte-order mark names its encoding, else UTF-8) parsed
// into `parser`. Throws the file errors when the file cannot be read.
void ParseXMLFile(const FileLocation& location, XMLTreeParserPL& parser);

// The value of the last attribute called exactly `name`; false when none is.
bool FindAttributeExactly(const XMLElementPL& element, const char* name, UStringRef<UTF8>& value);

// A decimal numeral of at most 32 bits, else 0.
std::uint32_t NumeralOrZero(UStringRef<UTF8> text);
