#pragma once
// URLComponents: the editable form of a URL. Eight optional owned parts, each
// present or absent, filled from a URLInfo or set one by one, and composed
// back into URL text. Composition is where URLs get their final shape: the
// order and separators of the parts, '.' and '..' removed from the path of
// every URL with a host, an empty query dropped, and a ':' in the first
// segment of a relative path escaped.
//
//   URLComponents url(MakeRef("x://h/old?q#f"));
//   url.ClearQuery().ClearFragment();
//   url.PathBuilder().Clear().AppendSegment(MakeRef("new file")).ApplyTo();
//   url.Compose();  // "x://h/new%20file"
//
// Caveat: apart from those two path rules nothing is escaped at composition:
// a caller that sets an unencoded query or fragment composes an invalid URL.
// Use the EncodeAndSet... setters or the builders for unencoded text.
#include <cstdint>
#include <memory>

#include "foundation/text/CharacterClass.h"
#include "foundation/text/UString.h"
#include "foundation/text/UStringRef.h"
#include "formats/url/URLInfo.h"

class URLComponents;

// Builds a path from unencoded segments joined by '/'. An empty path gets no
// trailing '/', so the first segment has no leading '/' ("a" then "b c" gives
// "a/b%20c"); composition adds the '/' when the URL has a host.
class URLPathBuilder {
 public:
  URLPathBuilder() = default;
  explicit URLPathBuilder(UStringRef<UTF8> path) : path_(path) {}

  // Appends the segment percent-encoded for a path segment ('/' becomes %2f).
  URLPathBuilder& AppendSegment(UStringRef<UTF8> segment);
  // Appends segment ';' parameter, both encoded; the ';' is written even for
  // an empty parameter.
  URLPathBuilder& AppendSegmentWithParameter(UStringRef<UTF8> segment, UStringRef<UTF8> parameter);
  // Appends an already encoded path without encoding it again.
  URLPathBuilder& AppendPath(UStringRef<UTF8> encoded_path);
  URLPathBuilder& EnsureTrailingSlash();
  URLPathBuilder& EnsureLeadingSlash();
  URLPathBuilder& StripLeadingSlash();
  URLPathBuilder& Clear();
  UStringRef<UTF8> Text() const { return path_.Ref(); }
  // Sets the target's path; only for builders made by URLComponents::PathBuilder.
  URLComponents& ApplyTo();

 private:
  friend class URLComponents;
  CopiedUString<UTF8> path_;
  URLComponents* target_ = nullptr;
};

// Builds a query of name=value pairs joined by '&', with form-style spaces.
class URLQueryBuilder {
 public:
  URLQueryBuilder();
  explicit URLQueryBuilder(UStringRef<UTF8> query);

  // The text percent-encoded with the builder's set, every space then written
  // as '+' ('%' is kept, '+' becomes %2b).
  [[nodiscard]] CopiedUString<UTF8> EncodeText(UStringRef<UTF8> text) const;
  // Appends [&]name=value unchanged; pass texts made by EncodeText.
  URLQueryBuilder& AddParameter(UStringRef<UTF8> name, UStringRef<UTF8> value);
  URLQueryBuilder& AppendRaw(UStringRef<UTF8> text);
  URLQueryBuilder& Clear();
  bool IsEmpty() const { return query_.IsEmpty(); }
  UStringRef<UTF8> Text() const { return query_.Ref(); }
  // Sets the target's query; only for builders made by URLComponents::QueryBuilder.
  URLComponents& ApplyTo();

 private:
  friend class URLComponents;
  CopiedUString<UTF8> query_;
  Ascii::CharacterClass set_;
  URLComponents* target_ = nullptr;
};

class URLComponents {
 public:
  using Text = UStringRef<UTF8>;

  URLComponents() = default;
  // Throws InvalidPortNumber when the text has a port that is not a number.
  explicit URLComponents(Text url);
  explicit URLComponents(const URLInfo& url);
  URLComponents(const URLComponents&) = delete;
  URLComponents& operator=(const URLComponents&) = delete;

  // Copies each component the URL has; parts it lacks keep their value.
  URLComponents& Assign(const URLInfo& url);
  [[nodiscard]] CopiedUString<UTF8> Compose() const;

  URLComponents& SetScheme(Text scheme);
  URLComponents& SetSchemeSpecificPart(Text part);
  URLComponents& SetUserInfo(Text user_info);
  // A bare IPv6 address (a text with ':' not starting with '[') is bracketed.
  URLComponents& SetHost(Text host);
  URLComponents& SetPort(std::uint32_t port);
  URLComponents& SetPath(Text path);
  // Path from zero-terminated text: a byte of 0x80 or above throws
  // URLPathNonAscii and leaves the path as it was.
  URLComponents& SetPath(const char* path);
  URLComponents& SetQuery(Text query);
  URLComponents& SetFragment(Text fragment);
  // Replaces user info, host and port from one authority text. The first '@'
  // ends the user info; an empty or invalid port is dropped without error.
  URLComponents& SetAuthority(Text authority);
  URLComponents& EncodeAndSetUserInfo(Text user_info);
  URLComponents& EncodeAndSetQuery(Text query);
  URLComponents& EncodeAndSetFragment(Text fragment);

  URLComponents& ClearSchemeSpecificPart();
  URLComponents& ClearUserInfo();
  URLComponents& ClearHost();
  URLComponents& ClearPort();
  URLComponents& ClearPath();
  URLComponents& ClearQuery();
  URLComponents& ClearFragment();
  URLComponents& ClearAuthority();
  URLComponents& Clear();

  // Builders starting from the current path or query, targeting this object.
  URLPathBuilder PathBuilder();
  URLQueryBuilder QueryBuilder();

  // The parts as held; null when absent.
  const CopiedUString<UTF8>* Scheme() const { return scheme_.get(); }
  const CopiedUString<UTF8>* SchemeSpecificPart() const { return scheme_specific_part_.get(); }
  const CopiedUString<UTF8>* UserInfo() const { return user_info_.get(); }
  const CopiedUString<UTF8>* Host() const { return host_.get(); }
  const std::uint32_t* Port() const { return port_.get(); }
  const CopiedUString<UTF8>* Path() const { return path_.get(); }
  const CopiedUString<UTF8>* Query() const { return query_.get(); }
  const CopiedUString<UTF8>* Fragment() const { return fragment_.get(); }

 private:
  using Part = std::unique_ptr<CopiedUString<UTF8>>;
  static void Set(Part& part, Text text) { part = std::make_unique<CopiedUString<UTF8>>(text); }

  Part scheme_;
  Part scheme_specific_part_;
  Part user_info_;
  Part host_;
  std::unique_ptr<std::uint32_t> port_;
  Part path_;
  Part query_;
  Part fragment_;
};

// With the flag set, the URL with its scheme switched to "https"; with it
// clear, a byte-for-byte copy of the text. The port is kept as written.
[[nodiscard]] CopiedUString<UTF8> MakeURLWithScheme(UStringRef<UTF8> url, bool https);
[[nodiscard]] CopiedUString<UTF8> MakeURLWithHTTPScheme(UStringRef<UTF8> url);
// The relative reference made of one encoded segment ("a b:c" -> "a%20b%3ac").
[[nodiscard]] CopiedUString<UTF8> MakeSegmentReference(UStringRef<UTF8> segment);
// As MakeSegmentReference, ending in '/'.
[[nodiscard]] CopiedUString<UTF8> MakeDirectoryReference(UStringRef<UTF8> segment);
// The path with '.' and '..' segments removed. Unlike RFC 3986, an empty
// segment before '..' also takes the segment before it ("/a//../b" -> "/b").
[[nodiscard]] CopiedUString<UTF8> RemoveDotSegments(UStringRef<UTF8> path);
// '/' and the characters up to the next '/' when the path begins with '/'
// (only "/" for "//..."), else the characters up to the first '/'.
UStringRef<UTF8> FirstPathSegment(UStringRef<UTF8> path);
bool PathBeginsWithSlash(UStringRef<UTF8> path);
// The same range without a first '/'.
UStringRef<UTF8> PathWithoutLeadingSlash(UStringRef<UTF8> path);
bool StartsWithText(UStringRef<UTF8> text, UStringRef<UTF8> prefix);
