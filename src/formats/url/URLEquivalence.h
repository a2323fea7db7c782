#pragma once
// URL equivalence and path components.
//
// Two URL texts are equivalent when they differ only in percent-escapes
// (URLInfo::Equals); URLInfo::Less orders texts so that equivalent forms fall
// on one key of a sorted container:
//
//   std::map<CopiedUString<UTF8>, Entry, URLTextLess> by_url;
//
// Comparison is case-sensitive (scheme and host included) and knows no
// default ports: "x://h:80/" and "x://h/" are different URLs.
//
// The second half walks the '/'-separated components of a URL path, each
// split into a name and its parameters (from the first ';' or '?').
//
//   URLPathComponent c;
//   for (c.First(MakeRef("/a;v=1/b")); !c.AtEnd(); c.Next()) c.Current().Name();  // "a", "b"
//
// Caveat: segments and cursors borrow the path text.
#include <cstdint>

#include "foundation/errors/Exceptions.h"
#include "foundation/text/UString.h"
#include "foundation/text/UStringRef.h"
#include "formats/url/URLComponents.h"
#include "formats/url/URLInfo.h"

// Component-wise equivalence: schemes byte-identical; opaque URLs by their
// scheme-specific parts after decoding; otherwise authority, query and
// fragment after decoding, and paths by URLPathEquivalent.
bool URLEquivalent(const URLInfo& a, const URLInfo& b);
// Paths agree on a leading '/' and, component by component, on the decoded
// names and the byte-identical parameters.
bool URLPathEquivalent(UStringRef<UTF8> a, UStringRef<UTF8> b);

// Comparator for sorted containers keyed by URL text.
struct URLTextLess {
  template <class A, class B>
  bool operator()(const A& a, const B& b) const {
    return URLInfo::Less(UStringRef<UTF8>(a), UStringRef<UTF8>(b));
  }
};

// A path component requested that the path does not have.
VLT_DECLARE_EXCEPTION(NoSuchURLPathComponent, DebuggableException);

// One path component: the name runs to the first ';' or '?', the parameters
// from there (included) to the end. Later ';' and '?' stay in the
// parameters; '/' and '%' are ordinary name characters. An empty (or
// reversed) range gives an empty name at its start. The text must outlive
// the segment.
class URLPathSegment {
 public:
  URLPathSegment() = default;
  URLPathSegment(const std::uint8_t* begin, const std::uint8_t* end);
  explicit URLPathSegment(UStringRef<UTF8> component) : URLPathSegment(component.Begin(), component.End()) {}

  UStringRef<UTF8> Text() const { return UStringRef<UTF8>(begin_, end_); }
  UStringRef<UTF8> Name() const { return UStringRef<UTF8>(begin_, name_end_); }
  UStringRef<UTF8> Parameters() const { return UStringRef<UTF8>(parameters_begin_, end_); }
  const std::uint8_t* Begin() const { return begin_; }
  const std::uint8_t* End() const { return end_; }

 private:
  const std::uint8_t* begin_ = nullptr;
  const std::uint8_t* name_end_ = nullptr;
  const std::uint8_t* parameters_begin_ = nullptr;
  const std::uint8_t* end_ = nullptr;
};

// Cursor over the components of a path after one leading '/' is removed, so
// "" and "/" have no components and "/a/" has "a" and an empty last one.
class URLPathComponent {
 public:
  void First(UStringRef<UTF8> path);
  void Last(UStringRef<UTF8> path);
  void Next();
  void Previous();
  bool SamePosition(const URLPathComponent& other) const;
  bool AtEnd() const { return at_end_; }
  const URLPathSegment& Current() const { return current_; }

 private:
  void SetPath(UStringRef<UTF8> path);

  const std::uint8_t* path_begin_ = nullptr;
  const std::uint8_t* path_end_ = nullptr;
  URLPathSegment current_;
  bool at_end_ = true;
};

URLPathSegment FirstURLPathComponent(UStringRef<UTF8> path);
URLPathSegment LastURLPathComponent(UStringRef<UTF8> path);
bool HasURLPathComponent(UStringRef<UTF8> path, std::uint64_t index);
URLPathSegment NthURLPathComponent(UStringRef<UTF8> path, std::uint64_t index);
// Whether the text after the last '/' of the path, percent-decoded, equals text.
bool LastURLPathComponentIs(UStringRef<UTF8> path, UStringRef<UTF8> text);

// Rebuilds the path of url from its components, each component whose name
// matches find's name after decoding and whose parameters equal find's
// parameters replaced by the whole text of put. Every component is appended
// through URLPathBuilder::AppendSegment, so the rebuilt path has no leading
// '/' and is encoded for a path segment. Sets and returns the rebuilt path.
CopiedUString<UTF8> ReplaceURLPathComponent(URLComponents& url, const URLPathSegment& find,
                                            const URLPathSegment& put);
[[nodiscard]] CopiedUString<UTF8> ReplaceURLPathComponentInURL(UStringRef<UTF8> url, const URLPathSegment& find,
                                                               const URLPathSegment& put);
[[nodiscard]] CopiedUString<UTF8> ReplaceURLPathComponentInPath(UStringRef<UTF8> url, const URLPathSegment& find,
                                                                const URLPathSegment& put);
