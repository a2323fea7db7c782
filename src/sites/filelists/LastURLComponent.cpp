#include "sites/filelists/LastURLComponent.h"

#include "formats/url/URLEquivalence.h"
#include "foundation/streams/PercentEncoding.h"

namespace {
constexpr std::uint64_t DecodedLimit = 256;
}  // namespace

CopiedUString<UTF8> DecodedLastURLComponent(const URLInfo& url) {
  if (!url.HasPath()) throw URLHasNoLastComponent();
  const UStringRef<UTF8> path = url.Path();
  if (path.IsEmpty()) throw URLHasNoLastComponent();
  const std::uint8_t* start = path.End();
  while (start > path.Begin() && start[-1] != '/') --start;
  const URLPathSegment component(start, path.End());
  const CopiedUString<UTF8> decoded = URLDecodeToUString(component.Name());
  const UStringRef<UTF8> all = decoded.Ref();
  return CopiedUString<UTF8>(all.Length() > DecodedLimit ? all.Slice(0, DecodedLimit) : all);
}

CopiedUString<UTF8> DecodedLastURLComponent(UStringRef<UTF8> url) { return DecodedLastURLComponent(URLInfo(url)); }
