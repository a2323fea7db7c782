#include "peershare/SkeinTracker.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "PeerShareTestSupport.h"
#include "gather/GatherState.h"
#include "peershare/ServedFileStatusQueue.h"
#include "peershare/SkeinRequestManager.h"
#include "support/TestSupport.h"

namespace skein_tracker_test {

namespace {

using peertest::Address;
using peertest::MemoryRegistrations;
using peertest::RecordingNotifier;

std::string Bytes(const SkeinMessagePayload& m, bool site) {
  std::string out;
  StringReceiver receiver(&out);
  SerializeSkeinMessage(receiver, m, site);
  return out;
}

class SkeinTrackerExchange : public ::testing::Test {
 protected:
  SkeinTrackerExchange()
      : database_(registrations_, FileLocation(MakeRef(scratch_ / "SkeinTracker")), [this] { return now_; }),
        requests_(registrations_, database_),
        tracker_(requests_, notifier_, [this](UStringRef<UTF8> hash) { return Gathered(hash); }, Options()) {
    // Two subnets: 1, 2 and 4 in the first, 3 in the second.
    registrations_.Add(1, "10.1.0.1", "10.1.0.0/16");
    registrations_.Add(2, "10.1.0.2", "10.1.0.0/16");
    registrations_.Add(4, "10.1.0.4", "10.1.0.0/16");
    registrations_.Add(3, "10.2.0.3", "10.2.0.0/16");
  }

  SkeinTrackerOptions Options() {
    SkeinTrackerOptions o;
    o.now = [this] { return now_; };
    o.phaseClock = [this] { return now_; };
    o.phaseLength = [] { return 30u; };
    o.phaseThread = false;
    o.newTimeout = [] { return 600u; };
    o.downloadedTimeout = [] { return 300u; };
    return o;
  }

  std::pair<std::uint32_t, ManyVersion> Gathered(UStringRef<UTF8> hash) {
    if (AsStringView(hash) != "site") throw NoSiteMatchesHash();
    return {7, ManyVersion()};
  }

  // One message from the computer's registered address.
  SkeinOutcome Send(const SkeinMessagePayload& m, bool site = false) {
    IPAddress from;
    std::optional<IPAddress> persistent;
    std::optional<IPSubnet> subnet;
    if (!registrations_.GetAddresses(m.computerID, from, persistent, subnet)) from = Address("10.9.9.9");
    return SendRaw(Bytes(m, site), site, from);
  }
  SkeinOutcome SendRaw(const std::string& body, bool site, const IPAddress& from) {
    SkeinExchange exchange;
    exchange.body = ByteRange(body.data(), body.data() + body.size());
    exchange.siteForm = site;
    exchange.clientAddress = from;
    exchange.isBoundComputer = [this, from](std::uint64_t id) {
      IPAddress address;
      std::optional<IPAddress> persistent;
      std::optional<IPSubnet> subnet;
      return registrations_.GetAddresses(id, address, persistent, subnet) && address.IsIdentical(from);
    };
    return tracker_.ProcessMessage(exchange);
  }
  static SkeinMessagePayload Message(SkeinMessageCode code, std::uint64_t id, const char* hash,
                                     std::uint32_t priority = 5) {
    SkeinMessagePayload m(SkeinPayloadType::DownloadFile);
    m.type = code;
    m.computerID = id;
    m.hash = CopiedUString<UTF8>(MakeRef(hash));
    m.priority = priority;
    return m;
  }
  SkeinOutcome Ask(std::uint64_t id, std::uint32_t priority = 5, const char* hash = "h") {
    return Send(Message(SkeinMessageCode::Ask, id, hash, priority));
  }
  bool Row(std::uint64_t id, std::uint32_t status, const char* hash = "h") {
    return database_.HasRequestInStatus(id, MakeRef(hash), status);
  }
  void Advance(std::int64_t seconds) {
    now_ += seconds * 1'000'000;
    tracker_.Phases().EndDuePhases();
  }
  void Serve(ServedFileEvent event, const char* address, const char* file = "h") {
    ServedFileStatusQueue queue(requests_);
    queue.Post(event, {ServedFileRecord{Address(address), CopiedUString<UTF8>(MakeRef(file))}});
    queue.WaitUntilIdle();
  }
  static SkeinMessageCode Code(const SkeinOutcome& o) { return o.answer.type; }

  testsupport::ScratchDirectory scratch_;
  std::int64_t now_ = 1'700'000'000'000'000;
  MemoryRegistrations registrations_;
  RelayFileTrackerAccessor database_;
  SkeinRequestManager requests_;
  RecordingNotifier notifier_;
  SkeinTracker tracker_;
};

TEST_F(SkeinTrackerExchange, EveryRefusalHasItsStatusAndText) {
  SkeinMessagePayload unset = Message(SkeinMessageCode::Ask, 1, "h");
  unset.type = SkeinMessageCode::Unset;
  SkeinMessagePayload report = Message(SkeinMessageCode::FileAvailable, 1, "");
  report.fileHashes = {CopiedUString<UTF8>(MakeRef("a")), CopiedUString<UTF8>(MakeRef("b"))};
  SkeinMessagePayload siteAsk = Message(SkeinMessageCode::Ask, 1, "unknown site");
  siteAsk.payloadType = SkeinPayloadType::GatherSite;
  struct Case {
    const char* name;
    std::string body;
    bool site;
    IPAddress from;
    std::uint32_t status;
    const char* text;
  };
  const Case cases[] = {
      {"empty body", "", false, Address("10.1.0.1"), 400, "Error deserializing payload: NoMoreData"},
      {"no type", Bytes(unset, false), false, Address("10.1.0.1"), 400, "Invalid type parameter"},
      {"ask without hash", Bytes(Message(SkeinMessageCode::Ask, 1, ""), false), false, Address("10.1.0.1"), 400,
       "Missing hash parameter"},
      {"report of a file list", Bytes(report, false), false, Address("10.1.0.1"), 200, "OK"},
      {"another computer's ID", Bytes(Message(SkeinMessageCode::Ask, 2, "h"), false), false, Address("10.1.0.1"),
       403, "Computer ID does not match the connection"},
      {"unregistered computer", Bytes(Message(SkeinMessageCode::Ask, 9, "h"), false), false, Address("10.1.0.9"),
       403, "Computer ID does not match the connection"},
      {"site not gathered", Bytes(siteAsk, true), true, Address("10.1.0.1"), 400, "Error unable to find the site"},
      {"a tracker code from a client", Bytes(Message(SkeinMessageCode::DownloadInProgress, 1, "x"), false), false,
       Address("10.1.0.1"), 200, "OK"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SkeinOutcome o = SendRaw(c.body, c.site, c.from);
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(AsStringView(o.statusText.Ref()).substr(0, std::string(c.text).size()), c.text);
    EXPECT_EQ(Code(o), SkeinMessageCode::Response);
    EXPECT_TRUE(o.answer.valid);
  }
  EXPECT_FALSE(Row(1, TrackerDownloadStatus::NEW));
  EXPECT_FALSE(Row(2, TrackerDownloadStatus::NEW));
  EXPECT_FALSE(Row(1, TrackerDownloadStatus::NEW, "x"));
  EXPECT_TRUE(Row(1, TrackerDownloadStatus::AVAILABLE, "a"));

  // A registered computer without any subnet.
  registrations_.Entry(4).Subnet.reset();
  registrations_.Entry(4).PersistentSubnet.reset();
  const SkeinOutcome noSubnet = Ask(4);
  EXPECT_EQ(noSubnet.status, 500u);
  EXPECT_EQ(AsStringView(noSubnet.statusText.Ref()), "Cannot retrieve peer subnet");
}

TEST_F(SkeinTrackerExchange, OnePeerPerSubnetIsElectedAndTheOthersWaitForIt) {
  for (const std::uint64_t id : {1, 2, 3}) EXPECT_EQ(Code(Ask(id, id == 1 ? 5 : 9)), SkeinMessageCode::Response);
  EXPECT_TRUE(Row(1, TrackerDownloadStatus::NEW));
  EXPECT_TRUE(notifier_.Take().empty());
  Advance(30);
  const std::vector<std::string> elected = notifier_.Take();
  EXPECT_EQ(elected.size(), 2u);
  EXPECT_NE(std::find(elected.begin(), elected.end(), "file:2:h"), elected.end());
  EXPECT_NE(std::find(elected.begin(), elected.end(), "file:3:h"), elected.end());

  EXPECT_EQ(Code(Ask(2, 9)), SkeinMessageCode::DownloadFromRelay);
  EXPECT_EQ(Code(Ask(1)), SkeinMessageCode::DownloadInProgress);

  // The relay serves the file to 2: its row goes NEW, DOWNLOADING, DOWNLOADED.
  Serve(ServedFileEvent::Started, "10.1.0.2");
  EXPECT_TRUE(Row(2, TrackerDownloadStatus::DOWNLOADING));
  Serve(ServedFileEvent::Completed, "10.1.0.2");
  EXPECT_TRUE(Row(2, TrackerDownloadStatus::DOWNLOADED));

  // 2 reports the file: 1, still waiting, is told; its next ask names 2.
  EXPECT_EQ(Send(Message(SkeinMessageCode::FileAvailable, 2, "h", 9)).status, 200u);
  EXPECT_EQ(notifier_.Take(), (std::vector<std::string>{"file:1:h"}));
  EXPECT_TRUE(tracker_.Phases().HasNoWinnerInfo(SkeinRequestInfo(Message(SkeinMessageCode::Ask, 2, "h"),
                                                                  peertest::Subnet("10.1.0.0/16"))));
  const SkeinOutcome peers = Ask(1);
  ASSERT_EQ(Code(peers), SkeinMessageCode::FileAvailable);
  ASSERT_EQ(peers.answer.clients.size(), 1u);
  EXPECT_EQ(peers.answer.clients[0].id, 2u);
  EXPECT_EQ(AsStringView(peers.answer.clients[0].address.Ref()), "10.1.0.2");
}

TEST_F(SkeinTrackerExchange, ServedFilesMoveOnlyRowsInTheExpectedStatus) {
  struct Case {
    const char* name;
    std::uint32_t before;
    ServedFileEvent event;
    const char* address;
    std::uint32_t after;
  };
  const Case cases[] = {
      {"start", TrackerDownloadStatus::NEW, ServedFileEvent::Started, "10.1.0.1", TrackerDownloadStatus::DOWNLOADING},
      {"complete", TrackerDownloadStatus::DOWNLOADING, ServedFileEvent::Completed, "10.1.0.1", TrackerDownloadStatus::DOWNLOADED},
      {"fail", TrackerDownloadStatus::DOWNLOADING, ServedFileEvent::Failed, "10.1.0.1", TrackerDownloadStatus::FAILED},
      {"complete never started", TrackerDownloadStatus::NEW, ServedFileEvent::Completed, "10.1.0.1", TrackerDownloadStatus::NEW},
      {"fail after done", TrackerDownloadStatus::DOWNLOADED, ServedFileEvent::Failed, "10.1.0.1", TrackerDownloadStatus::DOWNLOADED},
      {"unknown address", TrackerDownloadStatus::NEW, ServedFileEvent::Started, "10.1.0.77", TrackerDownloadStatus::NEW},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    database_.SetFileStatus(1, 5, MakeRef("h"), -1, ManyVersion(), c.before);
    Serve(c.event, c.address);
    EXPECT_TRUE(Row(1, c.after));
  }
  // Known only by its registered address, without a persistent one.
  registrations_.Add(5, "10.1.0.5", "10.1.0.0/16", false);
  database_.SetFileStatus(5, 5, MakeRef("h"), -1, ManyVersion(), TrackerDownloadStatus::NEW);
  Serve(ServedFileEvent::Started, "10.1.0.5");
  EXPECT_TRUE(Row(5, TrackerDownloadStatus::NEW));
}

TEST_F(SkeinTrackerExchange, ASiteVersionTheRelayHasIsAnsweredAtOnce) {
  struct Case {
    std::int32_t version;
    SkeinMessageCode code;
    const char* text;
  };
  const Case cases[] = {{7, SkeinMessageCode::SiteVersionAtRelay, "Site already gathered"},
                        {8, SkeinMessageCode::SiteVersionAtRelay, "Site already gathered"},
                        {6, SkeinMessageCode::Response, "OK"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    SkeinMessagePayload ask = Message(SkeinMessageCode::Ask, 1, "site");
    ask.payloadType = SkeinPayloadType::GatherSite;
    ask.siteVersion = c.version;
    const SkeinOutcome o = Send(ask, true);
    EXPECT_EQ(o.status, 200u);
    EXPECT_EQ(Code(o), c.code);
    EXPECT_EQ(o.answer.payloadType, SkeinPayloadType::GatherSite);
    EXPECT_EQ(AsStringView(o.statusText.Ref()), c.text);
    EXPECT_EQ(Row(1, TrackerDownloadStatus::NEW, "site"), c.code == SkeinMessageCode::Response);
  }
}

TEST_F(SkeinTrackerExchange, RowsOfOtherClientsTimeOutAfterTheirLimit) {
  database_.SetFileStatus(2, 5, MakeRef("h"), -1, ManyVersion(), TrackerDownloadStatus::NEW);
  now_ += 600'000'000;  // exactly the limit: not yet
  database_.SetFileStatus(4, 5, MakeRef("h"), -1, ManyVersion(), TrackerDownloadStatus::NEW);
  now_ += 600'000'000;
  Ask(1);
  EXPECT_TRUE(Row(2, TrackerDownloadStatus::TIMEDOUT));
  EXPECT_TRUE(Row(4, TrackerDownloadStatus::NEW));
  EXPECT_TRUE(tracker_.Phases().IsEligibilityPhaseOngoing(
      SkeinRequestInfo(Message(SkeinMessageCode::Ask, 1, "h"), peertest::Subnet("10.1.0.0/16"))));
}

TEST_F(SkeinTrackerExchange, AnAskerWhoseOwnRequestTimedOutIsSentToTheRelay) {
  Ask(1);
  Advance(30);  // elected alone
  notifier_.Take();
  database_.SetFileStatus(1, 5, MakeRef("h"), -1, ManyVersion(), TrackerDownloadStatus::NEW);
  now_ += 601'000'000;
  tracker_.Phases().RemoveWinner(SkeinRequestInfo(Message(SkeinMessageCode::Ask, 1, "h"), peertest::Subnet("10.1.0.0/16")));
  EXPECT_EQ(Code(Ask(1)), SkeinMessageCode::DownloadFromRelay);
}

TEST_F(SkeinTrackerExchange, AFailedWinnerIsReplacedByANewPhase) {
  Ask(2, 9);
  Ask(1);
  Advance(30);
  notifier_.Take();
  database_.UpdateFileStatusIfCurrent(2, MakeRef("h"), TrackerDownloadStatus::NEW, TrackerDownloadStatus::FAILED);
  EXPECT_EQ(Code(Ask(1)), SkeinMessageCode::Response);
  EXPECT_FALSE(Row(2, TrackerDownloadStatus::FAILED));
  Advance(30);
  EXPECT_EQ(notifier_.Take(), (std::vector<std::string>{"file:1:h"}));
}

TEST_F(SkeinTrackerExchange, PassiveClientsAreNeverElectedAndGetPeersWithoutARow) {
  Ask(1, 0);
  Ask(2, 0);
  Advance(30);
  EXPECT_EQ(notifier_.Take(), (std::vector<std::string>{"file:1:h", "file:2:h"}));
  EXPECT_EQ(Code(Ask(1, 0)), SkeinMessageCode::DownloadFromRelay);
  EXPECT_EQ(Code(Ask(4, 5)), SkeinMessageCode::Response);  // a non-passive asker restarts the phase

  database_.SetFileStatus(3, 5, MakeRef("g"), -1, ManyVersion(), TrackerDownloadStatus::AVAILABLE);
  database_.SetFileStatus(2, 5, MakeRef("g"), -1, ManyVersion(), TrackerDownloadStatus::AVAILABLE);
  const SkeinOutcome passive = Ask(1, 0, "g");
  EXPECT_EQ(Code(passive), SkeinMessageCode::FileAvailable);
  EXPECT_EQ(passive.answer.clients.size(), 1u);  // 3 is in the other subnet
  EXPECT_FALSE(Row(1, TrackerDownloadStatus::NEW, "g"));
  EXPECT_EQ(Code(Ask(4, 5, "g")), SkeinMessageCode::FileAvailable);
  EXPECT_TRUE(Row(4, TrackerDownloadStatus::NEW, "g"));
}

TEST_F(SkeinTrackerExchange, APeerCacheReportPastTheHashLimitIsRefusedBeforeAnyRow) {
  struct Case {
    std::uint32_t hashes;
    std::uint32_t status;
  };
  for (const Case c : {Case{MaximumSkeinFileHashes + 1, 400}, Case{MaximumSkeinFileHashes, 200}}) {
    SCOPED_TRACE(c.hashes);
    SkeinMessagePayload report = Message(SkeinMessageCode::FileAvailable, 1, "");
    for (std::uint32_t i = 0; i < c.hashes; ++i) report.fileHashes.emplace_back(MakeRef("f" + std::to_string(i)));
    const SkeinOutcome o = SendRaw(Bytes(report, false), false, Address("10.1.0.1"));
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(Row(1, TrackerDownloadStatus::AVAILABLE, "f0"), c.status == 200);
  }
}

TEST_F(SkeinTrackerExchange, AnOutcomeEndsWithTheLastRowOfItsKeyOrAfterTheDownloadedTimeout) {
  const SkeinRequestInfo key(Message(SkeinMessageCode::Ask, 1, "h"), peertest::Subnet("10.1.0.0/16"));
  const auto elect = [this] {
    EXPECT_EQ(Code(Ask(1)), SkeinMessageCode::Response);
    Advance(30);
    EXPECT_EQ(notifier_.Take(), (std::vector<std::string>{"file:1:h"}));
  };

  // No row of the key remains: the next ask finds no outcome, as at first.
  elect();
  ASSERT_TRUE(tracker_.Phases().IsWinner(key, 1));
  EXPECT_EQ(Send(Message(SkeinMessageCode::FileNotAvailable, 1, "h")).status, 200u);
  EXPECT_EQ(Code(Ask(2)), SkeinMessageCode::Response);
  EXPECT_TRUE(tracker_.Phases().IsEligibilityPhaseOngoing(key));
  EXPECT_TRUE(tracker_.Phases().HasNoWinnerInfo(key));
  Advance(30);
  EXPECT_EQ(notifier_.Take(), (std::vector<std::string>{"file:2:h"}));

  // The downloaded timeout (300 s here) ends an outcome nobody asked about again.
  ASSERT_TRUE(tracker_.Phases().IsWinner(key, 2));
  Advance(300);
  EXPECT_TRUE(tracker_.Phases().IsWinner(key, 2));
  Advance(1);
  EXPECT_TRUE(tracker_.Phases().HasNoWinnerInfo(key));
}

TEST_F(SkeinTrackerExchange, AReportThatAFileIsGoneDeletesTheRows) {
  database_.SetFileStatus(1, 5, MakeRef("h"), -1, ManyVersion(), TrackerDownloadStatus::AVAILABLE);
  database_.SetFileStatus(2, 0, MakeRef("h"), -1, ManyVersion(), TrackerDownloadStatus::DOWNLOADED);
  database_.SetFileStatus(3, 0, MakeRef("h"), -1, ManyVersion(), TrackerDownloadStatus::DOWNLOADED);
  EXPECT_EQ(Send(Message(SkeinMessageCode::FileNotAvailable, 1, "h")).status, 200u);
  EXPECT_FALSE(Row(1, TrackerDownloadStatus::AVAILABLE));
  EXPECT_FALSE(Row(2, TrackerDownloadStatus::DOWNLOADED));
  EXPECT_FALSE(Row(3, TrackerDownloadStatus::DOWNLOADED));
}

}  // namespace

}  // namespace skein_tracker_test
