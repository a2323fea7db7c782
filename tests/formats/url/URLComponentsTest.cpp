/*
 * Checks how URLs are taken apart, changed and written back as text. URLComponents holds optional
 * parts, and Compose joins those present by its own rules, so the output may differ from the
 * parsed input. URLPathBuilder and URLQueryBuilder collect text of their own and put it into a URL
 * through ApplyTo. The rest covers the free functions for schemes, references, dot segments and
 * path prefixes.
 */
#include "formats/url/URLComponents.h"

#include <gtest/gtest.h>

#include <string>

#include "formats/url/URLEncoding.h"

namespace url_components_test {

namespace {

using Text = UStringRef<UTF8>;

std::string S(Text t) { return std::string(AsStringView(t)); }
std::string S(const CopiedUString<UTF8>& t) { return S(t.Ref()); }
std::string Compose(const char* url) { return S(URLComponents(MakeRef(url)).Compose()); }

TEST(URLComponents, ParsedTextComposesIntoNormalisedText) {
  // The port is held as a number, so "0080" comes back as 80. An empty query is dropped, but an
  // empty fragment keeps its '#'. Dot segments are resolved in the first row, which has a host,
  // while the relative "/a/../b" and the opaque "x:a/../b" keep theirs.
  struct {
    const char* in;
    const char* out;
  } const cases[] = {
      {"x://u:p@h:80/a/./b/../c?q#f", "x://u:p@h:80/a/c?q#f"},
      {"x://h", "x://h"},
      {"x://h/", "x://h/"},
      {"x://h:0080/", "x://h:80/"},
      {"x://h:/p", "x://h/p"},
      {"x://[::1]:8080", "x://[::1]:8080"},
      {"x:/p?", "x:/p"},
      {"x:/p#", "x:/p#"},
      {"x:a/../b", "x:a/../b"},
      {"/a/../b", "/a/../b"},
      {"a:b?q#f", "a:b?q#f"},
      {"//h/x", "//h/x"},
      {"//h//x", "//h//x"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Compose(c.in), c.out);
  }
  // The number does not fit in 32 bits. Parsing a whole URL throws here, whereas SetAuthority
  // drops a port it can't read.
  EXPECT_THROW(URLComponents(MakeRef("x://h:99999999999/")), InvalidPortNumber);
}

TEST(URLComponents, CompositionRulesForPartsSetByCode) {
  EXPECT_EQ(S(URLComponents().Compose()), "");
  EXPECT_EQ(S(URLComponents().SetFragment(MakeRef("f")).Compose()), "#f");
  EXPECT_EQ(S(URLComponents().SetFragment(MakeRef("")).Compose()), "#");
  // A scheme-specific part hides everything but scheme and fragment.
  EXPECT_EQ(S(URLComponents()
                  .SetScheme(MakeRef("a"))
                  .SetSchemeSpecificPart(MakeRef("b"))
                  .SetHost(MakeRef("h"))
                  .SetPath(MakeRef("/p"))
                  .SetQuery(MakeRef("q"))
                  .SetFragment(MakeRef("f"))
                  .Compose()),
            "a:b#f");
  // A scheme that is present but empty still writes its ':'.
  EXPECT_EQ(S(URLComponents().SetScheme(MakeRef("")).SetPath(MakeRef("p")).Compose()), ":p");
  // User info and port need a host.
  EXPECT_EQ(S(URLComponents().SetUserInfo(MakeRef("u")).SetPort(80).SetPath(MakeRef("/p")).Compose()), "/p");
  // Present-and-empty differs from absent.
  EXPECT_EQ(S(URLComponents().SetHost(MakeRef("h")).SetPath(MakeRef("")).Compose()), "//h/");
  EXPECT_EQ(S(URLComponents().SetHost(MakeRef("h")).Compose()), "//h");
  // With a host, a relative path first gets a '/' and then has its dot segments resolved: "a/../b"
  // becomes "/b".
  EXPECT_EQ(S(URLComponents().SetHost(MakeRef("h")).SetPath(MakeRef("a/../b")).Compose()), "//h/b");
  // The path already starts with a slash, so none is added and the empty first segment survives.
  EXPECT_EQ(S(URLComponents().SetHost(MakeRef("h")).SetPath(MakeRef("//x")).Compose()), "//h//x");
  EXPECT_EQ(S(URLComponents().SetPath(MakeRef("//x")).Compose()), "//x");
  // A ':' in a first relative segment would read back as a scheme.
  EXPECT_EQ(S(URLComponents().SetPath(MakeRef("a:b/c:d")).Compose()), "a%3ab/c:d");
  // With a scheme in front, the colon can't be misread and stays unescaped.
  EXPECT_EQ(S(URLComponents().SetScheme(MakeRef("x")).SetPath(MakeRef("a:b")).Compose()), "x:a:b");
  EXPECT_EQ(S(URLComponents().SetHost(MakeRef("::1")).Compose()), "//[::1]");
  // An empty query is left out even when set by code, as it is after parsing.
  EXPECT_EQ(S(URLComponents().SetHost(MakeRef("h")).SetQuery(MakeRef("")).Compose()), "//h");
}

// A colon is what triggers the brackets, so "host:80" becomes "[host:80]": SetHost takes a host
// alone, and a port must go through SetPort or SetAuthority. Text already in brackets is not
// wrapped twice, and an empty host counts as present.
TEST(URLComponents, SetHostBracketsBareIPv6Addresses) {
  struct {
    const char* in;
    const char* held;
  } const cases[] = {{"fe80::1", "[fe80::1]"}, {"[fe80::1]", "[fe80::1]"}, {"host:80", "[host:80]"},
                     {"host", "host"},         {"", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    URLComponents url;
    url.SetHost(MakeRef(c.in));
    ASSERT_NE(url.Host(), nullptr);
    EXPECT_EQ(S(*url.Host()), c.held);
  }
}

TEST(URLComponents, SetAuthoritySplitsAtTheFirstAtSignAndDropsBadPorts) {
  struct {
    const char* in;
    const char* composed;
  } const cases[] = {
      {"user:pw@[::1]:8080", "//user:pw@[::1]:8080"},
      {"h:abc", "//h"},
      {"h:", "//h"},
      {"h:0", "//h:0"},
      // Without a closing bracket the port ':' is the first after the '['.
      {"[::1", "//["},
      {"[::1:80", "//["},
      {"::1", "//"},
      {"", "//"},
  };
  // 'a@b@c': the first '@' ends the user info, the host is 'b@c'.
  URLComponents first_at;
  first_at.SetAuthority(MakeRef("a@b@c"));
  EXPECT_EQ(S(*first_at.UserInfo()), "a");
  EXPECT_EQ(S(*first_at.Host()), "b@c");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    URLComponents url;
    // The old values show that SetAuthority replaces the whole authority. "h:abc" must give "//h",
    // with neither "old@" nor port 1 left over.
    url.SetUserInfo(MakeRef("old")).SetPort(1);
    url.SetAuthority(MakeRef(c.in));
    EXPECT_EQ(S(url.Compose()), c.composed);
  }
  URLComponents parts;
  parts.SetAuthority(MakeRef("user:pw@[::1]:8080"));
  EXPECT_EQ(S(*parts.UserInfo()), "user:pw");
  EXPECT_EQ(S(*parts.Host()), "[::1]");
  EXPECT_EQ(*parts.Port(), 8080u);

  const std::string non_ascii = "caf\xC3\xA9@h";
  URLComponents refused;
  refused.SetHost(MakeRef("old"));
  EXPECT_THROW(refused.SetAuthority(MakeRef(non_ascii)), URLEncodedDataNonAscii);
  // The earlier host is gone after the exception, so a caller that catches it can't go on with the
  // old authority.
  EXPECT_EQ(refused.Host(), nullptr);
  EXPECT_EQ(refused.UserInfo(), nullptr);
}

TEST(URLComponents, SetPathFromZeroTerminatedTextRefusesNonAscii) {
  URLComponents url;
  url.SetPath("/ok");
  // The bytes are checked before the path is stored, so "/ok" survives the refusal, unlike the
  // host after a refused SetAuthority.
  EXPECT_THROW(url.SetPath("/caf\xC3\xA9"), URLPathNonAscii);
  EXPECT_EQ(S(*url.Path()), "/ok");
}

TEST(URLComponents, EncodeAndSetUsesEachComponentsCharacters) {
  // Each setter escapes what would end or break its own component: '@' in the user info, '#' in
  // the query and fragment. '/' and '?' have no special meaning inside a query or fragment and
  // stay.
  URLComponents url;
  url.SetHost(MakeRef("h"))
      .EncodeAndSetUserInfo(MakeRef("a@b c"))
      .EncodeAndSetQuery(MakeRef("a b/c?d#"))
      .EncodeAndSetFragment(MakeRef("x y/?#"));
  EXPECT_EQ(S(url.Compose()), "//a%40b%20c@h?a%20b/c?d%23#x%20y/?%23");
}

TEST(URLComponents, AssignKeepsPartsTheUrlLacks) {
  URLComponents url(MakeRef("x://h/p?q#f"));
  // "/other" has only a path, so only the path is replaced; scheme, host, query and fragment stay.
  // Code that wants a fresh URL must call Clear first.
  url.Assign(URLInfo(MakeRef("/other")));
  EXPECT_EQ(S(url.Compose()), "x://h/other?q#f");
  // Clearing a part that is absent, as the port is here, does nothing.
  url.ClearQuery().ClearFragment().ClearPort();
  EXPECT_EQ(S(url.Compose()), "x://h/other");
  url.ClearAuthority();
  EXPECT_EQ(S(url.Compose()), "x:/other");
  url.Clear();
  EXPECT_EQ(S(url.Compose()), "");
}

TEST(URLPathBuilder, JoinsEncodedSegmentsWithSingleSlashes) {
  // The first segment of an empty builder gets no leading slash; a slash is put only between
  // segments.
  EXPECT_EQ(S(URLPathBuilder().AppendSegment(MakeRef("a")).AppendSegment(MakeRef("b c")).Text()), "a/b%20c");
  // The path already ends in '/', so no second one is added.
  EXPECT_EQ(S(URLPathBuilder(MakeRef("/a/")).AppendSegment(MakeRef("b")).Text()), "/a/b");
  EXPECT_EQ(S(URLPathBuilder(MakeRef("/a")).AppendSegment(MakeRef("b")).Text()), "/a/b");
  // AppendSegment takes plain text, so a '/' in it is data and is escaped instead of starting a
  // new segment.
  EXPECT_EQ(S(URLPathBuilder().AppendSegment(MakeRef("x/y")).Text()), "x%2fy");
  // The ';' is written even when the parameter is empty.
  EXPECT_EQ(S(URLPathBuilder().AppendSegmentWithParameter(MakeRef("s"), MakeRef("")).Text()), "s;");
  EXPECT_EQ(S(URLPathBuilder(MakeRef("/a")).AppendSegmentWithParameter(MakeRef("s t"), MakeRef("v/1")).Text()),
            "/a/s%20t;v%2f1");
  // AppendPath takes text that is already encoded: "%20" is not escaped again and its slashes keep
  // separating segments. The slash that starts it also serves as the separator.
  EXPECT_EQ(S(URLPathBuilder(MakeRef("/a")).AppendPath(MakeRef("/b%20c/d")).Text()), "/a/b%20c/d");
  EXPECT_EQ(S(URLPathBuilder().AppendPath(MakeRef("/b")).Text()), "/b");
  EXPECT_EQ(S(URLPathBuilder(MakeRef("/a")).AppendPath(MakeRef("/")).Text()), "/a/");
  // An empty path stays empty here, because a lone '/' would turn it into the root path.
  // EnsureLeadingSlash does make that change.
  EXPECT_EQ(S(URLPathBuilder().EnsureTrailingSlash().Text()), "");
  EXPECT_EQ(S(URLPathBuilder().EnsureLeadingSlash().Text()), "/");
  EXPECT_EQ(S(URLPathBuilder(MakeRef("a")).EnsureLeadingSlash().Text()), "/a");
  // Just one slash is removed, so "//a" still begins with one.
  EXPECT_EQ(S(URLPathBuilder(MakeRef("//a")).StripLeadingSlash().Text()), "/a");

  URLComponents url(MakeRef("x://h/old"));
  // PathBuilder starts from the URL's present path, so the segment is added after "/old". ApplyTo
  // writes the result back.
  url.PathBuilder().AppendSegment(MakeRef("new")).ApplyTo();
  EXPECT_EQ(S(url.Compose()), "x://h/old/new");
}

TEST(URLQueryBuilder, BuildsFormStyleQueries) {
  URLComponents url(MakeRef("x://h/p"));
  URLQueryBuilder q = url.QueryBuilder();
  // AddParameter joins the name and value as given, so plain text must go through EncodeText
  // first. There a space becomes '+', so a real '+' has to become "%2b", and '&' and '=' are
  // escaped because they separate parameters.
  q.AddParameter(q.EncodeText(MakeRef("a b&c")).Ref(), q.EncodeText(MakeRef("1+1=2")).Ref());
  q.AddParameter(MakeRef("x"), MakeRef(""));
  q.ApplyTo();
  EXPECT_EQ(S(*url.Query()), "a+b%26c=1%2b1%3d2&x=");
  EXPECT_EQ(S(url.Compose()), "x://h/p?a+b%26c=1%2b1%3d2&x=");

  const URLQueryBuilder plain;
  // A '%' is not escaped, so an escape already in the text is not encoded a second time.
  EXPECT_EQ(S(plain.EncodeText(MakeRef("100%"))), "100%");
  EXPECT_EQ(S(plain.EncodeText(MakeRef("a;b?c/d:e@f"))), "a%3bb%3fc/d:e@f");

  URLComponents existing(MakeRef("x://h/?a=1"));
  // The builder starts with "a=1", and AppendRaw therefore puts an '&' before the new text.
  URLQueryBuilder more = existing.QueryBuilder();
  EXPECT_FALSE(more.IsEmpty());
  more.AppendRaw(MakeRef("b=2")).ApplyTo();
  EXPECT_EQ(S(existing.Compose()), "x://h/?a=1&b=2");
  EXPECT_TRUE(more.Clear().IsEmpty());
}

TEST(URLComposition, SchemeSwitchesKeepThePort) {
  EXPECT_EQ(S(MakeURLWithScheme(MakeRef("x://h:81/p"), true)), "https://h:81/p");
  // Text that is no URL comes back unchanged, without an exception.
  EXPECT_EQ(S(MakeURLWithScheme(MakeRef("not a url %%"), false)), "not a url %%");
  EXPECT_EQ(S(MakeURLWithHTTPScheme(MakeRef("https://h/p?q"))), "http://h/p?q");
}

TEST(URLComposition, SegmentReferences) {
  // The colon is escaped because a relative reference such as "a:c" would be read as scheme "a".
  EXPECT_EQ(S(MakeSegmentReference(MakeRef("a b:c"))), "a%20b%3ac");
  EXPECT_EQ(S(MakeSegmentReference(MakeRef("file"))), "file");
  EXPECT_EQ(S(MakeDirectoryReference(MakeRef("sub"))), "sub/");
}

TEST(RemoveDotSegments, RemovesDotSegmentsIncludingAfterEmptySegments) {
  // In "/a/b/c/./../../g" the "." vanishes and the two ".." take away "c" and "b", leaving "/a/g".
  // A ".." with nothing before it is dropped, so a path can't climb above its root. A final ".."
  // leaves a trailing slash, as in "/a/b/.." to "/a/".
  struct {
    const char* in;
    const char* out;
  } const cases[] = {
      {"/a/b/../c", "/a/c"}, {"/a/b/c/./../../g", "/a/g"}, {"a/./b", "a/b"}, {"../a", "a"},
      {"a/..", "/"},         {"/..", "/"},                 {"/a/b/..", "/a/"}, {".", ""},
      {"..", ""},            {"a/b/", "a/b/"},             {"/a//../b", "/b"},  {"", ""},
      {"/./", "/"},          {"mid/content=5/../6", "mid/6"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(S(RemoveDotSegments(MakeRef(c.in))), c.out);
  }
}

TEST(PathHelpers, FirstSegmentAndSlashes) {
  // The leading slash belongs to the first segment. In "//a" that segment is empty, so only the
  // slash is returned.
  EXPECT_EQ(S(FirstPathSegment(MakeRef("/a/b"))), "/a");
  EXPECT_EQ(S(FirstPathSegment(MakeRef("//a"))), "/");
  EXPECT_EQ(S(FirstPathSegment(MakeRef("a/b"))), "a");
  EXPECT_EQ(S(FirstPathSegment(MakeRef(""))), "");
  EXPECT_TRUE(PathBeginsWithSlash(MakeRef("/")));
  EXPECT_FALSE(PathBeginsWithSlash(MakeRef("")));
  EXPECT_EQ(S(PathWithoutLeadingSlash(MakeRef("//a"))), "/a");
  // Empty text is a prefix of any text, and a prefix longer than the text never matches.
  EXPECT_TRUE(StartsWithText(MakeRef("abc"), MakeRef("")));
  EXPECT_TRUE(StartsWithText(MakeRef("abc"), MakeRef("ab")));
  EXPECT_FALSE(StartsWithText(MakeRef("a"), MakeRef("ab")));
}

}  // namespace

}  // namespace url_components_test
