// The relay's shared limits under a handful of peers that hold all they can,
// on the real VLTRelay in a tree of real relays, each party on a loopback
// address of its own:
//
//   stand-in top <- parent relay P <- relay R (under test) <- child relay C <- G (played by the test)
//                   P's other children: a hundred silent relays
//
// Three strangers and two computers that registered at R as relays (as
// anybody can) hold all they can of R's connections, plug-in threads, JSON
// budget and relay-status map at once: request heads that never end and
// are sent again as R's head time closes them, idle kept-alive connections,
// bodies that keep just within the pace (mailbox requests, reports, bulk
// registrations holding megabytes of text, relay statuses), and a status of
// 249,999 sites posted again every few seconds; one stranger also asks for
// R's megabyte files on a few hundred connections with a tiny receive
// window, and never reads a byte of the answers. Meanwhile every honest party
// must be answered, each within a bound: twenty clients at twenty addresses,
// three hundred computers behind one address, the real child relay (a bulk
// registration of 10,000 computers below it, and its subtree's statuses,
// which must reach the top), this machine, and P's news, which P must bring
// to R although a hundred of its children take its posts and never answer.
// A full room serves a newcomer from the waiting work of the peer holding
// most; a relay that makes a newcomer wait for a head's time to run out, or
// refuses it while one peer holds far more, fails here.
//
// Beside it, two of those computers registered as relays alone, holding
// about as much of R's memory for JSON, one a body more: the other's small
// steps at a full room must not end the first one's bodies
// (ClaimedRelaysInBytes).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "ComputersBehindOneAddress.h"
#include "ConnectionFlood.h"
#include "HTTPExchange.h"
#include "HoldingPeer.h"
#include "LateChildren.h"
#include "PartyLedger.h"
#include "ProcessSupport.h"
#include "RelayProcess.h"
#include "RelayStatusAtParent.h"
#include "RelayTestSupport.h"
#include "RelayTree.h"
#include "StandInParent.h"
#include "TreeDocuments.h"
#include "formats/json/JSONMemoryBudget.h"
#include "forwarding/reports/RelayStatus.h"
#include "notifications/NotificationTestSupport.h"
#include "platform/net/OpenFileLimit.h"

namespace room_under_a_handful_test {

namespace {

using namespace relaytest;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr char kBulkPath[] = "/cgi-bin/zodudiveve/BulkClientRegister.exe";

// Computer IDs: the stand-in top gives each registration the ID its Body
// names. R's is above every silent child's: P's notifiers take its children
// in the order of their IDs, so R's news comes after theirs.
constexpr std::uint64_t kParentID = 9001;
constexpr std::uint64_t kRelayID = 9002;
constexpr std::uint64_t kChildID = 9003;
constexpr std::uint64_t kGrandchildID = 9004;
constexpr std::uint64_t kFirstSilentID = 7000;
constexpr std::uint64_t kFirstClientID = 6000;
constexpr std::uint64_t kFirstClaimedID = 8001;
// The bulk registration's computers, from BulkRegistrationOf's first Body.
constexpr std::uint64_t kFirstSubtreeID = 30000;
#ifdef __SANITIZE_THREAD__
// Under the race checker each relay of the chain (C, R, P) builds and reads
// the bulk document some ten times as slowly, beside holders that keep R
// busy: ten thousand computers could outlast what C waits for R's answer
// (130 s for them). A thousand take the same roads.
constexpr std::size_t kSubtree = 1000;
#else
constexpr std::size_t kSubtree = 10000;
#endif

constexpr char kOffice[] = "127.0.0.5";
constexpr char kGrandchild[] = "127.0.0.6";
const char* const kStrangers[] = {"127.0.0.9", "127.0.0.10", "127.0.0.11"};
const char* const kClaimedRelays[] = {"127.0.0.12", "127.0.0.13"};
// More silent children than P has notifier threads (10) and posts carried
// without one (64) together.
constexpr std::size_t kSilentChildren = 100;
std::string SilentChildAddress(std::size_t n) { return "127.0.4." + std::to_string(1 + n); }
std::vector<std::string> SilentChildAddresses() {
  std::vector<std::string> addresses;
  for (std::size_t n = 0; n < kSilentChildren; ++n) addresses.push_back(SilentChildAddress(n));
  return addresses;
}
constexpr std::size_t kOrdinaryClients = 20;
constexpr std::size_t kComputers = 300;
// The computers that ask at once: fewer than the strangers' room of a
// plug-in's threads (24 of 32), as an office is at R's default limits, so
// that R has room for all of them once the holders make way.
constexpr std::size_t kComputersAtOnce = 16;

// R's limits, small so that five peers fill them in moments: a stranger's
// part of the connections is 64 and a relay's 128, of a plug-in's threads 8
// and 16. ClientRegister keeps its default threads: no holder can hold
// those (a registration has no body), and the honest parties' registrations
// all run at once.
constexpr int kMaxConnections = 256;
constexpr int kThreadLimit = 32;
const char* const kHeldPlugIns[] = {"mailbox-request", "PostResults", "BulkClientRegister", "relay-status"};
// A head's time shorter than the default, so that the holders' heads are
// closed and sent again several times while the parties ask; and twice each
// honest answer's bound, so that a relay that finds a newcomer room only as
// a holder's head runs out of time makes it wait past the bound.
constexpr int kHeadTimeOutSeconds = 20;
constexpr seconds kAnswerWithin{10};
// A child's news arrives within this beside P's silent children: a post to
// a silent child stays open until a transfer's 30 s of silence end it, and a
// live child's news must not wait for that.
constexpr seconds kNewsWithin{15};
// R sends its statuses up a minute after it started and every minute on,
// and P passes them on within a second or two: the statuses C has sent R
// by R's second send reach the top within this of R's start.
constexpr seconds kStatusesWithin{130};
// Ten thousand registrations through three relays, each reading, checking
// and recording them, beside everything else this test runs.
constexpr seconds kBulkWithin{180};

// The site the statuses of C's subtree name: the deployment's action site,
// which every relay of the tree gathers through its parent. A relay passes
// up the statuses of the sites it knows only.
const std::string kSubtreeSite = RelayTree::ActionSite;

// A whole POST that asks for the connection to close after its answer.
std::string ClosingPost(const std::string& path, const std::string& body, const std::string& headers = "") {
  return "POST " + path + " HTTP/1.1\r\nHost: relay\r\nConnection: close\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n" + headers + "\r\n" + body;
}

std::string RegistrationRequest(std::uint64_t id, bool relay) {
  return GetRequest("/ClientRegister?RequestType=RegisterMe&Body=" + std::to_string(id) +
                    "&SequenceNumber=1&ClientVersion=11.0.1" + (relay ? "&IsRelay=1&RelayVersion=11.0.1" : ""));
}

bool Registered(const HTTPAnswer& answer) {
  return answer.received && answer.Header("x-veltro-clientregister-status") == "Success";
}

std::string HowRegistration(const HTTPAnswer& answer, const KeptAlive& connection) {
  if (!answer.received || answer.status != 200) return HowEnded(answer, connection);
  return "answered with x-veltro-clientregister-status \"" + answer.Header("x-veltro-clientregister-status") + "\"";
}

// What a holder keeps open of each kind: more than its part of each limit,
// so that it holds its whole part and presses for more. A relay below holds
// twice a stranger's part; a claimed relay also keeps relay statuses coming.
// The bulk registrations hold the JSON budget: each has sent a little more
// than half of what it declares, so that its text's block is the whole
// declared length (a block grows by doubling, up to the declared length).
std::vector<HeldKind> Holdings(bool claimedRelay) {
  const std::size_t twice = claimedRelay ? 2 : 1;
  const std::string bulkStart = R"({"clientData":[{"headers":[],"query":[],"x":")";
  const auto bulk = [&](std::size_t count, std::uint64_t declared) {
    const std::size_t sent = declared / 2 + (64u << 10);
    return HeldKind{"bulk registration body of " + std::to_string(declared >> 20) + " MiB", count,
                    PostHead(kBulkPath, declared, bulkStart + std::string(sent - bulkStart.size(), 'x')),
                    std::string(1000, 'x'), false, seconds(3)};
  };
  // Bodies first: opened first, they are taken first; heads and idle
  // connections fill what the peer's part of the connections leaves.
  std::vector<HeldKind> kinds = {
      {"mailbox-request body", 10 * twice,
       PostHead("/mailbox-request", 1u << 20, R"({"version":1,"mailboxVersions":[)"), std::string(1000, ' '), false,
       seconds(1)},
      {"report body", 10 * twice, PostHead("/PostResults", 1u << 20, "report "), std::string(1000, 'r'), false,
       seconds(1)},
  };
  const HeldKind heads{"unfinished head", 40 * twice, "GET /missing HTTP/1.1\r\nHost: relay\r\n", "", false,
                       seconds(1)};
  const HeldKind idle{"idle connection", 8 * twice, "GET /vxsites/site/small.txt HTTP/1.1\r\nHost: relay\r\n\r\n", "",
                      true, seconds(1)};
  if (!claimedRelay) {
    // A stranger's part of the JSON budget is 16 MiB.
    kinds.push_back(bulk(10, 2u << 20));
  } else {
    // A relay's part of the JSON budget is 120 MiB.
    kinds.push_back(bulk(3, 32u << 20));
    kinds.push_back(bulk(4, 8u << 20));
    kinds.push_back(bulk(5, 2u << 20));
    kinds.push_back({"relay-status body", 20, PostHead("/relay-status", 10u << 20, "["), std::string(1000, ' '), false,
                     seconds(1)});
  }
  kinds.push_back(idle);
  kinds.push_back(heads);
  return kinds;
}

constexpr char kRefill[] = "relay-status map refill";

// A claimed relay's status of 249,999 sites of its own computer: with its
// computer, as many statuses as R's map waiting for the parent holds.
HeldKind StatusMapRefill(std::uint64_t computer) {
  RelayStatusEntries entries;
  RelayStatusSites& sites = entries[computer];
  for (std::size_t i = 0; i + 1 < MaxRelayStatusEntries; ++i)
    sites.emplace_hint(sites.end(), "http://fill.example.com/site-" + std::to_string(1000000 + i), 1);
  const std::string body = Deflated(WriteRelayStatusJSON(entries));
  return HeldKind{kRefill, 1, ClosingPost("/relay-status", body, "Content-Encoding: deflate\r\n"), "",
                  false, seconds(2)};
}

// Answers that stay blocked in R's sends: more connections than the
// strangers' room of them (192), each asking for R's megabyte file (the
// computers' download) eight times over without waiting, and never reading a
// byte. Eight megabytes are more than the largest send buffer the system
// grows for a connection (4 MiB), so the last answers wait on the peer for
// as long as the connection stays open.
constexpr char kNeverRead[] = "megabyte answers never read";
HeldKind LargeAnswersNeverRead() {
  std::string requests;
  for (int n = 0; n < 8; ++n) requests += "GET /vxsites/site/large.bin HTTP/1.1\r\nHost: relay\r\n\r\n";
  return HeldKind{kNeverRead, 200, requests, "", false, milliseconds(200), true};
}

class RoomUnderAHandful : public UnderStandInTop {
 protected:
  RoomUnderAHandful() {
    std::signal(SIGPIPE, SIG_IGN);
    // The holders keep some six hundred connections open at once, besides
    // the silent children's and the parties' own.
    (void)RaiseOpenFileSoftLimit(4096);
    news_ = notifytest::BindClients({ClientAddress(0)});
    parent_.address_ = RelayAddress(0);
    address_ = RelayAddress(1);
    child_.address_ = RelayAddress(2);
    for (AnotherRelay* relay : {&parent_, &child_}) {
      relay->InstallClientCertificates();
      relay->WriteMasthead();
    }
    InstallClientCertificates();
    WriteMasthead();
    WriteCrowdSite(Storage());
  }

  // P below the stand-in top, posting its children's news to the port R
  // listens on at every child's address; R below P. Each relay's own agent
  // registers at it, which makes it a relay registered at its parent.
  void StartParentAndRelay() {
    parent_.WriteConfig(SettingsBelow(top_.URL(), kParentID, "0") + PostingToChildren(port_));
    {
      const PrivateEnvironment parentRoot(parent_.root_);
      KnowSites({kSubtreeSite});
    }
    ASSERT_NO_FATAL_FAILURE(parent_.Start());
    ASSERT_NO_FATAL_FAILURE(RegisterAgent(parent_.Address(), kParentID));
    // R sends its statuses up once a minute, as a relay does every so
    // often: the statuses wait in its map until then.
    std::string limits = Setting("VLTRelay", "HTTPServer", "MaxConnections", std::to_string(kMaxConnections)) +
                         Setting("VLTRelay", "HTTPServer", "RequestHeadTimeOut", std::to_string(kHeadTimeOutSeconds));
    for (const char* plugIn : kHeldPlugIns)
      limits += Setting("HTTPServer", "ThreadLimit", plugIn, std::to_string(kThreadLimit));
    WriteConfig(SettingsBelow(parent_.BaseURL(), kRelayID, "1") + limits +
                Setting("Keystone Server", "ClientRegister", "PingRequestPort", std::to_string(port_)) +
                Setting("Keystone Server", "ClientRegister", "UDPMessagePort", std::to_string(news_[0]->Port())) +
                Setting("Keystone Server", "ClientRegister", "BatchDelay", "0"));
    KnowSites({kSubtreeSite});
    ASSERT_NO_FATAL_FAILURE(Start());
    relayStarted_ = std::chrono::steady_clock::now();
    ASSERT_NO_FATAL_FAILURE(RegisterAgent(Address(), kRelayID));
  }

  // C below R, on R's port at its own address, sending its statuses every
  // second.
  void StartChild() {
    child_.port_ = port_;
    child_.WriteConfig(SettingsBelow(BaseURL(), kChildID, "0"));
    {
      const PrivateEnvironment childRoot(child_.root_);
      KnowSites({kSubtreeSite});
    }
    ASSERT_NO_FATAL_FAILURE(child_.Start());
    ASSERT_EQ(child_.port_, port_) << "the child relay moved off the port R posts its news to";
  }

  void RegisterAgent(const Endpoint& relay, std::uint64_t id) {
    const HTTPAnswer answer = Exchange(relay, RegistrationRequest(id, false), false);
    ASSERT_TRUE(Registered(answer)) << answer.head << parent_.Log() << Log();
  }

  // Every connection the holders keep is open once, and R holds at least
  // the strangers' room of its connections: what is tried next finds the
  // room full.
  void AwaitRoomFull(const std::vector<std::unique_ptr<HoldingPeer>>& holders, std::size_t descriptorsBefore) {
    const bool full = Within(seconds(60), [&] {
      for (const auto& holder : holders)
        if (!holder->AllOpened()) return false;
      return DescriptorsOf(pid_) >= descriptorsBefore + 3 * kMaxConnections / 4;
    });
    ASSERT_TRUE(full) << "the holders did not fill R's room: R holds " << DescriptorsOf(pid_) - descriptorsBefore
                      << " connections more than before them\n"
                      << DescribeHolders(holders) << Log();
  }

  // P's log lines that start with `mark` (its deliveries of news).
  std::string ParentDeliveries(const std::string& mark) const {
    const std::string log = parent_.Log();
    std::string lines;
    for (std::size_t at = log.find(mark); at != std::string::npos; at = log.find(mark, at + 1))
      lines += "  " + log.substr(at, log.find('\n', at) - at) + "\n";
    return lines.empty() ? "  (none)\n" : lines;
  }

  AnotherRelay parent_;
  AnotherRelay child_;
  // R sends its statuses up a minute after this, and every minute on.
  std::chrono::steady_clock::time_point relayStarted_;
  // The UDP socket of R's first ordinary client, where R's news for it
  // arrives.
  std::vector<std::unique_ptr<notifytest::Receiver>> news_;
};

TEST_F(RoomUnderAHandful, EveryPartyIsAnsweredWhileFivePeersHoldAllTheyCan) {
  ASSERT_EQ(news_.size(), 1u) << "no port for the client's notifications";
  ASSERT_NO_FATAL_FAILURE(StartParentAndRelay());
  LateChildren silent(SilentChildAddresses(), port_, pki_ + "/client.pem", pki_ + "/client.key");
  ASSERT_TRUE(silent.Listening());
  ASSERT_EQ(RegisterChildren(parent_.Address(), SilentChildAddresses(), kFirstSilentID), kSilentChildren)
      << parent_.Log();
  for (std::size_t i = 0; i < std::size(kClaimedRelays); ++i) {
    const HTTPAnswer answer = RegisterThrough(Address(), std::to_string(kFirstClaimedID + i), kClaimedRelays[i], true);
    ASSERT_TRUE(Registered(answer)) << answer.head << Log();
  }

  // The holders. The claimed relays fill R's status map first (a post finds
  // no plug-in thread once the others hold them), then everything else.
  const std::size_t descriptorsBefore = DescriptorsOf(pid_);
  std::vector<std::unique_ptr<HoldingPeer>> holders;
  for (std::size_t i = 0; i < std::size(kClaimedRelays); ++i)
    holders.push_back(std::make_unique<HoldingPeer>(
        Address(), kClaimedRelays[i], std::vector<HeldKind>{StatusMapRefill(kFirstClaimedID + i)}));
  ASSERT_TRUE(Within(seconds(60), [&] {
    return holders[0]->Answered(kRefill, 200) + holders[1]->Answered(kRefill, 200) > 0;
  })) << "R's status map was not filled\n"
      << DescribeHolders(holders) << Log();
  // The first stranger asks for the answers it never reads while the room
  // still has space, and R answers at least half a stranger's part of them
  // before the other holders press.
  std::vector<HeldKind> neverReading = Holdings(false);
  neverReading.insert(neverReading.begin(), LargeAnswersNeverRead());
  holders.push_back(std::make_unique<HoldingPeer>(Address(), kStrangers[0], std::move(neverReading)));
  ASSERT_TRUE(Within(seconds(60), [&] { return holders.back()->Blocked(kNeverRead) >= kMaxConnections / 8; }))
      << "R did not answer " << kStrangers[0] << "'s requests for its megabyte file\n"
      << DescribeHolders(holders) << Log();
  for (std::size_t i = 1; i < std::size(kStrangers); ++i)
    holders.push_back(std::make_unique<HoldingPeer>(Address(), kStrangers[i], Holdings(false)));
  for (const char* claimed : kClaimedRelays)
    holders.push_back(std::make_unique<HoldingPeer>(Address(), claimed, Holdings(true)));
  ASSERT_NO_FATAL_FAILURE(AwaitRoomFull(holders, descriptorsBefore));
  ASSERT_NO_FATAL_FAILURE(StartChild());

  PartyLedger clients("twenty ordinary clients, each at its own address, registering");
  PartyLedger computers("300 computers behind " + std::string(kOffice) + ", " + std::to_string(kComputersAtOnce) +
                        " at once, each registering, reporting, asking its mailbox and downloading");
  PartyLedger own("this machine (127.0.0.1): asking its mailbox and a page");
  PartyLedger child("the child relay " + child_.address_ +
                    ": its agent's and G's registrations and G's bulk registration of " + std::to_string(kSubtree) +
                    ", each passed on to R");
  PartyLedger news("P's news for R's client, while P's silent children hold their posts");
  std::atomic<bool> computersDone{false};
  std::vector<std::thread> parties;

  // The clients, then P's news for the first of them: first for every child
  // (its silent children take theirs and never answer), then for the client.
  std::string newsSeen;  // the news party's own until it is joined
  parties.emplace_back([&] {
    std::atomic<bool> firstRegistered{false};
    std::vector<std::thread> threads;
    for (std::size_t n = 0; n < kOrdinaryClients; ++n) {
      threads.emplace_back([&, n] {
        const std::string source = ClientAddress(static_cast<int>(n));
        KeptAlive connection(Address(), source.c_str(), kAnswerWithin);
        const HTTPAnswer answer = connection.Ask(RegistrationRequest(kFirstClientID + n, false));
        clients.Note(Registered(answer), source, [&] { return HowRegistration(answer, connection); });
        if (n == 0) firstRegistered = Registered(answer);
      });
    }
    for (std::thread& thread : threads) thread.join();

    const std::string what = "command 12 for client " + std::to_string(kFirstClientID);
    if (!firstRegistered) {
      news.Note(false, what, [] { return std::string("not sent: the client is not registered"); });
      return;
    }
    const auto post = [&](const std::string& json) {
      return PostNotify(parent_.Address(), Deflated(json), "Content-Encoding: deflate\r\n", kRootAddress).status;
    };
    if (post(R"({"forwarded":[{"command":7}]})") != 200 ||
        !Within(seconds(30), [&] { return silent.Heard() >= kSilentChildren / 2; })) {
      newsSeen = "P's failed deliveries:\n" + ParentDeliveries("Notification to");
      news.Note(false, what, [&] {
        return "not sent: P's silent children heard " + std::to_string(silent.Heard()) +
               " of its posts for every child";
      });
      return;
    }
    const auto sent = std::chrono::steady_clock::now();
    if (post(R"({"forwarded":[{"command":12,"dest":)" + std::to_string(kFirstClientID) + "}]}") != 200) {
      news.Note(false, what, [] { return std::string("P did not take it"); });
      return;
    }
    bool arrived = false;
    while (!arrived && std::chrono::steady_clock::now() < sent + kNewsWithin) {
      const auto left = std::chrono::duration_cast<milliseconds>(sent + kNewsWithin - std::chrono::steady_clock::now());
      const notifytest::Bytes datagram = news_[0]->Next(static_cast<int>(std::max<long long>(left.count(), 1)));
      arrived = notifytest::DatagramCommand(datagram) == 12;
    }
    if (!arrived) newsSeen = "P's failed deliveries to R:\n" + ParentDeliveries("Notification to https://" + address_);
    news.Note(arrived, what,
              [&] { return "not at the client within " + std::to_string(kNewsWithin.count()) + " s"; });
  });

  parties.emplace_back([&] {
    std::vector<std::thread> threads;
    for (std::size_t w = 0; w < kComputersAtOnce; ++w) {
      threads.emplace_back([&, w] {
        for (std::size_t i = w; i < kComputers; i += kComputersAtOnce) {
          auto connection = std::make_unique<KeptAlive>(Address(), kOffice, kAnswerWithin);
          for (std::size_t round = 0; round < 4; ++round) {
            const HTTPAnswer answer = connection->Ask(CrowdRequest(i, round));
            const bool answered = CrowdAnswered(i, round, answer);
            computers.Note(answered, "computer " + std::to_string(i) + " " + CrowdRequestKind(i, round),
                           [&] { return HowEnded(answer, *connection); });
            // A computer whose connection went asks again on a new one.
            if (!answered) connection = std::make_unique<KeptAlive>(Address(), kOffice, kAnswerWithin);
          }
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
    computersDone = true;
  });

  // This machine asks R for its mailbox and a page. (Its agent's
  // registration is not among them: while the agent registers, R turns away
  // its child relays' registrations for the moment, as it updates its
  // parent's information.)
  parties.emplace_back([&] {
    for (int round = 0; round < 3 || !computersDone; ++round) {
      {
        KeptAlive connection(Address(), "127.0.0.1", kAnswerWithin);
        const HTTPAnswer answer = connection.Ask(ClosingPost("/mailbox-request", CrowdMailboxBody));
        own.Note(answer.received && answer.status == 200, "mailbox-request",
                 [&] { return HowEnded(answer, connection); });
      }
      KeptAlive connection(Address(), "127.0.0.1", kAnswerWithin);
      const HTTPAnswer answer = connection.Ask(GetRequest("/vxsites/site/small.txt"));
      own.Note(answer.received && answer.status == 200, "a page", [&] { return HowEnded(answer, connection); });
    }
  });

  std::string childSeen;  // the child's party's own until it is joined
  std::atomic<bool> subtreeRegistered{false};
  parties.emplace_back([&] {
    const auto registerAt = [&](std::uint64_t id, const char* source, bool relay, const std::string& what) {
      KeptAlive connection(child_.Address(), source, kAnswerWithin);
      const HTTPAnswer answer = connection.Ask(RegistrationRequest(id, relay));
      child.Note(Registered(answer), what, [&] { return HowRegistration(answer, connection); });
      return Registered(answer);
    };
    if (!registerAt(kChildID, "127.0.0.1", false, "C's agent registering at C") ||
        !registerAt(kGrandchildID, kGrandchild, true, "G registering at C as a relay"))
      return;
    KeptAlive connection(child_.Address(), kGrandchild, kBulkWithin);
    const std::string last = std::to_string(kFirstSubtreeID + kSubtree - 1);
    const HTTPAnswer answer =
        connection.Ask(ClosingPost(kBulkPath, BulkRegistrationOf(kSubtree, kGrandchildID, kFirstSubtreeID)));
    subtreeRegistered = answer.received && answer.status == 200 && Contains(answer.body, last);
    child.Note(subtreeRegistered, "G's bulk registration of " + std::to_string(kSubtree) + " through C", [&] {
      return HowEnded(answer, connection) + (answer.received ? " " + answer.body.substr(0, 200) : "");
    });
    if (!subtreeRegistered) {
      // C passes R's refusal on as a 502 of its own: R's log tells of it.
      childSeen = "R's refusal lines about C:\n" + RefusalLines(Log(), child_.address_);
      return;
    }
    // The statuses of C's subtree, which C sends on to R at its next run.
    // The holders do not press C: it takes them at once.
    RelayStatusEntries subtree;
    for (std::uint64_t id = kFirstSubtreeID; id < kFirstSubtreeID + kSubtree; ++id)
      subtree[id] = {{kSubtreeSite, 1}};
    subtree[kGrandchildID] = {{kSubtreeSite, 1}};
    const HTTPAnswer told = Exchange(
        child_.Address(),
        ClosingPost("/relay-status", Deflated(WriteRelayStatusJSON(subtree)), "Content-Encoding: deflate\r\n"), false,
        "", "", kGrandchild);
    EXPECT_EQ(told.status, 200) << "C did not take G's statuses: " << told.head << child_.Log();
  });

  for (std::thread& party : parties) party.join();
  EXPECT_TRUE(clients.AllAnswered()) << clients.Report();
  EXPECT_TRUE(computers.AllAnswered()) << computers.Report();
  EXPECT_TRUE(own.AllAnswered()) << own.Report();
  EXPECT_TRUE(child.AllAnswered()) << child.Report() << "\n" << childSeen;
  EXPECT_TRUE(news.AllAnswered()) << news.Report() << "\n" << newsSeen;

  // C's statuses, and its subtree's when the subtree is registered: C sends
  // them to R every second, R sends its map to P once a minute, and P to the
  // top every second.
  RelayStatusEntries last;
  const std::uint64_t leaf = kFirstSubtreeID + kSubtree - 1;
  const std::optional<standin::RecordedRequest> arrived = AwaitRelayStatus(
      top_,
      [&](const RelayStatusEntries& entries) {
        const auto found = entries.find(leaf);
        return entries.contains(kChildID) &&
               (!subtreeRegistered || (found != entries.end() && found->second.contains(kSubtreeSite)));
      },
      last, relayStarted_ + kStatusesWithin);
  EXPECT_TRUE(arrived) << "the child relay's statuses" << (subtreeRegistered ? " and its subtree's" : "")
                       << " did not reach the top "
                       << std::chrono::duration_cast<seconds>(std::chrono::steady_clock::now() - relayStarted_).count()
                       << " s after R started; the top's last status: " << DescribeRelayStatus(last).substr(0, 300);

  if (HasFailure())
    ADD_FAILURE() << "what the holders held and how their connections ended:\n" << DescribeHolders(holders);
  holders.clear();
  EXPECT_EQ(child_.Stop(), 0);
  EXPECT_EQ(Stop(), 0);
  EXPECT_EQ(parent_.Stop(), 0);
}

// Two computers registered at R as relays, each holding about as much of
// R's memory for JSON from outside as its part allows, in bulk registrations
// whose bodies come as a burst and then a kilobyte a second, each sent again
// once R ends it; two strangers' documents take what the relays leave of the
// room but a little. One relay holds a body more than the other, and the
// other keeps asking for more, a small document at a time: its step finds
// the room full. Neither may end the other's bodies: a take that leaves the
// peer taken from holding less than the taker turns the order, and the two
// would end each other's bodies without end. Meanwhile a real child relay's
// bulk registration, this machine's mailbox request and the parent's news
// are answered.
//
// Each state is reached by R's own count of that memory (its metrics), not
// by time: a peer's bodies are in the room once R counts what they hold,
// and the room is full when R counts all of it taken.
//
// The figures follow how a body's text takes from the memory: the budget is
// taken in steps (SharedJSONBudgetStep), a body's text grows by doubling up
// to the length it declares, and its share keeps a step beyond what it
// holds. So a body of 4 MiB sent past its first 2 MiB holds 4 MiB and a step
// (and 6 MiB for a moment as its text moves into the larger block), and a
// body of one step's length holds a step.
constexpr std::uint64_t kStep = SharedJSONBudgetStep;
constexpr std::uint64_t kLargeBody = 4u << 20;
constexpr std::uint64_t kLargeBodySent = (2u << 20) + kStep;
constexpr std::uint64_t kLargeBodyHolds = kLargeBody + kStep;
constexpr std::uint64_t kSmallBody = kStep;
constexpr std::uint64_t kSmallBodySent = 1000;
// The ahead relay holds all the large bodies its part allows, the other one
// fewer.
constexpr std::size_t kAheadBodies = SharedJSONBudgetPerRelay / kLargeBodyHolds;
constexpr std::size_t kBehindBodies = kAheadBodies - 1;
// What the strangers and the relays below may hold together.
constexpr std::uint64_t kSharedRoom = SharedJSONBudgetBytes - SharedJSONBudgetOwnReserve;
// What the strangers leave of the room for the behind relay's small
// documents: less than half a large body. With the room full, the ahead relay
// then holds more than half a large body more than the other, and less than
// a body and a step: taking one of its bodies for the other's step would
// leave it holding less than the taker.
constexpr std::size_t kLeftSteps = 16;
constexpr std::size_t kStrangerSteps =
    (kSharedRoom - (kAheadBodies + kBehindBodies) * kLargeBodyHolds) / kStep - kLeftSteps;
static_assert(kLeftSteps * kStep < kLargeBodyHolds / 2, "the behind relay would catch up half a body");
static_assert(kStrangerSteps <= 2 * (SharedJSONBudgetPerPeer / kStep), "two strangers cannot hold that");
// Filled, the room holds exactly what the strangers and the relays below may
// hold together: R counts it full to the byte.
static_assert((kAheadBodies + kBehindBodies) * kLargeBodyHolds + (kStrangerSteps + kLeftSteps) * kStep == kSharedRoom,
              "the bodies do not fill the room exactly");
// More small documents than the room left: the rest find it full.
constexpr std::size_t kBehindExtra = 8;
constexpr std::size_t kBehindSmall = kLeftSteps + kBehindExtra;
// A body R ended is sent again this long after.
constexpr milliseconds kSendAgainAfter{1000};
// How often each of the behind relay's small documents that find no room is
// turned away at the full room before the test stops pressing: every time,
// R judges a step of the behind relay against the ahead relay's bodies.
constexpr std::size_t kTurnedAwayRounds = 10;
// How long the test waits at most for a state R's counts show (a peer's
// bodies read, the room full): a bound on a hung relay, never a judgement.
constexpr seconds kStateWithin{120};
constexpr char kMadeRoomSays[] = "Server too busy";
// What R answers a document that finds the memory for JSON full and
// nothing it may take (the 503 of the bulk registration's road).
constexpr char kTurnedAwaySays[] = "The relay is reading too many requests at once";
constexpr char kRealChild[] = "127.0.0.14";
constexpr std::uint64_t kRealChildID = 8101;
constexpr std::size_t kRealChildSubtree = 1000;
constexpr std::uint64_t kRealChildFirstID = 40000;
const std::string kLargeKind = "large bulk registration body";
const std::string kSmallKind = "small bulk registration body";

// Bulk registration bodies of `declared` bytes, `sent` of them at once and
// the rest a kilobyte a second.
HeldKind BulkBodies(const std::string& name, std::size_t count, std::uint64_t declared, std::uint64_t sent) {
  const std::string start = R"({"clientData":[{"headers":[],"query":[],"x":")";
  return HeldKind{name, count, PostHead(kBulkPath, declared, start + std::string(sent - start.size(), 'x')),
                  std::string(1000, 'x'), false, kSendAgainAfter};
}

class ClaimedRelaysInBytes : public UnderStandInTop {
 protected:
  ClaimedRelaysInBytes() {
    std::signal(SIGPIPE, SIG_IGN);
    (void)RaiseOpenFileSoftLimit(4096);
    address_ = RelayAddress(0);
    InstallClientCertificates();
    WriteMasthead();
  }

  // What R's documents from outside hold of its memory for JSON, as its
  // metrics say (nothing when R did not answer them).
  std::optional<std::uint64_t> JSONMemoryInUse() {
    static const std::string gauge = "\nveltro_http_server_json_memory_in_use_bytes ";
    const HTTPAnswer answer = Exchange(Address(), GetRequest("/metrics"), false, "", "", "127.0.0.1");
    const std::size_t at = answer.body.find(gauge);
    if (answer.status != 200 || at == std::string::npos) return std::nullopt;
    return std::strtoull(answer.body.c_str() + at + gauge.size(), nullptr, 10);
  }
  static std::string Described(const std::optional<std::uint64_t>& bytes) {
    return bytes ? std::to_string(*bytes) + " bytes" : std::string("no answer from its metrics");
  }

  // Starts a peer holding the kind's bodies, each of which holds `each` of
  // R's memory for JSON once R has read its burst, and waits until they are
  // all open and R counts what they hold beside the peers before: R has
  // read every burst. (A body R has not read yet holds less; one whose text
  // is moving into its last block holds more, for the moment of the move,
  // and one such body cannot make up for another still being read. Bodies
  // refused for a moment, as two texts move at once, are sent again.)
  HoldingPeer& Hold(const char* address, const HeldKind& kind, std::uint64_t each) {
    holders_.push_back(std::make_unique<HoldingPeer>(Address(), address, std::vector<HeldKind>{kind}));
    HoldingPeer& holder = *holders_.back();
    held_ += kind.connections * each;
    std::optional<std::uint64_t> inUse;
    const bool settled = Within(kStateWithin, [&] {
      if (holder.Open(kind.name) != kind.connections) return false;
      inUse = JSONMemoryInUse();
      return inUse == held_;
    });
    EXPECT_TRUE(settled) << address << "'s " << kind.name << "s did not all find room: R counts "
                         << Described(inUse) << " of its memory for JSON held, not " << held_ << "\n"
                         << DescribeHolders(holders_);
    return holder;
  }

  std::vector<std::unique_ptr<HoldingPeer>> holders_;
  // What the holders' bodies hold of R's memory for JSON together once R
  // has read them.
  std::uint64_t held_ = 0;
};

TEST_F(ClaimedRelaysInBytes, TwoHoldingAboutAsMuchNeverEndEachOthersBodies) {
  WriteConfig(SettingsBelow(top_.URL(), kRelayID, "1") +
              // Threads for every body: the bodies wait on the memory, not on a
              // thread.
              Setting("HTTPServer", "ThreadLimit", "BulkClientRegister", "1000"));
  ASSERT_NO_FATAL_FAILURE(Start());
  {
    const HTTPAnswer answer = Exchange(Address(), RegistrationRequest(kRelayID, false), false);
    ASSERT_TRUE(Registered(answer)) << answer.head << Log();
  }
  const char* const ahead = kClaimedRelays[0];
  const char* const behind = kClaimedRelays[1];
  for (std::size_t i = 0; i < std::size(kClaimedRelays); ++i) {
    const HTTPAnswer answer = RegisterThrough(Address(), std::to_string(kFirstClaimedID + i), kClaimedRelays[i], true);
    ASSERT_TRUE(Registered(answer)) << answer.head << Log();
  }
  {
    const HTTPAnswer answer = RegisterThrough(Address(), std::to_string(kRealChildID), kRealChild, true);
    ASSERT_TRUE(Registered(answer)) << answer.head << Log();
  }

  // Nothing else R reads takes from its memory for JSON meanwhile: what it
  // counts held is the holders' bodies.
  ASSERT_EQ(JSONMemoryInUse(), std::optional<std::uint64_t>(0)) << Log();
  HoldingPeer& aheadLarge =
      Hold(ahead, BulkBodies(kLargeKind, kAheadBodies, kLargeBody, kLargeBodySent), kLargeBodyHolds);
  HoldingPeer& behindLarge =
      Hold(behind, BulkBodies(kLargeKind, kBehindBodies, kLargeBody, kLargeBodySent), kLargeBodyHolds);
  (void)Hold(kStrangers[0], BulkBodies(kSmallKind, kStrangerSteps / 2, kSmallBody, kSmallBodySent), kSmallBody);
  (void)Hold(kStrangers[1], BulkBodies(kSmallKind, kStrangerSteps - kStrangerSteps / 2, kSmallBody, kSmallBodySent),
             kSmallBody);
  ASSERT_FALSE(HasFailure()) << Log();
  const std::string filled = DescribeHolders(holders_);

  // Nothing of either relay was ended to make room while they and the
  // strangers took their places: the room had space for each.
  const auto madeRoom = [&](const HoldingPeer& holder, const std::string& kind) {
    return holder.AnsweredSaying(kind, 503, kMadeRoomSays) + holder.ClosedUnanswered(kind);
  };
  ASSERT_EQ(madeRoom(aheadLarge, kLargeKind) + madeRoom(behindLarge, kLargeKind), 0u)
      << "bodies were ended to make room while the room was filled:\n"
      << filled;

  // The behind relay asks for more; the room fills, and its next steps find
  // none. It presses until R has turned each of its documents past the room
  // away several times over, and counts the room full: every one of those
  // refusals was R's judgement of a step against the ahead relay's bodies.
  holders_.push_back(std::make_unique<HoldingPeer>(
      Address(), behind, std::vector<HeldKind>{BulkBodies(kSmallKind, kBehindSmall, kSmallBody, kSmallBodySent)}));
  const HoldingPeer& behindSmall = *holders_.back();
  const auto anyTaken = [&] {
    return madeRoom(aheadLarge, kLargeKind) + madeRoom(behindLarge, kLargeKind) + madeRoom(behindSmall, kSmallKind) !=
           0;
  };
  std::optional<std::uint64_t> inUse;
  bool full = false;
  const bool pressed = Within(kStateWithin, [&] {
    if (anyTaken()) return true;
    if (behindSmall.AnsweredSaying(kSmallKind, 503, kTurnedAwaySays) < kTurnedAwayRounds * kBehindExtra) return false;
    inUse = JSONMemoryInUse();
    full = inUse == kSharedRoom;
    return full;
  });
  const std::size_t turnedAway = behindSmall.AnsweredSaying(kSmallKind, 503, kTurnedAwaySays);
  EXPECT_FALSE(anyTaken()) << "a relay's body was ended to make room for the other's (503 \"" << kMadeRoomSays
                           << "\", or closed) after " << turnedAway << " of " << behind
                           << "'s small documents (holding a body less than " << ahead
                           << ") were turned away at a full room:\n"
                           << DescribeHolders(holders_) << "when the room was filled:\n"
                           << filled;
  // Else nothing was asked of the rule.
  EXPECT_TRUE(anyTaken() || (pressed && full))
      << "the room was never full: " << turnedAway << " of " << behind << "'s small documents were turned away (\""
      << kTurnedAwaySays << "\"), and R counts " << Described(inUse) << " of its memory for JSON held, not the "
      << kSharedRoom << " of a full room\n"
      << DescribeHolders(holders_);

  // The tree's own are answered while the claimed relays hold all they can.
  PartyLedger parties("the tree's own, beside the claimed relays: the real child relay " + std::string(kRealChild) +
                      "'s bulk registration of " + std::to_string(kRealChildSubtree) +
                      ", this machine's mailbox request and the parent's news");
  {
    KeptAlive child(Address(), kRealChild, seconds(60));
    const std::string last = std::to_string(kRealChildFirstID + kRealChildSubtree - 1);
    const HTTPAnswer answer =
        child.Ask(ClosingPost(kBulkPath, BulkRegistrationOf(kRealChildSubtree, kRealChildID, kRealChildFirstID)));
    parties.Note(answer.received && answer.status == 200 && Contains(answer.body, last), "the bulk registration",
                 [&] { return HowEnded(answer, child) + (answer.received ? " " + answer.body.substr(0, 100) : ""); });
  }
  {
    KeptAlive own(Address(), "127.0.0.1", kAnswerWithin);
    const HTTPAnswer answer = own.Ask(ClosingPost("/mailbox-request", CrowdMailboxBody));
    parties.Note(answer.received && answer.status == 200, "this machine's mailbox request",
                 [&] { return HowEnded(answer, own); });
  }
  {
    const HTTPAnswer answer =
        PostNotify(Address(), Deflated(R"({"forwarded":[]})"), "Content-Encoding: deflate\r\n", kRootAddress);
    parties.Note(answer.received && answer.status == 200, "the parent's news", [&] {
      return answer.received ? answer.head.substr(0, answer.head.find("\r\n")) : std::string("closed unanswered");
    });
  }
  EXPECT_TRUE(parties.AllAnswered()) << parties.Report() << "\n" << DescribeHolders(holders_);
  holders_.clear();
  EXPECT_EQ(Stop(), 0);
}

}  // namespace

}  // namespace room_under_a_handful_test
