#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "crypto/CryptoTestSupport.h"
#include "crypto/digests/ChecksumReceiver.h"
#include "crypto/setup/CurrentTime.h"
#include "deployment/DeploymentMaker.h"
#include "foundation/errors/LogSeam.h"
#include "gather/GatherOptions.h"
#include "gather/GatherState.h"
#include "gather/GatherTestSupport.h"
#include "gather/URLToGatherIDMap.h"
#include "sites/filelists/SiteURL.h"
#include "sites/masthead/CurrentMasthead.h"
#include "support/TestSupport.h"

namespace {

constexpr const char* External = "http://parent:52311/cgi-bin/vxgather/avsite";
constexpr const char* Action = "http://parent:52311/cgi-bin/vxgather/actionsite";
constexpr const char* Operator = "http://parent:52311/cgi-bin/vxgather/opsite4";
constexpr const char* Custom = "http://parent:52311/cgi-bin/vxgather/CustomSite_x";

class GatherRequestsTest : public GatherStateRoot {
 protected:
  std::uint32_t Queue(const char* url, const ExpectedVersion& v) {
    state_->QueueSiteGatherRequest(MakeRef(url), v, 0, false, nullptr, nullptr);
    return map_->GetID(MakeRef(url));
  }
  std::size_t Queued() {
    std::lock_guard<std::mutex> hold(state_->Mutex());
    return state_->RequestsUnderLock().size();
  }
  SiteStatus Record(std::uint32_t id) {
    std::lock_guard<std::mutex> hold(state_->Mutex());
    return state_->SitesUnderLock().at(id);
  }
  // Asks for a site as a client at `from` would (null: the relay itself); its ID, 0 when refused.
  std::uint32_t Ask(const std::string& url, const IPAddress* from) {
    state_->QueueSiteGatherRequest(MakeRef(url), ExpectedVersion(), 0, false, from, from);
    return map_->GetID(MakeRef(url));
  }
  // The deployment's masthead in force, as the relay serves with it; its
  // action site's URL.
  std::string ServeDeploymentMasthead() {
    deployment::MastheadOptions options;
    options.pkiDirectory = VLT_TEST_PKI_DIR;
    const std::string path = root_.Path() + "/ActionSite.afxm";
    deployment::WriteMasthead(options, path);
    ::setenv("VLTClientActionMastheadPath", path.c_str(), 1);
    CurrentMasthead::Instance().Refresh();
    ::unsetenv("VLTClientActionMastheadPath");
    return std::string(AsStringView(CurrentMasthead::Instance().GetSiteURL().Ref()));
  }
  // A site that was gathered once, at the given version.
  std::uint32_t Committed(const char* url, std::uint32_t version, TimePoint lastRequested) {
    const std::uint32_t id = map_->GetOrCreateID(MakeRef(url));
    std::lock_guard<std::mutex> hold(state_->Mutex());
    SiteStatus& record = state_->FindOrAddSiteStatus(id);
    record.Commit(version, ManyVersion{version}, ExpectedVersion(), FileLocation(MakeRef("/m/x")));
    record.lastRequestedTime = lastRequested;
    return id;
  }
};

TEST_F(GatherRequestsTest, IntegralVersionsAreRefusedForSitesThatAreNotExternal) {
  struct Case {
    const char* url;
    ExpectedVersion version;
    bool queued;
  };
  const Case cases[] = {
      {Action, ExpectedVersion::Integral(3), false}, {Operator, ExpectedVersion::Integral(3), false},
      {Custom, ExpectedVersion::Integral(3), false}, {Action, ExpectedVersion::CRC(3), true},
      {Operator, ExpectedVersion(), true},           {External, ExpectedVersion::Integral(3), true},
  };
  for (const Case& c : cases) {
    const std::size_t before = Queued();
    Queue(c.url, c.version);
    EXPECT_EQ(Queued() - before, c.queued ? 1u : 0u) << c.url << " " << c.version.ToText();
  }
  EXPECT_TRUE(sink_->Has(std::string("debug: QueueSiteGatherRequestImplementation, Not Queued--Ignore Integral "
                                     "Version Requests For ManyVersion Sites: ") +
                         Action));
  EXPECT_TRUE(sink_->Has(std::string("debug: QueueSiteGatherRequestImplementation, Queued: ") + External +
                         " isMarqueeSite=false"));
}

// New site IDs are bounded per requester within an hour and in all. Beyond
// a bound a URL the relay does not know is refused as a site it cannot
// gather: no ID, no record, no gather queued. Known sites and other
// requesters are not held up, and each bound is reported once.
TEST_F(GatherRequestsTest, NewSiteIDsAreBoundedPerRequesterAndInAll) {
  SetClient("_VLTGather_Mirror_MaxNewSiteIDsPerRequester", "3");
  SetClient("_VLTGather_Mirror_MaxSiteIDs", "5");
  const IPAddress junk(MakeRef("10.0.0.7"));
  const IPAddress other(MakeRef("10.0.0.8"));
  const std::string minted = "http://parent:52311/cgi-bin/vxgather/junk";
  for (int i = 0; i < 10; ++i) Ask(minted + std::to_string(i), &junk);
  EXPECT_EQ(map_->Count(), 3u);
  EXPECT_EQ(Queued(), 3u);
  {
    std::lock_guard<std::mutex> hold(state_->Mutex());
    EXPECT_EQ(state_->SitesUnderLock().size(), 3u);
  }
  EXPECT_NE(Ask(minted + "0", &junk), 0u) << "a site it made before is still known";

  // Another requester gets new sites until strangers hold all but the room
  // kept for the relay's own requests; the relay then fills that room, and
  // once the map holds five nobody gets a new site, the relay neither.
  EXPECT_NE(Ask(External, &other), 0u);
  EXPECT_EQ(Ask(Operator, &other), 0u);
  EXPECT_NE(Ask(Action, nullptr), 0u);
  EXPECT_EQ(Ask(Custom, nullptr), 0u);
  EXPECT_EQ(map_->Count(), 5u);
  EXPECT_EQ(Queued(), 5u);

  EXPECT_EQ(sink_->Count("critical", "_VLTGather_Mirror_MaxNewSiteIDsPerRequester"), 1u);
  EXPECT_EQ(sink_->Count("critical", "room kept"), 1u);
  EXPECT_EQ(sink_->Count("critical", "requests for further sites are refused"), 1u);
  EXPECT_TRUE(sink_->Has("debug", "Not Queued--Too Many New Sites: " + minted + "9 - from 10.0.0.7"));
}

// Strangers' URLs fill the site map only up to the room kept for the
// relay's own requests: those of this machine, of the computers registered
// through the relay and for the deployment's own sites are still taken.
TEST_F(GatherRequestsTest, StrangersCannotTakeTheRoomKeptForThisMachineRegisteredComputersAndTheDeployment) {
  SetClient("_VLTGather_Mirror_MaxSiteIDs", "20");
  const IPAddress registered(MakeRef("10.0.0.9"));
  state_->SetRegisteredComputerCheck([registered](const IPAddress& address) { return address == registered; });
  const std::string deploymentSite = MakeOperatorSiteURL(ServeDeploymentMasthead(), 3);
  const std::string minted = "http://parent:52311/cgi-bin/vxgather/junk";
  for (int i = 0; i < 40; ++i) {
    const IPAddress stranger(MakeRef("10.1.0." + std::to_string(i)));
    Ask(minted + std::to_string(i), &stranger);
  }

  const IPAddress here(MakeRef("127.0.0.1"));
  const IPAddress stranger(MakeRef("10.2.0.1"));
  struct Case {
    const char* who;
    std::string url;
    const IPAddress* from;
    bool taken;
  };
  const Case cases[] = {
      {"the relay itself", minted + "-own", nullptr, true},
      {"a process on this machine", minted + "-local", &here, true},
      {"a registered computer", minted + "-registered", &registered, true},
      {"a stranger, for the deployment's site", deploymentSite, &stranger, true},
      {"a stranger, for another site", minted + "-more", &stranger, false},
  };
  for (const Case& c : cases) EXPECT_EQ(Ask(c.url, c.from) != 0, c.taken) << c.who;
}

// One requester is an IPv4 address or an IPv6 /64, the block one host is
// usually given: a stranger moving through the addresses of its block does
// not renew its allowance, while the next block has one of its own.
TEST_F(GatherRequestsTest, AnIPv6RequesterIsItsWholeSlash64) {
  SetClient("_VLTGather_Mirror_MaxNewSiteIDsPerRequester", "3");
  const std::string minted = "http://parent:52311/cgi-bin/vxgather/junk";
  int taken = 0;
  for (int i = 1; i <= 5; ++i) {
    const IPAddress rotating(MakeRef("2001:db8:0:1::" + std::to_string(i)));
    taken += Ask(minted + std::to_string(i), &rotating) != 0;
  }
  EXPECT_EQ(taken, 3);
  const IPAddress nextBlock(MakeRef("2001:db8:0:2::1"));
  EXPECT_NE(Ask(minted + "-next", &nextBlock), 0u);
}

// Requesters of new sites are counted one by one for an hour, and only so
// many of them at once. Strangers taking every place in that count (one
// new site each from many addresses) hold back other strangers, but never
// this machine or a computer registered through the relay.
TEST_F(GatherRequestsTest, StrangersFillingTheCountOfRequestersHoldBackOnlyOtherStrangers) {
  state_ = std::make_unique<GatherState>(GetMirrorInboxFolder(), options_, *map_, 8);
  const IPAddress registered(MakeRef("10.0.0.9"));
  state_->SetRegisteredComputerCheck([registered](const IPAddress& address) { return address == registered; });
  const std::string minted = "http://parent:52311/cgi-bin/vxgather/junk";
  for (int i = 0; i < 8; ++i) {
    const IPAddress stranger(MakeRef("10.1.0." + std::to_string(i)));
    ASSERT_NE(Ask(minted + std::to_string(i), &stranger), 0u) << i;
  }
  const IPAddress here(MakeRef("127.0.0.1"));
  const IPAddress stranger(MakeRef("10.2.0.1"));
  struct Case {
    const char* who;
    const IPAddress* from;
    bool taken;
  };
  const Case cases[] = {
      {"a process on this machine", &here, true},
      {"a registered computer", &registered, true},
      {"the registered computer again", &registered, true},
      {"another stranger", &stranger, false},
  };
  int n = 0;
  for (const Case& c : cases) EXPECT_EQ(Ask(minted + "-late" + std::to_string(n++), c.from) != 0, c.taken) << c.who;
}

// A site that was never gathered has nothing on disk worth its ID: its
// first failed gather ends it (record, URL pair, leftovers on disk), and
// its slot in the map is free again. A site gathered before keeps its ID
// through any failure, and one with another gather pending waits for it.
TEST_F(GatherRequestsTest, ASiteNeverGatheredEndsWithItsFirstFailedGather) {
  const FileLocation sites = GetMirrorSitesFolder();
  const std::string sitesPath(AsStringView(sites.ToText().Ref()));
  // The folders a gather run leaves behind.
  const auto leaveFolders = [&](std::uint32_t id) {
    state_->GetManyDirListsFolder(id);
    std::filesystem::create_directories(sitesPath + "/keystonemirror_" + std::to_string(id) + "_1");
    testsupport::WriteFileBytes(sitesPath + "/keystonemirror_" + std::to_string(id) + "_1/__sdirlist", "x");
  };
  const auto folders = [&](std::uint32_t id) {
    return std::filesystem::exists(sitesPath + "/manydirlists_" + std::to_string(id)) +
           std::filesystem::exists(sitesPath + "/keystonemirror_" + std::to_string(id) + "_1");
  };
  struct Case {
    const char* name;
    bool gatheredBefore;
    std::vector<ExpectedVersion> pending;
    bool ends;
  };
  const Case cases[] = {
      {"never gathered", false, {ExpectedVersion()}, true},
      {"gathered before", true, {ExpectedVersion::Integral(5)}, false},
      {"never gathered, another gather pending", false, {ExpectedVersion::Integral(5), ExpectedVersion::Integral(6)},
       false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string url = "http://parent:52311/cgi-bin/vxgather/site" + std::to_string(n++);
    if (c.gatheredBefore) Committed(url.c_str(), 4, CurrentLocalTimePoint());
    for (const ExpectedVersion& version : c.pending) Queue(url.c_str(), version);
    const std::uint32_t id = map_->GetID(MakeRef(url));
    ASSERT_NE(id, 0u);
    leaveFolders(id);
    {
      std::lock_guard<std::mutex> hold(state_->Mutex());
      ASSERT_TRUE(state_->Save());
    }
    state_->FailedSiteGather(id, c.pending.front(), MakeRef("http failure code 404"), nullptr);
    EXPECT_EQ(map_->GetID(MakeRef(url)), c.ends ? 0u : id);
    EXPECT_EQ(folders(id), c.ends ? 0 : 2);
    {
      std::lock_guard<std::mutex> hold(state_->Mutex());
      EXPECT_EQ(state_->SitesUnderLock().count(id), c.ends ? 0u : 1u);
      std::size_t queued = 0;
      for (const SiteGatherParams& request : state_->RequestsUnderLock()) queued += request.siteID == id;
      EXPECT_EQ(queued == 0, c.ends);
    }
    // What is stored says the same after a restart.
    EXPECT_EQ(URLToGatherIDMap(GetMirrorInboxFolder()).GetID(MakeRef(url)), c.ends ? 0u : id);
    GatherState::Sites stored;
    DateTime epoch;
    GatherState::ReadStateFile(state_->StateFile(), stored, epoch);
    EXPECT_EQ(stored.count(id), c.ends ? 0u : 1u);
  }
  // The last pending gather of the third site fails too: now it ends.
  const std::uint32_t third = map_->GetID(MakeRef("http://parent:52311/cgi-bin/vxgather/site2"));
  state_->FailedSiteGather(third, ExpectedVersion::Integral(6), MakeRef("http failure code 404"), nullptr);
  EXPECT_EQ(map_->GetID(MakeRef("http://parent:52311/cgi-bin/vxgather/site2")), 0u);
}

// With strangers holding all the room they may, one of their sites failing
// lets the next stranger's site in.
TEST_F(GatherRequestsTest, AFailedSiteNeverGatheredFreesItsSlot) {
  SetClient("_VLTGather_Mirror_MaxSiteIDs", "8");
  const std::string minted = "http://parent:52311/cgi-bin/vxgather/junk";
  const IPAddress stranger(MakeRef("10.1.0.1"));
  for (int i = 0; i < 20; ++i) Ask(minted + std::to_string(i), &stranger);
  const std::size_t held = map_->Count();
  ASSERT_EQ(Ask(minted + "-next", &stranger), 0u);
  const std::unique_ptr<SiteGatherParams> first = state_->PopNextRequest();
  state_->FailedSiteGather(first->siteID, first->expectedVersion, MakeRef("http failure code 404"), &stranger);
  EXPECT_NE(Ask(minted + "-next", &stranger), 0u);
  EXPECT_EQ(map_->Count(), held);
}

TEST_F(GatherRequestsTest, PendingAndQueuedDuplicatesAreRefusedAndEveryVersionIsSettled) {
  const std::uint32_t id = Queue(External, ExpectedVersion::Integral(5));
  Queue(External, ExpectedVersion::Integral(6));
  Queue(External, ExpectedVersion::Integral(5));
  EXPECT_EQ(Queued(), 2u);
  EXPECT_TRUE(sink_->Has(std::string("debug: QueueSiteGatherRequestImplementation, Not Queued--Gather Pending: ") +
                         External + " (Integral: 5)"));
  // Still pending while its gather runs, out of the queue.
  state_->PopNextRequest();
  Queue(External, ExpectedVersion::Integral(5));
  EXPECT_EQ(Queued(), 1u);

  state_->SuccessfulSiteGather(id, MakeRef("Gather successful."), 5, ManyVersion(), ExpectedVersion::Integral(5),
                               FileLocation(MakeRef("/m/keystonemirror_1_5")));
  EXPECT_EQ(Record(id).GetEffectiveStatus(), GatherPending);
  state_->GatheredSameVersion(id, ExpectedVersion::Integral(6), MakeRef("Already have latest version of site."));
  EXPECT_EQ(Record(id).GetEffectiveStatus(), GatherComplete);
  EXPECT_EQ(Record(id).committedVersion, 5u);
  EXPECT_EQ(notifier_.calls, std::vector<std::string>{std::string("site ") + External + " 5"});
}

TEST_F(GatherRequestsTest, CorruptedRequestsMergeWithQueuedOnesAndSpareNewerCopies) {
  const std::uint32_t id = Committed(External, 9, CurrentLocalTimePoint());
  state_->CorruptedSiteGather(id, 0, MakeRef("bad file"), true, nullptr);
  EXPECT_EQ(Queued(), 1u);
  EXPECT_TRUE(state_->RequestsUnderLock().front().corrupted);
  EXPECT_EQ(state_->RequestsUnderLock().front().expectedVersion, ExpectedVersion::CRC(9));
  // A second report merges with the queued one even after the committed version moved.
  {
    std::lock_guard<std::mutex> hold(state_->Mutex());
    state_->SitesUnderLock().at(id).committedVersion = 10;
    state_->SitesUnderLock().at(id).pendingVersions.clear();
  }
  state_->CorruptedSiteGather(id, 0, MakeRef("bad file"), true, nullptr);
  EXPECT_EQ(Queued(), 1u);
  state_->CorruptedSiteGather(id, 4, MakeRef("old copy"), false, nullptr);
  EXPECT_EQ(Queued(), 1u);
  EXPECT_TRUE(sink_->Has("debug: Current version of the site 10 is not corrupted, discarding gather request"));
  state_->CorruptedSiteGather(777, 0, MakeRef("x"), false, nullptr);
  EXPECT_TRUE(sink_->Has("critical: Call to CorruptedSiteGather with unknown site id: 777"));
}

TEST_F(GatherRequestsTest, AnnouncedVersionsQueueOnlyForRecentlyAskedSitesWithNewVersions) {
  const TimePoint now = CurrentLocalTimePoint();
  const TimePoint minute = 60'000'000;
  struct Case {
    const char* name;
    TimePoint lastRequested;
    std::uint32_t version;
    bool isCRC;
    bool queued;
  };
  const Case cases[] = {
      {"fresh, new version", now - minute, 8, false, true},
      {"older than the threshold", now - 1441 * minute, 8, false, false},
      {"asked in the future", now + 10 * minute, 8, false, false},
      {"same integral version", now - minute, 7, false, false},
      {"checksum equal to the integral version", now - minute, 7, true, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string url = "http://parent:52311/cgi-bin/vxgather/site" + std::to_string(n++);
    const std::uint32_t id = Committed(url.c_str(), 7, c.lastRequested);
    const std::size_t before = Queued();
    {
      std::lock_guard<std::mutex> hold(state_->Mutex());
      state_->NewSiteVersion(id, c.version, c.isCRC);
    }
    EXPECT_EQ(Queued() - before, c.queued ? 1u : 0u) << c.name;
    EXPECT_EQ(c.isCRC ? Record(id).expectedParentVersionCRC : Record(id).expectedParentVersion, c.version) << c.name;
  }
}

TEST_F(GatherRequestsTest, AnnouncementsReachTheActionSiteAndSitesByURLChecksum) {
  const TimePoint now = CurrentLocalTimePoint();
  const std::uint32_t action = Committed(Action, 1, now);
  const std::uint32_t external = Committed(External, 1, now);
  state_->NewActionSiteVersion(44, true);
  ChecksumReceiver crc;
  const std::string url(External);
  crc.ReceiveRange(reinterpret_cast<const std::uint8_t*>(url.data()),
                   reinterpret_cast<const std::uint8_t*>(url.data()) + url.size());
  state_->NewSiteVersionForURLChecksum(3, crc.Checksum(), false);
  EXPECT_EQ(Queued(), 2u);
  EXPECT_EQ(Record(action).expectedParentVersionCRC, 44u);
  EXPECT_EQ(Record(external).expectedParentVersion, 3u);
  EXPECT_EQ(Record(action).expectedParentVersion, 1u);
}

TEST_F(GatherRequestsTest, SuccessCommitsOnlyNewerVersionsAndTellsClientsOnce) {
  const std::uint32_t external = Committed(External, 5, 0);
  const std::uint32_t op = map_->GetOrCreateID(MakeRef(Operator));
  {
    std::lock_guard<std::mutex> hold(state_->Mutex());
    state_->FindOrAddSiteStatus(op).Commit(0, ManyVersion{4, 9}, ExpectedVersion(), FileLocation(MakeRef("/m")));
  }
  const std::string stateFile(AsStringView(state_->StateFile().ToText().Ref()));
  state_->SuccessfulSiteGather(external, MakeRef("Gather successful."), 5, ManyVersion(), ExpectedVersion(),
                               FileLocation(MakeRef("/m/new")));
  EXPECT_EQ(Record(external).GetEffectiveStatus(), GatherComplete);
  EXPECT_EQ(AsStringView(Record(external).committedLocation.ToText().Ref()), "/m/x");
  EXPECT_TRUE(notifier_.calls.empty());
  EXPECT_FALSE(std::filesystem::exists(stateFile));  // a same-version outcome writes nothing
  // One component ahead is newer, even with another behind.
  state_->SuccessfulSiteGather(op, MakeRef("Gather successful."), 0, ManyVersion{5, 1}, ExpectedVersion(),
                               FileLocation(MakeRef("/m/op")));
  state_->SuccessfulSiteGather(external, MakeRef("Gather successful."), 6, ManyVersion(), ExpectedVersion(),
                               FileLocation(MakeRef("/m/six")));
  EXPECT_EQ(notifier_.calls,
            (std::vector<std::string>{std::string("many ") + Operator + " 5", std::string("site ") + External + " 6"}));
  EXPECT_EQ(Record(external).committedVersion, 6u);
  EXPECT_TRUE(std::filesystem::exists(stateFile));
  EXPECT_TRUE(sink_->Has(std::string("debug: SuccessfulSiteGather: ") + External));

  const std::uint32_t action = Committed(Action, 1, 0);
  state_->SuccessfulSiteGather(action, MakeRef("Gather successful."), 0, ManyVersion{2}, ExpectedVersion(),
                               FileLocation(MakeRef("/m/a")));
  EXPECT_EQ(notifier_.calls.back(), "action 2");
  state_->SuccessfulSiteGather(999, MakeRef("x"), 1, ManyVersion(), ExpectedVersion(), FileLocation());
  EXPECT_TRUE(sink_->Has("critical: Call to SuccessfulSiteGather with unknown site id: 999"));
}

TEST_F(GatherRequestsTest, FailuresOfSitesNeverHeldAreOnlyDebugLines) {
  const std::uint32_t never = Queue(External, ExpectedVersion());
  const std::uint32_t broken = Queue(Custom, ExpectedVersion());
  const std::uint32_t held = Committed(Operator, 3, 0);
  const IPAddress from = IPAddress::ParseText(MakeRef("10.1.2.3"));
  state_->FailedSiteGather(never, ExpectedVersion(), MakeRef("http failure code 404"), &from);
  state_->FailedSiteGather(held, ExpectedVersion(), MakeRef("http failure code 404"), nullptr);
  state_->FailedSiteGather(broken, ExpectedVersion(), MakeRef("http failure code 500"), nullptr);
  const std::string h = std::to_string(held);
  EXPECT_TRUE(sink_->Has("debug: " + std::to_string(never) + ": http failure code 404 - from 10.1.2.3"));
  EXPECT_TRUE(sink_->Has("critical: " + h + ": http failure code 404"));
  EXPECT_TRUE(sink_->Has("critical: " + std::to_string(broken) + ": http failure code 500"));
  EXPECT_EQ(Record(held).GetEffectiveStatus(), GatherError);
  EXPECT_EQ(std::string(AsStringView(Record(held).errorMessage.Ref())), h + ": http failure code 404");
}

TEST_F(GatherRequestsTest, RetryQueuesTheLastAcceptedRequestAgain) {
  Committed(External, 4, CurrentLocalTimePoint());
  const std::uint32_t id = Queue(External, ExpectedVersion::Integral(5));
  Queue(External, ExpectedVersion::Integral(6));
  state_->PopNextRequest();
  state_->PopNextRequest();
  state_->RetrySiteGather(id, ExpectedVersion::Integral(5),
                          MakeRef("Files in use by some other process.  Will try again later."));
  // Version 6 is still pending, so its request is not queued twice; settling it lets the retry through.
  EXPECT_EQ(Queued(), 0u);
  state_->FailedSiteGather(id, ExpectedVersion::Integral(6), MakeRef("x"), nullptr);
  state_->RetrySiteGather(id, ExpectedVersion(), MakeRef("again"));
  ASSERT_EQ(Queued(), 1u);
  EXPECT_EQ(state_->RequestsUnderLock().front().expectedVersion, ExpectedVersion::Integral(6));
  EXPECT_EQ(Record(id).GetEffectiveStatus(), GatherPending);
}

TEST_F(GatherRequestsTest, UnsubscribeMarksTheSiteFailedAndIsNeverMergedIntoASubscribe) {
  const std::uint32_t id = Queue(External, ExpectedVersion::Integral(5));
  SiteGatherParams request;
  request.siteID = id;
  request.siteURL = CopiedUString<UTF8>(MakeRef(External));
  request.expectedVersion = ExpectedVersion::Integral(7);
  request.unsubscribe = true;
  {
    std::lock_guard<std::mutex> hold(state_->Mutex());
    state_->QueueSiteGatherRequestImplementation(request);
  }
  EXPECT_EQ(Queued(), 2u);
  EXPECT_EQ(std::string(AsStringView(Record(id).errorMessage.Ref())), "failed");
}

}  // namespace
