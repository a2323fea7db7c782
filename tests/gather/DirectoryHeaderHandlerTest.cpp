/*
 * Checks the gather headers in both directions: the request lines written from the handler's
 * fields, and the fields filled from a parent's response text. A last test covers the separate
 * step that moves a URL taken from such a header onto the scheme, host and port of the gather URL.
 * Each test builds its own handlers, so no state passes between them.
 */
#include "gather/DirectoryHeaderHandler.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string S(const CopiedUString<UTF8>& text) { return std::string(AsStringView(text.Ref())); }

std::string RequestLines(std::int32_t committed, std::uint32_t child, const std::string& many,
                         std::uint32_t serial) {
  // As a site gather builds it.
  DirectoryHeaderHandler handler(MakeRef("11.0.7.61"));
  handler.lastServerDate = CopiedUString<UTF8>(MakeRef("<keystonemirror>"));
  handler.clientSiteVersion = committed;
  // The cast comes before the comparison, so a committed version of -1 turns into 4294967295 and
  // wins over any child version; with 9 committed and a child at 5, the result is 9.
  handler.childSiteVersion = std::max(static_cast<std::uint32_t>(committed), child);
  handler.clientManyVersion = CopiedUString<UTF8>(MakeRef(many));
  handler.clientValid = true;
  handler.deploymentSerialNumber = serial;
  CopiedUString<UTF8> text;
  handler.WriteClientHeaders(text);
  return S(text);
}

TEST(DirectoryHeaderHandler, RequestLinesPresentTheHeldVersion) {
  const std::string fixed = "x_veltro_directory: signed\r\nPragma: no-cache\r\nCache-Control: no-cache\r\n";
  struct Case {
    std::int32_t committed;
    std::uint32_t child;
    const char* many;
    std::uint32_t serial;
    std::string expected;
  };
  // Optional lines vanish rather than being sent empty: the many-version when its text is empty,
  // the serial number when it is 0, the child version when it is 0, and the client version when it
  // is -1. A client version of 0 is still written.
  const Case cases[] = {
      {0, 0, "", 0,
       fixed + "x_veltro_client_site_version: 0\r\nx_veltro_last_server_date: <keystonemirror>\r\n"
               "x_veltro_client_valid: true\r\n"},
      {5, 9, "", 0,
       fixed + "x_veltro_client_site_version: 5\r\nx_veltro_child_site_version: 9\r\n"
               "x_veltro_last_server_date: <keystonemirror>\r\nx_veltro_client_valid: true\r\n"},
      {9, 5, "3,4", 77,
       fixed + "x_veltro_client_site_version: 9\r\nx_veltro_client_site_many_version: 3,4\r\n"
               "x_veltro_child_site_version: 9\r\nx_veltro_last_server_date: <keystonemirror>\r\n"
               "x_veltro_client_valid: true\r\nx_veltro_deployment_serial_number: 77\r\n"},
      {-1, 0, "", 0,
       fixed + "x_veltro_child_site_version: 4294967295\r\nx_veltro_last_server_date: <keystonemirror>\r\n"
               "x_veltro_client_valid: true\r\n"},
  };
  for (const Case& c : cases) {
    const std::string lines = RequestLines(c.committed, c.child, c.many, c.serial);
    // The base's User-Agent line comes first and names the gatherer.
    const std::size_t at = lines.find(fixed);
    // This has to stop the test, because substr with npos as its start would throw below.
    ASSERT_NE(at, std::string::npos) << lines;
    EXPECT_NE(lines.substr(0, at).find("User-Agent: (Veltro VLTGather 11.0.7.61)\r\n"), std::string::npos) << lines;
    // Comparing the whole tail also pins the order of the lines and shows that nothing follows
    // them.
    EXPECT_EQ(lines.substr(at), c.expected) << c.committed << " " << c.child;
  }
}

TEST(DirectoryHeaderHandler, LocationHeadersAreTakenOnlyAtLineStartsAndAsWritten) {
  DirectoryHeaderHandler handler(MakeRef("1"));
  handler.ReadHeader(MakeRef(
      "http/1.1 200 OK\r\n"
      "content-length: 12\r\n"
      "x-note: see x-vltgather-fullsite-url: http://wrong/\r\n"
      "X-VLTGATHER-ALLDIFFS-URL: http://capitals/\r\n"
      "x-vlt-http-local-addr:  \thttp://p:52311/sites/a/  \r\n"
      "x-vltgather-fullsite-url: http://p/full\r\n"
      "x-vltgather-single-fullsite-url:http://p/single\r\n\r\n"));
  EXPECT_EQ(S(handler.localAddress), "http://p:52311/sites/a/  ");
  EXPECT_EQ(S(handler.fullSiteURL), "http://p/full");
  EXPECT_EQ(S(handler.allDiffsURL), "");
  EXPECT_EQ(S(handler.singleFullSiteURL), "http://p/single");
  EXPECT_EQ(handler.contentLength, 12u);
}

TEST(DirectoryHeaderHandler, HeaderURLsAreRebasedOnTheWayTheRelayReachedItsParent) {
  const char* gather = "https://10.0.0.1:52311/cgi-bin/zodudiveve/vltgathermirror.exe?url=x";
  struct Case {
    const char* value;
    const char* expected;
  };
  // Only the path of the value survives: its own host, port, query and fragment are dropped. An
  // empty value stays empty instead of becoming the bare parent address.
  const Case cases[] = {{"http://elsewhere:80/sites/x/?q=1#f", "https://10.0.0.1:52311/sites/x/"},
                        {"/sites/x/", "https://10.0.0.1:52311/sites/x/"},
                        {"", ""}};
  for (const Case& c : cases) {
    EXPECT_EQ(S(RebaseHeaderURL(MakeRef(c.value), MakeRef(gather))), c.expected) << c.value;
  }
  // A gather URL without a scheme cannot be a base: the value stays.
  EXPECT_EQ(S(RebaseHeaderURL(MakeRef("/sites/x/"), MakeRef("no-scheme"))), "/sites/x/");
}

}  // namespace
