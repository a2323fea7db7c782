// The site map of the real VLTRelay under strangers' URLs: once other
// computers hold all the room they may, a site asked for by this machine,
// by a computer registered through the relay, or one of the deployment's
// own sites still gets its place, and a stranger's further site does not.
#include <gtest/gtest.h>

#include <string>

#include "HTTPExchange.h"
#include "RelayProcess.h"
#include "RelayTestSupport.h"
#include "RelayTree.h"
#include "StandInParent.h"

namespace site_map_room_end_to_end_test {

namespace {

using namespace relaytest;

constexpr const char* kJunk = "http://junk.example/cgi-bin/vxgather/junk";
// Beside the action site of the test deployment's masthead.
constexpr const char* kDeploymentSite = "http://127.0.0.1:52311/cgi-bin/vxgather/opsite3";

class SiteMapRoom : public RelayProcessTest {
 protected:
  // A relay of its own address below a stand-in parent. Its gather loop
  // waits ten minutes between passes, so the sites asked for stay queued
  // and in the map while the test looks.
  SiteMapRoom() {
    address_ = RelayAddress(0);
    WriteMasthead();
    WriteConfig(Setting("VLTGather", "Comm", "ParentRelayURL", parent_.URL("/cgi-bin/zodudiveve/VLTGatherMirror.exe")) +
                Setting("VLTGather", "Use", "Https", "0") +
                Setting("VLTGather", "Download", "CheckInternetFlag", "0") +
                Setting("VLTGather", "Download", "CheckParentFlag", "0") +
                Setting("VLTGather", "Mirror", "InactiveLoopDelayMilliseconds", "600000") +
                Setting("VLTGather", "Mirror", "ActiveLoopDelayMilliseconds", "600000") +
                Setting("VLTGather", "Mirror", "MaxSiteIDs", "12") +
                Setting("Keystone Server", "ClientRegister", "ParentRelayURL",
                        parent_.URL("/cgi-bin/zodudiveve/clientregister.exe")));
  }
  // A client at `from` asks for the site (127.0.0.1: this machine).
  void Ask(const std::string& url, const char* from) {
    (void)Exchange(Address(), GetRequest(TreeRelay::MirrorPath(url), "User-Agent: Veltro Keystone Client 11.0\r\n"),
                   false, "", "", from);
  }
  // Whether the relay's status report names the site.
  bool Holds(const std::string& url) {
    const HTTPAnswer report = Exchange(Address(), GetRequest("/VLTGatherMirrorNew/-report"), false);
    return report.body.find("Url: " + url + "\r\n") != std::string::npos;
  }

  PrivateEnvironment environment_{root_};
  standin::StandInParent parent_{"", "", "", "", 0, kRootAddress};
};

TEST_F(SiteMapRoom, StrangersLeaveRoomForThisMachineRegisteredComputersAndTheDeployment) {
  Start();
  for (int i = 0; i < 12; ++i) Ask(kJunk + std::to_string(i), "127.0.1.1");
  const HTTPAnswer registered =
      Exchange(Address(), GetRequest("/ClientRegister?RequestType=RegisterMe&Body=4711&SequenceNumber=1&ClientVersion=11.0.1"),
               false, "", "", "127.0.2.1");
  ASSERT_EQ(registered.Header("x-veltro-clientregister-status"), "Success") << registered.head << Log();

  struct Case {
    const char* who;
    std::string url;
    const char* from;
    bool taken;
  };
  const Case cases[] = {
      {"this machine", std::string(kJunk) + "-local", "127.0.0.1", true},
      {"a registered computer", std::string(kJunk) + "-registered", "127.0.2.1", true},
      {"a stranger, for the deployment's site", kDeploymentSite, "127.0.1.2", true},
      {"a stranger, for another site", std::string(kJunk) + "-more", "127.0.1.2", false},
  };
  for (const Case& c : cases) {
    Ask(c.url, c.from);
    EXPECT_EQ(Holds(c.url), c.taken) << c.who << "\n" << Log();
  }
  EXPECT_TRUE(Holds(std::string(kJunk) + "0")) << "strangers had their share";
  EXPECT_EQ(Stop(), 0);
}

}  // namespace

}  // namespace site_map_room_end_to_end_test
