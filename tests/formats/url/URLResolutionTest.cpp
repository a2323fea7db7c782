#include "formats/url/URLResolution.h"

#include <gtest/gtest.h>

#include <string>

#include "formats/url/URLEncoding.h"

namespace url_resolution_test {

namespace {

std::string S(const CopiedUString<UTF8>& t) { return std::string(AsStringView(t)); }
std::string Resolve(const char* reference, const char* base) {
  return S(ResolveURL(MakeRef(reference), MakeRef(base)));
}

constexpr const char* kBase = "x://a/b/c/d;p?q";

struct Case {
  const char* reference;
  const char* target;
};

// RFC 3986 section 5.4, with the scheme "x" in place of "http"; the strict
// parser's answer for "x:g".
const Case kRFCExamples[] = {
    // 5.4.1 normal examples
    {"g:h", "g:h"},
    {"g", "x://a/b/c/g"},
    {"./g", "x://a/b/c/g"},
    {"g/", "x://a/b/c/g/"},
    {"/g", "x://a/g"},
    {"//g", "x://g"},
    {"?y", "x://a/b/c/d;p?y"},
    {"g?y", "x://a/b/c/g?y"},
    {"#s", "x://a/b/c/d;p?q#s"},
    {"g#s", "x://a/b/c/g#s"},
    {"g?y#s", "x://a/b/c/g?y#s"},
    {";x", "x://a/b/c/;x"},
    {"g;x", "x://a/b/c/g;x"},
    {"g;x?y#s", "x://a/b/c/g;x?y#s"},
    {"", "x://a/b/c/d;p?q"},
    {".", "x://a/b/c/"},
    {"./", "x://a/b/c/"},
    {"..", "x://a/b/"},
    {"../", "x://a/b/"},
    {"../g", "x://a/b/g"},
    {"../..", "x://a/"},
    {"../../", "x://a/"},
    {"../../g", "x://a/g"},
    // 5.4.2 abnormal examples
    {"../../../g", "x://a/g"},
    {"../../../../g", "x://a/g"},
    {"/./g", "x://a/g"},
    {"/../g", "x://a/g"},
    {"g.", "x://a/b/c/g."},
    {".g", "x://a/b/c/.g"},
    {"g..", "x://a/b/c/g.."},
    {"..g", "x://a/b/c/..g"},
    {"./../g", "x://a/b/g"},
    {"./g/.", "x://a/b/c/g/"},
    {"g/./h", "x://a/b/c/g/h"},
    {"g/../h", "x://a/b/c/h"},
    {"g;x=1/./y", "x://a/b/c/g;x=1/y"},
    {"g;x=1/../y", "x://a/b/c/y"},
    {"g?y/./x", "x://a/b/c/g?y/./x"},
    {"g?y/../x", "x://a/b/c/g?y/../x"},
    {"g#s/./x", "x://a/b/c/g#s/./x"},
    {"g#s/../x", "x://a/b/c/g#s/../x"},
    {"x:g", "x:g"},
};

TEST(ResolveURL, AgreesWithTheRFCExamples) {
  for (const Case& c : kRFCExamples) {
    SCOPED_TRACE(c.reference);
    EXPECT_EQ(Resolve(c.reference, kBase), c.target);
  }
}

// Where this system's parsing and composition rules give another target
// than RFC 3986 does.
TEST(ResolveURL, DeviatesFromTheRFCWhereItsOwnRulesDecide) {
  const struct {
    const char* reference;
    const char* base;
    const char* target;
    const char* rfc_target;
  } cases[] = {
      // An empty segment before ".." also takes the segment before it.
      {"g//../h", kBase, "x://a/b/c/h", "x://a/b/c/g/h"},
      // An empty query is dropped.
      {"?", kBase, "x://a/b/c/d;p", "x://a/b/c/d;p?"},
      // Ports go through the authority splitting: an empty port disappears.
      {"//h:/p", kBase, "x://h/p", "x://h:/p"},
      {"//h:abc/p", kBase, "x://h/p", "x://h:abc/p"},
      // A base path copied unchanged is normalised at composition.
      {"?y", "x://a/b/./c", "x://a/b/c?y", "x://a/b/./c?y"},
      // Text before the first ':' is a scheme.
      {"./a:b", kBase, "./a:b", "x://a/b/c/a:b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reference);
    EXPECT_EQ(Resolve(c.reference, c.base), c.target);
    EXPECT_NE(std::string(c.target), c.rfc_target) << "not a deviation";
  }
}

TEST(ResolveURL, BasesWithoutPathOrAuthority) {
  EXPECT_EQ(Resolve("g", "x://a"), "x://a/g");
  EXPECT_EQ(Resolve("y", "m:z"), "m:y");
  EXPECT_EQ(Resolve("#f", "m:z"), "m:z#f");
  EXPECT_EQ(Resolve("../y", "x:a/b/c"), "x:a/y");
  EXPECT_EQ(Resolve("g", ""), "g");
  EXPECT_EQ(Resolve("//[::1]:8/p", "x://a"), "x://[::1]:8/p");
  // The base's fragment is never used.
  EXPECT_EQ(Resolve("", "x://a/b#f"), "x://a/b");
}

TEST(ResolveURL, TheQueryOfAnOpaqueURLIsNotPath) {
  struct OpaqueCase {
    const char* reference;
    const char* base;
    const char* target;
  };
  const OpaqueCase cases[] = {
      {"s:?a/../b?", kBase, "s:?a/../b?"},
      {"s:?a/..", kBase, "s:?a/.."},
      {"s:p/../q?a/../b", kBase, "s:/q?a/../b"},
      {"s:z?", kBase, "s:z"},
      // An opaque base lends its path and query as a hierarchical one would.
      {"?y", "m:z?q", "m:z?y"},
      {"", "m:z?q/w", "m:z?q/w"},
      {"y", "m:z?q/w", "m:y"},
      {"y", "m:?q", "m:y"},
  };
  for (const OpaqueCase& c : cases) {
    SCOPED_TRACE(std::string(c.reference) + " against " + c.base);
    const std::string once = Resolve(c.reference, c.base);
    EXPECT_EQ(once, c.target);
    // The result is a resolved URL: resolving it again changes nothing.
    EXPECT_EQ(Resolve(once.c_str(), c.base), once);
  }
}

TEST(ResolveURL, UserInfoMustBeAscii) {
  const std::string reference = "//caf\xC3\xA9@h/p";
  EXPECT_THROW((void)ResolveURL(MakeRef(reference), MakeRef(kBase)), URLEncodedDataNonAscii);
}

TEST(ResolveSegment, ReplacesTheLastSegmentOfTheBase) {
  EXPECT_EQ(S(ResolveSegment(MakeRef("x://h/dir/file"), MakeRef("new name"))), "x://h/dir/new%20name");
  EXPECT_EQ(S(ResolveDirectorySegment(MakeRef("x://h/dir/file"), MakeRef("sub"))), "x://h/dir/sub/");
  // The colon escaped in the reference stays escaped in the target.
  EXPECT_EQ(S(ResolveSegment(URLInfo(MakeRef("x://h/dir/")), MakeRef("a:b"))), "x://h/dir/a%3ab");
  EXPECT_EQ(S(ResolveDirectorySegment(URLInfo(MakeRef("x://h")), MakeRef("d"))), "x://h/d/");
}

TEST(ResolveURLInPlace, LeavesOnlyTheResolvedText) {
  // Longer than the inline storage, so a result built over freed text shows.
  CopiedUString<UTF8> url(MakeRef("../some/rather/long/relative/reference/that/needs/the/heap/storage"));
  ResolveURLInPlace(url, MakeRef("x://host.example/base/dir/file"));
  EXPECT_EQ(S(url), "x://host.example/base/some/rather/long/relative/reference/that/needs/the/heap/storage");
}

TEST(MergePaths, Rules) {
  const auto merge = [](const char* base, const char* ref) {
    return S(MergePaths(URLInfo(MakeRef(base)), URLInfo(MakeRef(ref))));
  };
  EXPECT_EQ(merge("x://a", "g"), "/g");
  EXPECT_EQ(merge("?q", "g"), "g");
  EXPECT_EQ(merge("x://a/b/c", "g"), "/b/g");
  EXPECT_EQ(merge("m:z", "g"), "g");
}

}  // namespace

}  // namespace url_resolution_test
