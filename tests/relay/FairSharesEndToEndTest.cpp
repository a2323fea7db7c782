// The limits requests share, on the real VLTRelay, against strangers that
// hold what they can of them: the tree's own requests (the parent's news,
// a registered child relay's statuses and bulk registrations) go on and are
// answered, and one stranger address never crowds out a client at another.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <netinet/in.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "HTTPExchange.h"
#include "HeldPost.h"
#include "ProcessSupport.h"
#include "RelayProcess.h"
#include "RelayTestSupport.h"
#include "StandInParent.h"

namespace fair_shares_test {

using namespace relaytest;

// The parent's address as the relay's settings name it. Nothing needs to
// listen there: the relay only has to know a request from it for the
// parent's.
constexpr const char* ParentAddress = "127.0.0.20";

HTTPAnswer Post(const Endpoint& to, const std::string& path, const std::string& body, const char* source) {
  return Exchange(to,
                  "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Length: " +
                      std::to_string(body.size()) + "\r\n\r\n" + body,
                  false, "", "", source);
}

class FairShares : public RelayProcessTest {
 protected:
  FairShares() {
    WriteMasthead();
    WriteConfig(Setting("Keystone Server", "ClientRegister", "ParentRelayURL",
                        parent_.URL("/cgi-bin/zodudiveve/clientregister.exe")) +
                "[Software\\Veltro\\KeystoneClient\\Settings\\Client\\__Relay_Control_Server1]\nvalue = http://" +
                ParentAddress + ":52311/\n");
  }

  void Register(const std::string& id, const char* source, bool relay) {
    const HTTPAnswer answer = RegisterThrough(port_, id, source, relay);
    ASSERT_EQ(answer.Header("x-veltro-clientregister-status"), "Success") << answer.head << answer.body;
  }

  // Each road of the tree once; the statuses in order.
  std::vector<int> TreeRequests() {
    const std::string bulk =
        R"({"clientData":[{"headers":[],"query":[{"first":"Body","second":"5001"},)"
        R"({"first":"RequestType","second":"RegisterMe60"}]}]})";
    return {
        Post(port_, "/notify", R"({"indexedDownloads":[5]})", ParentAddress).status,
        Post(port_, "/relay-status", R"([{"ComputerID":4711,"Status":[]}])", "127.0.0.2").status,
        Post(port_, "/cgi-bin/zodudiveve/BulkClientRegister.exe", bulk, "127.0.0.2").status,
    };
  }

  int ClientMailboxRequest() {
    return Post(port_, "/mailbox-request",
                R"({"version":1,"actionSiteEpoch":null,"mailboxVersions":[],"clientVersions":[]})", "127.0.0.3")
        .status;
  }

  PrivateEnvironment environment_{root_};
  standin::StandInParent parent_;
};

// One stranger declares 100 + 100 + 56 MiB of bulk registrations, the whole
// budget, and sends some megabytes of each; then strangers at eight more
// addresses do the same. The declared lengths take nothing, one address
// holds at most its part, and strangers together never the tree's half.
TEST_F(FairShares, TheTreeIsAnsweredWhileStrangersHoldWhatTheyCanOfTheJSONBudget) {
  Start();
  Register("4711", "127.0.0.2", true);
  Register("4712", "127.0.0.3", false);
  const std::vector<int> allAnswered(3, 200);
  ASSERT_EQ(TreeRequests(), allAnswered) << Log();

  constexpr std::size_t Sent = 6u << 20;
  std::vector<std::unique_ptr<HeldPost>> held;
  for (std::uint64_t declared : {100ull << 20, 100ull << 20, 56ull << 20})
    held.push_back(std::make_unique<HeldPost>(port_, "127.0.0.9", declared, Sent));
  WaitUntilSettled(held);
  EXPECT_EQ(TreeRequests(), allAnswered) << "with one stranger holding what it can";
  EXPECT_EQ(ClientMailboxRequest(), 200) << "a client at another address finds room beside one stranger";

  for (int i = 10; i < 18; ++i) {
    const std::string source = "127.0.0." + std::to_string(i);
    for (int j = 0; j < 3; ++j) held.push_back(std::make_unique<HeldPost>(port_, source.c_str(), 100ull << 20, Sent));
  }
  WaitUntilSettled(held);
  EXPECT_EQ(TreeRequests(), allAnswered) << "with strangers at nine addresses holding what they can";
  held.clear();
}

}  // namespace fair_shares_test
