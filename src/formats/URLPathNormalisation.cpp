#include "formats/URLPathNormalisation.h"

#include "formats/URLComponents.h"
#include "formats/URLEncoding.h"
#include "formats/URLEquivalence.h"
#include "formats/URLInfo.h"
#include "foundation/PercentEncoding.h"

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
