// The download mirror plug-in through the server core on loopback: cached
// downloads by action and index or by digest, the readiness probe, the
// download request file, expiry notices, and what is missing queued with
// the download manager.
#include "downloads/manager/DownloadMirrorPlugIn.h"

#include <gtest/gtest.h>

#include "downloads/cache/DownloadRequestFile.h"
#include "downloads/manager/Downloader.h"
#include "downloads/manager/ManagerFixture.h"
#include "downloads/manager/ServiceDownloadManager.h"
#include "http/server/ServerTestSupport.h"
#include "crypto/digests/MappedHashes.h"
#include "settings/ConfigurationFiles.h"

#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

using namespace managertest;

namespace {

std::string Text(const CopiedUString<UTF8>& t) { return std::string(AsStringView(t.Ref())); }

std::string OneSetting(const std::string& name, const std::string& value) {
  return "[" + std::string(ClientPrefix) + name + "]\nvalue = " + value + "\n";
}

TEST(DownloadMirrorURL, KindsOfPath) {
  const std::string sha1(40, 'a'), sha256(64, 'B'), sha512(128, 'c');
  using K = DownloadMirrorURL;
  struct Case {
    std::string path;
    K::Kind kind;
    std::uint32_t actionID = 0;
    std::uint32_t index = 0;
    std::string digest = "";  // "algorithm:hex" of a digest path
  } cases[] = {
      {"/vxmirror/downloads/123/2", K::Indexed, 123, 2},
      {"/vxmirror/downloads/123/0", K::Indexed, 123, 0},
      {"/vxmirror/downloads/123/2/anything", K::Indexed, 123, 2},
      {"/vxmirror/downloads/0/2", K::None},
      {"/vxmirror/downloads/4294967296/1", K::None},
      {"/vxmirror/downloads/x/1", K::None},
      {"/vxmirror/downloads/123", K::None},
      {"/vxmirror/downloads/123/expired", K::Expired, 123},
      {"/vxmirror/downloads/123/expiredX", K::Expired, 123},
      {"/vxmirror/downloads/123/expire", K::None},
      {"/vxmirror/downloads/123/dl_123", K::RequestFile, 123},
      {"/vxmirror/downloads/123/dl_123_7", K::RequestFile, 123},
      {"/vxmirror/downloads/123/dl_124", K::None},
      {"/vxmirror/downloads/123/dl_1230", K::None},
      {"/vxmirror/downloads/123/dl_", K::None},
      // one empty component after the prefix is passed over, two are not
      {"/vxmirror/downloads//123/2", K::Indexed, 123, 2},
      {"/vxmirror/downloads//sha1/" + sha1, K::Hashed, 0, 0, "sha1:" + sha1},
      {"/vxmirror/downloads///123/2", K::None},
      {"/VXMIRROR/downloads/123/2", K::None},
      {"/vxmirror/Downloads/123/2", K::None},
      {"/vxmirror/other/123/2", K::None},
      // digest names as the digest table reads them, digits of either case
      {"/vxmirror/downloads/sha1/" + sha1, K::Hashed, 0, 0, "sha1:" + sha1},
      {"/vxmirror/downloads/SHA-1/" + sha1, K::Hashed, 0, 0, "sha1:" + sha1},
      {"/vxmirror/downloads/sha256/" + sha256, K::Hashed, 0, 0, "sha256:" + std::string(64, 'b')},
      {"/vxmirror/downloads/SHA256/" + sha256, K::Hashed, 0, 0, "sha256:" + std::string(64, 'b')},
      {"/vxmirror/downloads/SHA-256/" + sha256, K::Hashed, 0, 0, "sha256:" + std::string(64, 'b')},
      {"/vxmirror/downloads/rsa-sha256/" + sha256, K::Hashed, 0, 0, "sha256:" + std::string(64, 'b')},
      {"/vxmirror/downloads/sha512/" + sha512, K::Hashed, 0, 0, "sha512:" + sha512},
      {"/vxmirror/downloads/sha2561/" + sha256, K::None},
      // exactly the algorithm's count of hex digits: nothing else names a file
      {"/vxmirror/downloads/sha1/" + sha1.substr(1), K::None},
      {"/vxmirror/downloads/sha1/" + sha1 + "a", K::None},
      {"/vxmirror/downloads/sha1/" + sha1.substr(1) + "g", K::None},
      {"/vxmirror/downloads/sha256/" + sha256.substr(1), K::None},
      {"/vxmirror/downloads/sha512/" + sha512.substr(1), K::None},
      {"/vxmirror/downloads/sha512/", K::None},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const DownloadMirrorURL url = ParseDownloadMirrorURL(MakeRef(c.path));
    EXPECT_EQ(url.kind, c.kind);
    if (c.kind == K::Hashed) {
      EXPECT_EQ(url.hash ? Text(url.hash->AlgorithmName()) + ":" + Text(url.hash->ToHexString()) : "", c.digest);
    } else if (c.kind != K::None) {
      EXPECT_EQ(url.actionID, c.actionID);
      EXPECT_EQ(url.index, c.index);
    }
  }
}

class MirrorPlugInTest : public servertest::ServerFixture {
 protected:
  MirrorPlugInTest() {
    ::setenv("VLT_ROOT", (scratch_ / "vltroot").c_str(), 1);
    ResetConfigFilesForTesting();
  }
  ~MirrorPlugInTest() override {
    Stop();
    manager.reset();
    cache.reset();
    state.reset();
    ::unsetenv("VLT_ROOT");
    ResetConfigFilesForTesting();
  }
  void Build(const std::string& settings = "") {
    if (!settings.empty()) {
      std::filesystem::create_directories(scratch_ / "vltroot/var/opt/VLTRelay");
      testsupport::WriteFileBytes(scratch_ / "vltroot/var/opt/VLTRelay/vltrelay.config", settings);
      ResetConfigFilesForTesting();
    }
    InitializeDownloadState(options);
    state = std::make_unique<DownloadState>(options);
    ForceDirectoryExistenceUnchecked(options.GetCacheDirectory());
    cache = std::make_unique<DownloadCache>(options.GetCacheDirectory(), Loc(scratch.Path() + "/DownloadCache.db"),
                                            1'073'741'824, 0);
    manager = std::make_unique<ServiceDownloadManager>(options, *cache, stop);
    manager->SetDownloader(parent);
    auto plugIn = std::make_unique<DownloadMirrorPlugIn>(options, *cache, *manager, expirySenders);
    mirror = plugIn.get();
    plugIns_.Register(std::move(plugIn));
    Start();
  }
  servertest::Response Get(const std::string& path, const std::string& extra = "", const char* from = nullptr) {
    servertest::Client client(port_, from);
    return client.Get(path, extra);
  }
  void Cache(const std::string& bytes) {
    testsupport::WriteFileBytes(scratch.Path() + "/incoming", bytes);
    MappedHashes hashes;
    hashes.Compute(Loc(scratch.Path() + "/incoming"), nullptr);
    cache->AddFile(Loc(scratch.Path() + "/incoming"), hashes);
  }
  // Action 42 with its download list held and download 1 of 2 cached.
  void Action42() {
    state->SetQueued(DownloadRequestTarget(42));
    state->SetDownloading(DownloadRequestTarget(42));
    state->SetCompleted(DownloadRequestTarget(42));
    state->ReplaceIndexedDownloads(42, {first, second});
    Cache(one);
  }

  // Starts nothing; records the expiry notices sent to the parent.
  struct NoticeRecorder : Downloader {
    void StartDownload(const DownloadRequestTarget&, const FileLocation&, ThreadList&, ThreadInterruptor&) override {}
    void NotifyExpiredActionToParent(const DownloadRequestTarget& target) override {
      std::lock_guard<std::mutex> hold(mutex);
      notices.push_back(target.ActionID().value_or(0));
    }
    std::vector<std::uint32_t> Notices() {
      std::lock_guard<std::mutex> hold(mutex);
      return notices;
    }
    std::mutex mutex;
    std::vector<std::uint32_t> notices;
  };

  testsupport::ScratchDirectory scratch;
  NoticeRecorder parent;
  DownloadMirrorPlugIn::ExpirySenderCheck expirySenders;
  TestOptions options{scratch.Path()};
  Event stop;
  std::unique_ptr<DownloadState> state;
  std::unique_ptr<DownloadCache> cache;
  std::unique_ptr<ServiceDownloadManager> manager;
  DownloadMirrorPlugIn* mirror = nullptr;
  const std::string one = Bytes(3000), two = Bytes(4000, 'm');
  const DownloadRequestTarget first{42, 1, MakeRef("http://site/1"), Digest(one, DigestNID::SHA256), one.size()};
  const DownloadRequestTarget second{42, 2, MakeRef("http://site/2"), Digest(two, DigestNID::SHA256), two.size()};
};

TEST_F(MirrorPlugInTest, CachedDownloadsByIndexOrDigestAndTheReadinessProbe) {
  Build();
  Action42();
  auto r = Get("/vxmirror/downloads/42/1");
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.body == one);
  r = Get("/vxmirror/downloads/42/1", "Range: bytes=1000-\r\n");
  EXPECT_EQ(r.status, 206);
  EXPECT_TRUE(r.body == one.substr(1000));
  r = Get("/vxmirror/downloads/sha256/" + Text(Digest(one, DigestNID::SHA256).ToHexString()));
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.body == one);

  // Download 2 is missing: the action is not ready and its downloads are queued.
  r = Get("/vxmirror/downloads/42/0");
  EXPECT_EQ(r.status, 404);
  Cache(two);
  r = Get("/vxmirror/downloads/42/0");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("content-type"), "text/plain; charset=UTF-8");
  EXPECT_EQ(r.body, "A");

  r = Get("/vxmirror/downloads/42/dl_42");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, Text(MakeDownloadRequestFile(42, {first, second})));
  // No kind: a plain file under the root, here none.
  EXPECT_EQ(Get("/vxmirror/downloads/sha256/" + std::string(63, 'a')).status, 404);
}

TEST_F(MirrorPlugInTest, MissingDownloadsAreQueuedAndTheClientComesBack) {
  Build();
  // Nothing known of action 7: its download list is asked for.
  EXPECT_EQ(Get("/vxmirror/downloads/7/3").status, 404);
  EXPECT_EQ(Get("/vxmirror/downloads/7/dl_7").status, 404);
  const OpenSSLHashValue hash = Digest("wanted", DigestNID::SHA256);
  const DownloadRequestTarget dynamic(9, hash, 6, MakeRef("http://site/w"));
  state->SetNew(dynamic);
  EXPECT_EQ(Get("/vxmirror/downloads/sha256/" + Text(hash.ToHexString())).status, 404);
  manager->ProcessPendingRequests();
  EXPECT_EQ(state->GetState(DownloadRequestTarget(7))->status, DownloadStatusValue::QUEUED);
  EXPECT_EQ(state->GetState(dynamic)->status, DownloadStatusValue::QUEUED);
  EXPECT_EQ(manager->QueueLength(), 2u);

  // The relay's folder is full for a download that failed for lack of room.
  state->SetQueued(DownloadRequestTarget(8));
  state->SetDownloading(DownloadRequestTarget(8));
  state->SetCompleted(DownloadRequestTarget(8));
  const DownloadRequestTarget big(8, 1, MakeRef("http://site/b"), hash, 6);
  state->ReplaceIndexedDownloads(8, {big});
  state->SetFailed(big, DownloadError(DownloadError::ActiveDownloadsNoSpace, MakeRef("full")));
  EXPECT_EQ(Get("/vxmirror/downloads/8/1").status, 507);
}

// Another connection holds the state database locked (a long write pass):
// a file held by the cache is still served by its digest, and a request that
// must read the database waits on a plug-in thread, not on the server's.
TEST_F(MirrorPlugInTest, HitsByDigestNeedNoDatabaseAndAWaitingLookupHoldsNoOtherClient) {
  Build();
  Action42();
  sqlite3* writer = nullptr;
  ASSERT_EQ(sqlite3_open(Text(options.GetDownloadStateDatabaseLocation().Text()).c_str(), &writer), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(writer, "begin exclusive", nullptr, nullptr, nullptr), SQLITE_OK);

  servertest::Response waiting;
  std::thread lookup([&] { waiting = Get("/vxmirror/downloads/42/1"); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (mirror->RunningLookups() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  EXPECT_EQ(mirror->RunningLookups(), 1u);

  const std::string digest = Text(Digest(one, DigestNID::SHA256).ToHexString());
  auto r = Get("/vxmirror/downloads/sha256/" + digest);
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.body == one);
  r = Get("/vxmirror/downloads/sha256/" + digest, "Range: bytes=2990-\r\n");
  EXPECT_EQ(r.status, 206);
  EXPECT_TRUE(r.body == one.substr(2990));

  ASSERT_EQ(sqlite3_exec(writer, "rollback", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(writer);
  lookup.join();
  EXPECT_EQ(waiting.status, 200);
  EXPECT_TRUE(waiting.body == one);
}

TEST_F(MirrorPlugInTest, ExpiryNoticesFromThisMachineOrBelowReachTheManagerAndTheParentOnce) {
  // 127.0.0.2 stands for a computer registered below this relay.
  expirySenders = [](const IPAddress& sender) { return sender == IPAddress(MakeRef("127.0.0.2")); };
  Build(OneSetting("_VLTRelay_Download_SuspendExpiredAction", "1"));
  struct Case {
    const char* name;
    const char* from;
    bool taken;
  } cases[] = {
      {"a sender neither here nor below", "127.0.0.3", false},
      {"a computer registered below", "127.0.0.2", true},
      {"this machine", "127.0.0.1", true},
  };
  std::vector<std::uint32_t> notices;
  Action42();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = Get("/vxmirror/downloads/42/expired", "", c.from);
    // A refused notice is served as a path of no form: a plain file, here none.
    EXPECT_EQ(r.status, c.taken ? 200 : 404);
    manager->ProcessCompletedDownloads();
    const auto status = state->GetState(first);
    EXPECT_EQ(status && status->status == DownloadStatusValue::EXPIRED, c.taken);
    // Two indexed downloads and the held list: one notice for the action.
    if (c.taken) notices.push_back(42);
    EXPECT_EQ(parent.Notices(), notices);
  }
  // The held list keeps its record; the downloads still wanted expire.
  EXPECT_EQ(state->GetState(DownloadRequestTarget(42))->status, DownloadStatusValue::COMPLETED);
  EXPECT_EQ(state->GetState(second)->status, DownloadStatusValue::EXPIRED);
  EXPECT_EQ(manager->DownloadsInProgress(), 0u);
}

TEST_F(MirrorPlugInTest, ActiveDownloadsLimitFromTheSettings) {
  Build(OneSetting("_VLTRelay_Download_ActiveDownloadsMaxSizeMB", "100"));
  EXPECT_EQ(manager->ActiveDownloadsSizeLimit(), 256u * 1048576u);
}

TEST_F(MirrorPlugInTest, ALowerLimitWhenAllowed) {
  testsupport::WriteFileBytes(Text(options.GetActiveDownloadsDirectory().Text()) + "/partial", std::string(1234, 'p'));
  Build(OneSetting("_VLTRelay_Download_ActiveDownloadsMaxSizeMB", "100") +
        OneSetting("_VLTRelay_Download_ActiveDownloadsLowerValueAllowed", "1"));
  EXPECT_EQ(manager->ActiveDownloadsSizeLimit(), 100u * 1048576u);
  EXPECT_EQ(manager->ActiveDownloadsInUse(), 1234u);
}

}  // namespace
