#pragma once
// Percent-decoding of a value that was encoded in another character set: the
// escapes are undone first, then the bytes are converted from that set to
// UTF-8 with the caller's invalid-character action.
//
//   URLDecodeFromCharset(MakeRef("%e9t%e9"), IANANamedTextEncoding("iso-8859-1"),
//                        InvalidCharacterAction::Stop);   // "été" in UTF-8
#include "encoding/ICUConverter.h"
#include "foundation/text/NamedText.h"
#include "foundation/text/UString.h"

// Throws ICUResult ("ucnv_open") for a set the converter library does not
// know, and the converter's CharacterSetResult for bytes the action does not
// absorb; nothing partial is returned. An empty text gives an empty result.
[[nodiscard]] CopiedUString<UTF8> URLDecodeFromCharset(UStringRef<UTF8> text, const IANANamedTextEncoding& charset,
                                                       InvalidCharacterAction action);
