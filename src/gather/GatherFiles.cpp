/*
 * Writes XML through a memory buffer into a file, and reads it back with small lookup helpers.
 */
#include "gather/GatherFiles.h"

#include "encoding/TextFiles.h"
#include "foundation/numbers/Numerals.h"
#include "foundation/streams/ByteStreams.h"
#include "foundation/streams/LineFraming.h"
#include "platform/files/WholeFiles.h"

void ReplaceXMLFile(const FileLocation& target, const std::function<void(XMLWriterPL&)>& write) {
  // The whole document is built in memory first, so an exception from the callback leaves the
  // target untouched.
  std::string text;
  StringReceiver sink(&text);
  LineFlattener lines(CRLFText.Begin(), CRLFText.End(), sink);
  XMLWriterPL writer(lines, XMLWriterPL::Indented);
  write(writer);
  // WriteWholeFile writes a sibling, flushes it and renames it over the target.
  WriteWholeFile(ByteRange(text), target);
}

void ParseXMLFile(const FileLocation& location, XMLTreeParserPL& parser) {
  const CopiedUString<UTF8> text = ReadTextFile(location, IANANamedTextEncoding("UTF-8"));
  parser.Parse(text.Ref());
}

bool FindAttributeExactly(const XMLElementPL& element, const char* name, UStringRef<UTF8>& value) {
  bool found = false;
  const UStringRef<UTF8> wanted = MakeRef(name);
  for (const XMLAttribute& attribute : element.Attributes()) {
    if (attribute.name.Ref() == wanted) {
      // The loop goes on after a match so that a later duplicate overwrites it; without a match
      // the caller's value is unchanged.
      value = attribute.value.Ref();
      found = true;
    }
  }
  return found;
}

// A result of 0 may mean either a stored zero or unusable text.
std::uint32_t NumeralOrZero(UStringRef<UTF8> text) { return NumeralToUInt32OrDefault(text, 0); }
