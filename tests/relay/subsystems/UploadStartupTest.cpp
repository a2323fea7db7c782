#include "relay/subsystems/UploadStartup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <string>

#include "crypto/CryptoTestSupport.h"
#include "forwarding/uploads/PostFileOptionsManager.h"
#include "forwarding/uploads/UploadManager.h"
#include "http/client/RelayHTTPRequester.h"
#include "platform/threads/Event.h"
#include "relay/RelayObjects.h"
#include "relay/RelayTestSupport.h"
#include "relay/subsystems/RelayUploadManagerLog.h"
#include "relay/tasks/TaskScheduler.h"
#include "http/client/HTTPRequester.h"

namespace {

using relaytest::PrivateRoot;
using relaytest::RelaySettingSection;

bool Has(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

TEST(UploadStartup, CleanupTasksSayTheirAgeLimits) {
  struct Case {
    PrivateRoot::Sections settings;
    std::vector<std::string> expected;
    std::vector<std::string> absent;
  } cases[] = {
      {{}, {"debug: PostFileCleanup enabled, delete files older than 72 hours"}, {"PostFileTransientCleanup"}},
      {{{RelaySettingSection("VLTRelay", "UploadManager", "CleanupHours"), {{"value", "12"}}}},
       {"debug: PostFileCleanup enabled, delete files older than 24 hours ( value 12 is too low )"},
       {"PostFileTransientCleanup"}},
      {{{RelaySettingSection("VLTRelay", "PostFile", "Ingest"), {{"value", "1"}}},
        {RelaySettingSection("VLTRelay", "TransientDir", "CleanupHours"), {{"value", "30"}}}},
       {"debug: PostFileCleanup enabled, delete files older than 72 hours",
        "debug: PostFileTransientCleanup enabled, delete files older than 30 hours"},
       {}},
  };
  for (const Case& c : cases) {
    PrivateRoot root;
    root.WriteRelayConfig(c.settings);
    ResetConfigFilesForTesting();
    PostFileOptionsManager options;
    TaskScheduler scheduler;
    relaytest::CapturedLog log;
    RegisterPostFileCleanupTasks(scheduler, options);
    const std::vector<std::string> lines = log.Lines();
    for (const std::string& line : c.expected) EXPECT_TRUE(Has(lines, line)) << line;
    for (const std::string& text : c.absent)
      for (const std::string& line : lines) EXPECT_EQ(line.find(text), std::string::npos) << line;
  }
}

TEST(UploadStartup, ManagerStartsOnlyWithAnUploadURLAndTakesTheParentHost) {
  testsupport::EnsureCryptoSetUp();
  PrivateRoot root;
  root.WriteRelayConfig({{RelaySettingSection("VLTRelay", "UploadManager", "ParentRelayHost"), {{"value", "http://p:9"}}},
                         {RelaySettingSection("VLTRelay", "UploadManager", "BufferDirectory"), {{"value", root / "b"}}}});
  ResetConfigFilesForTesting();
  HTTPRequester requester;
  RelayUploadManagerLog log;
  std::unique_ptr<UploadManager> manager = StartUploadManager(requester, log);
  ASSERT_NE(manager, nullptr);
  CopiedUString<UTF8> host;
  ASSERT_TRUE(UploadManager::CurrentParentHost(host));
  EXPECT_EQ(AsStringView(host.Ref()), "http://p:9");
}

// An upload manager whose every piece of work waits until the test opens
// the gate, and that says when it is destroyed. Like any class built on the
// manager it stops the worker in its own destructor, before its gate goes.
class GatedUploadManager : public UploadManager {
 public:
  GatedUploadManager(UploadManagerLog& log, bool& destroyed) : UploadManager(log, true), destroyed_(destroyed) {}
  ~GatedUploadManager() override {
    Stop(30);
    destroyed_ = true;
  }

  void WaitUntilWorking() {
    std::unique_lock<std::mutex> hold(mutex_);
    changed_.wait(hold, [&] { return working_; });
  }
  void Open() {
    std::lock_guard<std::mutex> hold(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 protected:
  std::int32_t DoWork() override {
    std::unique_lock<std::mutex> hold(mutex_);
    working_ = true;
    changed_.notify_all();
    changed_.wait(hold, [&] { return open_; });
    return 0;
  }

 private:
  bool& destroyed_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool working_ = false;
  bool open_ = false;
};

// At shutdown the upload worker either ends and its manager goes, or it is
// still inside a piece of work and the manager, its log and the parent
// requester stay alive for it; the worker then finishes on live objects
// (under AddressSanitizer a freed one fails the test).
TEST(UploadStartup, ShutdownNeverDestroysWhatABusyUploadWorkerUses) {
  testsupport::EnsureCryptoSetUp();
  struct Case {
    const char* name;
    bool busy;
    std::uint32_t seconds;
  } cases[] = {{"idle worker", false, 30}, {"worker inside a piece of work", true, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PrivateRoot root;
    root.WriteRelayConfig({{RelaySettingSection("VLTRelay", "UploadManager", "BufferDirectory"), {{"value", root / "b"}}}});
    ResetConfigFilesForTesting();
    Event stop;
    bool destroyed = false;
    RelayObjects objects;
    objects.parentRequester = std::make_unique<RelayHTTPRequester>(stop, 42);
    objects.uploadManagerLog = std::make_unique<RelayUploadManagerLog>();
    auto manager = std::make_unique<GatedUploadManager>(*objects.uploadManagerLog, destroyed);
    GatedUploadManager& worker = *manager;
    objects.uploadManager = std::move(manager);
    worker.Start();
    if (c.busy) {
      ASSERT_TRUE(worker.Resume(30));
      worker.WaitUntilWorking();
    }

    EXPECT_EQ(StopUploadManager(objects, c.seconds), !c.busy);
    EXPECT_EQ(objects.uploadManager, nullptr);
    EXPECT_EQ(destroyed, !c.busy);
    // What a busy worker uses has left the objects, so their destruction
    // cannot take it away.
    EXPECT_EQ(objects.parentRequester == nullptr, c.busy);
    EXPECT_EQ(objects.uploadManagerLog == nullptr, c.busy);
    if (c.busy) {
      worker.Open();
      EXPECT_TRUE(worker.Stop(30)) << "the worker ends on the manager left alive";
      EXPECT_FALSE(destroyed);
    }
  }
}

}  // namespace
