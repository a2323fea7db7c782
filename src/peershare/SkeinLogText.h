#pragma once
// SkeinLogText: client-supplied text (hashes, whole messages) made safe for a
// log line. Control bytes and DEL become \xNN, so a hash cannot end the line
// and forge the next one; every other byte is kept.
//
//   SkeinLogText(MakeRef("ab\r\nx"))  -> "ab\x0d\x0ax"
#include <string>

#include "foundation/text/UStringRef.h"

std::string SkeinLogText(UStringRef<UTF8> text);
