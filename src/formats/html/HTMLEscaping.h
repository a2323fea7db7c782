#pragma once
// Text placed into the relay's HTML pages: any text that came from outside
// (URLs, error texts of downloads, site names) goes through EscapeHTML so
// that it shows as text and never becomes markup.
//
//   EscapeHTML(MakeRef("a<b & \"c\""));   // "a&lt;b &amp; &quot;c&quot;"
#include "foundation/text/UString.h"
#include "foundation/text/UStringRef.h"

// '<', '>', '&' and '"' as their named references, a NUL byte as "&#00;";
// every other byte is copied.
[[nodiscard]] CopiedUString<UTF8> EscapeHTML(UStringRef<UTF8> text);
