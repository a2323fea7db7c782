/*
 * Pins down how a query text splits into pairs, which parameter names count as sensitive, how a
 * URL is rewritten for the log and how times are written. Pairs puts brackets around each parsed
 * pair, so order, empty names and empty values all show in one string comparison.
 */
#include "http/server/QueryParameters.h"

#include <gtest/gtest.h>

#include <string>

#include "http/server/HTTPDateText.h"

namespace {

std::string Pairs(const char* query) {
  std::string out;
  for (const QueryParameter& p : ParseQueryParameters(MakeRef(query))) {
    out += "(" + std::string(AsStringView(p.name.Ref())) + "," + std::string(AsStringView(p.value.Ref())) + ")";
  }
  return out;
}

TEST(QueryParameters, ParseTable) {
  struct Case {
    const char* query;
    const char* pairs;
  } cases[] = {
      {"a=1&&b=2", "(a,1)(b,2)"},
      {"a=1;b=2", "(a,1)(b,2)"},
      {"a=b=c", "(a,b=c)"},
      {"a&b", "(b,)"},
      {"a&b=1", "(b,1)"},
      {"&", ""},
      {"=&", "(,)"},
      {"=", ""},
      {"a+b=%41%42", "(a b,AB)"},
      {"a=1", "(a,1)"},
      {"a=", "(a,)"},
      {"=1", "(,1)"},
      {"x=1&b", "(x,1)(b,)"},
      {"x=1&b&", "(x,1)"},
      {"", ""},
      {"n=%2B+%20", "(n,+  )"},
  };
  // A name without "=" survives only at the very end: "a&b" gives just b, and "x=1&b&" drops b.
  // Only the first "=" splits, so "a=b=c" has the value "b=c".
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(Pairs(c.query), c.pairs);
  }
}

TEST(QueryParameters, SensitiveNames) {
  for (const char* name : {"Password", "NewPassword", "DBPassword2", "SavedReportCode", "domainpass",
                           "emailServerClientID", "emailServerClientSecret", "emailServerTenantID"}) {
    EXPECT_TRUE(IsSensitiveParameterName(MakeRef(name))) << name;
  }
  // Letter case matters: "Password" and "domainpass" are sensitive, "password" and "domainPass"
  // are not.
  for (const char* name : {"password", "domainPass", "emailserverclientid", "User", ""}) {
    EXPECT_FALSE(IsSensitiveParameterName(MakeRef(name))) << name;
  }
}

TEST(QueryParameters, RedactionHidesSensitiveValuesAndNormalisesTheQuery) {
  struct Case {
    const char* url;
    const char* logged;
  } cases[] = {
      {"/cgi-bin/x?User=bob&Password=s3cret", "/cgi-bin/x?User=bob&Password=XXXXX"},
      {"/x?NewPassword=a%20b&domainpass=p;keep=1", "/x?NewPassword=XXXXX&domainpass=XXXXX&keep=1"},
      {"/x?Pass%77ord=hidden", "/x?Password=XXXXX"},
      {"/plain/path", "/plain/path"},
      {"/x?a=1;b=2", "/x?a=1&b=2"},
      {"http://h:52311/x?a=b c&Password=p#frag", "http://h:52311/x?a=b+c&Password=XXXXX#frag"},
      {"http://bob:s3cret@h/x", "http://bob:XXXXX@h/x"},
      {"http://bob@h/x", "http://bob@h/x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    // Names are decoded before they are checked, so Pass%77ord is caught as Password. The query is
    // written anew, which turns ";" into "&" and a space into "+".
    const CopiedUString<UTF8> logged = RedactURLTextForLog(MakeRef(c.url));
    EXPECT_EQ(AsStringView(logged.Ref()), c.logged);
    EXPECT_EQ(std::string(AsStringView(logged.Ref())).find("s3cret"), std::string::npos);
  }
}

TEST(HTTPDateText, PadsAndNamesInUTC) {
  // 2025-01-05 02:01:03 UTC, a Sunday.
  const std::time_t when = 1736042463;
  EXPECT_EQ(AsStringView(TimeText(when, true).Ref()), "Sun, 05 Jan 2025 02:01:03 GMT");
  EXPECT_EQ(AsStringView(TimeText(when, false).Ref()), "05 Jan 2025 02:01:03 +0000");
  EXPECT_EQ(AsStringView(TimeText(0, true).Ref()), "Thu, 01 Jan 1970 00:00:00 GMT");
  // The current time has no fixed text to compare with, so only its presence is checked.
  EXPECT_FALSE(CurrentTimeText(true).IsEmpty());
}

}  // namespace
