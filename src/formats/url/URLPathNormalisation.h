#pragma once
// One canonical percent-encoding for a URL's path, so that two spellings of
// the same path (one escaping '~' and one not, upper- or lower-case digits)
// compare and cache as one.
//
//   NormaliseURLPathEncoding(MakeRef("http://h/a%7eb/c%2Fd"));  // "http://h/a~b/c%2fd"
#include "foundation/text/UString.h"

// Every path component is decoded and re-encoded keeping exactly the
// unreserved characters (letters, digits, '-', '.', '_', '~'); the URL is then
// composed again from its parts. A URL without a path comes back as it was.
// URL parsing failures propagate.
[[nodiscard]] CopiedUString<UTF8> NormaliseURLPathEncoding(UStringRef<UTF8> url);
