#include "formats/url/FileURL.h"

#include <string_view>

#include "formats/url/URLComponents.h"
#include "foundation/text/RawByteText.h"

CopiedUString<UTF8> FileURLFromLocation(const FileLocation& location) {
  URLComponents url;
  url.SetScheme(MakeRef("file"));
  const CopiedUString<UTF8> path =
      location.IsRaw() ? BinaryToUTF8String(location.Raw().Ref()) : location.ToText();
  url.SetAuthority(UStringRef<UTF8>());
  URLPathBuilder builder;
  builder.EnsureLeadingSlash();
  // Every piece between '/'s becomes one encoded segment, the empty piece
  // before a leading '/' included (the builder's "/" absorbs it).
  const std::uint8_t* piece = path.Begin();
  for (const std::uint8_t* p = path.Begin();; ++p) {
    if (p == path.End() || *p == '/') {
      builder.AppendSegment(UStringRef<UTF8>(piece, p));
      if (p == path.End()) break;
      piece = p + 1;
    }
  }
  url.SetPath(builder.Text());
  return url.Compose();
}
