#include "formats/url/URLPathNormalisation.h"

#include "formats/url/URLComponents.h"
#include "formats/url/URLEncoding.h"
#include "formats/url/URLEquivalence.h"
#include "formats/url/URLInfo.h"
#include "foundation/streams/PercentEncoding.h"

CopiedUString<UTF8> NormaliseURLPathEncoding(UStringRef<UTF8> url) {
  const URLInfo info(url);
  if (!info.HasPath()) return CopiedUString<UTF8>(url);
  URLComponents components(info);
  URLPathBuilder builder = components.PathBuilder();
  builder.Clear();
  const UStringRef<UTF8> path = info.Path();
  URLPathComponent component;
  for (component.First(path); !component.AtEnd(); component.Next()) {
    const CopiedUString<UTF8> decoded = URLDecodeToUString(component.Current().Text());
    builder.AppendSegment(URLEncodeToUString(decoded.Ref(), URLUnreservedCharacters()).Ref());
  }
  // The builder writes segments without a leading '/'; an absolute path must
  // stay absolute when no host puts the '/' back.
  if (!path.IsEmpty() && path.First() == '/') builder.EnsureLeadingSlash();
  builder.ApplyTo();
  return components.Compose();
}
