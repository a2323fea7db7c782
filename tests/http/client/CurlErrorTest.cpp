#include "http/client/CurlError.h"

#include <gtest/gtest.h>

#include <string>

#include "http/client/HTTPRequestOptions.h"
#include "http/client/HTTPRequestSender.h"

namespace {

std::string Text(UStringRef<UTF8> r) { return std::string(AsStringView(r)); }

TEST(CurlErrorTest, MessagesUseTheSystemsOwnCodeTexts) {
  struct Case {
    std::int32_t code;
    const char* more;
    const char* expected;
  } cases[] = {
      {7, "Failed to connect to 127.0.0.1 port 1", "HTTP Error 7: Couldn't connect to server: Failed to connect to 127.0.0.1 port 1"},
      {28, "", "HTTP Error 28: Timeout was reached"},
      {18, "transfer closed", "HTTP Error 18: An unknown error occurred while transferring data from the server: transfer closed"},
      {18, nullptr, "HTTP Error 18: An unknown error occurred while transferring data from the server"},
      {24, nullptr, "HTTP Error 24: Unknown error"},
      {100, nullptr, "HTTP Error 100: Unknown error"},
      {66, nullptr, "HTTP Error 66: Failed to initialise SSL crypto engine"},
      {99, nullptr, "HTTP Error 99: Unrecoverable error in select/poll"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    const curl::Error e(c.code, c.more);
    EXPECT_EQ(Text(e.Message()), c.expected);
    EXPECT_EQ(e.Code(), c.code);
    EXPECT_EQ(e.MultiCode(), 0);
  }
}

TEST(CurlErrorTest, MultiCodesHaveTheirOwnTable) {
  struct Case {
    std::int32_t code;
    const char* expected;
  } cases[] = {
      {1, "HTTP Error 1: Invalid multi handle"},
      {-1, "HTTP Error 4294967295: Please call curl_multi_perform() soon"},
      {6, "HTTP Error 6: Unknown option"},
      {7, "HTTP Error 7: Unknown error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    const curl::Error e = curl::Error::FromMultiCode(c.code);
    EXPECT_EQ(Text(e.Message()), c.expected);
    EXPECT_EQ(e.Code(), c.code);
    EXPECT_EQ(e.TransferCode(), 0);
  }
}

TEST(HTTPRequestOptionsTest, ServerNameIsHostAndPortOfTheURL) {
  struct Case {
    const char* url;
    const char* expected;
  } cases[] = {
      {"https://relay.example.com:52311/cgi-bin/x", "relay.example.com:52311"},
      {"https://relay.example.com/x", "relay.example.com"},
      {"http://user:pw@host:8080/", "host:8080"},
      {"not a url", "not a url"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    HTTPRequestOptions o;
    o.SetServerName(MakeRef(c.url));
    EXPECT_EQ(Text(o.serverName.Ref()), c.expected);
  }
}

TEST(HTTPRequestOptionsTest, ProxyCredentialsAreEncodedAndPlacedAfterTheScheme) {
  struct Case {
    const char* user;
    const char* password;
    const char* address;
    const char* expected;
  } cases[] = {
      {"bob", "secret", "http://proxy:3128", "http://bob:secret@proxy:3128"},
      {"bob", "secret", "proxy:3128", "bob:secret@proxy:3128"},
      {"do@main\\bob", "p:w@d", "http://proxy", "http://do%40main%5cbob:p%3aw%40d@proxy"},
      {"u", "p", "ab", "u:p@ab"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(Text(ProxyAddressWithCredentials(MakeRef(c.user), MakeRef(c.password), MakeRef(c.address)).Ref()),
              c.expected);
  }
}

TEST(ProxyAuthenticationTest, MethodNamesGiveLibraryFlags) {
  EXPECT_EQ(ProxyAuthenticationFlags(MakeRef(" NTLM , nonsense"), false), 8u);
  EXPECT_EQ(ProxyAuthenticationFlags(MakeRef("basic,digest"), false), 3u);
  EXPECT_EQ(ProxyAuthenticationFlags(MakeRef(""), false), 0xFFFFFEEFu);
  // FIPS mode keeps only what it allows.
  EXPECT_EQ(ProxyAuthenticationFlags(MakeRef(""), true), 0xFFFFFEEFu & ~0x1Eu);
  EXPECT_EQ(ProxyAuthenticationFlags(MakeRef("basic,ntlm"), true), 1u);
  try {
    ProxyAuthenticationFlags(MakeRef("nonsense"), false);
    FAIL();
  } catch (const NoProxyAuthenticationMethodError& e) {
    EXPECT_EQ(Text(e.Message()), "The proxy authentication method set is not valid.");
  }
  try {
    ProxyAuthenticationFlags(MakeRef("digest"), true);
    FAIL();
  } catch (const FIPSNotSupportedAuthenticationMethodError& e) {
    EXPECT_EQ(Text(e.Message()), "The proxy authentication method set is not supported in fips mode.");
  }
}

}  // namespace
