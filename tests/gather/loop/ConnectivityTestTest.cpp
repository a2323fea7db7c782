// The connectivity test against loopback servers standing in for the
// parent's download mirror and the internet endpoint: the bit code stored
// in the settings, the URL the parent is asked at, and when it counts as good.
#include "gather/loop/ConnectivityTest.h"

#include <gtest/gtest.h>

#include <string>

#include "gather/GatherTestSupport.h"
#include "http/client/HTTPRequester.h"
#include "settings/SettingsSections.h"
#include "support/LoopbackHTTPServer.h"

namespace connectivity_test_test {

namespace {

using testsupport::LoopbackHTTPServer;
using testsupport::RecordedRequest;
using testsupport::ScriptedResponse;

class ConnectivityTestTest : public GatherStateRoot {
 protected:
  void SetUp() override {
    GatherStateRoot::SetUp();
    SetClient("_VLTGather_Use_Https", "0");
  }
};

TEST_F(ConnectivityTestTest, TheCodeSaysWhatWasCheckedAndWhatAnswered) {
  int parentStatus = 200;
  int internetStatus = 200;
  LoopbackHTTPServer parent([&](const RecordedRequest&) { return LoopbackHTTPServer::Answer(parentStatus, "X", ""); });
  LoopbackHTTPServer internet(
      [&](const RecordedRequest&) { return LoopbackHTTPServer::Answer(internetStatus, "X", ""); });
  struct Case {
    const char* name;
    const char* checkParent;
    const char* checkInternet;
    std::string mirror;
    int parentStatus;
    int internetStatus;
    std::uint32_t code;
  };
  const Case cases[] = {
      {"no mirror configured, internet off", "1", "0", "", 200, 200, 1},
      {"both checks off", "0", "0", parent.URL("/mirror"), 200, 200, 0},
      {"parent answers", "1", "0", parent.URL("/mirror"), 200, 200, 7},
      {"parent 404, internet answers", "1", "1", parent.URL("/mirror"), 404, 200, 27},
      {"neither answers", "1", "1", parent.URL("/mirror"), 500, 404, 11},
      {"internet only, answering", "0", "1", "", 200, 200, 24},
  };
  HTTPRequester requester;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetClient("_VLTGather_Download_CheckParentFlag", c.checkParent);
    SetClient("_VLTGather_Download_CheckInternetFlag", c.checkInternet);
    ASSERT_TRUE(GetGatherServiceSettings().SetString(MakeRef("DownloadMirror URL"), MakeRef(c.mirror)));
    parentStatus = c.parentStatus;
    internetStatus = c.internetStatus;
    const std::uint32_t code = RunConnectivityTest(options_, requester, internet.URL("/cgi-bin/vxgather/vltsupport"));
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(options_.GetConnectivityTestResult(), c.code);
    EXPECT_EQ(ConnectivityIsGood(code), (c.code & 20) != 0);
  }
  const auto asked = parent.Requests();
  ASSERT_FALSE(asked.empty());
  for (const RecordedRequest& request : asked) EXPECT_EQ(request.target, "/mirror/ConnectivityTest");
}

TEST(ParentConnectivityTestURL, AddsTheSeparatorOnlyWhenMissing) {
  struct Case {
    const char* mirror;
    const char* expected;
  };
  for (const Case& c : {Case{"http://p:52311/mirror", "http://p:52311/mirror/ConnectivityTest"},
                        Case{"http://p:52311/mirror/", "http://p:52311/mirror/ConnectivityTest"},
                        Case{"http://p:52311/mirror\\", "http://p:52311/mirror\\ConnectivityTest"}}) {
    EXPECT_EQ(std::string(AsStringView(ParentConnectivityTestURL(MakeRef(c.mirror)).Ref())), c.expected);
  }
}

TEST_F(ConnectivityTestTest, AnUnreachableEndpointIsAFailedTestNotAnError) {
  HTTPRequester requester;
  // A port nobody listens on: the request fails at once.
  std::string url;
  {
    LoopbackHTTPServer gone([](const RecordedRequest&) { return LoopbackHTTPServer::Answer(200, "OK", ""); });
    url = gone.URL("/x");
  }
  EXPECT_FALSE(TestConnectivity(MakeRef(url), requester, 0));
  EXPECT_TRUE(sink_->Has("debug", "Exception testing connectivity: "));
}

}  // namespace

}  // namespace connectivity_test_test
