#pragma once
// The decoded name of a URL's last path component, as site file lists name
// their files: "http://h/a/b%20c;v=1" gives "b c".
#include "foundation/errors/Exceptions.h"
#include "foundation/text/UString.h"
#include "formats/url/URLInfo.h"

// The URL has no path (or an empty one) to take a component from.
VLT_DECLARE_EXCEPTION(URLHasNoLastComponent, DebuggableException);

// The text after the path's last '/' (the whole path without one; empty
// after a final '/'), up to its first ';' or '?', percent-decoded and cut to
// 256 bytes.
CopiedUString<UTF8> DecodedLastURLComponent(const URLInfo& url);
CopiedUString<UTF8> DecodedLastURLComponent(UStringRef<UTF8> url);
