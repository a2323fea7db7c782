#include "encoding/ASCIIText.h"

#include <string>

#include "encoding/ICUConverter.h"

CopiedUString<UTF8> ASCIIRangeToText(ByteRange bytes) {
  CopiedUString<UTF8> text;
  if (bytes.IsEmpty()) return text;
  ICUConverter ascii("US-ASCII", InvalidCharacterAction::Stop);
  CharacterSetResult result = ascii.ToUTF8(bytes.begin, bytes.end, text);
  if (result.code > 0) throw result;
  return text;
}

CopiedUString<UTF8> TextFromLineNumber(std::uint64_t value) {
  const std::string digits = std::to_string(value);
  return ASCIIRangeToText(ByteRange(std::string_view(digits)));
}
