// The site map of the real VLTRelay under strangers' URLs: once other
// computers hold all the room they may, a site asked for by this machine,
// by a computer registered through the relay, or one of the deployment's
// own sites still gets its place, and a stranger's further site does not,
// whomever its "X-Forwarded-For" names. A stranger's new sites count against
// its own connection's bound, never against this machine's.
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
  explicit SiteMapRoom(const std::string& moreSettings = "") {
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
                        parent_.URL("/cgi-bin/zodudiveve/clientregister.exe")) +
                moreSettings);
  }
  // A client at `from` asks for the site (127.0.0.1: this machine), naming
  // `forwardedFor` in "X-Forwarded-For" when it is not empty.
  void Ask(const std::string& url, const char* from, const std::string& forwardedFor = "") {
    const std::string named = forwardedFor.empty() ? "" : "X-Forwarded-For: " + forwardedFor + "\r\n";
    (void)Exchange(Address(),
                   GetRequest(TreeRelay::MirrorPath(url), "User-Agent: Veltro Keystone Client 11.0\r\n" + named),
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
    const char* forwardedFor;
    bool taken;
  };
  const Case cases[] = {
      {"a stranger naming this machine", std::string(kJunk) + "-named4", "127.0.1.2", "127.0.0.1", false},
      {"a stranger naming ::1", std::string(kJunk) + "-named6", "127.0.1.2", "::1", false},
      {"a stranger naming a registered computer", std::string(kJunk) + "-namedreg", "127.0.1.2", "127.0.2.1", false},
      {"this machine", std::string(kJunk) + "-local", "127.0.0.1", "", true},
      {"a registered computer", std::string(kJunk) + "-registered", "127.0.2.1", "", true},
      {"a stranger, for the deployment's site", kDeploymentSite, "127.0.1.2", "", true},
      {"a stranger, for another site", std::string(kJunk) + "-more", "127.0.1.2", "", false},
  };
  for (const Case& c : cases) {
    Ask(c.url, c.from, c.forwardedFor);
    EXPECT_EQ(Holds(c.url), c.taken) << c.who << "\n" << Log();
  }
  EXPECT_TRUE(Holds(std::string(kJunk) + "0")) << "strangers had their share";
  EXPECT_EQ(Stop(), 0);
}

// Three new sites an hour for each requester.
class NewSitesPerRequester : public SiteMapRoom {
 protected:
  NewSitesPerRequester() : SiteMapRoom(Setting("VLTGather", "Mirror", "MaxNewSiteIDsPerRequester", "3")) {}
};

TEST_F(NewSitesPerRequester, CountAgainstTheConnectionsOwnBoundWhateverItNames) {
  Start();
  // Another name in every request is still the one stranger.
  int held = 0;
  for (int i = 0; i < 5; ++i) {
    const std::string url = std::string(kJunk) + "-rotating" + std::to_string(i);
    Ask(url, "127.0.1.3", "10.9.0." + std::to_string(i));
    held += Holds(url);
  }
  EXPECT_EQ(held, 3) << Log();
  // A stranger naming this machine spends its own allowance: this
  // machine's own new sites are still taken.
  for (int i = 0; i < 3; ++i) Ask(std::string(kJunk) + "-naming" + std::to_string(i), "127.0.1.4", "127.0.0.1");
  for (int i = 0; i < 3; ++i) {
    const std::string url = std::string(kJunk) + "-local" + std::to_string(i);
    Ask(url, "127.0.0.1");
    EXPECT_TRUE(Holds(url)) << i << "\n" << Log();
  }
  EXPECT_EQ(Stop(), 0);
}

}  // namespace

}  // namespace site_map_room_end_to_end_test
