#pragma once
// Protocol bytes that must be US-ASCII (header names, status lines, numbers
// written by a peer) as UTF-8 text for messages and comparisons.
//
//   CopiedUString<UTF8> name = ASCIIRangeToText(ByteRange(begin, end));
//   CopiedUString<UTF8> line = TextFromLineNumber(42);   // "42"
//
// A byte of 0x80 or more is no US-ASCII: the conversion throws its
// CharacterSetResult rather than pass it on as if it were text.
#include <cstdint>

#include "foundation/streams/ByteStreams.h"
#include "foundation/text/UString.h"

CopiedUString<UTF8> ASCIIRangeToText(ByteRange bytes);
// The number's decimal digits: no sign, no leading zeros.
CopiedUString<UTF8> TextFromLineNumber(std::uint64_t value);
