/*
 * Covers both directions of cookie handling: cookies built with chained setters are turned into
 * Set-Cookie text, and Cookie header values are parsed back into cookie objects. Formatting takes
 * the current time as an argument, so expiry dates can be compared exactly, while the header
 * builder takes none and is checked in part. Parsed cookies are flattened by Describe into one
 * string, which lets a table compare their number, order, names and values at once.
 */
#include "diagnostics/HTTPCookie.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/server/HTTPHeaderMap.h"

namespace http_cookie_test {

// 04:40:00 on Saturday 12 December 2026, UTC.
constexpr std::int64_t Noon = 1797050400;

// Each cookie becomes [name|value], so one cookie with neither reads [|] and differs from an empty
// list, which gives an empty string.
std::string Describe(const std::vector<HTTPCookie>& cookies) {
  std::string out;
  for (const HTTPCookie& c : cookies) {
    out += "[" + std::string(AsStringView(c.Name().Ref())) + "|" + std::string(AsStringView(c.Value().Ref())) + "]";
  }
  return out;
}

TEST(HTTPCookieTest, SetCookieTextPerAttribute) {
  struct Case {
    const char* label;
    HTTPCookie cookie;
    std::string expected;
  };
  // The attributes have a fixed order whatever the order of the setters: Secure is set last and
  // printed first. An empty value gets no quotes. A Max-Age of 0 is still written, unlike one that
  // was not set. INT64_MAX added to the current time would overflow, so the date stops at the end
  // of 9999 while Max-Age keeps its number.
  const Case cases[] = {
      {"name, value, HttpOnly, Max-Age",
       HTTPCookie().SetName(MakeRef("lang")).SetValue(MakeRef("en")).SetHttpOnly(true).SetMaxAge(60),
       "lang=\"en\";HttpOnly;Max-Age=60;Expires=Sat, 12 Dec 2026 04:41:00 +0000;"},
      {"session cookie: every attribute in order",
       HTTPCookie().SetName(MakeRef("S")).SetValue(MakeRef("t")).SetMaxAge(600).SetSameSiteStrict(true).SetHttpOnly(true).SetSecure(true),
       "S=\"t\";Secure;HttpOnly;SameSite=Strict;Max-Age=600;Expires=Sat, 12 Dec 2026 04:50:00 +0000;"},
      {"empty value", HTTPCookie().SetName(MakeRef("e")).SetSecure(true), "e=;Secure;"},
      {"Max-Age 0 expires now", HTTPCookie().SetName(MakeRef("z")).SetValue(MakeRef("v")).SetMaxAge(0),
       "z=\"v\";Max-Age=0;Expires=Sat, 12 Dec 2026 04:40:00 +0000;"},
      {"as received: name and value only", HTTPCookie().SetName(MakeRef("r")).SetValue(MakeRef("x;y")),
       "r=\"x;y\";"},
      {"no name", HTTPCookie().SetValue(MakeRef("v")).SetSecure(true), ""},
      {"huge Max-Age keeps the latest date",
       HTTPCookie().SetName(MakeRef("h")).SetValue(MakeRef("v")).SetMaxAge(INT64_MAX),
       "h=\"v\";Max-Age=9223372036854775807;Expires=Fri, 31 Dec 9999 23:59:59 +0000;"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SetCookieText(c.cookie, Noon), c.expected) << c.label;
  }
}

TEST(HTTPCookieTest, BuildSetCookieHeaderAddsOneHeaderOnlyForANamedCookie) {
  HTTPHeaderMap headers;
  BuildSetCookieHeader(headers, HTTPCookie().SetValue(MakeRef("v")));
  EXPECT_FALSE(headers.Has(MakeRef("Set-Cookie")));
  BuildSetCookieHeader(headers, HTTPCookie().SetName(MakeRef("n")).SetValue(MakeRef("v")).SetMaxAge(5));
  const HTTPHeaderMap::ValueList* values = headers.Find(MakeRef("set-cookie"));
  ASSERT_NE(values, nullptr);
  ASSERT_EQ(values->size(), 1u);
  const std::string text(AsStringView((*values)[0].Ref()));
  // The expiry follows the real clock here, so just the text before the date and the zone after it
  // are compared.
  EXPECT_EQ(text.rfind("n=\"v\";Max-Age=5;Expires=", 0), 0u) << text;
  EXPECT_EQ(text.substr(text.size() - 7), " +0000;");
}

TEST(HTTPCookieTest, ParsesCookieValues) {
  struct Case {
    const char* value;
    const char* expected;
  };
  // An unquoted value keeps its last piece: in 1.5 the dot separates, and 5 replaces 1. Quotes
  // keep the text whole, and a backslash inside them is removed. Parenthesised and bracketed parts
  // are skipped, and trailing equals signs are dropped. Empty input still yields one cookie, with
  // no name and no value.
  const Case cases[] = {
      {"a=1; b=\"x;y=z\"; c", "[a|1][b|x;y=z][c|]"},
      {"a=1.5", "[a|5]"},
      {"a=x y", "[a|y]"},
      {"a=\"1.5\"", "[a|1.5]"},
      {"a b=1", "[b|1]"},
      {"", "[|]"},
      {"a=\"q\\\"r\"", "[a|q\"r]"},
      {"a=(comment)1[lit]", "[a|1]"},
      {"s=v/+x==; t=", "[s|v/+x][t|]"},
      {"\tname\t=\tvalue\t", "[name|value]"},
      {"a=\"unterminated", "[a|unterminated]"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Describe(ParseCookieValue(MakeRef(c.value))), c.expected) << c.value;
  }
}

TEST(HTTPCookieTest, ControlBytesAreRefused) {
  // The explicit length 4 keeps the zero byte, which would otherwise end the literal. Tab is not
  // refused; the table above accepts it as blank space.
  for (const std::string& value : {std::string("a=1\nb=2"), std::string("a=\r"), std::string("a=\0b", 4)}) {
    EXPECT_THROW((void)ParseCookieValue(MakeRef(value)), InvalidMIMEData) << value;
  }
}

TEST(HTTPCookieTest, ParseCookiesReadsTheFirstCookieHeaderWhateverItsCase) {
  HTTPHeaderMap headers;
  EXPECT_EQ(Describe(ParseCookies(headers)), "[|]");
  headers.Add(MakeRef("cOOKIE"), MakeRef("first=1"));
  // The second header must be ignored and not merged, although both names match.
  headers.Add(MakeRef("Cookie"), MakeRef("second=2"));
  EXPECT_EQ(Describe(ParseCookies(headers)), "[first|1]");
}

// Since a later piece of an unquoted value replaces an earlier one, a token split in the middle
// would come back as just its tail. The second cookie shows that parsing goes on correctly after
// it.
TEST(HTTPCookieTest, ATokenSpanningFeedPiecesStaysWhole) {
  const std::string token(5000, 'k');
  const std::vector<HTTPCookie> cookies = ParseCookieValue(MakeRef("n=" + token + ";m=2"));
  ASSERT_EQ(cookies.size(), 2u);
  EXPECT_EQ(AsStringView(cookies[0].Value().Ref()), token);
  EXPECT_EQ(AsStringView(cookies[1].Name().Ref()), "m");
}

}  // namespace http_cookie_test
