#include "formats/url/URLInfo.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace url_info_test {

namespace {

using Text = UStringRef<UTF8>;

std::string S(Text t) { return std::string(AsStringView(t)); }

// Expected components; nullopt for a component the URL lacks.
struct Row {
  const char* text;
  std::optional<std::string> scheme, authority, user_info, host;
  std::optional<std::uint32_t> port;
  std::optional<std::string> path, query, fragment;
  bool opaque;
};

const std::nullopt_t no = std::nullopt;

const Row kRows[] = {
    {"x://user:pw@host:8080/a/b?x=1#frag", "x", "user:pw@host:8080", "user:pw", "host", 8080, "/a/b", "x=1", "frag",
     false},
    {"x://[::1]:52311/x", "x", "[::1]:52311", no, "[::1]", 52311, "/x", no, no, false},
    {"x://[fe80::1/x", "x", "[fe80::1", no, "[fe80::1", no, "/x", no, no, false},
    {"x://host:/p", "x", "host:", no, "host", no, "/p", no, no, false},
    {"x://host", "x", "host", no, "host", no, no, no, no, false},
    {"x://host?q", "x", "host", no, "host", no, no, "q", no, false},
    {"x://host/", "x", "host", no, "host", no, "/", no, no, false},
    {"x:///x", "x", "", no, "", no, "/x", no, no, false},
    {"x://a@b@c/x", "x", "a@b@c", "a@b", "c", no, "/x", no, no, false},
    {"//h:80/x", no, "h:80", no, "h", 80, "/x", no, no, false},
    {"/a/b?q#f", no, no, no, no, no, "/a/b", "q", "f", false},
    {"a/b", no, no, no, no, no, "a/b", no, no, false},
    {"file:/x", "file", no, no, no, no, "/x", no, no, false},
    {"a:b/c?d", "a", no, no, no, no, "b/c?d", no, no, true},
    {"a/b:c", "a/b", no, no, no, no, "c", no, no, true},
    {"x:/p?q:r@s#f?g", "x", no, no, no, no, "/p", "q:r@s", "f?g", false},
    {"x:/p#f?g:h", "x", no, no, no, no, "/p", no, "f?g:h", false},
    {"?q", no, no, no, no, no, no, "q", no, false},
    {"", no, no, no, no, no, no, no, no, false},
    {"x://h:99999/", "x", "h:99999", no, "h", 99999, "/", no, no, false},
    {"x://h:007/", "x", "h:007", no, "h", 7, "/", no, no, false},
};

template <class F>
std::optional<std::string> Component(bool present, F get) {
  if (!present) return std::nullopt;
  return S(get());
}

void ExpectSameAnswers(const URLInfo& url, const Row& row) {
  EXPECT_EQ(Component(url.HasScheme(), [&] { return url.Scheme(); }), row.scheme);
  EXPECT_EQ(Component(url.HasAuthority(), [&] { return url.Authority(); }), row.authority);
  EXPECT_EQ(Component(url.HasUserInfo(), [&] { return url.UserInfo(); }), row.user_info);
  EXPECT_EQ(Component(url.HasAuthority(), [&] { return url.Host(); }), row.host);
  EXPECT_EQ(url.HasPort() ? std::optional<std::uint32_t>(url.Port()) : std::nullopt, row.port);
  EXPECT_EQ(Component(url.HasPath(), [&] { return url.Path(); }), row.path);
  EXPECT_EQ(Component(url.HasQuery(), [&] { return url.Query(); }), row.query);
  EXPECT_EQ(Component(url.HasFragment(), [&] { return url.Fragment(); }), row.fragment);
  EXPECT_EQ(url.IsOpaque(), row.opaque);
}

TEST(URLInfo, TakesTextApartIntoComponents) {
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.text);
    const URLInfo url(MakeRef(row.text));
    ExpectSameAnswers(url, row);
    // A copy scans again and must answer the same.
    const URLInfo copy(url);
    ExpectSameAnswers(copy, row);
  }
}

TEST(URLInfo, ComponentsAreRangesIntoTheViewedText) {
  const std::string text = "x://user@host:1/p?q#f";
  const URLInfo url(MakeRef(text));
  const auto* begin = reinterpret_cast<const std::uint8_t*>(text.data());
  EXPECT_EQ(url.Host().Begin(), begin + 9);
  EXPECT_EQ(url.Path().Begin(), begin + 15);
  EXPECT_EQ(url.Fragment().End(), begin + text.size());
}

TEST(URLInfo, OpaqueUrlsKeepQueryMarkInSchemeSpecificPart) {
  const URLInfo url(MakeRef("a:b/c?d#e"));
  EXPECT_FALSE(url.HasQuery());
  EXPECT_EQ(S(url.SchemeSpecificPart()), "b/c?d");
  EXPECT_TRUE(url.HasOpaquePart());
  const URLInfo hierarchical(MakeRef("x://h/p?q#f"));
  EXPECT_EQ(S(hierarchical.SchemeSpecificPart()), "//h/p?q");
  EXPECT_EQ(S(hierarchical.WithoutFragment()), "x://h/p?q");
  EXPECT_EQ(S(URLInfo(MakeRef("x://h")).WithoutFragment()), "x://h");
}

TEST(URLInfo, BracketedHostAddress) {
  const URLInfo v6(MakeRef("x://[::1]:80/"));
  EXPECT_TRUE(v6.HasBracketedHost());
  EXPECT_EQ(S(v6.HostAddress()), "::1");
  const URLInfo unclosed(MakeRef("x://[::1/"));
  EXPECT_FALSE(unclosed.HasBracketedHost());
  EXPECT_EQ(S(unclosed.HostAddress()), "[::1");
  const URLInfo plain(MakeRef("x://h/"));
  EXPECT_EQ(S(plain.HostAddress()), "h");
}

TEST(URLInfo, PortsThatAreNotPlainDecimalNumbersAreInvalid) {
  for (const char* text : {"x://h:4294967296/", "x://h:+80/", "x://h: 80/", "x://h:8o/", "x://host:abc/p"}) {
    SCOPED_TRACE(text);
    const URLInfo url(MakeRef(text));
    EXPECT_TRUE(url.HasPort());
    EXPECT_THROW(url.Port(), InvalidPortNumber);
  }
  EXPECT_EQ(URLInfo(MakeRef("x://h:4294967295/")).Port(), 4294967295u);
}

TEST(URLInfo, MissingComponentsThrowTheirOwnClassWithItsMessage) {
  const URLInfo empty(MakeRef(""));
  EXPECT_FALSE(empty.HasScheme() || empty.HasAuthority() || empty.HasUserInfo() || empty.HasPort() ||
               empty.HasPath() || empty.HasQuery() || empty.HasFragment() || empty.IsOpaque() ||
               empty.HasOpaquePart() || empty.HasBracketedHost());

  struct Case {
    std::function<void()> call;
    const char* message;
  };
  const Case cases[] = {
      {[&] { (void)empty.Scheme(); }, "URLInfo: Attempt to use missing Scheme."},
      {[&] { (void)empty.SchemeSpecificPart(); }, "URLInfo: Attempt to use missing Scheme."},
      {[&] { (void)empty.Authority(); }, "URLInfo: Attempt to use missing Authority."},
      {[&] { (void)empty.UserInfo(); }, "URLInfo: Attempt to use missing Authority."},
      {[] { (void)URLInfo(MakeRef("x://h/")).UserInfo(); }, "URLInfo: Attempt to use missing UserInfo."},
      {[&] { (void)empty.Host(); }, "URLInfo: Attempt to use missing Host."},
      {[&] { (void)empty.HostAddress(); }, "URLInfo: Attempt to use missing Host."},
      {[&] { (void)empty.Port(); }, "URLInfo: Attempt to use missing Port."},
      {[] { (void)URLInfo(MakeRef("x://h:/")).Port(); }, "URLInfo: Attempt to use missing Port."},
      {[] { (void)URLInfo(MakeRef("x://h:a/")).Port(); }, "URLInfo: Invalid port number."},
      {[&] { (void)empty.Path(); }, "URLInfo: Attempt to use missing Path."},
      {[] { (void)URLInfo(MakeRef("x://host")).Path(); }, "URLInfo: Attempt to use missing Path."},
      {[&] { (void)empty.Query(); }, "URLInfo: Attempt to use missing Query."},
      {[&] { (void)empty.Fragment(); }, "URLInfo: Attempt to use missing Fragment."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    try {
      c.call();
      ADD_FAILURE() << "no exception";
    } catch (const InvalidURLInfoUse& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  EXPECT_THROW((void)empty.Scheme(), NoSchemeError);
  EXPECT_THROW((void)empty.Path(), NoPathError);
  EXPECT_THROW((void)URLInfo(MakeRef("x://h:/")).Port(), NoPortError);
}

TEST(URLInfo, CheckingConstructorAndURLTextRefuseNonAsciiBytes) {
  const std::string bad = "x://h/caf\xC3\xA9";
  const auto* b = reinterpret_cast<const std::uint8_t*>(bad.data());
  EXPECT_THROW(URLInfo(b, b + bad.size()), URLInfoNonAscii);
  EXPECT_THROW((void)URLText(b, b + bad.size()), URLNonAscii);

  CopiedUString<UTF8> kept(MakeRef("before"));
  EXPECT_THROW(URLText(kept, b, b + bad.size()), URLNonAscii);
  EXPECT_EQ(AsStringView(kept), "before");

  const std::string good = "x://h/cafe";
  const auto* g = reinterpret_cast<const std::uint8_t*>(good.data());
  EXPECT_EQ(AsStringView(URLText(g, g + good.size())), good);
  URLText(kept, g, g + good.size());
  EXPECT_EQ(AsStringView(kept), good);
  EXPECT_EQ(S(URLInfo(g, g + good.size()).Path()), "/cafe");
}

}  // namespace

}  // namespace url_info_test
