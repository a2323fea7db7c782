// A tree of three levels: the stand-in root, relay A below it, relay B below
// A, and a client (a UDP socket of the test on an address of its own)
// registered at B. Each relay runs in its own VLT_ROOT on its own loopback
// address and port, as on a machine of its own, with every parent setting
// pointing one level up; 127.0.0.1 is each relay's own agent. What a client
// asks of B, and what the root sends down, crosses both relays:
//   - a site the root publishes is gathered by A, then by B, and served by B;
//   - a download asked of B is fetched through A from the root once and is
//     then held by both relays;
//   - a report posted to B reaches the root;
//   - the client's registration at B is forwarded through A to the root, A
//     knows the client is below B and keeps its own computer ID;
//   - a notification the root sends A for the client reaches it through B;
//   - B's relay status (the site versions it expects) reaches A, and A passes
//     it on to the root together with its own;
//   - all of that goes on while a stranger holds what it can of A.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ConnectionFlood.h"
#include "HTTPExchange.h"
#include "HeldPost.h"
#include "RelayStatusAtParent.h"
#include "RelayTree.h"
#include "crypto/CryptoTestSupport.h"
#include "crypto/digests/HashAlgorithms.h"
#include "crypto/digests/HashValue.h"
#include "downloads/cache/DownloadRequestTarget.h"
#include "downloads/upstream/DownloadRequestList.h"
#include "forwarding/reports/RelayStatus.h"
#include "notifications/NotificationTestSupport.h"
#include "sites/archives/ZlibFilters.h"

namespace three_level_tree_end_to_end_test {

namespace {

using relaytest::AnotherRelay;
using relaytest::Exchange;
using relaytest::GetRequest;
using relaytest::HTTPAnswer;
using relaytest::RelayTree;
using relaytest::TreeRelay;

constexpr char kRegistrationPath[] = "/cgi-bin/zodudiveve/clientregister.exe";
constexpr char kReportPath[] = "/cgi-bin/zodudiveve/PostResults.exe";
constexpr std::uint64_t kRelayA = 7101;
constexpr std::uint64_t kRelayB = 7102;
constexpr std::uint64_t kClient = 4711;
const std::string kClientAddress = relaytest::ClientAddress(0);

std::string Text(const CopiedUString<UTF8>& t) { return std::string(AsStringView(t.Ref())); }

// Every parent of a relay is `parentBase` ("http://{address}:{port}"):
// registrations, reports, downloads and the control server; reports leave
// within a second, failed downloads are tried again at once, and the relay
// posts news for the computers below it to `childPort`.
std::string ParentSettings(const std::string& parentBase, std::uint64_t computerID, int childPort) {
  return AnotherRelay::Setting("VLTRelay", "Log", "Verbose", "1") +
         AnotherRelay::Setting("Keystone Server", "ClientRegister", "ParentRelayURL", parentBase + kRegistrationPath) +
         AnotherRelay::Setting("Keystone Server", "ClientRegister", "PingRequestPort", std::to_string(childPort)) +
         AnotherRelay::Setting("Keystone Server", "ClientRegister", "BatchDelay", "0") +
         AnotherRelay::Setting("VLTRelay", "PostResults", "ParentRelayURL", parentBase + kReportPath) +
         AnotherRelay::Setting("VLTRelay", "PostResults", "ResultTimeLimit", "1") +
         AnotherRelay::Setting("VLTGather", "Download", "RetryMinutes", "0") +
         AnotherRelay::Setting("VLTRelay", "PersistentConnection", "Enabled", "0") +
         AnotherRelay::Setting("VLTRelay", "PersistentConnection", "OpenParent", "0") +
         "[Software\\Veltro\\KeystoneClient\\Settings\\Client\\__Relay_Control_Server1]\nvalue = " + parentBase +
         "/\n[Software\\Veltro\\KeystoneClient\\GlobalOptions]\nComputerId = " + std::to_string(computerID) + "\n";
}

// The folder path an answer names for the site's files ("/vxmirror/...").
std::string FolderPath(const HTTPAnswer& answer) {
  const std::string url = answer.Header("x-vlt-http-local-addr");
  const std::size_t scheme = url.find("://");
  const std::size_t path = scheme == std::string::npos ? std::string::npos : url.find('/', scheme + 3);
  return path == std::string::npos ? std::string() : url.substr(path);
}

class ThreeLevelTree : public ::testing::Test {
 protected:
  ThreeLevelTree() {
    testsupport::EnsureCryptoSetUp();
    clients_ = notifytest::BindClients({kClientAddress});
    a_.address_ = relaytest::RelayAddress(0);
    b_.address_ = relaytest::RelayAddress(1);
  }

  // A below the root, B below A; the client's datagrams go to its socket.
  // Both hold the client's certificate files, so that each serves HTTPS with
  // a certificate of the deployment (a relay posts news to the relays below
  // it over HTTPS).
  // `both` holds further settings for both relays.
  void StartTree(const std::string& both = "") {
    a_.InstallClientCertificates();
    b_.InstallClientCertificates();
    a_.StartBelow(tree_.RootGatherURL(), ParentSettings(tree_.Root().URL(), kRelayA, b_.port_) + both);
    b_.StartBelow(a_.GatherURL(), ParentSettings(a_.BaseURL(), kRelayB, 1) +
                                      AnotherRelay::Setting("Keystone Server", "ClientRegister", "UDPMessagePort",
                                                            std::to_string(clients_[0]->Port())) +
                                      both);
  }

  // Each relay's own agent registers at its relay from this machine, as on
  // the relay's machine: B forwards its agent's registration to A (its
  // control server), which so learns B as a relay directly below it; A
  // forwards its own agent's to the root.
  void RegisterRelayAgents() {
    for (TreeRelay* relay : {&b_, &a_}) {
      const std::uint64_t id = relay == &a_ ? kRelayA : kRelayB;
      const HTTPAnswer registered = Exchange(
          relay->Address(),
          GetRequest("/ClientRegister?RequestType=RegisterMe&SequenceNumber=1&ClientVersion=11.0.1&Body=" +
                     std::to_string(id)),
          false);
      ASSERT_EQ(registered.Header("x-veltro-clientregister-status"), "Success") << registered.head << Logs();
    }
  }

  // The client registers at B from its own address.
  HTTPAnswer RegisterClientAtB() {
    return Exchange(b_.Address(),
                    GetRequest("/ClientRegister?RequestType=RegisterMe&SequenceNumber=1&ClientVersion=11.0.1&Body=" +
                               std::to_string(kClient)),
                    false, "", "", kClientAddress.c_str());
  }

  // A client asks B for the action site until B serves its version 1 (B
  // gathers it from A, which gathers it from the root); `served` is B's
  // last answer.
  bool AskBForSiteUntilServed(HTTPAnswer& served) {
    const std::string site = TreeRelay::MirrorPath(RelayTree::ActionSite);
    return RelayTree::Until([&] { served = b_.Fetch(site); },
                            [&] { return served.Header("x-vlt-gather-mirror-status") == "1,1"; });
  }

  std::vector<standin::RecordedRequest> RootRequests(const std::string& path) {
    std::vector<standin::RecordedRequest> found;
    for (const standin::RecordedRequest& request : tree_.Root().Requests())
      if (request.path == path) found.push_back(request);
    return found;
  }

  // A dynamic download the root holds: it says so to "/DownloadRequest" and
  // serves the bytes from its mirror.
  DownloadRequestTarget OfferAtRoot(std::uint32_t actionID, const std::string& bytes) {
    OpenSSLHashReceiver sha256(DigestNID::SHA256);
    sha256.ReceiveAll(bytes);
    const DownloadRequestTarget target(actionID, sha256.GetHashValue(), bytes.size(),
                                       MakeRef("http://nowhere.invalid/" + std::to_string(actionID)));
    const std::string line = Text(DownloadRequestTargetToString(target));
    tree_.Root().Answer("/DownloadRequest",
                        {.body = "0\n" +
                                 DownloadResponseLine(MakeDownloadResponse(ParseDownloadRequestTarget(MakeRef(line)),
                                                                           DownloadResponse::Available)) +
                                 "\n"});
    tree_.Root().Answer(MirrorPath(target), {.body = bytes});
    return target;
  }
  static std::string MirrorPath(const DownloadRequestTarget& target) {
    return "/vxmirror/downloads/sha256/" + Text(target.FirstHash().ToHexString());
  }
  static HTTPAnswer AskForDownload(const TreeRelay& relay, const DownloadRequestTarget& target) {
    const std::string body = "0\n" + Text(DownloadRequestTargetToString(target)) + "\n";
    return Exchange(relay.Address(),
                    "POST /cgi-bin/DownloadRequest HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body,
                    false);
  }

  // The tree with the root's site published, each relay reporting its
  // statuses at once, and both relays' agents registered (a relay takes
  // statuses only from the relays registered below it: B is one at A once
  // its own agent's registration went through A).
  void StartTreeReportingStatuses() {
    ASSERT_EQ(clients_.size(), 1u) << "no port for the loopback client";
    tree_.Publish(1, {{"readme.txt", "readme at the root\n"}});
    tree_.Root().Answer("/relay-status", {.delay = std::chrono::milliseconds(20)});
    StartTree(AnotherRelay::Setting("VLTRelay", "IncomingRelayStatusPlugIn", "UpdateAndSendRelayStatus", "0"));
    ASSERT_NO_FATAL_FAILURE(RegisterRelayAgents());
  }

  // The status at the root in which both relays expect the site's version
  // 1 (a document reaches the root only through A's task, and B's entry
  // reaches A only through B's); empty, with the last one said, when none
  // came.
  std::optional<standin::RecordedRequest> AwaitBothStatusesAtRoot() {
    const RelayStatusEntries expected = {{kRelayA, {{RelayTree::ActionSite, 1}}},
                                         {kRelayB, {{RelayTree::ActionSite, 1}}}};
    RelayStatusEntries last;
    std::optional<standin::RecordedRequest> arrived = relaytest::AwaitRelayStatus(
        tree_.Root(), [&](const RelayStatusEntries& entries) { return entries == expected; }, last);
    if (!arrived) ADD_FAILURE() << "the last status at the root: " << relaytest::DescribeRelayStatus(last) << Logs();
    return arrived;
  }

  std::string Logs() { return "\n--- A\n" + a_.Log() + "\n--- B\n" + b_.Log(); }

  RelayTree tree_;
  TreeRelay a_;
  TreeRelay b_;
  std::vector<std::unique_ptr<notifytest::Receiver>> clients_;
};

TEST_F(ThreeLevelTree, WhatAClientAsksOfTheLowestRelayCrossesEveryLevel) {
  ASSERT_EQ(clients_.size(), 1u) << "no port for the loopback client";
  tree_.Publish(1, {{"readme.txt", "readme at the root\n"}});
  const std::string payload(200'000, 'd');
  const DownloadRequestTarget download = OfferAtRoot(77, payload);
  StartTree();

  // The site: B gathers it from A, which gathers it from the root.
  HTTPAnswer served;
  ASSERT_TRUE(AskBForSiteUntilServed(served)) << served.head << Logs();
  ASSERT_FALSE(FolderPath(served).empty()) << served.head;
  EXPECT_EQ(b_.Fetch(FolderPath(served) + "readme.txt").body, "readme at the root\n");

  // The download: asked of B until B serves it; the root was asked for the
  // bytes once, and both relays hold them from then on.
  HTTPAnswer fetched;
  ASSERT_TRUE(RelayTree::Until([&] { (void)AskForDownload(b_, download); },
                               [&] {
                                 fetched = Exchange(b_.Address(), GetRequest(MirrorPath(download)), false);
                                 return fetched.status == 200;
                               }))
      << fetched.head << Logs();
  EXPECT_EQ(fetched.body, payload);
  EXPECT_EQ(Exchange(a_.Address(), GetRequest(MirrorPath(download)), false).body, payload);
  EXPECT_NE(AskForDownload(b_, download).body.find("status=Available"), std::string::npos);
  EXPECT_EQ(RootRequests(MirrorPath(download)).size(), 1u);

  // A report posted to B arrives at the root (packed and compressed by
  // each relay on the way, so it is recognised by its path).
  ASSERT_TRUE(RootRequests(kReportPath).empty());
  const std::string report = "report of 4711 for the root";
  const HTTPAnswer posted = Exchange(b_.Address(),
                                     "POST /PostResults HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                                     "Content-Length: " +
                                         std::to_string(report.size()) + "\r\n\r\n" + report,
                                     false, "", "", kClientAddress.c_str());
  EXPECT_EQ(posted.status, 200) << posted.head;
  EXPECT_TRUE(RelayTree::Until([] {}, [&] { return !RootRequests(kReportPath).empty(); })) << Logs();

  // The registration: forwarded by B, naming itself as the client's parent,
  // through A to the root. B's agent reached the root below A: A took B for
  // a relay below it, not for its own agent.
  ASSERT_NO_FATAL_FAILURE(RegisterRelayAgents());
  const HTTPAnswer registered = RegisterClientAtB();
  ASSERT_EQ(registered.Header("x-veltro-clientregister-status"), "Success") << registered.head << Logs();
  std::size_t atRoot = 0;
  std::size_t relayBAtRoot = 0;
  for (const standin::RecordedRequest& r : RootRequests(kRegistrationPath)) {
    if (r.query.find("Body=" + std::to_string(kClient)) != std::string::npos) {
      ++atRoot;
      EXPECT_NE(r.query.find("ParentID=" + std::to_string(kRelayB)), std::string::npos) << r.query;
    }
    if (r.query.find("Body=" + std::to_string(kRelayB)) != std::string::npos) {
      ++relayBAtRoot;
      EXPECT_NE(r.query.find("ParentID=" + std::to_string(kRelayA)), std::string::npos) << r.query;
    }
  }
  EXPECT_EQ(atRoot, 1u);
  EXPECT_EQ(relayBAtRoot, 1u);

  // The notification the root sends A for the client: A knows the client is
  // below B and posts it to B (over HTTPS, B presenting the certificate the
  // deployment issued), which sends the client its datagram.
  const std::string json =
      R"({"forwarded":[{"command":12,"arg1":5,"arg2":9,"dest":)" + std::to_string(kClient) + "}]}";
  const HTTPAnswer notified = relaytest::PostNotify(a_.Address(), ZlibCompressText(ByteRange(json)),
                                                    "Content-Encoding: deflate\r\n", relaytest::kRootAddress);
  ASSERT_EQ(notified.status, 200) << notified.head;
  const notifytest::Bytes datagram = clients_[0]->Next();
  ASSERT_GE(datagram.size(), 13u) << Logs();
  EXPECT_EQ((std::vector<std::uint8_t>(datagram.begin() + 9, datagram.begin() + 13)),
            (std::vector<std::uint8_t>{0, 0, 0, 12}))
      << "the command of the datagram";

  EXPECT_EQ(b_.Stop(), 0);
  EXPECT_EQ(a_.Stop(), 0);
}

// The status task's interval counts in minutes; 0 runs it once a second (the
// shortest interval), so each relay reports at once instead of after the
// first quarter of an hour. The root answers each status after a short pause.
TEST_F(ThreeLevelTree, RelayStatusesTravelUpThroughEveryLevel) {
  ASSERT_NO_FATAL_FAILURE(StartTreeReportingStatuses());

  // A relay gathers a site once asked for it: a client asks B, which asks A.
  HTTPAnswer served;
  ASSERT_TRUE(AskBForSiteUntilServed(served)) << served.head << Logs();

  const std::optional<standin::RecordedRequest> arrived = AwaitBothStatusesAtRoot();
  ASSERT_TRUE(arrived);
  EXPECT_EQ(arrived->method, "POST");
  EXPECT_EQ(arrived->Header("Content-Encoding"), "deflate");
  EXPECT_EQ(arrived->Header("Content-Type"), "application/json");

  EXPECT_EQ(b_.Stop(), 0);
  EXPECT_EQ(a_.Stop(), 0);
}

// A stranger at an address of its own holds what it can of A, the relay in
// the middle: bulk registrations that declare the whole JSON budget and
// send megabytes of it, each holding one of the bulk plug-in's threads, and
// as many kept-alive connections as A lets it have. Its declared lengths
// take nothing and it holds only a stranger's part of each limit, so the
// tree goes on through A meanwhile: B's statuses reach the root, a client's
// registration at B reaches the root through A, and a site the root
// publishes is gathered through A and served by B.
TEST_F(ThreeLevelTree, TheTreeGoesOnThroughARelayAStrangerHoldsWhatItCanOf) {
  ASSERT_NO_FATAL_FAILURE(StartTreeReportingStatuses());

  const std::string stranger = relaytest::ClientAddress(1);
  std::vector<std::unique_ptr<relaytest::HeldPost>> held;
  for (std::uint64_t declared : {100ull << 20, 100ull << 20, 56ull << 20})
    held.push_back(std::make_unique<relaytest::HeldPost>(a_.Address(), stranger.c_str(), declared, 6u << 20));
  relaytest::WaitUntilSettled(held);
  relaytest::ConnectionFlood flood(a_.Address(), stranger.c_str(), 1000);
  const std::size_t open = flood.Held();
  ASSERT_GT(open, 0u) << Logs();
  EXPECT_LT(open, 1000u) << "the stranger holds every connection it asked for at once";

  const HTTPAnswer registered = RegisterClientAtB();
  EXPECT_EQ(registered.Header("x-veltro-clientregister-status"), "Success") << registered.head << Logs();
  std::size_t atRoot = 0;
  for (const standin::RecordedRequest& r : RootRequests(kRegistrationPath))
    if (r.query.find("Body=" + std::to_string(kClient)) != std::string::npos) ++atRoot;
  EXPECT_EQ(atRoot, 1u) << "the client's registration at the root" << Logs();
  HTTPAnswer served;
  ASSERT_TRUE(AskBForSiteUntilServed(served)) << served.head << Logs();
  EXPECT_TRUE(AwaitBothStatusesAtRoot());

  held.clear();
  EXPECT_EQ(b_.Stop(), 0);
  EXPECT_EQ(a_.Stop(), 0);
}

}  // namespace

}  // namespace three_level_tree_end_to_end_test
