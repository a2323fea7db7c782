#include "encoding/PercentDecoding.h"

#include "foundation/streams/PercentEncoding.h"

CopiedUString<UTF8> URLDecodeFromCharset(UStringRef<UTF8> text, const IANANamedTextEncoding& charset,
                                         InvalidCharacterAction action) {
  if (text.IsEmpty()) return CopiedUString<UTF8>();
  const CopiedUString<UTF8> bytes = URLDecodeToUString(text);
  ICUConverter converter(charset.CName(), action, true);
  CopiedUString<UTF8> result;
  CharacterSetResult r = converter.ToUTF8(bytes.Begin(), bytes.End(), result);
  if (r.code > 0) throw r;
  return result;
}
