/*
 * Orders URLs component by component and walks, looks up and replaces the components of a path.
 * CompareURLs is the single source of both equality and order for whole URLs, so URLEquivalent,
 * Equals and Less cannot disagree; it hands paths to ComparePaths, which moves two
 * URLPathComponent cursors in step. A cursor holds only pointers into the path and must be placed
 * by First or Last before it is moved. The replace functions use the same cursor to feed a path
 * builder.
 */
#include "formats/url/URLEquivalence.h"

#include <cstring>

#include "formats/url/URLEncoding.h"
#include "formats/url/internal/URLDecodedOrder.h"

namespace {

using EquivalenceText = UStringRef<UTF8>;

int CompareBytes(EquivalenceText a, EquivalenceText b) {
  const std::uint64_t n = a.Length() < b.Length() ? a.Length() : b.Length();
  // memcmp must not be given null pointers even for a length of zero, and an empty text may hold
  // them.
  if (n != 0) {
    const int c = std::memcmp(a.Begin(), b.Begin(), n);
    if (c != 0) return c < 0 ? -1 : 1;
  }
  if (a.Length() == b.Length()) return 0;
  return a.Length() < b.Length() ? -1 : 1;
}

// Absent sorts before present; 0 when both agree.
int ComparePresence(bool a, bool b) {
  if (a == b) return 0;
  return a ? 1 : -1;
}

int ComparePaths(EquivalenceText p, EquivalenceText q) {
  // Only a shortcut: identical bytes would also compare as 0 in the walk below.
  if (CompareBytes(p, q) == 0) return 0;
  // This has to be settled before the cursors start, because SetPath drops a leading '/' and "/a"
  // and "a" would then walk alike.
  if (const int c = ComparePresence(PathBeginsWithSlash(p), PathBeginsWithSlash(q))) return c;
  URLPathComponent a;
  URLPathComponent b;
  a.First(p);
  b.First(q);
  for (;;) {
    // The path with components left sorts later; if both ended together the result is 0. "/a/"
    // sorts after "/a" because it still has an empty component.
    if (a.AtEnd() || b.AtEnd()) return ComparePresence(!a.AtEnd(), !b.AtEnd());
    // Splitting happens before decoding, so "/a%2Fb" is one component named "a/b" and differs from
    // "/a/b". Parameters are compared raw: "a;v=%31" and "a;v=1" are different.
    if (const int c = CompareURLDecoded(a.Current().Name(), b.Current().Name())) return c;
    if (const int c = CompareBytes(a.Current().Parameters(), b.Current().Parameters())) return c;
    a.Next();
    b.Next();
  }
}

// A total order on the classes of equivalent URLs: equal exactly when
// URLEquivalent holds, otherwise ordered by the first component that differs,
// taken in its decoded form. Ordering by the raw bytes instead would not be a
// strict weak ordering ("%41" ~ "A" but "%41" < "0" < "A"), and sorted
// containers keyed by URL would then duplicate keys or miss lookups.
int CompareURLs(const URLInfo& a, const URLInfo& b) {
  // Each presence test comes before its accessor, since the accessors throw when the component is
  // missing; past the test, both URLs have it or neither does.
  if (const int c = ComparePresence(a.HasScheme(), b.HasScheme())) return c;
  if (a.HasScheme()) {
    if (const int c = CompareBytes(a.Scheme(), b.Scheme())) return c;
  }
  if (const int c = ComparePresence(a.IsOpaque(), b.IsOpaque())) return c;
  // The scheme-specific part stops before '#', so fragments take no part in comparing opaque URLs.
  if (a.IsOpaque()) return CompareURLDecoded(a.SchemeSpecificPart(), b.SchemeSpecificPart());
  if (const int c = ComparePresence(a.HasAuthority(), b.HasAuthority())) return c;
  if (a.HasAuthority()) {
    if (const int c = CompareURLDecoded(a.Authority(), b.Authority())) return c;
  }
  if (const int c = ComparePresence(a.HasPath(), b.HasPath())) return c;
  if (a.HasPath()) {
    if (const int c = ComparePaths(a.Path(), b.Path())) return c;
  }
  if (const int c = ComparePresence(a.HasQuery(), b.HasQuery())) return c;
  if (a.HasQuery()) {
    if (const int c = CompareURLDecoded(a.Query(), b.Query())) return c;
  }
  if (const int c = ComparePresence(a.HasFragment(), b.HasFragment())) return c;
  if (a.HasFragment()) return CompareURLDecoded(a.Fragment(), b.Fragment());
  return 0;
}

// Returns end, not null, when the byte is absent, so the result can serve directly as the end of a
// segment.
const std::uint8_t* EquivalenceFindByteIn(const std::uint8_t* begin, const std::uint8_t* end, std::uint8_t byte) {
  const void* found = begin < end ? std::memchr(begin, byte, static_cast<std::size_t>(end - begin)) : nullptr;
  return found ? static_cast<const std::uint8_t*>(found) : end;
}

}  // namespace

bool URLEquivalent(const URLInfo& a, const URLInfo& b) { return CompareURLs(a, b) == 0; }

bool URLPathEquivalent(UStringRef<UTF8> a, UStringRef<UTF8> b) { return ComparePaths(a, b) == 0; }

bool URLInfo::Equals(EquivalenceText a, EquivalenceText b) {
  if (CompareBytes(a, b) == 0) return true;
  return URLEquivalent(URLInfo(a), URLInfo(b));
}

bool URLInfo::Less(EquivalenceText a, EquivalenceText b) {
  // Identical bytes are never less than themselves, and answering here saves scanning both texts.
  if (CompareBytes(a, b) == 0) return false;
  return CompareURLs(URLInfo(a), URLInfo(b)) < 0;
}

// --- Path components ------------------------------------------------------

URLPathSegment::URLPathSegment(const std::uint8_t* begin, const std::uint8_t* end)
    : begin_(begin), name_end_(begin < end ? end : begin), parameters_begin_(name_end_), end_(end) {
  // Both marks start at the end of the range, which means no parameters. The first separator moves
  // them together and stops the loop: "a;v=1?x" gives the name "a" and the parameters ";v=1?x".
  for (const std::uint8_t* p = begin; p < end; ++p) {
    if (*p == ';' || *p == '?') {
      name_end_ = parameters_begin_ = p;
      break;
    }
  }
}

void URLPathComponent::SetPath(UStringRef<UTF8> path) {
  path = PathWithoutLeadingSlash(path);
  path_begin_ = path.Begin();
  path_end_ = path.End();
  at_end_ = path.IsEmpty();
  // Clears the segment of an earlier path, so Current() on a path without components gives an
  // empty range.
  current_ = URLPathSegment();
}

void URLPathComponent::First(UStringRef<UTF8> path) {
  SetPath(path);
  if (!at_end_) current_ = URLPathSegment(path_begin_, EquivalenceFindByteIn(path_begin_, path_end_, '/'));
}

void URLPathComponent::Last(UStringRef<UTF8> path) {
  SetPath(path);
  if (at_end_) return;
  // Searches backwards for the byte after the last '/'. A path ending in '/' stops at once and
  // gives an empty last component.
  const std::uint8_t* start = path_end_;
  while (start > path_begin_ && start[-1] != '/') --start;
  current_ = URLPathSegment(start, path_end_);
}

// Once the end is reached, neither Next nor Previous moves the cursor again; First or Last must
// place it anew.
void URLPathComponent::Next() {
  if (at_end_) return;
  if (current_.End() >= path_end_) {
    at_end_ = true;
    return;
  }
  // End() is at a '/' here, so the next component starts one byte later. For "a/" that is the
  // path's end, giving an empty component before the walk finishes.
  const std::uint8_t* start = current_.End() + 1;
  current_ = URLPathSegment(start, EquivalenceFindByteIn(start, path_end_, '/'));
}

void URLPathComponent::Previous() {
  if (at_end_) return;
  if (current_.Begin() <= path_begin_) {
    at_end_ = true;
    return;
  }
  // The byte before the current component is the '/' that ends the previous one. In "a/b", "b"
  // begins at offset 2, so the previous range is 0 to 1, "a".
  const std::uint8_t* end = current_.Begin() - 1;
  const std::uint8_t* start = end;
  while (start > path_begin_ && start[-1] != '/') --start;
  current_ = URLPathSegment(start, end);
}

// Positions are compared as pointers, so unfinished cursors match only over the same memory, while
// two finished ones match whatever their paths.
bool URLPathComponent::SamePosition(const URLPathComponent& other) const {
  if (at_end_) return other.at_end_;
  return !other.at_end_ && current_.Begin() == other.current_.Begin();
}

URLPathSegment FirstURLPathComponent(UStringRef<UTF8> path) {
  URLPathComponent c;
  c.First(path);
  if (c.AtEnd()) throw NoSuchURLPathComponent();
  return c.Current();
}

URLPathSegment LastURLPathComponent(UStringRef<UTF8> path) {
  URLPathComponent c;
  c.Last(path);
  if (c.AtEnd()) throw NoSuchURLPathComponent();
  return c.Current();
}

bool HasURLPathComponent(UStringRef<UTF8> path, std::uint64_t index) {
  URLPathComponent c;
  c.First(path);
  // The index counts from zero and the loop also stops at the end, so a huge index costs no more
  // than one walk of the path.
  for (std::uint64_t i = 0; i < index && !c.AtEnd(); ++i) c.Next();
  return !c.AtEnd();
}

URLPathSegment NthURLPathComponent(UStringRef<UTF8> path, std::uint64_t index) {
  URLPathComponent c;
  c.First(path);
  for (std::uint64_t i = 0; i < index && !c.AtEnd(); ++i) c.Next();
  if (c.AtEnd()) throw NoSuchURLPathComponent();
  return c.Current();
}

bool LastURLPathComponentIs(UStringRef<UTF8> path, UStringRef<UTF8> text) {
  const std::uint8_t* start = path.End();
  while (start > path.Begin() && start[-1] != '/') --start;
  // The split is made on raw bytes and only then decoded, so an escaped '/' stays inside the
  // component. The text argument is compared as it stands, without decoding.
  const CopiedUString<UTF8> decoded = URLDecodeToUString(EquivalenceText(start, path.End()));
  return CompareBytes(decoded.Ref(), text) == 0;
}

CopiedUString<UTF8> ReplaceURLPathComponent(URLComponents& url, const URLPathSegment& find,
                                            const URLPathSegment& put) {
  // The walk borrows the old path, so it works on a copy of it: the builder
  // replaces the path when it is applied.
  const CopiedUString<UTF8> old_path(url.Path() ? url.Path()->Ref() : EquivalenceText());
  URLPathBuilder builder = url.PathBuilder();
  builder.Clear();
  URLPathComponent c;
  for (c.First(old_path.Ref()); !c.AtEnd(); c.Next()) {
    const URLPathSegment& segment = c.Current();
    // Follows the matching rule of ComparePaths: names decoded, parameters byte for byte. Every
    // match is replaced, not just the first.
    const bool matches = URLEncodedEquals(segment.Name(), find.Name()) &&
                         CompareBytes(segment.Parameters(), find.Parameters()) == 0;
    builder.AppendSegment(matches ? put.Text() : segment.Text());
  }
  // Copied before ApplyTo, so the returned text does not depend on what the builder holds
  // afterwards.
  CopiedUString<UTF8> rebuilt(builder.Text());
  builder.ApplyTo();
  return rebuilt;
}

CopiedUString<UTF8> ReplaceURLPathComponentInURL(UStringRef<UTF8> url, const URLPathSegment& find,
                                                 const URLPathSegment& put) {
  URLComponents components(url);
  // The returned path can be dropped, because the call has already stored it in components and
  // Compose picks it up.
  ReplaceURLPathComponent(components, find, put);
  return components.Compose();
}

CopiedUString<UTF8> ReplaceURLPathComponentInPath(UStringRef<UTF8> url, const URLPathSegment& find,
                                                  const URLPathSegment& put) {
  URLComponents components(url);
  return ReplaceURLPathComponent(components, find, put);
}
