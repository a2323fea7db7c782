#include <gtest/gtest.h>

#include <string>

#include "StandInParent.h"
#include "gather/DirectoryHeaderHandler.h"
#include "gather/GatherTestSupport.h"
#include "gather/run/GatherTransfers.h"
#include "http/client/HTTPRequester.h"
#include "http/client/UpstreamHeaderHandler.h"
#include "platform/threads/Event.h"
#include "support/LoopbackPorts.h"
#include "support/TestPKI.h"
#include "support/TestSupport.h"

namespace {

TEST(GatherTransferURLs, TimeParameterAndBaseURL) {
  struct TimeCase {
    const char* url;
    const char* expected;
  };
  const TimeCase timeCases[] = {
      {"http://p:52311/g.exe?url=http://s/a&Expect404Flag=true",
       "http://p:52311/g.exe?url=http://s/a&Expect404Flag=true&Time=1765620000"},
      {"http://p:52311/g.exe", "http://p:52311/g.exe?Time=1765620000"},
  };
  for (const TimeCase& c : timeCases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(std::string(AsStringView(AddTimeParameter(MakeRef(c.url), 1765620000).Ref())), c.expected);
  }
  struct BaseCase {
    const char* url;
    const char* base;
    const char* expected;
  };
  const BaseCase baseCases[] = {
      {"http://elsewhere/x/a.txt", "http://p/site/v2/", "http://p/site/v2/a.txt"},
      {"http://elsewhere/x/a.txt", "", "http://elsewhere/x/a.txt"},
      // No separator is added: the base is taken as it is.
      {"a.txt", "http://p/dir", "http://p/dira.txt"},
  };
  for (const BaseCase& c : baseCases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(std::string(AsStringView(URLFromBase(MakeRef(c.url), MakeRef(c.base)).Ref())), c.expected);
  }
  // Credentials in a URL never reach the failure text.
  const GatherURLFailure failure(MakeRef("http://user:secret@parent:52311/a@b"), MakeRef("HTTP Error 7"), 7);
  EXPECT_EQ(std::string(AsStringView(failure.Message())), "GetURL failure on http://parent:52311/a@b: HTTP Error 7");
  for (int code : {5, 6, 7, 28, 55, 56}) EXPECT_TRUE(IsRetriedTransferCode(code)) << code;
  for (int code : {2, 18, 22, 35, 60}) EXPECT_FALSE(IsRetriedTransferCode(code)) << code;
}

class GatherTransfersTest : public GatherRoot {
 protected:
  // The failure of one GET of `path`, or "" when it succeeded.
  std::string Failure(const std::string& url, Event& stop, std::int32_t& code) {
    HeaderHandler handler(MakeRef("Veltro VLTGather"), MakeRef(GatherClientVersion));
    EventInterruptor interruptor(stop);
    try {
      GetURL(MakeRef(url), FileLocation(MakeRef(storage_ + "/body")), handler, stop, requester_,
             MakeGatherRequestOptions(interruptor));
      return "";
    } catch (const GatherURLFailure& failure) {
      code = failure.Code();
      return std::string(AsStringView(failure.Message()));
    } catch (const GatherCancelled&) {
      return "GatherCancelled";
    }
  }
  standin::StandInParent parent_;
  HTTPRequester requester_;
};

TEST_F(GatherTransfersTest, EveryFailureLeavesAsOneOfTwoExceptions) {
  standin::ScriptedAnswer cut;
  cut.body = std::string(100000, 'x');
  cut.cutAfterBytes = 1000;
  parent_.Answer("/cgi-bin/cut", cut);
  parent_.Answer("/cgi-bin/error", {.status = 500, .body = "oops"});
  parent_.Answer("/cgi-bin/missing", {.status = 404, .body = "not here"});
  const testsupport::ReservedLoopbackPort nowhere;  // held, so refused for the rest of the test
  const std::string refused = "http://127.0.0.1:" + std::to_string(nowhere.Port()) + "/x";
  struct Case {
    std::string url;
    const char* text;
    std::int32_t code;
  };
  const Case cases[] = {
      {parent_.URL("/cgi-bin/error"), "http failure code 500", 22},
      // The gather state tells a site the parent never had by this text.
      {parent_.URL("/cgi-bin/missing"), "http failure code 404", 22},
      {refused, "GetURL failure on ", 7},
      {parent_.URL("/cgi-bin/cut"), "GetURL failure on ", 18},
  };
  Event stop;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    std::int32_t code = 0;
    const std::string failure = Failure(c.url, stop, code);
    EXPECT_EQ(failure.rfind("GetURL failure on " + c.url + ": ", 0), 0u) << failure;
    EXPECT_NE(failure.find(c.text), std::string::npos) << failure;
    EXPECT_EQ(code, c.code);
  }
  // While the relay stops, any failure is a cancellation.
  stop.Signal();
  std::int32_t code = 0;
  EXPECT_EQ(Failure(parent_.URL("/cgi-bin/error"), stop, code), "GatherCancelled");
  EXPECT_EQ(Failure(refused, stop, code), "GatherCancelled");
}

TEST_F(GatherTransfersTest, GatherRequestCarriesItsHeadersAndReadsTheAnswerHead) {
  parent_.Answer("/cgi-bin/g.exe", {.headers = {{"x-vlt-http-local-addr", "http://other:1/sites/x/"},
                                                {"x-vltgather-single-fullsite-url", "/sites/x/__fullsite"}},
                                    .body = "list"});
  DirectoryHeaderHandler handler(MakeRef(GatherClientVersion));
  handler.clientSiteVersion = 5;
  handler.childSiteVersion = 9;
  handler.clientValid = true;
  Event stop;
  EventInterruptor interruptor(stop);
  const FileLocation body(MakeRef(storage_ + "/answer"));
  GetURLWithTime(MakeRef(parent_.URL("/cgi-bin/g.exe?url=u")), body, handler, stop, requester_,
                 MakeGatherRequestOptions(interruptor));
  EXPECT_EQ(testsupport::ReadFileBytes(storage_ + "/answer"), "list");
  EXPECT_EQ(handler.contentLength, 4u);
  EXPECT_EQ(std::string(AsStringView(handler.localAddress.Ref())), "http://other:1/sites/x/");
  EXPECT_EQ(std::string(AsStringView(handler.singleFullSiteURL.Ref())), "/sites/x/__fullsite");
  const standin::RecordedRequest request = parent_.Requests().at(0);
  EXPECT_EQ(request.query.rfind("url=u&Time=", 0), 0u) << request.query;
  EXPECT_EQ(request.Header("x_veltro_client_site_version"), "5");
  EXPECT_EQ(request.Header("x_veltro_child_site_version"), "9");
  EXPECT_EQ(request.Header("Pragma"), "no-cache");
  EXPECT_EQ(request.Header("Cache-Control"), "no-cache");
}

}  // namespace
