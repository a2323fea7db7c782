#include "formats/URLResolution.h"

#include "formats/URLComponents.h"

namespace {

// Authority, path and query of a reference that has an authority.
void TakeAuthorityPathAndQuery(const URLInfo& r, URLComponents& t) {
  t.SetAuthority(r.Authority());
  if (r.HasPath()) t.SetPath(RemoveDotSegments(r.Path()).Ref());
  if (r.HasQuery()) t.SetQuery(r.Query());
}

}  // namespace

CopiedUString<UTF8> ResolveURLReference(const URLInfo& r, const URLInfo& b) {
  URLComponents t;
  if (r.HasScheme()) {
    t.SetScheme(r.Scheme());
    if (r.HasAuthority()) t.SetAuthority(r.Authority());
    if (r.HasPath()) t.SetPath(RemoveDotSegments(r.Path()).Ref());
    if (r.HasQuery()) t.SetQuery(r.Query());
  } else if (r.HasAuthority()) {
    TakeAuthorityPathAndQuery(r, t);
    if (b.HasScheme()) t.SetScheme(b.Scheme());
  } else {
    if (r.HasPath()) {
      if (PathBeginsWithSlash(r.Path())) {
        t.SetPath(RemoveDotSegments(r.Path()).Ref());
      } else {
        t.SetPath(RemoveDotSegments(MergePaths(b, r).Ref()).Ref());
      }
      if (r.HasQuery()) t.SetQuery(r.Query());
    } else {
      if (b.HasPath()) t.SetPath(b.Path());
      if (r.HasQuery()) {
        t.SetQuery(r.Query());
      } else if (b.HasQuery()) {
        t.SetQuery(b.Query());
      }
    }
    if (b.HasAuthority()) t.SetAuthority(b.Authority());
    if (b.HasScheme()) t.SetScheme(b.Scheme());
  }
  if (r.HasFragment()) t.SetFragment(r.Fragment());
  return t.Compose();
}

CopiedUString<UTF8> ResolveURL(UStringRef<UTF8> reference, UStringRef<UTF8> base) {
  return ResolveURLReference(URLInfo(reference), URLInfo(base));
}

void ResolveURLInPlace(CopiedUString<UTF8>& url, UStringRef<UTF8> base) {
  // The result is built completely before the variable's text is replaced;
  // the reference may not be read after that.
  CopiedUString<UTF8> resolved = ResolveURL(url.Ref(), base);
  url = std::move(resolved);
}

CopiedUString<UTF8> ResolveSegment(const URLInfo& base, UStringRef<UTF8> segment) {
  const CopiedUString<UTF8> reference = MakeSegmentReference(segment);
  return ResolveURLReference(URLInfo(reference.Ref()), base);
}

CopiedUString<UTF8> ResolveSegment(UStringRef<UTF8> base, UStringRef<UTF8> segment) {
  return ResolveSegment(URLInfo(base), segment);
}

CopiedUString<UTF8> ResolveDirectorySegment(const URLInfo& base, UStringRef<UTF8> segment) {
  const CopiedUString<UTF8> reference = MakeDirectoryReference(segment);
  return ResolveURLReference(URLInfo(reference.Ref()), base);
}

CopiedUString<UTF8> ResolveDirectorySegment(UStringRef<UTF8> base, UStringRef<UTF8> segment) {
  return ResolveDirectorySegment(URLInfo(base), segment);
}

CopiedUString<UTF8> MergePaths(const URLInfo& base, const URLInfo& reference) {
  const UStringRef<UTF8> r = reference.Path();
  if (base.HasAuthority() && !base.HasPath()) {
    CopiedUString<UTF8> merged(MakeRef("/"));
    merged.AppendText(r);
    return merged;
  }
  if (!base.HasPath()) return CopiedUString<UTF8>(r);
  const UStringRef<UTF8> b = base.Path();
  const std::uint8_t* cut = b.End();
  while (cut > b.Begin() && cut[-1] != '/') --cut;
  CopiedUString<UTF8> merged(UStringRef<UTF8>(b.Begin(), cut));
  merged.AppendText(r);
  return merged;
}
