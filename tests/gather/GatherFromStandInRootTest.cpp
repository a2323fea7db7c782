// A site gathered end to end from a running stand-in root: the root
// publishes version after version of the action site the way a root server
// holds it, the relay's own gather run follows it through the queue, and the
// files the relay serves afterwards are compared byte for byte with what was
// published.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "StandInRoot.h"
#include "crypto/CryptoTestSupport.h"
#include "crypto/TestPKIFiles.h"
#include "deployment/DeploymentMaker.h"
#include "deployment/SitePublisher.h"
#include "foundation/numbers/ManyVersion.h"
#include "gather/GatherCacheLock.h"
#include "gather/GatherRunSupport.h"
#include "gather/GatherTestSupport.h"
#include "gather/MirrorLayout.h"
#include "gather/URLToGatherIDMap.h"
#include "gather/run/SiteGatherRun.h"
#include "http/client/HTTPRequester.h"
#include "sites/masthead/MastheadRegistry.h"
#include "support/TestSupport.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* ActionSite = "http://127.0.0.1:52311/cgi-bin/vxgather/actionsite";

using Files = std::map<std::string, std::string>;

// Bytes that do not compress, so a changed file travels as a real delta.
std::string Noise(std::size_t size, std::uint32_t seed) {
  std::string text;
  std::uint32_t state = seed;
  for (std::size_t i = 0; i < size; ++i) {
    state = state * 1664525u + 1013904223u;
    text += static_cast<char>(state >> 24);
  }
  return text;
}

// The site's content in three versions: 2 changes one file, adds one and
// drops one; 3 changes the file 2 added.
const Files kVersion1 = {{"readme.txt", "first readme\n"},
                         {"tool.bin", Noise(50000, 1)},
                         {"retired.txt", "gone in version two"}};
Files Version2() {
  Files files = kVersion1;
  files["tool.bin"][25000] ^= 0x5A;
  files.erase("retired.txt");
  files["added.txt"] = "new in version two";
  return files;
}
Files Version3() {
  Files files = Version2();
  files["added.txt"] = "changed in version three";
  return files;
}

// The parameter: the site carries many-versions (true) or plain integral
// versions (false).
class GatherFromStandInRootTest : public GatherStateRoot, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    GatherStateRoot::SetUp();
    deployment::MastheadOptions masthead;
    masthead.pkiDirectory = VLT_TEST_PKI_DIR;
    Masthead loaded;
    loaded.LoadFromData(deployment::MakeMasthead(masthead), ActionSiteMastheads);
    MastheadRegistry::Instance().Add(loaded);
    parent_ = std::make_unique<standin::StandInParent>();
    standIn_ = std::make_unique<standin::StandInRoot>(*parent_, www_);
    SetClient("_VLTGather_Comm_ParentRelayURL", parent_->URL(standin::StandInRoot::GatherPath));
    deployment::SiteSigner signer;
    signer.pkiDirectory = VLT_TEST_PKI_DIR;
    publisher_ = std::make_unique<deployment::SitePublisher>(www_, ActionSite, 1, signer);
  }
  void TearDown() override {
    state_.reset();
    standIn_.reset();
    parent_.reset();
    MastheadRegistry::Instance().Clear();
    GatherStateRoot::TearDown();
  }

  bool Many() const { return GetParam(); }
  static ManyVersion ManyOf(std::uint32_t version) { return ManyVersion{version, 1}; }

  // The root publishes the files as the version and serves it from now on.
  void Publish(std::uint32_t version, const Files& files) {
    const std::string folder = root_.Path() + "/content/v" + std::to_string(version);
    fs::create_directories(folder);
    for (const auto& [name, content] : files) testsupport::WriteFileBytes(folder + "/" + name, content);
    standIn_->Serve(Many() ? publisher_->PublishMany(version, ManyOf(version), folder)
                           : publisher_->Publish(version, folder));
  }

  // A client asks for the site; the gather loop's next run takes the request
  // from the queue. The waits between retries are recorded, never slept.
  void Gather() {
    state_->QueueSiteGatherRequest(MakeRef(ActionSite), ExpectedVersion(), 0, false, nullptr, nullptr);
    std::unique_ptr<SiteGatherParams> next = state_->PopNextRequest();
    ASSERT_NE(next, nullptr);
    SiteGatherThread(std::shared_ptr<SiteGatherParams>(std::move(next)), options_, stop_, *state_, requester_,
                     [this](SiteGatherRun& run) {
                       run.waitForStop = [this](std::int64_t microseconds) {
                         waits_.push_back(microseconds);
                         return false;
                       };
                     });
  }

  SiteStatus Record() {
    std::lock_guard<std::mutex> hold(state_->Mutex());
    const std::uint32_t siteID = map_->GetID(MakeRef(ActionSite));
    return state_->SitesUnderLock().at(siteID);
  }
  std::string ExpectedDirectory(std::uint32_t version) {
    const ManyVersion many = ManyOf(version);
    return std::string(AsStringView(GetSiteMirrorDirectory(GetMirrorSitesFolder(), map_->GetID(MakeRef(ActionSite)),
                                                           version, Many() ? &many : nullptr)
                                        .Text()
                                        .Ref()));
  }
  // The paths the root was asked for since the last call.
  std::vector<std::string> NewRequests() {
    std::vector<std::string> paths;
    const std::vector<standin::RecordedRequest> all = parent_->Requests();
    for (std::size_t i = seen_; i < all.size(); ++i) paths.push_back(all[i].path);
    seen_ = all.size();
    return paths;
  }

  // The served version is exactly the published files: same names (beside
  // the relay's own "__" bookkeeping files), same bytes.
  void ExpectServed(std::uint32_t version, const Files& files) {
    const SiteStatus record = Record();
    ASSERT_EQ(record.committedVersion, version) << AsStringView(record.errorMessage.Ref());
    EXPECT_EQ(record.status, GatherComplete);
    EXPECT_TRUE(!Many() || record.committedManyVersion == ManyOf(version));
    const std::string directory(AsStringView(record.committedLocation.Text().Ref()));
    EXPECT_EQ(directory, ExpectedDirectory(version));
    std::set<std::string> names;
    for (const fs::directory_entry& entry : fs::directory_iterator(directory)) {
      const std::string name = entry.path().filename().string();
      if (name.rfind("__", 0) != 0) names.insert(name);
    }
    std::set<std::string> published;
    for (const auto& [name, content] : files) {
      published.insert(name);
      EXPECT_EQ(testsupport::ReadFileBytes(directory + "/" + name), content) << name;
    }
    EXPECT_EQ(names, published);
  }

  std::string www_ = root_.Path() + "/www";
  std::unique_ptr<standin::StandInParent> parent_;
  std::unique_ptr<standin::StandInRoot> standIn_;
  std::unique_ptr<deployment::SitePublisher> publisher_;
  HTTPRequester requester_;
  Event stop_;
  std::vector<std::int64_t> waits_;
  std::size_t seen_ = 0;
};

INSTANTIATE_TEST_SUITE_P(SiteVersions, GatherFromStandInRootTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "ManyVersion" : "Integral";
                         });

bool AnyContains(const std::vector<std::string>& paths, const std::string& text) {
  return std::any_of(paths.begin(), paths.end(),
                     [&](const std::string& path) { return path.find(text) != std::string::npos; });
}

// The first gather takes the whole site; each later one only the diff from
// the version held; asking again once current changes nothing.
TEST_P(GatherFromStandInRootTest, RelayFollowsTheRootVersionByVersion) {
  struct Step {
    const char* name;
    std::uint32_t version;
    Files files;
    bool whole;  // the full site fetched, not a diff
  };
  const Step steps[] = {
      {"first version, whole", 1, kVersion1, true},
      {"one changed, one added, one removed", 2, Version2(), false},
      {"the added file changed", 3, Version3(), false},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    Publish(step.version, step.files);
    Gather();
    ExpectServed(step.version, step.files);
    const std::vector<std::string> asked = NewRequests();
    // The relay asks for the diffs first; the whole site only when it holds nothing to diff from.
    EXPECT_EQ(AnyContains(asked, "__fullsite"), step.whole);
    // Clients hear of every new version once.
    EXPECT_EQ(notifier_.calls.size(), step.version);
    EXPECT_EQ(notifier_.calls.back(), "action " + std::to_string(Many() ? ManyOf(step.version)[0] : 0));
  }
  EXPECT_TRUE(waits_.empty());

  // Nothing new at the root: the same version, nothing fetched but the question.
  Gather();
  EXPECT_TRUE(sink_->Has("debug", ": Already have latest version of site."));
  ExpectServed(3, Version3());
  EXPECT_EQ(NewRequests(), std::vector<std::string>{standin::StandInRoot::GatherPath});
  EXPECT_EQ(notifier_.calls.size(), 3u);
  EXPECT_TRUE(AsStringView(Record().errorMessage.Ref()).empty());
}

// Many-version sites share the gathercache store. A sweep of the store that
// starts while a gather is bringing content into it waits for that gather,
// so it never takes content whose list it read too early for unreferenced.
class GatherCacheSweepTest : public GatherFromStandInRootTest {};

INSTANTIATE_TEST_SUITE_P(ManyVersionSites, GatherCacheSweepTest, ::testing::Values(true));

TEST_P(GatherCacheSweepTest, ASweepWaitsForAGatherStoringContent) {
  std::mutex mutex;
  std::condition_variable changed;
  bool armed = false, held = false, released = false, sweepWaits = false, sweepDone = false;
  // Holds the first content request of an armed gather until released.
  parent_->OnRequest = [&](const standin::RecordedRequest& request) {
    std::unique_lock<std::mutex> lock(mutex);
    if (!armed || request.path == standin::StandInRoot::GatherPath) return;
    armed = false;
    held = true;
    changed.notify_all();
    changed.wait(lock, [&] { return released; });
  };
  Publish(1, kVersion1);
  Gather();
  ExpectServed(1, kVersion1);
  const std::string store(AsStringView(GetGatherCacheFolder().ToText().Ref()));
  testsupport::WriteFileBytes(store + "/orphan.sha256", "named by no list");

  Publish(2, Version2());
  {
    std::lock_guard<std::mutex> lock(mutex);
    armed = true;
  }
  std::thread gather([this] { Gather(); });
  {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return held; });
  }
  GatherCacheLock::Instance().sweepWaits = [&] {
    std::lock_guard<std::mutex> lock(mutex);
    sweepWaits = true;
    changed.notify_all();
  };
  std::thread sweep([&] {
    DeleteUnreferencedCacheFiles(GetMirrorSitesFolder());
    std::lock_guard<std::mutex> lock(mutex);
    sweepDone = true;
    changed.notify_all();
  });
  {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return sweepWaits || sweepDone; });
    EXPECT_TRUE(sweepWaits);
    EXPECT_FALSE(sweepDone) << "the sweep ran while the gather was storing content";
    released = true;
    changed.notify_all();
  }
  gather.join();
  sweep.join();
  GatherCacheLock::Instance().sweepWaits = nullptr;
  parent_->OnRequest = nullptr;

  ExpectServed(2, Version2());
  EXPECT_FALSE(fs::exists(store + "/orphan.sha256"));
  for (const auto& [name, content] : Version2()) {
    EXPECT_TRUE(fs::exists(store + "/" + gathertest::Sha256Hex(content) + ".sha256") ||
                fs::exists(store + "/" + gathertest::Sha1Hex(content) + ".sha1"))
        << name;
  }
}

}  // namespace
