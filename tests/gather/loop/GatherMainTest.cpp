// The gather thread's passes, driven one by one with their own clock, waits
// and work: one site gather started per pass, the inbox's archive files,
// failures that end a step but never the loop, the wait between passes, the
// connectivity re-test, and a stop that ends the thread only after the site
// gathers it started.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "gather/GatherTestSupport.h"
#include "gather/loop/GatherMain.h"
#include "platform/threads/Event.h"
#include "settings/SettingsSections.h"
#include "support/TestSupport.h"

namespace gather_main_test {

namespace fs = std::filesystem;

namespace {

class GatherMainTest : public GatherStateRoot {
 protected:
  // Site gathers are recorded, not run; the clock is the test's.
  GatherMainLoop::Work RecordingWork() {
    GatherMainLoop::Work work;
    work.runSiteGather = [this](std::shared_ptr<SiteGatherParams> params) {
      std::lock_guard<std::mutex> hold(mutex_);
      started_.push_back(std::string(AsStringView(params->siteURL.Ref())));
    };
    work.clock = [this] { return now_.load(); };
    work.wait = [](std::int64_t) {};
    return work;
  }
  std::vector<std::string> Started() {
    std::lock_guard<std::mutex> hold(mutex_);
    return started_;
  }
  void Queue(const std::string& url) {
    SiteGatherParams request;
    request.siteURL = CopiedUString<UTF8>(MakeRef(url));
    std::lock_guard<std::mutex> hold(state_->Mutex());
    state_->AppendRequest(request);
  }
  static fs::path Inbox() { return fs::path(GetMirrorInboxFolder().ToPathString().CStr()); }

  Event stop_;
  std::atomic<std::int64_t> now_{0};
  std::mutex mutex_;
  std::vector<std::string> started_;
};

TEST_F(GatherMainTest, StartsOneQueuedSiteGatherPerPass) {
  GatherMainLoop loop(options_, stop_, *state_, RecordingWork());
  loop.Begin();
  Queue("http://parent/a");
  Queue("http://parent/b");
  Queue("http://parent/c");
  const std::vector<std::vector<std::string>> afterPass = {
      {"http://parent/a"},
      {"http://parent/a", "http://parent/b"},
      {"http://parent/a", "http://parent/b", "http://parent/c"},
      {"http://parent/a", "http://parent/b", "http://parent/c"},
  };
  for (std::size_t pass = 0; pass < afterPass.size(); ++pass) {
    SCOPED_TRACE(pass);
    loop.RunPass();
    loop.JoinSiteGathers();
    EXPECT_EQ(Started(), afterPass[pass]);
  }
  EXPECT_EQ(state_->PopNextRequest(), nullptr);
}

TEST_F(GatherMainTest, ArchiveFilesGoToUnpackingAndAreDeletedWhateverTheOutcome) {
  struct Case {
    const char* name;
    bool handlerThrows;
  };
  for (const Case& c : {Case{"unpacked", false}, Case{"refused", true}}) {
    SCOPED_TRACE(c.name);
    fs::create_directories(Inbox() / "archive_folder");
    testsupport::WriteFileBytes(Inbox() / "archive_1", "bytes");
    testsupport::WriteFileBytes(Inbox() / "other_file", "bytes");
    fs::create_symlink(Inbox() / "nowhere", Inbox() / "archive_dangling");
    std::vector<std::string> handled;
    GatherMainLoop::Work work = RecordingWork();
    work.unpackArchive = [&](const FileLocation& file) {
      handled.push_back(fs::path(file.ToPathString().CStr()).filename());
      if (c.handlerThrows) throw std::runtime_error("damaged archive");
    };
    GatherMainLoop loop(options_, stop_, *state_, std::move(work));
    loop.Begin();
    loop.RunPass();
    EXPECT_EQ(handled, std::vector<std::string>{"archive_1"});
    EXPECT_FALSE(fs::exists(Inbox() / "archive_1"));
    EXPECT_TRUE(fs::is_directory(Inbox() / "archive_folder"));
    EXPECT_TRUE(fs::exists(Inbox() / "other_file"));
    EXPECT_TRUE(fs::is_symlink(Inbox() / "archive_dangling"));
    EXPECT_EQ(sink_->Has("critical: Failed to process archive_* file: damaged archive"), c.handlerThrows);
    fs::remove(Inbox() / "archive_dangling");
  }
}

TEST_F(GatherMainTest, AFailingStepIsLoggedAndThePassGoesOn) {
  GatherMainLoop::Work work = RecordingWork();
  int downloadPasses = 0;
  int tests = 0;
  work.downloadWork = [&] {
    ++downloadPasses;
    throw std::runtime_error("database locked");
  };
  work.connectivityTest = [&] {
    ++tests;
    return false;
  };
  GatherMainLoop loop(options_, stop_, *state_, std::move(work));
  loop.Begin();
  Queue("http://parent/a");
  now_ = 61'000'000;  // past the failure interval: the re-test of this pass is due
  loop.RunPass();
  loop.RunPass();
  loop.JoinSiteGathers();
  EXPECT_EQ(downloadPasses, 2);
  EXPECT_TRUE(sink_->Has("critical: Exception in ServiceDownloadManager::DoWork: database locked"));
  // Steps after the failing one still ran: the start test and one re-test.
  EXPECT_EQ(tests, 2);
  EXPECT_EQ(Started(), std::vector<std::string>{"http://parent/a"});
}

TEST_F(GatherMainTest, TheWaitFollowsTheDownloadsInProgress) {
  struct Case {
    std::uint32_t inProgress;
    const char* active;
    const char* inactive;
    std::int64_t expected;
  };
  const Case cases[] = {
      {0, nullptr, nullptr, 3'000'000},
      {2, nullptr, nullptr, 1'000'000},
      {2, "250", "4000", 250'000},
      {0, "250", "4000", 4'000'000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.inProgress) + " " + std::to_string(c.expected));
    if (c.active != nullptr) SetClient("_VLTGather_Mirror_ActiveLoopDelayMilliseconds", c.active);
    if (c.inactive != nullptr) SetClient("_VLTGather_Mirror_InactiveLoopDelayMilliseconds", c.inactive);
    GatherMainLoop::Work work = RecordingWork();
    work.downloadsInProgress = [&] { return c.inProgress; };
    GatherMainLoop loop(options_, stop_, *state_, std::move(work));
    EXPECT_EQ(loop.NextDelay(), c.expected);
  }
}

TEST_F(GatherMainTest, ConnectivityIsTestedAgainWhenItsIntervalHasPassed) {
  struct Case {
    const char* name;
    bool good;
    const char* failureMinutes;
    std::int64_t advance;  // microseconds after the start test
    bool retested;
  };
  const Case cases[] = {
      {"failed, within the minute", false, nullptr, 60'000'000, false},
      {"failed, past the minute", false, nullptr, 60'000'001, true},
      {"good, past the minute", true, nullptr, 61'000'000, false},
      {"good, past ten minutes", true, nullptr, 600'000'001, true},
      {"failed, re-test switched off", false, "0", 6'000'000'000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetClient("_VLTGather_ConnectivityTest_FailureInterval", c.failureMinutes ? c.failureMinutes : "1");
    int tests = 0;
    GatherMainLoop::Work work = RecordingWork();
    work.connectivityTest = [&] {
      ++tests;
      return c.good;
    };
    now_ = 5'000'000;
    GatherMainLoop loop(options_, stop_, *state_, std::move(work));
    loop.Begin();
    now_ = 5'000'000 + c.advance;
    loop.RunPass();
    EXPECT_EQ(tests, c.retested ? 2 : 1);
  }
}

TEST_F(GatherMainTest, AThrowingReTestIsTriedAgainEveryPassUntilItSucceeds) {
  int tests = 0;
  bool broken = false;
  GatherMainLoop::Work work = RecordingWork();
  work.connectivityTest = [&] {
    ++tests;
    if (broken) throw std::runtime_error("URL path holds a non-ASCII byte");
    return false;
  };
  GatherMainLoop loop(options_, stop_, *state_, std::move(work));
  loop.Begin();
  broken = true;
  now_ = 61'000'000;
  loop.RunPass();
  loop.RunPass();
  EXPECT_EQ(tests, 3);
  EXPECT_TRUE(sink_->Has("critical: Exception in CheckConnectivity test: URL path holds a non-ASCII byte"));
  broken = false;
  loop.RunPass();
  loop.RunPass();
  // Mended: the clock restarted at the successful test, so no further one.
  EXPECT_EQ(tests, 4);
}

TEST_F(GatherMainTest, StopEndsTheWaitAndTheThreadReturnsAfterItsSiteGathers) {
  std::atomic<bool> gatherEnded{false};
  std::atomic<int> passes{0};
  Event firstPass;
  GatherMainLoop::Work work;
  work.runSiteGather = [&](std::shared_ptr<SiteGatherParams>) {
    // A site gather sees the same stop event and ends on it.
    (void)stop_.Wait(60'000'000);
    gatherEnded = true;
  };
  work.downloadWork = [&] {
    ++passes;
    firstPass.Signal();
  };
  // The real wait, on the stop event, and long enough that only the stop
  // can end it within the test's time.
  SetClient("_VLTGather_Mirror_InactiveLoopDelayMilliseconds", "600000");
  Queue("http://parent/a");
  GatherMainLoop loop(options_, stop_, *state_, std::move(work));
  loop.Start();
  ASSERT_TRUE(firstPass.Wait(30'000'000));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!stop_.HasWaiters() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  stop_.Signal();
  loop.Join();
  EXPECT_TRUE(gatherEnded.load());
  EXPECT_EQ(passes.load(), 1);
}

TEST_F(GatherMainTest, EndingTheLoopWithoutTheStopEventStillEndsTheThread) {
  Event firstPass;
  GatherMainLoop::Work work;
  work.downloadWork = [&] { firstPass.Signal(); };
  GatherMainLoop loop(options_, stop_, *state_, std::move(work));
  loop.Start();
  ASSERT_TRUE(firstPass.Wait(30'000'000));
  loop.End();
  EXPECT_FALSE(stop_.Wait(0));
}

}  // namespace

}  // namespace gather_main_test
