// A site gathered from a stand-in parent, end to end through the run: the
// signed list verified under the site's masthead, content applied from the
// full site or a diff site, every file checked, one outcome recorded.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "StandInParent.h"
#include "crypto/CryptoTestSupport.h"
#include "crypto/TestPKIFiles.h"
#include "crypto/revocation/RevocationStore.h"
#include "crypto/x509/X509Stores.h"
#include "foundation/errors/LogSeam.h"
#include "gather/GatherOptions.h"
#include "gather/GatherRunSupport.h"
#include "gather/GatherTestSupport.h"
#include "gather/MirrorLayout.h"
#include "gather/URLToGatherIDMap.h"
#include "gather/run/DiffSites.h"
#include "gather/run/GatherTransfers.h"
#include "gather/run/SiteContent.h"
#include "gather/run/SiteGatherRun.h"
#include "http/client/HTTPRequester.h"
#include "platform/files/FileErrors.h"
#include "platform/files/FileReaders.h"
#include "platform/files/MirrorDirectoryLocks.h"
#include "sites/archives/ArchiveExtraction.h"
#include "sites/archives/Archives.h"
#include "sites/archives/CompressedFiles.h"
#include "sites/masthead/MastheadRegistry.h"
#include "support/LoopbackPorts.h"
#include "support/LoopbackHTTPServer.h"
#include "support/TestPKI.h"
#include "support/ScrambledBytes.h"
#include "support/TestSupport.h"

namespace site_gather_run_test {

namespace {

using gathertest::Files;
using gathertest::ListSpec;

constexpr const char* ActionSite = "http://127.0.0.1:52311/cgi-bin/vxgather/actionsite";
constexpr const char* GatherPath = "/cgi-bin/zodudiveve/VLTGatherMirror.exe";

class SiteGatherRunTest : public GatherStateRoot {
 protected:
  void SetUp() override {
    GatherStateRoot::SetUp();
    deployment::MastheadOptions masthead;
    masthead.pkiDirectory = VLT_TEST_PKI_DIR;
    Masthead loaded;
    loaded.LoadFromData(deployment::MakeMasthead(masthead), ActionSiteMastheads);
    MastheadRegistry::Instance().Add(loaded);
    parent_ = std::make_unique<standin::StandInParent>();
    SetClient("_VLTGather_Comm_ParentRelayURL", parent_->URL(GatherPath));
    siteID_ = map_->GetOrCreateID(MakeRef(ActionSite));
    std::lock_guard<std::mutex> hold(state_->Mutex());
    state_->FindOrAddSiteStatus(siteID_);
  }
  void TearDown() override {
    state_.reset();
    parent_.reset();
    MastheadRegistry::Instance().Clear();
    RevocationStore::Instance().Clear();
    GatherStateRoot::TearDown();
  }

  std::string SiteDir(std::uint32_t version) const {
    return std::string(
        AsStringView(GetSiteMirrorDirectory(GetMirrorSitesFolder(), siteID_, version, nullptr).Text().Ref()));
  }
  std::string Local(std::uint32_t version) const {
    return parent_->URL("/vxmirror/site/v" + std::to_string(version) + "/");
  }

  // The parent's answer to the gather request: the signed list, and where
  // the version's files lie.
  void PublishList(const std::string& list, std::uint32_t version, std::uint32_t times = 0) {
    standin::ScriptedAnswer answer;
    answer.headers = {{"x-vlt-http-local-addr", Local(version)}};
    answer.body = list;
    answer.times = times;
    parent_->Answer(GatherPath, answer);
  }
  void Serve(const std::string& path, const std::string& body, std::uint32_t status = 200) {
    standin::ScriptedAnswer answer;
    answer.status = status;
    answer.body = body;
    parent_->Answer(path, answer);
  }
  // Full site of a version: the list and the archive.
  void PublishFullSite(std::uint32_t version, const Files& files, ListSpec spec = {}) {
    spec.version = version;
    spec.files = files;
    PublishList(gathertest::SignedList(spec), version);
    Serve("/vxmirror/site/v" + std::to_string(version) + "/__fullsite", gathertest::Archive(files));
  }

  // A version offered as a diff from the one before (single diff site or
  // all-diffs archive, served by the caller); its full site fails.
  void PublishDiffVersion(std::uint32_t version, const Files& files) {
    ListSpec spec;
    spec.version = version;
    spec.files = files;
    spec.headers = {{"sitedifflist", "1"}, {"sitediffbaseurl", Local(version)}};
    PublishList(gathertest::SignedList(spec), version);
    Serve("/vxmirror/site/v" + std::to_string(version) + "/__fullsite", "", 500);
  }

  // One run of the site as the gather loop would start it, with the
  // recorded waits instead of real ones.
  void Gather(std::uint32_t committed = 0, std::function<void(SiteGatherRun&)> more = {}) {
    auto params = std::make_shared<SiteGatherParams>();
    params->siteID = siteID_;
    params->siteURL = CopiedUString<UTF8>(MakeRef(ActionSite));
    params->committedVersion = committed;
    SiteGatherThread(params, options_, stop_, *state_, requester_, [&](SiteGatherRun& run) {
      run.waitForStop = [this](std::int64_t microseconds) {
        waits_.push_back(microseconds);
        return stopDuringWait_;
      };
      if (more) more(run);
    });
  }
  SiteStatus Record() {
    std::lock_guard<std::mutex> hold(state_->Mutex());
    return state_->SitesUnderLock().at(siteID_);
  }
  std::string Message() { return std::string(AsStringView(Record().errorMessage.Ref())); }
  // A site never gathered ends with a failed run: the run's failure line,
  // after which the site is asked for again (a new ID), as a client would.
  std::string EndedWith() {
    EXPECT_EQ(map_->GetID(MakeRef(ActionSite)), 0u) << "the site ended";
    const std::string failure = sink_->LastStarting("critical: " + std::to_string(siteID_) + ": ");
    siteID_ = map_->GetOrCreateID(MakeRef(ActionSite));
    std::lock_guard<std::mutex> hold(state_->Mutex());
    state_->FindOrAddSiteStatus(siteID_);
    return failure;
  }
  std::vector<std::string> Paths() {
    std::vector<std::string> paths;
    for (const standin::RecordedRequest& r : parent_->Requests()) paths.push_back(r.path);
    return paths;
  }
  static std::string Read(const std::string& path) { return testsupport::ReadFileBytes(path); }

  std::unique_ptr<standin::StandInParent> parent_;
  HTTPRequester requester_;
  Event stop_;
  std::uint32_t siteID_ = 0;
  std::vector<std::int64_t> waits_;
  bool stopDuringWait_ = false;
};

const Files kVersion1 = {{"readme.txt", "version one readme\n"}, {"tool.bin", std::string(3000, '\x07')}};

TEST_F(SiteGatherRunTest, GatherQueryNamesTheSiteAndTheVersionExpected) {
  const std::string empty = "&ManyVersionSHA1=" + gathertest::Sha1Hex("");
  struct Case {
    const char* name;
    const char* url;
    ExpectedVersion expected;
    std::uint32_t committed;
    ManyVersion held;
    std::string query;  // after "?url="
  };
  const Case cases[] = {
      {"never gathered", ActionSite, ExpectedVersion(), 0, ManyVersion(), ActionSite + empty + "&Expect404Flag=true"},
      {"integral expected", ActionSite, ExpectedVersion::Integral(12), 0, ManyVersion(),
       ActionSite + empty + "&ExpectedVersion=12"},
      {"checksum expected", ActionSite, ExpectedVersion::CRC(12), 0, ManyVersion(),
       ActionSite + empty + "&ExpectedManyVersionCRC=12"},
      {"zero expected, version held", ActionSite, ExpectedVersion::Integral(0), 5, ManyVersion(), ActionSite + empty},
      {"many-version held", ActionSite, ExpectedVersion(), 0, ManyVersion{1, 2},
       ActionSite + ("&ManyVersionSHA1=" + gathertest::Sha1Hex("1,2"))},
      // A client's URL cannot add parameters of its own.
      {"URL with a query", "http://h/x/site&ExpectedVersion=99#f", ExpectedVersion(), 3, ManyVersion(),
       "http://h/x/site%26ExpectedVersion=99%23f" + empty},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SiteGatherParams params;
    params.siteID = siteID_;
    params.siteURL = CopiedUString<UTF8>(MakeRef(c.url));
    params.expectedVersion = c.expected;
    params.committedVersion = c.committed;
    params.heldManyVersion = c.held;
    SiteGatherRun run(params, options_, stop_, *state_, requester_, HashAlgorithmList());
    EXPECT_EQ(run.MakeGatherRequestURL(), parent_->URL(GatherPath) + "?url=" + c.query);
  }
}

// A version directory another worker holds ends the run for a later try;
// a damaged copy of the committed version is gathered again.
TEST_F(SiteGatherRunTest, LockedDirectoryIsTriedLaterDamagedCopyGatheredAgain) {
  PublishFullSite(1, kVersion1);
  {
    MirrorDirectoryLockToken held;
    held.AcquireLock(GetSiteMirrorDirectory(GetMirrorSitesFolder(), siteID_, 1, nullptr));
    Gather();
  }
  EXPECT_EQ(Message(), std::to_string(siteID_) + ": Files in use by some other process.  Will try again later.");
  EXPECT_EQ(Record().committedVersion, 0u);
  Gather();
  ASSERT_EQ(Record().committedVersion, 1u);
  // The same version, damaged on disk: only a request marked corrupted gathers it again.
  testsupport::WriteFileBytes(SiteDir(1) + "/readme.txt", "damaged");
  Gather(1);
  EXPECT_EQ(Read(SiteDir(1) + "/readme.txt"), "damaged");
  auto params = std::make_shared<SiteGatherParams>();
  params->siteID = siteID_;
  params->siteURL = CopiedUString<UTF8>(MakeRef(ActionSite));
  params->committedVersion = 1;
  params->corrupted = true;
  SiteGatherThread(params, options_, stop_, *state_, requester_);
  EXPECT_EQ(Read(SiteDir(1) + "/readme.txt"), kVersion1.at("readme.txt"));
}

TEST_F(SiteGatherRunTest, FullSiteIsVerifiedCommittedAndAnnounced) {
  PublishFullSite(1, kVersion1);
  Gather();

  const SiteStatus record = Record();
  EXPECT_EQ(record.committedVersion, 1u);
  EXPECT_EQ(std::string(AsStringView(record.committedLocation.Text().Ref())), SiteDir(1));
  // The action site is announced by its many-version (none here).
  EXPECT_EQ(notifier_.calls, (std::vector<std::string>{"action 0"}));
  for (const auto& [name, content] : kVersion1) EXPECT_EQ(Read(SiteDir(1) + "/" + name), content) << name;
  // The bookkeeping files beside the content.
  for (const char* name : {"__sdirlistc", "__sdirlist", "__fullsite"}) {
    EXPECT_TRUE(std::filesystem::is_regular_file(SiteDir(1) + "/" + name)) << name;
  }

  // The gather request presents the relay as a valid client holding nothing.
  const standin::RecordedRequest request = parent_->Requests().at(0);
  EXPECT_EQ(request.path, GatherPath);
  EXPECT_EQ(request.Header("x_veltro_directory"), "signed");
  EXPECT_EQ(request.Header("x_veltro_client_valid"), "true");
  EXPECT_EQ(request.Header("x_veltro_last_server_date"), "<keystonemirror>");
  EXPECT_NE(request.Header("User-Agent").find("Veltro VLTGather"), std::string::npos);
  EXPECT_EQ(request.query.rfind("url=" + std::string(ActionSite) + "&ManyVersionSHA1=", 0), 0u) << request.query;
  EXPECT_NE(request.query.find("&Expect404Flag=true&Time="), std::string::npos) << request.query;
}

TEST_F(SiteGatherRunTest, EmptyAnswerAndOldListEndAsSameVersion) {
  PublishList("", 1, 1);
  Gather();
  PublishFullSite(3, kVersion1);
  Gather(3);
  EXPECT_EQ(Record().committedVersion, 0u);
  EXPECT_TRUE(sink_->Has("debug", "Already have latest version of site."));
  EXPECT_FALSE(std::filesystem::exists(SiteDir(3)));
  // The empty answer asked for nothing more; the old list neither.
  EXPECT_EQ(Paths(), (std::vector<std::string>{GatherPath, GatherPath}));
}

// A list the site's masthead does not vouch for is refused before anything
// of it is applied: no version directory, nothing committed.
TEST_F(SiteGatherRunTest, UnverifiableListsAreRefusedAndNothingIsApplied) {
  const std::string good = gathertest::SignedList(gathertest::Spec(1, kVersion1));
  // One content byte changed inside the signed part.
  std::string altered = gathertest::SignedMessage(gathertest::Spec(1, kVersion1));
  const std::size_t at = altered.find("readme.txt");
  ASSERT_NE(at, std::string::npos);
  altered[at] = 'R';
  struct Case {
    const char* name;
    std::string list;
    bool revokeOperator;
    const char* message;
  };
  const Case cases[] = {
      {"signed by another site",
       gathertest::SignedList(gathertest::Spec(1, kVersion1, "repositorysite", {"repository-registrar"})), false,
       "NoAuthorizedSignature"},
      {"one byte altered", gathertest::Compressed(altered), false, "PKCS7SignatureVerifyFailed"},
      {"revoked signer",
       gathertest::SignedList(
           gathertest::Spec(1, kVersion1, "operator-revoked", {"actionsite", "actionsite-registrar-sha256"})),
       true, "NoAuthorizedSignature"},
      {"not signed at all", gathertest::Compressed("Content-Type: text/plain\r\n\r\nhello"), false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.revokeOperator) {
      X509StackPtr trusted = NewX509Stack();
      X509Stack::Push(trusted.get(), testsupport::PKICertificate("actionsite").get());
      RevocationStore::Instance().AddCRL(testsupport::PKIRevocationList("actionsite").get(), trusted.get());
    }
    parent_->ClearAnswers();
    PublishList(c.list, 1);
    Serve("/vxmirror/site/v1/__fullsite", gathertest::Archive(kVersion1));
    Gather();
    EXPECT_FALSE(std::filesystem::exists(SiteDir(1)));
    const std::string failure = EndedWith();
    EXPECT_NE(failure.find(c.message), std::string::npos) << failure;
    EXPECT_TRUE(notifier_.calls.empty());
    RevocationStore::Instance().Clear();
  }
  // The list that was not signed is also reported with the site's URL.
  EXPECT_TRUE(sink_->Has("critical",
                         std::string("Unable to find ( or problems occurred ) with site id for URL: ") + ActionSite));
  // The same content, properly signed, is taken.
  parent_->ClearAnswers();
  PublishList(good, 1);
  Serve("/vxmirror/site/v1/__fullsite", gathertest::Archive(kVersion1));
  Gather();
  EXPECT_EQ(Record().committedVersion, 1u);
}

// The deployment's action-site masthead, named as the running relay finds
// it, for as long as the scope lasts.
class ActionMastheadFile {
 public:
  explicit ActionMastheadFile(const std::string& path) {
    deployment::MastheadOptions masthead;
    masthead.pkiDirectory = VLT_TEST_PKI_DIR;
    deployment::WriteMasthead(masthead, path);
    ::setenv("VLTClientActionMastheadPath", path.c_str(), 1);
  }
  ~ActionMastheadFile() { ::unsetenv("VLTClientActionMastheadPath"); }
};

// The action site's list of revoked computers takes effect only with a
// version that is committed: a refused list, or content that fails its
// check, leaves the store as it was.
TEST_F(SiteGatherRunTest, ActionSiteRevocationListComesWithAnAcceptedVersionOnly) {
  const ActionMastheadFile masthead(root_.Path() + "/ActionSite.afxm");
  Files files = kVersion1;
  files["ComputersRevoked.crl"] = Read(testsupport::PKIFile("actionsite.crl.der"));
  Files damaged = files;
  damaged["tool.bin"][7] ^= 1;
  const X509Ptr revoked = testsupport::PKICertificate("operator-revoked");
  const X509Ptr issuer = testsupport::PKICertificate("actionsite");
  struct Case {
    const char* name;
    ListSpec spec;
    Files served;  // what the full site holds
    bool installed;
  };
  const Case cases[] = {
      {"list signed by another site",
       gathertest::Spec(1, files, "repositorysite", {"repository-registrar"}), files, false},
      {"a file fails its hash", gathertest::Spec(1, files), damaged, false},
      {"accepted version", gathertest::Spec(1, files), files, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RevocationStore::Instance().Clear();
    parent_->ClearAnswers();
    PublishList(gathertest::SignedList(c.spec), 1);
    Serve("/vxmirror/site/v1/__fullsite", gathertest::Archive(c.served));
    Gather();
    if (c.installed) {
      EXPECT_EQ(Record().committedVersion, 1u) << Message();
    } else {
      EndedWith();
    }
    EXPECT_EQ(RevocationStore::Instance().IsRevoked(revoked.get(), issuer.get()), c.installed);
  }
}

// Cleanup may remove a site while it is being gathered. The gather's report
// then finds no record: it is logged, the site stays removed, nobody is
// told, and the copy the run wrote does not stay behind.
TEST_F(SiteGatherRunTest, ASiteRemovedDuringItsGatherStaysRemoved) {
  std::mutex mutex;
  std::string removeAt;  // the request during which cleanup removes the site
  parent_->OnRequest = [&](const standin::RecordedRequest& request) {
    std::lock_guard<std::mutex> hold(mutex);
    if (request.path != removeAt) return;
    removeAt.clear();
    state_->CleanSiteNow(MakeRef(ActionSite));
  };
  struct Case {
    const char* name;
    const char* path;
    const char* report;
  };
  const Case cases[] = {
      {"while its list is fetched", GatherPath, "Call to FailedSiteGather with unknown site id: "},
      {"while its content is fetched", "/vxmirror/site/v1/__fullsite",
       "Call to SuccessfulSiteGather with unknown site id: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    siteID_ = map_->GetOrCreateID(MakeRef(ActionSite));
    {
      std::lock_guard<std::mutex> hold(state_->Mutex());
      state_->FindOrAddSiteStatus(siteID_);
    }
    {
      std::lock_guard<std::mutex> hold(mutex);
      removeAt = c.path;
    }
    parent_->ClearAnswers();
    PublishFullSite(1, kVersion1);
    Gather();
    EXPECT_TRUE(sink_->Has("critical: " + std::string(c.report) + std::to_string(siteID_)));
    EXPECT_EQ(map_->GetID(MakeRef(ActionSite)), 0u);
    {
      std::lock_guard<std::mutex> hold(state_->Mutex());
      EXPECT_EQ(state_->SitesUnderLock().count(siteID_), 0u);
    }
    EXPECT_FALSE(std::filesystem::exists(SiteDir(1)));
    EXPECT_TRUE(notifier_.calls.empty());
  }
  parent_->OnRequest = nullptr;
}

// A parent that sends far more than the site can hold is cut off at a
// bound: for the site's list a setting, for its content the sizes the
// verified list declares. The gather fails with the reason, and the served
// version stays as it was.
TEST_F(SiteGatherRunTest, AnswersBeyondTheirBoundAreCutAndTheServedVersionStays) {
  SetClient("_VLTGather_Download_MaxSiteListMB", "1");
  SetClient("_VLTGather_Download_TransferSlackMB", "1");
  PublishFullSite(1, kVersion1);
  Gather();
  ASSERT_EQ(Record().committedVersion, 1u) << Message();
  Files version2 = kVersion1;
  version2["readme.txt"] = "version two readme\n";
  const std::string endless(3u << 20, 'z');
  struct Case {
    const char* name;
    const char* path;  // the answer that does not end
  };
  const Case cases[] = {
      {"the site's list", GatherPath},
      {"the full site", "/vxmirror/site/v2/__fullsite"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    parent_->ClearAnswers();
    standin::ScriptedAnswer flood;
    flood.headers = {{"x-vlt-http-local-addr", Local(2)}};
    flood.body = endless;
    parent_->Answer(c.path, flood);
    PublishFullSite(2, version2);
    Gather(1);
    EXPECT_EQ(Record().status, GatherError);
    EXPECT_EQ(Record().committedVersion, 1u);
    EXPECT_NE(Message().find(c.path), std::string::npos) << Message();
    EXPECT_NE(Message().find(": answer larger than "), std::string::npos) << Message();
    EXPECT_TRUE(sink_->Has("critical", "bytes: more than the site allows"));
    EXPECT_EQ(Read(SiteDir(1) + "/readme.txt"), kVersion1.at("readme.txt"));
    EXPECT_FALSE(std::filesystem::exists(SiteDir(2) + "/__fullsite"));
  }
}

// A transfer that breaks while the next version is fetched fails the
// gather with its reason and leaves the served version as it was.
TEST_F(SiteGatherRunTest, FailedTransfersLeaveTheServedVersionIntact) {
  PublishFullSite(1, kVersion1);
  Gather();
  ASSERT_EQ(Record().committedVersion, 1u);
  const Files version2 = {{"readme.txt", "version two readme\n"}, {"tool.bin", std::string(3000, '\x08')}};
  struct Case {
    const char* name;
    standin::ScriptedAnswer fullSite;
    const char* message;
  };
  standin::ScriptedAnswer cut;
  cut.body = gathertest::Archive(version2);
  cut.cutAfterBytes = cut.body.size() / 2;
  standin::ScriptedAnswer failing;
  failing.status = 500;
  failing.body = "<html>internal error</html>";
  const Case cases[] = {
      {"cut in the middle", cut, "GetURL failure on "},
      {"parent answers 500", failing, "http failure code 500"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    parent_->ClearAnswers();
    ListSpec spec;
    spec.version = 2;
    spec.files = version2;
    PublishList(gathertest::SignedList(spec), 2);
    parent_->Answer("/vxmirror/site/v2/__fullsite", c.fullSite);
    Gather(1);
    const SiteStatus record = Record();
    EXPECT_EQ(record.status, GatherError);
    EXPECT_NE(Message().find(c.message), std::string::npos) << Message();
    EXPECT_NE(Message().find("/vxmirror/site/v2/__fullsite"), std::string::npos) << Message();
    EXPECT_TRUE(sink_->Has("critical", c.message));
    EXPECT_EQ(record.committedVersion, 1u);
    EXPECT_EQ(std::string(AsStringView(record.committedLocation.Text().Ref())), SiteDir(1));
    for (const auto& [name, content] : kVersion1) EXPECT_EQ(Read(SiteDir(1) + "/" + name), content) << name;
    EXPECT_EQ(notifier_.calls.size(), 1u);
  }
}

TEST_F(SiteGatherRunTest, SilentParentEndsTheTransferAtTheInactivityLimit) {
  PublishFullSite(1, kVersion1);
  Gather();
  ASSERT_EQ(Record().committedVersion, 1u);
  // From now on the parent takes requests and never answers.
  std::atomic<bool> never{false};
  testsupport::LoopbackHTTPServer silent([&never](const testsupport::RecordedRequest&) {
    testsupport::ScriptedResponse response = testsupport::LoopbackHTTPServer::Answer(200, "OK", "late");
    response.holdUntil = &never;
    return response;
  });
  SetClient("_VLTGather_Comm_ParentRelayURL", silent.URL(GatherPath));
  Gather(1, [&](SiteGatherRun& run) {
    // The limit is shortened so the test does not wait the real 30 seconds.
    run.inactivityTimeout = 300'000;
    // A download: 28 (timed out) is tried three times, with the waits between.
    try {
      run.GetWithRetry(2, 30, MakeRef(silent.URL("/site/v2/__fullsite")), FileLocation(MakeRef(storage_ + "/x")),
                       MakeRef(""));
      ADD_FAILURE() << "a silent server gave a file";
    } catch (const GatherURLFailure& failure) {
      EXPECT_EQ(failure.Code(), 28);
    }
  });
  EXPECT_EQ(waits_, (std::vector<std::int64_t>{30'000'000, 60'000'000}));
  EXPECT_TRUE(sink_->Has("debug", "cURL error code : 28. Retrying Get of URL " + silent.URL("/site/v2/__fullsite") +
                                      " after an interval of 30 seconds"));
  EXPECT_TRUE(sink_->Has("debug", "after an interval of 60 seconds"));
  // The gather request itself timed out: the gather failed with its reason.
  EXPECT_EQ(Message().rfind(std::to_string(siteID_) + ": GetURL failure on " + silent.URL(GatherPath), 0), 0u)
      << Message();
  EXPECT_NE(Message().find("HTTP Error 28"), std::string::npos) << Message();
  EXPECT_TRUE(sink_->Has("critical", "HTTP Error 28"));
  EXPECT_EQ(Record().committedVersion, 1u);
  EXPECT_EQ(Read(SiteDir(1) + "/readme.txt"), kVersion1.at("readme.txt"));
}

TEST_F(SiteGatherRunTest, RetriesOnlyNetworkFailuresAndStopsAtOnce) {
  PublishFullSite(1, kVersion1);
  // A refused connection is retried; the second try finds the file.
  Gather(0, [this](SiteGatherRun& run) {
    run.siteDirectoryURL = CopiedUString<UTF8>(MakeRef(parent_->URL("/vxmirror/site/v1/")));
    const testsupport::ReservedLoopbackPort held;  // refused for the whole case
    const int port = held.Port();
    run.waitForStop = [this](std::int64_t microseconds) {
      waits_.push_back(microseconds);
      return false;
    };
    const std::string refused = "http://127.0.0.1:" + std::to_string(port) + "/vxmirror/site/v1/__fullsite";
    FileLocation target(MakeRef(storage_ + "/probe"));
    EXPECT_THROW(run.GetWithRetry(2, 30, MakeRef(refused), target, MakeRef("")), GatherURLFailure);
    EXPECT_EQ(waits_, (std::vector<std::int64_t>{30'000'000, 60'000'000}));
    waits_.clear();
    // A refusal by status is not retried.
    Serve("/vxmirror/site/v1/missing", "no such file", 404);
    EXPECT_THROW(run.GetWithRetry(2, 30, MakeRef(parent_->URL("/vxmirror/site/v1/missing")), target, MakeRef("")),
                 GatherURLFailure);
    EXPECT_TRUE(waits_.empty());
    // A stop during the wait ends the download as cancelled.
    run.waitForStop = [](std::int64_t) { return true; };
    EXPECT_THROW(run.GetWithRetry(2, 30, MakeRef(refused), target, MakeRef("")), GatherCancelled);
  });
  // A stop request before a transfer fails it as cancelled.
  stop_.Signal();
  parent_->ClearAnswers();
  ListSpec spec;
  spec.version = 2;
  spec.files = kVersion1;
  PublishList(gathertest::SignedList(spec), 2);
  Gather(1);
  EXPECT_EQ(Message(), std::to_string(siteID_) + ": Gather cancelled by stop request.");
}

// Version 2 built from the held version 1 and its diff site: a delta, a new
// file, an unchanged file copied over; the full site is never fetched.
// Where the diff site comes from: the parent's all-diffs archive (which may
// not replace the stored list), or the single diff site when there is none.
class DiffSiteSources : public SiteGatherRunTest, public ::testing::WithParamInterface<bool> {};
INSTANTIATE_TEST_SUITE_P(AllDiffsOffered, DiffSiteSources, ::testing::Bool());

TEST_P(DiffSiteSources, DiffSiteBuildsTheNextVersionFromTheHeldOne) {
  const bool allDiffs = GetParam();
  PublishFullSite(1, kVersion1);
  Gather();
  ASSERT_EQ(Record().committedVersion, 1u);
  parent_->ClearAnswers();

  const Files version2 = {
      {"readme.txt", "version two readme\n"}, {"tool.bin", kVersion1.at("tool.bin")}, {"new.txt", "a new file"}};
  PublishDiffVersion(2, version2);
  using gathertest::DiffEntry;
  const std::string stream =
      gathertest::DiffSiteStream({DiffEntry("__dif_readme.txt", gathertest::Copy(8) + gathertest::Skip(3) +
                                                                    gathertest::Insert("two") + gathertest::Copy(8)),
                                  DiffEntry("site/new.txt", "a new file"),
                                  // Names the list does not give are never written.
                                  DiffEntry("x/../../escape.txt", "outside"), DiffEntry("unlisted.txt", "extra")});
  if (allDiffs) {
    Serve("/vxmirror/site/v2/__alldiffs", gathertest::Archive({{"__diffsite1", stream}, {"__sdirlist", "forged"}}));
    Serve("/vxmirror/site/v2/__diffsite1", "", 404);
  } else {
    Serve("/vxmirror/site/v2/__alldiffs", "", 404);
    Serve("/vxmirror/site/v2/__diffsite1", gathertest::Compressed(stream));
  }
  Gather(1);

  const SiteStatus record = Record();
  ASSERT_EQ(record.committedVersion, 2u) << Message();
  EXPECT_EQ(std::string(AsStringView(record.committedLocation.Text().Ref())), SiteDir(2));
  for (const auto& [name, content] : version2) EXPECT_EQ(Read(SiteDir(2) + "/" + name), content) << name;
  EXPECT_FALSE(std::filesystem::exists(SiteDir(2) + "/unlisted.txt"));
  for (const auto& p : std::filesystem::recursive_directory_iterator(storage_)) {
    EXPECT_NE(p.path().filename(), "escape.txt") << p.path();
  }
  const std::vector<std::string> paths = Paths();
  EXPECT_EQ(std::count(paths.begin(), paths.end(), "/vxmirror/site/v2/__fullsite"), 0);
  EXPECT_EQ(std::count(paths.begin(), paths.end(), "/vxmirror/site/v2/__diffsite1"), allDiffs ? 0 : 1);
  EXPECT_NE(Read(SiteDir(2) + "/__sdirlist"), "forged");
  // The archive made from the diff site is kept for the relay's own children.
  EXPECT_TRUE(std::filesystem::is_regular_file(SiteDir(2) + "/__alldiffs"));
  EXPECT_TRUE(std::filesystem::is_regular_file(SiteDir(2) + "/__fullsite"));
  // The diff site's delta named the file; a wrong delta would have fallen back to the (failing) full site.
  EXPECT_EQ(notifier_.calls.size(), 2u);
}

// Version 1 from a parent's archive that gives each file its list time, so
// the files of version 2 the diff site leaves alone can be shared with it.
class SharedVersionsTest : public SiteGatherRunTest {
 protected:
  const Files version1_ = {{"same.bin", testsupport::ScrambledBytes(20000, 5)},
                           {"same.txt", "unchanged text\n"},
                           {"changed.txt", "version one\n"}};
  const Files version2_ = {{"same.bin", version1_.at("same.bin")},
                           {"same.txt", version1_.at("same.txt")},
                           {"changed.txt", "version two\n"}};

  void GatherVersion1() {
    PublishList(gathertest::SignedList(gathertest::Spec(1, version1_)), 1);
    Serve("/vxmirror/site/v1/__fullsite", gathertest::Archive(version1_, gathertest::EntryTimePoint));
    Gather();
    ASSERT_EQ(Record().committedVersion, 1u) << Message();
    parent_->ClearAnswers();
  }
  // Version 2 offered as a diff site that rewrites changed.txt; its full
  // site is served or fails.
  void OfferVersion2(bool fullSite) {
    ListSpec spec = gathertest::Spec(2, version2_);
    spec.headers = {{"sitedifflist", "1"}, {"sitediffbaseurl", Local(2)}};
    PublishList(gathertest::SignedList(spec), 2);
    Serve("/vxmirror/site/v2/__alldiffs", "", 404);
    Serve("/vxmirror/site/v2/__diffsite1",
          gathertest::DiffSite({gathertest::DiffEntry("changed.txt", version2_.at("changed.txt"))}));
    if (fullSite) {
      Serve("/vxmirror/site/v2/__fullsite", gathertest::Archive(version2_, gathertest::EntryTimePoint));
    } else {
      Serve("/vxmirror/site/v2/__fullsite", "", 500);
    }
  }
  static ino_t Inode(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_ino;
  }
};

// The unchanged files of version 2 are version 1's own (hard links), with
// the same bytes; removing version 1, as pruning does, leaves version 2
// whole, and its archive still holds every file.
TEST_F(SharedVersionsTest, UnchangedFilesAreSharedAndOutliveTheHeldVersion) {
  GatherVersion1();
  OfferVersion2(false);
  Gather(1);
  ASSERT_EQ(Record().committedVersion, 2u) << Message();
  for (const char* name : {"same.bin", "same.txt"}) {
    EXPECT_EQ(Inode(SiteDir(2) + "/" + name), Inode(SiteDir(1) + "/" + name)) << name;
  }
  EXPECT_NE(Inode(SiteDir(2) + "/changed.txt"), Inode(SiteDir(1) + "/changed.txt"));
  EXPECT_EQ(Read(SiteDir(1) + "/changed.txt"), version1_.at("changed.txt"));

  std::filesystem::remove_all(SiteDir(1));
  for (const auto& [name, content] : version2_) EXPECT_TRUE(Read(SiteDir(2) + "/" + name) == content) << name;
  testsupport::ScratchDirectory expanded;
  ExtractArchiveFile(FileLocation::FromLocalPath((SiteDir(2) + "/__fullsite").c_str()),
                     FileLocation::FromLocalPath(expanded.Path().c_str()), std::uint64_t{1} << 30);
  for (const auto& [name, content] : version2_) {
    EXPECT_TRUE(Read(expanded.Path() + "/" + name) == content) << name;
  }
}

// A held file that was damaged on disk (same size, other bytes) or lost is
// not carried into the next version: the content check refuses the
// version, which then fails without a full site and comes whole from it.
// The parameter: the held file is damaged (else it is gone).
class DamagedHeldFiles : public SharedVersionsTest, public ::testing::WithParamInterface<bool> {};
INSTANTIATE_TEST_SUITE_P(DamagedOrMissing, DamagedHeldFiles, ::testing::Bool());

TEST_P(DamagedHeldFiles, AreNotCarriedOver) {
  GatherVersion1();
  if (GetParam()) {
    std::string damaged = version1_.at("same.bin");
    damaged[100] = static_cast<char>(damaged[100] ^ 0x55);
    testsupport::WriteFileBytes(SiteDir(1) + "/same.bin", damaged);
  } else {
    std::filesystem::remove(SiteDir(1) + "/same.bin");
  }

  OfferVersion2(false);
  Gather(1);
  EXPECT_EQ(Record().committedVersion, 1u);
  EXPECT_NE(Message().find("/vxmirror/site/v2/__fullsite"), std::string::npos) << Message();

  parent_->ClearAnswers();
  OfferVersion2(true);
  Gather(1);
  ASSERT_EQ(Record().committedVersion, 2u) << Message();
  for (const auto& [name, content] : version2_) EXPECT_TRUE(Read(SiteDir(2) + "/" + name) == content) << name;
  if (GetParam()) {
    EXPECT_NE(Inode(SiteDir(2) + "/same.bin"), Inode(SiteDir(1) + "/same.bin"));
  }
}

// A file linked from the committed version is not read again, but only
// while it is what the new list asks for. Here changed.txt keeps its size
// and time in version 2 and the diff site's entry for it is wrong, so the
// held file is linked yet differs from the new list's hash; and the full
// site, when there is one, is unpacked over the links, one of its files
// damaged. Either way the version is refused and the served one stays.
TEST_F(SharedVersionsTest, LinkedFilesStandInOnlyForTheContentTheyHad) {
  struct Case {
    const char* what;
    bool fullSite;  // else the parent has none
  };
  const Case cases[] = {{"a held file the new list gives another hash", false},
                        {"a damaged file unpacked over a linked one", true}};
  GatherVersion1();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    parent_->ClearAnswers();
    ListSpec spec = gathertest::Spec(2, version2_);
    spec.headers = {{"sitedifflist", "1"}, {"sitediffbaseurl", Local(2)}};
    PublishList(gathertest::SignedList(spec), 2);
    Serve("/vxmirror/site/v2/__alldiffs", "", 404);
    Serve("/vxmirror/site/v2/__diffsite1",
          gathertest::DiffSite({gathertest::DiffEntry("changed.txt", "version 2!!\n")}));
    ASSERT_EQ(version1_.at("changed.txt").size(), version2_.at("changed.txt").size());
    if (c.fullSite) {
      Files damaged = version2_;
      damaged["same.bin"][100] = static_cast<char>(damaged["same.bin"][100] ^ 0x55);
      Serve("/vxmirror/site/v2/__fullsite", gathertest::Archive(damaged, gathertest::EntryTimePoint));
    } else {
      Serve("/vxmirror/site/v2/__fullsite", "", 500);
    }
    const auto fullSiteFetches = [this] {
      const std::vector<std::string> paths = Paths();
      return std::count(paths.begin(), paths.end(), "/vxmirror/site/v2/__fullsite");
    };
    const auto fetchedBefore = fullSiteFetches();
    Gather(1);
    EXPECT_EQ(Record().committedVersion, 1u) << Message();
    EXPECT_EQ(fullSiteFetches(), fetchedBefore + 1);
    for (const auto& [name, content] : version1_) EXPECT_TRUE(Read(SiteDir(1) + "/" + name) == content) << name;
  }
}

// After a diff gather the relay builds the version's full-site archive from
// the files it verified; a child relay expands exactly that archive. It must
// hold the new version's files and nothing else: each row is one file, with
// its content in version 1 and in version 2 (empty optional: not in it).
TEST_F(SiteGatherRunTest, RebuiltArchiveExpandsToExactlyTheNewVersion) {
  struct Row {
    const char* name;
    std::optional<std::string> v1;
    std::optional<std::string> v2;
  };
  const std::string text(50000, 't');
  const Row rows[] = {
      {"unchanged.txt", "the same in both\n", "the same in both\n"},
      {"unchanged.bin", testsupport::ScrambledBytes(70000, 1), testsupport::ScrambledBytes(70000, 1)},
      {"changed.txt", text, text.substr(0, 20000) + "changed" + text.substr(20007)},
      {"changed.bin", testsupport::ScrambledBytes(30000, 2), testsupport::ScrambledBytes(30000, 3)},
      {"added.bin", std::nullopt, testsupport::ScrambledBytes(90000, 4) + text},
      {"added-empty.txt", std::nullopt, ""},
      {"removed.txt", "only in version one", std::nullopt},
  };
  Files version1;
  Files version2;
  std::vector<std::string> diffEntries;
  for (const Row& row : rows) {
    if (row.v1) version1[row.name] = *row.v1;
    if (row.v2) version2[row.name] = *row.v2;
    if (row.v2 && row.v1 != row.v2) diffEntries.push_back(gathertest::DiffEntry(row.name, *row.v2));
  }
  PublishFullSite(1, version1);
  Gather();
  ASSERT_EQ(Record().committedVersion, 1u) << Message();
  parent_->ClearAnswers();

  PublishDiffVersion(2, version2);
  Serve("/vxmirror/site/v2/__alldiffs", "", 404);
  Serve("/vxmirror/site/v2/__diffsite1", gathertest::DiffSite(diffEntries));
  Gather(1);
  ASSERT_EQ(Record().committedVersion, 2u) << Message();

  testsupport::ScratchDirectory expanded;
  ExtractArchiveFile(FileLocation::FromLocalPath((SiteDir(2) + "/__fullsite").c_str()),
                     FileLocation::FromLocalPath(expanded.Path().c_str()), std::uint64_t{1} << 30);
  Files found;
  for (const auto& p : std::filesystem::directory_iterator(expanded.Path())) {
    found[p.path().filename().string()] = Read(p.path().string());
  }
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto it = found.find(row.name);
    ASSERT_EQ(it != found.end(), row.v2.has_value());
    if (row.v2) {
      EXPECT_TRUE(it->second == *row.v2);
    }
  }
  EXPECT_EQ(found.size(), version2.size());
}

// The parent's full-site archive is unsigned: what it holds beyond the
// list's files (here a file and a folder beside them, and a file in a listed
// folder) is gone when the version is committed; the bookkeeping files stay.
TEST_F(SiteGatherRunTest, FilesTheListDoesNotNameAreRemovedBeforeTheCommit) {
  Files listed = kVersion1;
  listed["docs/guide.txt"] = "a listed file in a folder\n";
  Files archived = listed;
  archived["extra.html"] = "<html>not in the list</html>";
  archived["extra/inner.txt"] = "a folder the list does not name";
  archived["docs/extra.txt"] = "beside a listed file";
  PublishList(gathertest::SignedList(gathertest::Spec(1, listed)), 1);
  Serve("/vxmirror/site/v1/__fullsite", gathertest::Archive(archived));
  Gather();
  ASSERT_EQ(Record().committedVersion, 1u) << Message();

  for (const auto& [name, content] : listed) EXPECT_EQ(Read(SiteDir(1) + "/" + name), content) << name;
  for (const char* name : {"extra.html", "extra", "docs/extra.txt"}) {
    EXPECT_FALSE(std::filesystem::exists(SiteDir(1) + "/" + name)) << name;
  }
  for (const char* name : {"__sdirlist", "__sdirlistc", "__fullsite"}) {
    EXPECT_TRUE(std::filesystem::is_regular_file(SiteDir(1) + "/" + name)) << name;
  }
}

// What the removal of unlisted files leaves in a version directory: the
// listed files, the folders above them and the bookkeeping files at the
// top. Each row is a path made before the removal and whether it stays.
// A link is neither a listed file nor a listed folder and goes as a link:
// what it points at, even a folder whose name is listed, is never touched.
TEST(UnlistedFiles, OnlyListedFilesTheirFoldersAndTheBookkeepingStay) {
  enum Kind { kFile, kFolder, kLink };
  struct Row {
    const char* path;
    Kind kind;
    bool stays;
    const char* target = nullptr;  // of a link, below the outside folder
  };
  const Row rows[] = {
      {"a.txt", kFile, true},
      {"b.txt", kFile, false},
      {"__sdirlist", kFile, true},
      {"docs/__sdirlist", kFile, false},
      {"docs/b.txt", kFile, true},
      {"docs/deep/c.txt", kFile, true},
      {"docs/deep/extra.bin", kFile, false},
      {"junk/inner/y.txt", kFile, false},
      {"junk", kFolder, false},
      {"listed-folder-a-file", kFile, false},
      {"as-folder.txt/z", kFile, false},
      {"as-folder.txt", kFolder, false},
      {"linked.txt", kLink, false, "target.txt"},
      {"shortcut", kLink, false, "folder"},
  };
  // The list: files, a file that is a folder on disk, a file and a folder
  // that are links on disk, a folder that is a file on disk.
  const char* const listedNames[] = {"a.txt",          "docs/b.txt",        "docs/deep/c.txt", "as-folder.txt",
                                     "linked.txt",     "shortcut/e.txt",    "listed-folder-a-file/f.txt"};
  testsupport::ScratchDirectory version;
  testsupport::ScratchDirectory outside;
  testsupport::WriteFileBytes(outside.Path() + "/target.txt", "target");
  std::filesystem::create_directories(outside.Path() + "/folder");
  testsupport::WriteFileBytes(outside.Path() + "/folder/e.txt", "listed name, outside");
  testsupport::WriteFileBytes(outside.Path() + "/folder/other.txt", "unlisted name, outside");
  for (const Row& row : rows) {
    const std::filesystem::path at = version.Path() + "/" + row.path;
    std::filesystem::create_directories(at.parent_path());
    if (row.kind == kFile) testsupport::WriteFileBytes(at.string(), row.path);
    if (row.kind == kFolder) std::filesystem::create_directories(at);
    if (row.kind == kLink) std::filesystem::create_symlink(outside.Path() + "/" + row.target, at);
  }
  STDFileList list(false);
  for (const std::string name : listedNames) {
    const bool inFolder = name.find('/') != std::string::npos;
    list.AddEntry(STDFile(inFolder ? "NONCLIENTFILEPATH" : "FILE",
                          "http://content.test/files/" + std::filesystem::path(name).filename().string(), name, 0, 1,
                          {}, ManyVersion(), ManyVersion(), ""));
  }
  RemoveUnlistedFiles(FileLocation::FromLocalPath(version.Path().c_str()), list);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    EXPECT_EQ(std::filesystem::exists(std::filesystem::symlink_status(version.Path() + "/" + row.path)), row.stays);
  }
  for (const char* name : {"target.txt", "folder/e.txt", "folder/other.txt"}) {
    EXPECT_TRUE(std::filesystem::is_regular_file(outside.Path() + "/" + name)) << name;
  }
  EXPECT_TRUE(std::filesystem::is_directory(version.Path() + "/docs/deep"));
}

// The relay's own full-site archive names each folder once, before the
// first file in it, so a child whose extractor makes no folders of its own
// still unpacks files in sub-folders.
TEST_F(SiteGatherRunTest, RebuiltArchiveNamesEachFolderBeforeItsFiles) {
  testsupport::ScratchDirectory version;
  STDFileList list(false);
  for (const std::string name : {"top.txt", "sub/a.txt", "sub/deep/b.txt", "sub/c.txt"}) {
    const std::filesystem::path file = version.Path() + "/" + name;
    std::filesystem::create_directories(file.parent_path());
    testsupport::WriteFileBytes(file.string(), name);
    const bool inFolder = name.find('/') != std::string::npos;
    list.AddEntry(STDFile(inFolder ? "NONCLIENTFILEPATH" : "FILE",
                          "http://content.test/files/" + file.filename().string(), name, 0, name.size(), {},
                          ManyVersion(), ManyVersion(), ""));
  }
  SiteGatherParams params;
  params.siteID = siteID_;
  SiteGatherRun run(params, options_, stop_, *state_, requester_, HashAlgorithmList());
  run.versionDirectory = FileLocation::FromLocalPath(version.Path().c_str());
  const FileLocation archive = FileLocation::FromLocalPath((version.Path() + "/__fullsite").c_str());
  BuildFullSiteArchive(run, archive, list, true);

  UnixPlatform::FileReadingPath path(archive);
  FileReader file(path, 0);
  CompressedFileReader expanded(file);
  ArchiveReader entries(expanded);
  std::vector<std::string> names;
  for (ArchiveEntry entry; entries.Next(entry);) names.push_back(entry.name);
  EXPECT_EQ(names, (std::vector<std::string>{"top.txt", "sub/", "sub/a.txt", "sub/deep/", "sub/deep/b.txt",
                                             "sub/c.txt"}));
}

// The rebuilt archive fails at the first entry in list order that cannot be
// added, whether its name cannot be placed or its file cannot be read, and
// leaves no archive behind.
TEST_F(SiteGatherRunTest, RebuiltArchiveFailsAtTheFirstBadEntryInListOrder) {
  struct Case {
    const char* what;
    std::vector<std::string> urls;  // last components; "gone" is not on the disk
    bool unsafeFirst;
  };
  std::vector<std::string> lead;
  for (int i = 0; i < 40; ++i) lead.push_back("f" + std::to_string(i));
  const auto with = [&](std::vector<std::string> tail) {
    std::vector<std::string> urls = lead;
    urls.insert(urls.end(), tail.begin(), tail.end());
    return urls;
  };
  const Case cases[] = {
      {"missing file, then an unsafe name", with({"gone", "f1", "a%2Fb"}), false},
      {"unsafe name, then a missing file", with({"a%2Fb", "f1", "gone"}), true},
      {"unsafe name first", {"a%2Fb", "gone"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testsupport::ScratchDirectory version;
    STDFileList list(false);
    for (const std::string& url : c.urls) {
      if (url.rfind("f", 0) == 0) testsupport::WriteFileBytes(version.Path() + "/" + url, url);
      list.AddEntry(STDFile("FILE", "http://content.test/files/" + url, url, 0, 2, {}, ManyVersion(), ManyVersion(), ""));
    }
    SiteGatherParams params;
    params.siteID = siteID_;
    SiteGatherRun run(params, options_, stop_, *state_, requester_, HashAlgorithmList());
    run.versionDirectory = FileLocation::FromLocalPath(version.Path().c_str());
    const FileLocation archive = FileLocation::FromLocalPath((version.Path() + "/__fullsite").c_str());
    if (c.unsafeFirst) {
      EXPECT_THROW(BuildFullSiteArchive(run, archive, list, true), UnsafeEntryName);
    } else {
      EXPECT_THROW(BuildFullSiteArchive(run, archive, list, true), FileItemError);
    }
    EXPECT_FALSE(std::filesystem::exists(version.Path() + "/__fullsite"));
  }
}

// Entries that would place a file outside the site's directory: through the
// list (an encoded separator, a climbing path) or through the archive (a
// climbing or absolute name). The gather fails; nothing is written outside.
TEST_F(SiteGatherRunTest, EntriesNeverWriteOutsideTheSiteDirectory) {
  const std::string outside = storage_ + "/escape.txt";
  struct Case {
    const char* name;
    Files listed;
    std::map<std::string, std::string> urls;
    Files archived;
    const char* message;
  };
  const Case cases[] = {
      {"encoded separator in the URL",
       {{"escape.txt", "x"}},
       {{"escape.txt", "http://content.test/files/..%5C..%5C..%5Cescape.txt"}},
       {{"escape.txt", "x"}},
       "Unable to get site content (failed to pass sha1 hash value checks)."},
      {"climbing archive entry", {{"escape.txt", "x"}}, {}, {{"../../../escape.txt", "x"}}, "ArchiveEntryNameRefused"},
      {"absolute archive entry", {{"escape.txt", "x"}}, {}, {{outside, "x"}}, "ArchiveEntryNameRefused"},
  };
  std::uint32_t version = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    parent_->ClearAnswers();
    ListSpec spec;
    spec.version = ++version;
    spec.files = c.listed;
    spec.urls = c.urls;
    PublishList(gathertest::SignedList(spec), version);
    Serve("/vxmirror/site/v" + std::to_string(version) + "/__fullsite", gathertest::Archive(c.archived));
    Gather();
    const std::string failure = EndedWith();
    EXPECT_NE(failure.find(c.message), std::string::npos) << failure;
    EXPECT_FALSE(std::filesystem::exists(outside));
    for (const auto& p : std::filesystem::recursive_directory_iterator(storage_)) {
      if (p.path().filename() == "escape.txt") {
        // Only inside a version directory of the site.
        EXPECT_EQ(p.path().parent_path().parent_path(), std::filesystem::path(SiteDir(version)).parent_path());
        EXPECT_EQ(p.path().parent_path().filename().string().rfind("keystonemirror_", 0), 0u) << p.path();
      }
    }
  }
}

// A many-version site: its list goes to the site's list folder, the full
// site fills the shared store, and the single list (here only offered
// uncompressed) is fetched beside the content.
TEST_F(SiteGatherRunTest, ManyVersionSiteFillsTheStoreAndTheVersionDirectory) {
  ListSpec spec;
  spec.version = 7;
  spec.files = kVersion1;
  spec.headers = {{"Source-Versions", "3,1"}};
  standin::ScriptedAnswer answer;
  answer.headers = {{"x-vlt-http-local-addr", parent_->URL("/vxmirror/site/m/")},
                    {"x-vltgather-fullsite-url", parent_->URL("/vxmirror/site/m/__fullsite")},
                    {"x-vltgather-single-fullsite-url", parent_->URL("/vxmirror/site/m/__fullsite")}};
  answer.body = gathertest::SignedList(spec);
  parent_->Answer(GatherPath, answer);
  Serve("/vxmirror/site/m/__fullsite", gathertest::Archive(kVersion1));
  Serve("/vxmirror/site/m/__sdirlistc", "", 404);
  ListSpec single = spec;
  single.headers.clear();
  Serve("/vxmirror/site/m/__sdirlist", gathertest::SignedMessage(single));
  Gather();

  const ManyVersion many{3, 1};
  const SiteStatus record = Record();
  ASSERT_TRUE(record.committedManyVersion == many) << Message();
  const FileLocation directory = GetSiteMirrorDirectory(GetMirrorSitesFolder(), siteID_, 7, &many);
  const std::string dir(AsStringView(directory.Text().Ref()));
  EXPECT_EQ(std::string(AsStringView(record.committedLocation.Text().Ref())), dir);
  for (const auto& [name, content] : kVersion1) {
    EXPECT_EQ(Read(dir + "/" + name), content) << name;
    const std::string stored(AsStringView(GetGatherCacheFolder().Text().Ref()));
    EXPECT_EQ(Read(stored + "/" + gathertest::Sha256Hex(content) + ".sha256"), content) << name;
  }
  for (const char* name : {"__sdirlist", "__sdirlistc"}) {
    EXPECT_TRUE(std::filesystem::is_regular_file(dir + "/" + name)) << name;
  }
  const FileLocation lists = state_->GetManyDirListsFolder(siteID_);
  for (const FileLocation& f :
       {GetManyDirListPath(lists, many), GetManyDirListCompressedPath(lists, many), GetManyFullSitePath(lists, many)}) {
    EXPECT_TRUE(std::filesystem::is_regular_file(std::string(AsStringView(f.Text().Ref()))))
        << std::string(AsStringView(f.Text().Ref()));
  }
  EXPECT_EQ(notifier_.calls, (std::vector<std::string>{"action 3"}));
}

}  // namespace

}  // namespace site_gather_run_test
