#include "formats/url/URLResolution.h"

#include "formats/url/URLComponents.h"

namespace {

using ResolutionText = UStringRef<UTF8>;

// The path and the query that resolution works on. They are the URL's own,
// except for an opaque URL: its opaque part runs to the fragment and holds
// any '?', yet what follows the first '?' is a query and not path. Were the
// query taken as path, dot-segment removal would eat into it ("s:?a/.."
// becoming "s:/") and a '?' left inside the path would turn into a query
// mark when the result is read again, so a second resolution of the result
// would give something else.
struct PathAndQuery {
  bool hasPath = false;
  ResolutionText path;
  bool hasQuery = false;
  ResolutionText query;
};

PathAndQuery PathAndQueryOf(const URLInfo& u) {
  PathAndQuery p;
  if (u.IsOpaque() && u.HasOpaquePart()) {
    const ResolutionText part = u.Path();
    const std::uint8_t* mark = part.Begin();
    while (mark != part.End() && *mark != '?') ++mark;
    if (mark != part.End()) {
      p.path = ResolutionText(part.Begin(), mark);
      p.hasPath = !p.path.IsEmpty();
      p.hasQuery = true;
      p.query = ResolutionText(mark + 1, part.End());
      return p;
    }
  }
  p.hasPath = u.HasPath();
  if (p.hasPath) p.path = u.Path();
  p.hasQuery = u.HasQuery();
  if (p.hasQuery) p.query = u.Query();
  return p;
}

CopiedUString<UTF8> Merge(const URLInfo& base, const PathAndQuery& b, ResolutionText r) {
  if (base.HasAuthority() && !b.hasPath) {
    CopiedUString<UTF8> merged(MakeRef("/"));
    merged.AppendText(r);
    return merged;
  }
  if (!b.hasPath) return CopiedUString<UTF8>(r);
  const std::uint8_t* cut = b.path.End();
  while (cut > b.path.Begin() && cut[-1] != '/') --cut;
  CopiedUString<UTF8> merged(ResolutionText(b.path.Begin(), cut));
  merged.AppendText(r);
  return merged;
}

// Authority, path and query of a reference that has an authority.
void TakeAuthorityPathAndQuery(const URLInfo& r, URLComponents& t) {
  t.SetAuthority(r.Authority());
  if (r.HasPath()) t.SetPath(RemoveDotSegments(r.Path()).Ref());
  if (r.HasQuery()) t.SetQuery(r.Query());
}

}  // namespace

CopiedUString<UTF8> ResolveURLReference(const URLInfo& r, const URLInfo& b) {
  URLComponents t;
  const PathAndQuery rp = PathAndQueryOf(r);
  if (r.HasScheme()) {
    t.SetScheme(r.Scheme());
    if (r.HasAuthority()) t.SetAuthority(r.Authority());
    if (rp.hasPath) t.SetPath(RemoveDotSegments(rp.path).Ref());
    if (rp.hasQuery) t.SetQuery(rp.query);
  } else if (r.HasAuthority()) {
    TakeAuthorityPathAndQuery(r, t);
    if (b.HasScheme()) t.SetScheme(b.Scheme());
  } else {
    const PathAndQuery bp = PathAndQueryOf(b);
    if (rp.hasPath) {
      if (PathBeginsWithSlash(rp.path)) {
        t.SetPath(RemoveDotSegments(rp.path).Ref());
      } else {
        t.SetPath(RemoveDotSegments(Merge(b, bp, rp.path).Ref()).Ref());
      }
      if (rp.hasQuery) t.SetQuery(rp.query);
    } else {
      if (bp.hasPath) t.SetPath(bp.path);
      if (rp.hasQuery) {
        t.SetQuery(rp.query);
      } else if (bp.hasQuery) {
        t.SetQuery(bp.query);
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
  return Merge(base, PathAndQueryOf(base), PathAndQueryOf(reference).path);
}
