// The HTTP client speaks HTTP and HTTPS only. The transfer library knows
// many more schemes (gopher, dict, telnet, file, ...), through which a URL
// handed on from outside would write bytes of its own choosing to any port
// or read local files; neither a URL nor a redirect may use them.
#include <gtest/gtest.h>

#include <string>

#include "http/client/HTTPRequester.h"
#include "support/LoopbackHTTPServer.h"
#include "support/TestSupport.h"

namespace {

using testsupport::LoopbackHTTPServer;
using testsupport::RecordedRequest;
using testsupport::ScriptedResponse;

class DroppingReceiver : public HTTPResponseReceiver {};

TEST(RequestSchemes, OnlyHTTPAndHTTPSLeaveTheProcessEvenThroughARedirect) {
  LoopbackHTTPServer bystander([](const RecordedRequest&) { return LoopbackHTTPServer::Answer(200, "OK", "x"); });
  const std::string at = "127.0.0.1:" + std::to_string(bystander.Port());
  LoopbackHTTPServer redirector([&](const RecordedRequest&) {
    ScriptedResponse answer;
    answer.head = "HTTP/1.1 302 Found\r\nLocation: gopher://" + at + "/_GET%20/\r\nContent-Length: 0";
    return answer;
  });
  testsupport::ScratchDirectory scratch;
  testsupport::WriteFileBytes(scratch / "local", "local bytes");

  HTTPRequester requester;
  // Should a request get through, it ends instead of waiting on the
  // bystander, which never answers a non-HTTP request.
  HTTPRequestOptions options = DefaultRequestOptions();
  options.inactivityTimeout = 5'000'000;
  for (const std::string& url : {"gopher://" + at + "/_GET%20/", "dict://" + at + "/x", "ftp://" + at + "/x",
                                 "telnet://" + at, "file://" + (scratch / "local"), redirector.URL("/r")}) {
    DroppingReceiver receiver;
    EXPECT_ANY_THROW(requester.GetText(MakeRef(url), receiver, {}, nullptr, false, options)) << url;
  }
  EXPECT_EQ(bystander.Connections(), 0);

  DroppingReceiver receiver;
  EXPECT_NO_THROW(requester.GetText(MakeRef(bystander.URL("/")), receiver, {}, nullptr, false, DefaultRequestOptions()));
  EXPECT_EQ(bystander.Connections(), 1);
}

}  // namespace
