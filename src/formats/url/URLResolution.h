#pragma once
// Reference resolution: turns a URL reference (absolute, network-path,
// absolute-path or relative-path, with query and fragment) into a target URL
// relative to a base, by the steps of RFC 3986 section 5.2. The target is
// assembled in a URLComponents and composed, so its rules apply to every
// result: the path of a URL with a host is normalised, an empty query is
// dropped, and a ':' in the first segment of a relative path is escaped.
// The opaque part of an opaque URL ("s:a/b?q") holds any '?', but for
// resolution what follows its first '?' is the query, as RFC 3986 reads it:
// dot segments are removed from "a/b" only, and the query comes out as it
// went in, so resolving a result again gives the same result.
//
//   ResolveURL(MakeRef("../g"), MakeRef("x://a/b/c/d"));   // "x://a/b/g"
//   ResolveSegment(MakeRef("x://h/dir/file"), MakeRef("new name"));
//                                                         // "x://h/dir/new%20name"
//
// Caveat: the reference comes first and the base second, except in
// ResolveSegment, ResolveDirectorySegment and MergePaths, which take the base
// first. Whatever precedes the first ':' is a scheme, so "./a:b" is an
// absolute URL and comes back unchanged.
#include "foundation/text/UString.h"
#include "foundation/text/UStringRef.h"
#include "formats/url/URLInfo.h"

[[nodiscard]] CopiedUString<UTF8> ResolveURLReference(const URLInfo& reference, const URLInfo& base);
[[nodiscard]] CopiedUString<UTF8> ResolveURL(UStringRef<UTF8> reference, UStringRef<UTF8> base);
// Replaces the text of url by its resolution against base.
void ResolveURLInPlace(CopiedUString<UTF8>& url, UStringRef<UTF8> base);

// The base's last segment replaced by the encoded segment.
[[nodiscard]] CopiedUString<UTF8> ResolveSegment(UStringRef<UTF8> base, UStringRef<UTF8> segment);
[[nodiscard]] CopiedUString<UTF8> ResolveSegment(const URLInfo& base, UStringRef<UTF8> segment);
// As ResolveSegment, with a result ending in '/'.
[[nodiscard]] CopiedUString<UTF8> ResolveDirectorySegment(UStringRef<UTF8> base, UStringRef<UTF8> segment);
[[nodiscard]] CopiedUString<UTF8> ResolveDirectorySegment(const URLInfo& base, UStringRef<UTF8> segment);

// The merged path of a relative-path reference; the reference must have a path.
[[nodiscard]] CopiedUString<UTF8> MergePaths(const URLInfo& base, const URLInfo& reference);
