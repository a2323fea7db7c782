#include "http/client/URLCredentials.h"

#include <gtest/gtest.h>

#include <string>

#include "http/client/HTTPConnectionSettings.h"

namespace {

std::string S(const CopiedUString<UTF8>& t) { return std::string(AsStringView(t.Ref())); }

TEST(URLCredentialsTest, PasswordIsTakenFromTheUserInformation) {
  struct Case {
    const char* url;
    const char* password;
  } cases[] = {
      {"http://user:pa:ss@proxy.example.com:8080", "pa:ss"},
      {"http://proxy.example.com:8080", ""},
      {"proxy:8080", ""},
      {"http://user:pw@", ""},
      {"user:secret@proxy:3128", "secret"},
      {"http://user@proxy:3128", "//user"},
      {"http://us@er:p@ss@host", "p@ss"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(S(ExtractURLPassword(MakeRef(c.url))), c.password);
  }
}

TEST(URLCredentialsTest, EveryColonPasswordAtIsMasked) {
  const char* text = "Failed via http://u:hunter2@proxy:8080 and http://v:hunter2@other; hunter2 alone stays";
  EXPECT_EQ(S(MaskURLPassword(MakeRef(text), MakeRef("hunter2"))),
            "Failed via http://u:********@proxy:8080 and http://v:********@other; hunter2 alone stays");
  EXPECT_EQ(S(MaskURLPassword(MakeRef(text), MakeRef(""))), text);
  EXPECT_EQ(S(MaskPasswordOfURL(MakeRef("x http://user@proxy y"), MakeRef("http://user@proxy"))),
            "x http:********@proxy y");
  EXPECT_EQ(FindSubText(MakeRef("abc"), MakeRef("z")), 3u);
  EXPECT_EQ(FindSubText(MakeRef("abcbc"), MakeRef("bc")), 1u);
}

TEST(URLCredentialsTest, UserInformationIsDroppedFromLoggedURLs) {
  struct Case {
    const char* url;
    const char* expected;
  } cases[] = {
      {"https://u:p@host:52311/a?b=c@d", "https://host:52311/a?b=c@d"},
      {"http://host/x@y", "http://host/x@y"},
      {"u:p@host", "host"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(S(URLWithoutUserInfo(MakeRef(c.url))), c.expected);
  }
}

TEST(HTTPConnectionSettingsTest, DefaultsHoldNoSecretsAndNoMaterial) {
  HTTPConnectionSettings settings;
  EXPECT_EQ(S(settings.schemeName), "None");
  EXPECT_TRUE(settings.proxyPassword.IsEmpty() && settings.serverPassword.IsEmpty() && settings.token.IsEmpty());
  EXPECT_EQ(settings.tlsMaterial.certificate, nullptr);
  settings.tlsMaterial.Release();  // releasing nothing is harmless
  EXPECT_EQ(settings.tlsMaterial.key, nullptr);
}

}  // namespace
