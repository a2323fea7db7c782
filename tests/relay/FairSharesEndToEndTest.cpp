// The limits requests share, on the real VLTRelay, against strangers that
// hold what they can of them: the tree's own requests (the parent's news,
// a registered child relay's statuses and bulk registrations) go on and are
// answered, and one stranger address never crowds out a client at another.
// A stranger that registered as a relay, as anybody can, holds a relay's
// part of each limit and no more.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <netinet/in.h>

#include <poll.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "HTTPExchange.h"
#include "HeldPost.h"
#include "ProcessSupport.h"
#include "RelayProcess.h"
#include "RelayTestSupport.h"
#include "StandInParent.h"
#include "TreeDocuments.h"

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

  int ClientMailboxRequest(const char* source = "127.0.0.3") {
    return Post(port_, "/mailbox-request",
                R"({"version":1,"actionSiteEpoch":null,"mailboxVersions":[],"clientVersions":[]})", source)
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

// Connections from one address, each sending the start of a request and
// then nothing: the relay holds those its part allows and refuses the
// others (closes them at once, or answers them and closes them).
class HeldConnections {
 public:
  HeldConnections(const Endpoint& to, const char* source, std::size_t count, const std::string& start)
      : count_(count) {
    for (std::size_t i = 0; i < count; ++i) {
      const int fd = ConnectLoopback(to, source);
      if (fd < 0) continue;
      (void)!::send(fd, start.data(), start.size(), MSG_NOSIGNAL);
      fds_.push_back(fd);
    }
  }
  ~HeldConnections() {
    for (const int fd : fds_) ::close(fd);
  }
  HeldConnections(const HeldConnections&) = delete;
  HeldConnections& operator=(const HeldConnections&) = delete;

  // Whether the relay has dealt with every one: read what it sent, or ended
  // it (a connection still in the listen queue has not been).
  bool Settled() const {
    const std::set<std::string> unsettled = UnsettledSocketKeys();
    for (const int fd : fds_)
      if (unsettled.count(SocketKey(fd)) != 0) return false;
    return true;
  }
  // Those the relay answered or closed (or that never connected).
  std::size_t Refused() const {
    std::size_t refused = count_ - fds_.size();
    for (const int fd : fds_) {
      pollfd entry{fd, POLLIN, 0};
      if (::poll(&entry, 1, 0) > 0) ++refused;
    }
    return refused;
  }

 private:
  std::size_t count_;
  std::vector<int> fds_;
};

// A stranger registers as a relay through the relay, as anybody can, and
// then holds all it can of every shared limit: statuses whose bodies never
// come (the plug-in's threads), bulk registrations that declare a little
// more than they send (64 MiB, 64 MiB, 32 MiB, ..., the whole JSON budget)
// and connections whose request heads never end. It holds a relay's part
// of each, never the whole: the parent's news, a real child relay's
// statuses and a bulk registration of 10,000 computers, this machine's
// requests and a client's are answered meanwhile.
TEST_F(FairShares, AStrangerThatRegisteredAsARelayHoldsOnlyARelaysPart) {
  Start();
  Register("4711", "127.0.0.2", true);
  Register("4712", "127.0.0.3", false);
  constexpr const char* Claimed = "127.0.0.9";
  Register("4799", Claimed, true);
  const std::vector<int> allAnswered(3, 200);
  ASSERT_EQ(TreeRequests(), allAnswered) << Log();

  constexpr std::size_t Statuses = 200;
  const HeldConnections statuses(
      port_, Claimed, Statuses,
      "POST /relay-status HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 10000000\r\n\r\n[" +
          std::string(64u << 10, ' '));
  std::vector<std::unique_ptr<HeldPost>> held;
  for (std::uint64_t sent = 64u << 20; sent >= (1u << 20); sent /= 2) {
    // Declared: a little more than the document's start and `sent` bytes.
    for (int twice = 0; twice < 2; ++twice)
      held.push_back(std::make_unique<HeldPost>(port_, Claimed, sent + 4096, sent));
  }
  WaitUntilSettled(held);
  constexpr std::size_t Heads = 2100;
  const HeldConnections heads(port_, Claimed, Heads, "GET /missing HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  EXPECT_TRUE(EventuallyTrue([&] { return heads.Settled(); })) << "connections left waiting in the listen queue";

  EXPECT_EQ(TreeRequests(), allAnswered) << Log();
  // Ten thousand registrations read, forwarded and recorded take seconds,
  // many more under the thread checker on a busy machine.
  const std::string bulk = BulkRegistrationOf(10000);
  const int child = ConnectLoopback(port_, "127.0.0.2");
  const timeval longWait{300, 0};
  ::setsockopt(child, SOL_SOCKET, SO_RCVTIMEO, &longWait, sizeof longWait);
  const HTTPAnswer registered = ExchangeOn(
      child,
      "POST /cgi-bin/zodudiveve/BulkClientRegister.exe HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
      "Content-Length: " + std::to_string(bulk.size()) + "\r\n\r\n" + bulk,
      false);
  EXPECT_EQ(registered.status, 200) << registered.head << registered.body.substr(0, 200);
  EXPECT_NE(registered.body.find("39999"), std::string::npos) << registered.body.substr(0, 200);
  EXPECT_EQ(ClientMailboxRequest(nullptr), 200) << "this machine";
  EXPECT_EQ(ClientMailboxRequest(), 200) << "a client at another address";
  // A relay's part of a plug-in's 250 threads is half of them, and of the
  // connections (2,048 by default) half, the statuses' and posts' included.
  EXPECT_GE(statuses.Refused(), Statuses - 125);
  EXPECT_GE(heads.Refused(), Heads - 1024);
  held.clear();
}

}  // namespace fair_shares_test
