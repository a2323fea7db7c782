// The relay statuses the real VLTRelay passes up are of the sites it knows:
// those its site map holds, which every relay below gathers through it. A
// computer that registered as a relay on its own word posts a status of
// thousands of sites the relay never heard of, beside one it knows under
// another spelling, while a real relay below posts the site it gathers: the
// parent receives the known sites only, each named as the relay's site map
// names it, and the real relay's status whole.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "HTTPExchange.h"
#include "RelayProcess.h"
#include "RelayStatusAtParent.h"
#include "RelayTestSupport.h"
#include "StandInParent.h"

namespace relay_status_sites_test {

using namespace relaytest;

class RelayStatusOfKnownSites : public RelayProcessTest {
 protected:
  // The relay on 127.0.0.1 sends its statuses to the stand-in parent once a
  // second (an interval of 0 minutes).
  RelayStatusOfKnownSites() {
    WriteMasthead();
    WriteConfig(Setting("Keystone Server", "ClientRegister", "ParentRelayURL",
                        parent_.URL("/cgi-bin/zodudiveve/clientregister.exe")) +
                "[Software\\Veltro\\KeystoneClient\\Settings\\Client\\__Relay_Control_Server1]\nvalue = " +
                parent_.URL("/") + "\n" +
                Setting("VLTRelay", "IncomingRelayStatusPlugIn", "UpdateAndSendRelayStatus", "0"));
  }

  void Register(const std::string& id, const char* source) {
    const HTTPAnswer answer = RegisterThrough(port_, id, source, true);
    ASSERT_EQ(answer.Header("x-veltro-clientregister-status"), "Success") << answer.head << answer.body;
  }
  HTTPAnswer PostStatus(const std::string& document, const char* source) {
    const std::string body = Deflated(document);
    return Exchange(port_,
                    "POST /relay-status HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Encoding: "
                    "deflate\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\n\r\n" + body,
                    false, "", "", source);
  }

  PrivateEnvironment environment_{root_};
  standin::StandInParent parent_;
};

TEST_F(RelayStatusOfKnownSites, OnlyTheSitesThisRelayKnowsClimb) {
  const std::string a = "http://root.test:52311/cgi-bin/zodudiveve/site/a";
  const std::string b = "http://root.test:52311/cgi-bin/zodudiveve/site/b";
  KnowSites({a, b});
  Start();
  Register("4711", "127.0.0.2");  // a real relay below
  Register("4713", "127.0.0.4");  // one on its own word

  std::string claimed = R"([{"ComputerID":4713,"Status":[{"SiteURL":")" + a + R"(#top","SiteVersion":1})";
  for (int i = 0; i < 20000; ++i)
    claimed += R"(,{"SiteURL":"http://unknown.test/site/)" + std::to_string(i) + R"(","SiteVersion":1})";
  claimed += "]}]";
  const HTTPAnswer fromClaimed = PostStatus(claimed, "127.0.0.4");
  EXPECT_EQ(fromClaimed.status, 200) << fromClaimed.head << Log();
  const HTTPAnswer fromChild =
      PostStatus(R"([{"ComputerID":4711,"Status":[{"SiteURL":")" + b + R"(","SiteVersion":2}]}])", "127.0.0.2");
  EXPECT_EQ(fromChild.status, 200) << fromChild.head << Log();

  // A status climbs once, in the relay's next post: the two may go in two
  // posts when the relay's second comes between them.
  RelayStatusEntries last;
  RelayStatusEntries climbed;
  const std::optional<standin::RecordedRequest> arrived = AwaitRelayStatus(
      parent_,
      [&](const RelayStatusEntries& entries) {
        for (const std::uint64_t computer : {4711u, 4713u})
          if (entries.contains(computer)) climbed[computer] = entries.at(computer);
        return climbed.contains(4711) && climbed.contains(4713);
      },
      last);
  ASSERT_TRUE(arrived) << "what climbed: " << DescribeRelayStatus(climbed) << Log();
  EXPECT_EQ(climbed.at(4713), (RelayStatusSites{{a, 1}}));
  EXPECT_EQ(climbed.at(4711), (RelayStatusSites{{b, 2}}));
  // The relay writes its log in its own time: the line may follow the post.
  EXPECT_TRUE(EventuallyLogged("for sites this relay does not know were dropped")) << Log();
}

}  // namespace relay_status_sites_test
