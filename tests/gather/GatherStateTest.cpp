#include "gather/GatherState.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "crypto/setup/CurrentTime.h"
#include "foundation/errors/LogSeam.h"
#include "gather/GatherOptions.h"
#include "gather/GatherTestSupport.h"
#include "gather/URLToGatherIDMap.h"
#include "sites/filelists/SitePaths.h"

namespace {

// Keeps every line of the categories it is asked about.
class CapturingSink : public LogSink {
 public:
  bool IsEnabled(UStringRef<UTF8>) override { return true; }
  void Dispatch(UStringRef<UTF8> category, UStringRef<UTF8> message, bool) override {
    std::lock_guard<std::mutex> hold(mutex_);
    lines.push_back(std::string(AsStringView(category)) + ": " + std::string(AsStringView(message)));
  }
  std::size_t Count(const std::string& line) {
    std::lock_guard<std::mutex> hold(mutex_);
    std::size_t n = 0;
    for (const std::string& l : lines) n += l == line;
    return n;
  }
  std::vector<std::string> lines;

 private:
  std::mutex mutex_;
};

std::string Text(const CopiedUString<UTF8>& text) { return std::string(AsStringView(text.Ref())); }

class GatherStateTest : public GatherRoot {
 protected:
  void SetUp() override {
    GatherRoot::SetUp();
    inbox_ = GetMirrorInboxFolder();
    sink_ = std::make_shared<CapturingSink>();
    previous_ = InstallLogSink(sink_);
    map_ = std::make_unique<URLToGatherIDMap>(inbox_);
  }
  void TearDown() override {
    InstallLogSink(previous_);
    GatherRoot::TearDown();
  }
  std::unique_ptr<GatherState> Open() { return std::make_unique<GatherState>(inbox_, options_, *map_); }
  std::string StatePath() const { return std::string(AsStringView(inbox_.ToText().Ref())) + "/GatherState.xml"; }
  std::string StateText() const { return testsupport::ReadFileBytes(StatePath()); }
  void WriteState(const std::string& text) const { testsupport::WriteFileBytes(StatePath(), text); }
  // A site with an ID and a committed copy.
  SiteStatus& AddSite(GatherState& state, const char* url, std::uint32_t version) {
    const std::uint32_t id = map_->GetOrCreateID(MakeRef(url));
    std::lock_guard<std::mutex> hold(state.Mutex());
    SiteStatus& record = state.FindOrAddSiteStatus(id);
    record.committedVersion = version;
    record.committedLocation = FileLocation(MakeRef("/mirror/keystonemirror_" + std::to_string(id)));
    record.status = GatherComplete;
    return record;
  }

  GatherOptionsManager options_;
  FileLocation inbox_;
  std::unique_ptr<URLToGatherIDMap> map_;
  std::shared_ptr<CapturingSink> sink_;
  std::shared_ptr<LogSink> previous_;
};

constexpr const char* Epoch1970 = "Thu, 01 Jan 1970 00:00:00 +0000";

TEST(ExpectedVersion, OrderAndText) {
  const ExpectedVersion unset;
  EXPECT_TRUE(unset < ExpectedVersion::Integral(5));
  EXPECT_TRUE(ExpectedVersion::Integral(5) < ExpectedVersion::Integral(7));
  EXPECT_TRUE(ExpectedVersion::Integral(7) < ExpectedVersion::CRC(1));
  EXPECT_FALSE(ExpectedVersion::CRC(1) < ExpectedVersion::Integral(7));
  EXPECT_EQ(ExpectedVersion::CRC(1), ExpectedVersion::CRC(1));
  EXPECT_FALSE(ExpectedVersion::CRC(1) == ExpectedVersion::Integral(1));
  EXPECT_EQ(unset, ExpectedVersion());
  EXPECT_EQ(unset.ToText(), "(no expected version)");
  EXPECT_EQ(ExpectedVersion::Integral(12).ToText(), "(Integral: 12)");
  EXPECT_EQ(ExpectedVersion::CRC(77).ToText(), "(CRC: 77)");
  EXPECT_THROW(unset.Value(), InvalidVersionORCRCUsed);
}

TEST(SiteStatusRecord, EffectiveStatusAndReports) {
  SiteStatus record;
  SiteGatherParams request;
  request.expectedVersion = ExpectedVersion::Integral(3);
  record.AddPendingRequest(request);
  record.status = GatherError;
  EXPECT_EQ(record.GetStatusReport().code, 2);  // pending wins over the status field
  EXPECT_EQ(Text(record.GetStatusReport().message), "Gather in progress.");
  record.Commit(3, ManyVersion(), ExpectedVersion::Integral(3), FileLocation(MakeRef("/m/keystonemirror_1_3")));
  EXPECT_EQ(record.GetStatusReport().code, 4);
  EXPECT_EQ(record.expectedParentVersion, 3u);
  record.SetError(MakeRef("boom"), ExpectedVersion());
  EXPECT_EQ(record.GetStatusReport().code, 18);
  EXPECT_EQ(Text(record.GetStatusReport().message), "boom");
  EXPECT_EQ(record.GetStatusReport().lastRequestedTime, 0);
  record.status = 9;
  EXPECT_EQ(Text(record.GetStatusReport().message), "Unknown error.");
}

TEST_F(GatherStateTest, NoFileStartsEmptyAndSavesAnEmptyRoot) {
  {
    auto state = Open();
    EXPECT_TRUE(state->SitesUnderLock().empty());
    EXPECT_EQ(sink_->Count("debug: No GatherState XML file found.  Starting with no state."), 1u);
  }
  EXPECT_EQ(StateText(), std::string("<?xml version=\"1.0\"?>\r\n<GatherStatus ActionSiteEpoch=\"") + Epoch1970 +
                             "\"></GatherStatus>");
}

TEST_F(GatherStateTest, RecordsSurviveARestartAsTheStatusRulesSay) {
  {
    auto state = Open();
    SiteStatus& complete = AddSite(*state, "http://p/complete", 7);
    complete.errorMessage = CopiedUString<UTF8>(MakeRef("dropped"));
    complete.committedManyVersion = ManyVersion{1, 2, 0, 0};
    complete.lastRequestedTime = 1'700'000'000'000'000LL;
    SiteStatus& pending = AddSite(*state, "http://p/pending", 3);
    SiteGatherParams request;
    request.expectedVersion = ExpectedVersion::Integral(4);
    pending.AddPendingRequest(request);
    SiteStatus& failed = AddSite(*state, "http://p/failed", 2);
    failed.SetError(MakeRef("no <parent> & more"), ExpectedVersion());
    std::lock_guard<std::mutex> hold(state->Mutex());
    EXPECT_TRUE(state->Save());
  }
  const std::string text = StateText();
  EXPECT_NE(text.find("<SiteStatus SiteID=\"1\" CommittedLocation=\"/mirror/keystonemirror_1\" CommittedVersion=\"7\" "
                      "CommittedManyVersion=\"1,2\" Status=\"GatherComplete\" LastRequestedTime=\""),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("Status=\"GatherPending\""), std::string::npos) << text;
  EXPECT_NE(text.find("\r\n\t<SiteStatus"), std::string::npos) << text;

  auto state = Open();
  std::lock_guard<std::mutex> hold(state->Mutex());
  auto& sites = state->SitesUnderLock();
  ASSERT_EQ(sites.size(), 3u);
  EXPECT_EQ(sites[1].status, GatherComplete);
  EXPECT_EQ(Text(sites[1].errorMessage), "");
  EXPECT_EQ(sites[1].committedManyVersion, (ManyVersion{1, 2}));
  EXPECT_EQ(sites[1].committedManyVersionHash, ManyVersion::Hash(ManyVersion{1, 2}.Components()));
  EXPECT_EQ(sites[1].expectedParentVersion, 7u);
  EXPECT_EQ(sites[1].lastRequestedTime, 1'700'000'000'000'000LL);
  EXPECT_EQ(sites[2].status, GatherError);
  EXPECT_EQ(Text(sites[2].errorMessage), " (Relay/RootServer shutdown while in GatherPending state.)");
  EXPECT_TRUE(sites[2].pendingVersions.empty());
  EXPECT_EQ(sites[3].status, GatherError);
  EXPECT_EQ(Text(sites[3].errorMessage), "no <parent> & more");
}

TEST_F(GatherStateTest, StatusTextsAndBrokenFiles) {
  const std::string time = "LastRequestedTime=\"Thu, 01 Jan 1970 00:00:00 +0000\"";
  struct Case {
    const char* name;
    std::string text;
    bool reset;
    std::string message;  // of site 4 when not reset
  };
  const std::vector<Case> cases = {
      {"lower-case status", "<GatherStatus><SiteStatus SiteID=\"4\" Status=\"gathercomplete\" " + time + ">m</SiteStatus></GatherStatus>",
       false, "m (Unrecognized gather state treated as GatherError.)"},
      {"missing status", "<gatherSTATUS><SiteStatus SiteID=\"4\" " + time + "></SiteStatus></gatherSTATUS>", false,
       " (Unrecognized gather state treated as GatherError.)"},
      {"expected version", "<GatherStatus><SiteStatus SiteID=\"4\" Status=\"GatherError\" ExpectedVersion=\"9\" " +
                               time + ">e</SiteStatus></GatherStatus>",
       false, "e"},
      {"other root", "<Other></Other>", true, ""},
      {"same site twice", "<GatherStatus><SiteStatus SiteID=\"4\" " + time + "/><SiteStatus SiteID=\"4\" " + time +
                              "/></GatherStatus>",
       true, ""},
      {"no time", "<GatherStatus><SiteStatus SiteID=\"4\" Status=\"GatherError\"/></GatherStatus>", true, ""},
      {"bad epoch", "<GatherStatus ActionSiteEpoch=\"yesterday\"></GatherStatus>", true, ""},
      {"unclosed", "<GatherStatus><SiteStatus SiteID=\"4\" " + time + ">", true, ""},
  };
  for (const Case& c : cases) {
    WriteState(c.text);
    sink_->lines.clear();
    auto state = Open();
    std::lock_guard<std::mutex> hold(state->Mutex());
    auto& sites = state->SitesUnderLock();
    EXPECT_EQ(sink_->Count("critical: GatherState XML file corrupted.  Resetting all gather state."),
              c.reset ? 1u : 0u)
        << c.name;
    if (c.reset) {
      EXPECT_TRUE(sites.empty()) << c.name;
      EXPECT_EQ(state->ActionSiteEpochUnderLock(), DateTime()) << c.name;
    } else {
      ASSERT_EQ(sites.count(4), 1u) << c.name;
      EXPECT_EQ(sites[4].status, GatherError) << c.name;
      EXPECT_EQ(Text(sites[4].errorMessage), c.message) << c.name;
    }
  }
}

TEST_F(GatherStateTest, TheFileIsReplacedNeverRewrittenInPlace) {
  auto state = Open();
  std::lock_guard<std::mutex> hold(state->Mutex());
  ASSERT_TRUE(state->Save());
  const std::string before = StateText();
  ASSERT_EQ(::link(StatePath().c_str(), (StatePath() + ".old").c_str()), 0);
  state->FindOrAddSiteStatus(5);
  ASSERT_TRUE(state->Save());
  EXPECT_EQ(testsupport::ReadFileBytes(StatePath() + ".old"), before);
  EXPECT_NE(StateText(), before);
}

TEST_F(GatherStateTest, LookupsByURLIDAndDigest) {
  auto state = Open();
  AddSite(*state, "http://p/a", 7);
  const std::uint32_t withoutRecord = map_->GetOrCreateID(MakeRef("http://p/norecord"));

  EXPECT_EQ(state->LockedGetSiteIDForURL(MakeRef("http://p/a#x"), nullptr), 1u);
  EXPECT_EQ(state->GetCommittedVersion(MakeRef("http://p/a"), nullptr), 7u);
  EXPECT_EQ(Text(state->GetCommittedLocation(1, nullptr).ToText()), "/mirror/keystonemirror_1");
  EXPECT_TRUE(state->HasCommittedLocation(MakeRef("http://p/a")));
  EXPECT_FALSE(state->HasCommittedLocation(MakeRef("http://p/norecord")));
  EXPECT_TRUE(state->GetCommittedLocationIfKnown(MakeRef("http://p/unknown")).IsEmpty());

  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  const std::string url = "http://p/a";
  EVP_Digest(url.data(), url.size(), digest, &length, EVP_sha1(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    hex += "0123456789abcdef"[digest[i] >> 4];
    hex += "0123456789abcdef"[digest[i] & 15];
  }
  EXPECT_EQ(state->GetCommittedVersionForURLHash(MakeRef(hex)), 7u);
  EXPECT_THROW(state->GetCommittedVersionForURLHash(MakeRef("00")), NoSiteMatchesHash);

  // An ID without a record: a critical line every time.
  sink_->lines.clear();
  EXPECT_THROW(state->GetCommittedVersion(MakeRef("http://p/norecord"), nullptr), NoSiteIDMatchesURL);
  EXPECT_EQ(sink_->Count("critical: Unable to find site status for site id: " + std::to_string(withoutRecord)), 1u);

  // An unknown URL: the debug line each time, the critical line once a day.
  sink_->lines.clear();
  const IPAddress from = IPAddress::ParseText(MakeRef("10.0.0.1"));
  EXPECT_THROW(state->LockedGetSiteIDForURL(MakeRef("http://p/unknown"), &from), NoSiteIDMatchesURL);
  EXPECT_THROW(state->LockedGetSiteIDForURL(MakeRef("http://p/unknown"), &from), NoSiteIDMatchesURL);
  EXPECT_EQ(sink_->Count("debug: Unable to find site id for URL: http://p/unknown - from 10.0.0.1"), 2u);
  EXPECT_EQ(sink_->Count("critical: Unable to find site id for URL: http://p/unknown"), 1u);

  const SiteGatherStatus unknown = state->GetStatus(MakeRef("http://p/unknown"), nullptr);
  EXPECT_EQ(unknown.code, 16);
  EXPECT_EQ(unknown.committedVersion, 0u);
  EXPECT_EQ(Text(unknown.message), "GetStatus: Unable to find site id for URL: http://p/unknown");
  EXPECT_EQ(state->GetStatus(MakeRef("http://p/a"), nullptr).code, 4);
}

TEST_F(GatherStateTest, UpstreamCheckIsDueForNeverGatheredAndFutureTimes) {
  auto state = Open();
  SiteStatus& record = AddSite(*state, "http://p/a", 7);
  EXPECT_TRUE(state->IsUpstreamCheckDue(MakeRef("http://p/a"), nullptr));
  record.lastGatherTime = CurrentLocalTimePoint() + 3'600'000'000LL;
  EXPECT_TRUE(state->IsUpstreamCheckDue(MakeRef("http://p/a"), nullptr));
  record.lastGatherTime = CurrentLocalTimePoint();
  EXPECT_FALSE(state->IsUpstreamCheckDue(MakeRef("http://p/a"), nullptr));
}

TEST_F(GatherStateTest, TheQueueIsFirstInFirstOut) {
  auto state = Open();
  EXPECT_EQ(state->PopNextRequest(), nullptr);
  {
    std::lock_guard<std::mutex> hold(state->Mutex());
    for (std::uint32_t id : {3u, 1u, 2u}) {
      SiteGatherParams request;
      request.siteID = id;
      state->AppendRequest(request);
    }
  }
  for (std::uint32_t id : {3u, 1u, 2u}) EXPECT_EQ(state->PopNextRequest()->siteID, id);
  EXPECT_EQ(state->PopNextRequest(), nullptr);
}

TEST_F(GatherStateTest, PathsOfTheCommittedCopy) {
  auto state = Open();
  SiteStatus& record = AddSite(*state, "http://p/a", 7);
  record.committedManyVersion = ManyVersion{1, 2};
  const std::string h = HashNumberList(ManyVersion{1, 2});
  const std::string lists = storage_ + "/wwwrootvlt/vxmirror/vxsites/manydirlists_1/";
  EXPECT_EQ(Text(state->GetManyDirListPath(MakeRef("http://p/a"), true, nullptr).ToText()), lists + "__mdirlistc_" + h);
  EXPECT_EQ(Text(state->GetManyDirListPath(MakeRef("http://p/a"), false, nullptr).ToText()), lists + "__mdirlist_" + h);
  EXPECT_EQ(Text(state->GetManyAllDiffsPath(MakeRef("http://p/a"), nullptr).ToText()), lists + "__alldiffs_" + h);
  EXPECT_EQ(Text(state->GetManyVersionFullSitePath(MakeRef("http://p/a"), nullptr).ToText()), lists + "__fullsite_" + h);
  EXPECT_EQ(Text(state->GetManyDiffSitePath(MakeRef("http://p/a"), MakeRef("abc"), nullptr).ToText()),
            lists + "__diffsite_abc_to_" + h);
  EXPECT_TRUE(std::filesystem::is_directory(lists));
  EXPECT_EQ(Text(state->GetSiteDirListPath(MakeRef("http://p/a"), true, nullptr).ToText()),
            "/mirror/keystonemirror_1/__sdirlistc");
  EXPECT_EQ(Text(state->GetFullSitePath(MakeRef("http://p/a"), nullptr).ToText()), "/mirror/keystonemirror_1/__fullsite");
}

TEST_F(GatherStateTest, RemoveSiteDropsTheRecordAndThePair) {
  auto state = Open();
  AddSite(*state, "http://p/a", 7);
  std::lock_guard<std::mutex> hold(state->Mutex());
  state->RemoveSite(1);
  EXPECT_TRUE(state->SitesUnderLock().empty());
  EXPECT_EQ(map_->GetID(MakeRef("http://p/a")), 0u);
  state->FindOrAddSiteStatus(9);
  EXPECT_THROW(state->RemoveSite(9), NoSuchGatherSiteID);
  EXPECT_TRUE(state->SitesUnderLock().empty());
}

}  // namespace
