#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include "downloads/manager/ManagerFixture.h"
#include "downloads/manager/DownloadPluginBridge.h"
#include "downloads/manager/RelayDownloader.h"
#include "downloads/manager/RelayUpstreamDownloadRequester.h"
#include "downloads/manager/ServiceDownloadManager.h"
#include "downloads/upstream/DownloadPluginManager.h"
#include "http/client/HTTPRequester.h"
#include "platform/threads/Event.h"
#include "platform/files/FileStats.h"

using namespace managertest;

namespace {

// The service manager with the plug-in manager wired in through the two
// bridges, as the relay wires them; passes are driven by the test.
class PluginBridgeTest : public ParentFixture {
 protected:
  void SetUp() override {
    ParentFixture::SetUp();
    options.checkParent = false;
    ::mkdir(Inbox().c_str(), 0700);
    // The plug-ins' stores are the deployment's own: the whitelist allows them.
    testsupport::WriteFileBytes(std::string(AsStringView(options.GetWhitelistLocation().Text().Ref())),
                                "good://.*\nwrong://.*\ncrash://.*\n");
    manager = std::make_unique<ServiceDownloadManager>(options, *cache, stop);
    downloader = std::make_unique<RelayDownloader>(options, *manager, requester);
    upstream = std::make_unique<RelayUpstreamDownloadRequester>(*manager, requester);
    manager->SetDownloader(*downloader);
    manager->SetUpstreamRequester(*upstream);
    outcomes = std::make_unique<DownloadPluginOutcomeBridge>(*manager);
    plugins = std::make_unique<DownloadPluginManager>(Loc(scratch.Path() + "/DownloadPlugins.db"), Loc(Inbox()),
                                                      *outcomes);
    handoff = std::make_unique<DownloadPluginHandoffBridge>(*plugins);
    manager->SetPluginHandoff(handoff.get());
    manager->RequeueSuspendedDownloads();
  }
  void TearDown() override {
    manager->StopAllDownloads();
    handoff.reset();
    plugins.reset();
    outcomes.reset();
    upstream.reset();
    downloader.reset();
    manager.reset();
    ParentFixture::TearDown();
  }
  std::string Inbox() const { return scratch.Path() + "/inbox"; }

  // A plug-in program speaking the batch protocol: `body` runs with $arg
  // (the argument file), $batch, $ids and $files (the destinations, their
  // escaped slashes undone) set from it; `report
  // true null` reports every download of the batch as succeeded.
  void Register(const std::string& scheme, const std::string& body) {
    const std::string path = scratch.Path() + "/plugin-" + scheme;
    std::ofstream(path) << "#!/bin/sh\n"
                        << "exec >/dev/null 2>&1\n"
                        << "arg=\"${1#--downloads=}\"\n"
                        << "batch=$(sed -e 's/^{\"id\":\\([0-9]*\\).*/\\1/' \"$arg\")\n"
                        << "ids=$(grep -o '{\"id\":[0-9]*,\"file\"' \"$arg\" | sed 's/[^0-9]//g')\n"
                        << "files=$(sed 's|\\\\u002f|/|g' \"$arg\" | grep -o '\"file\":\"[^\"]*\"' | "
                        << "sed 's/^\"file\":\"//;s/\"$//')\n"
                        << "inbox='" << Inbox() << "'\n"
                        << "report() { out=''; for i in $ids; do "
                        << "out=\"$out${out:+,}{\\\"id\\\":$i,\\\"success\\\":$1,\\\"error\\\":$2}\"; done; "
                        << "printf '{\"message\":\"status\",\"id\":%s,\"status\":[%s]}' \"$batch\" \"$out\" "
                        << "> \"$inbox/.t$batch\"; mv \"$inbox/.t$batch\" \"$inbox/plugin_$batch\"; }\n"
                        << body << "\n";
    ::chmod(path.c_str(), 0700);
    plugins->AddPlugin(MakeRef(scheme), Loc(path));
  }
  std::string Source(const std::string& name, const std::string& bytes) {
    const std::string path = scratch.Path() + "/" + name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  // Gather passes (inbox, then the manager's work) until `done`; generous deadline.
  bool PassUntil(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      plugins->RunInboxPass();
      manager->DoWork();
      manager->Threads().JoinAll();
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  DownloadStatus Status(const DownloadRequestTarget& t) {
    const auto record = state->GetState(t);
    return record ? record->status : 99;
  }
  bool Ended(const DownloadRequestTarget& t) {
    const DownloadStatus s = Status(t);
    return s == DownloadStatusValue::COMPLETED || s == DownloadStatusValue::FAILED;
  }

  Event stop;
  HTTPRequester requester;
  std::unique_ptr<ServiceDownloadManager> manager;
  std::unique_ptr<RelayDownloader> downloader;
  std::unique_ptr<RelayUpstreamDownloadRequester> upstream;
  std::unique_ptr<DownloadPluginOutcomeBridge> outcomes;
  std::unique_ptr<DownloadPluginManager> plugins;
  std::unique_ptr<DownloadPluginHandoffBridge> handoff;
};

TEST_F(PluginBridgeTest, PluginFilesAreVerifiedBeforeTheCacheAndACrashFailsOnlyItsOwn) {
  const std::string good = Bytes(40'000);
  std::string asked = good;
  asked[7] ^= 1;
  const std::string lost = good + "lost";
  const std::string goodFile = Source("good.bin", good);
  // A plug-in reports no digest: the file is hashed by the relay itself.
  Register("good", "for f in $files; do cp '" + goodFile + "' \"$f\"; done; report true null");
  Register("wrong", "for f in $files; do cp '" + goodFile + "' \"$f\"; done; report true null");
  Register("crash", "kill -9 $$");

  const OpenSSLHashValue goodHash = Digest(good, DigestNID::SHA256);
  const OpenSSLHashValue askedHash = Digest(asked, DigestNID::SHA256);
  const OpenSSLHashValue lostHash = Digest(lost, DigestNID::SHA256);
  const DownloadRequestTarget fetched(3, goodHash, good.size(), MakeRef("good://host/a"));
  const DownloadRequestTarget forged(3, askedHash, asked.size(), MakeRef("wrong://host/a"));
  const DownloadRequestTarget crashed(3, lostHash, lost.size(), MakeRef("crash://host/b"));

  DownloadRequestTargetList first{forged, crashed};
  manager->QueueDownloadRequests(first, 0);
  ASSERT_TRUE(PassUntil([&] { return Ended(forged) && Ended(crashed); }));
  auto record = state->GetState(forged);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->status, DownloadStatusValue::FAILED) << "a success report does not vouch for the file";
  ASSERT_TRUE(record->error);
  EXPECT_NE(std::string(AsStringView(record->error->Message())).find("does not match actual"), std::string::npos)
      << AsStringView(record->error->Message());
  EXPECT_FALSE(cache->HasFile(askedHash)) << "never a wrong file in the cache";
  EXPECT_FALSE(cache->HasFile(goodHash));
  EXPECT_EQ(Status(crashed), DownloadStatusValue::FAILED);
  EXPECT_FALSE(cache->HasFile(lostHash));
  EXPECT_FALSE(::Exists(options.GetProgressFileLocation(forged)));

  // The crashed plug-in holds nothing up: the next download goes through.
  DownloadRequestTargetList second{fetched};
  manager->QueueDownloadRequests(second, 0);
  ASSERT_TRUE(PassUntil([&] { return Ended(fetched) && manager->DownloadsInProgress() == 0; }));
  EXPECT_EQ(Status(fetched), DownloadStatusValue::COMPLETED);
  EXPECT_TRUE(cache->HasFile(goodHash));
  EXPECT_EQ(plugins->RunningBatchCount(), 0u);
}

}  // namespace
