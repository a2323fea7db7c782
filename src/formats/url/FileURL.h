#pragma once
// "file" URLs of local locations, for code that hands local files on as URLs.
//
//   FileURLFromLocation(FileLocation(MakeRef("/var/opt/a b")))   // "file:///var/opt/a%20b"
//
// The host is empty, every path segment is percent-encoded for a path
// segment, and '.' and '..' segments are resolved; a relative location gets
// a leading '/'.
//
// Caveat: a location held as raw bytes (a name that is not valid UTF-8)
// cannot be made into URL text and throws UnrepresentableBinaryStringU8.
#include "foundation/text/UString.h"
#include "platform/locations/FileLocation.h"

[[nodiscard]] CopiedUString<UTF8> FileURLFromLocation(const FileLocation& location);
