#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "foundation/system/Clock.h"
#include "foundation/errors/LogSeam.h"
#include "foundation/system/SystemUtilities.h"
#include "platform/threads/BackgroundWorker.h"
#include "platform/threads/Event.h"

namespace {

constexpr std::int64_t kGenerous = 10000000;  // failure guard only

// A worker whose pieces the test scripts: each call runs the next step (the
// last one repeats) and stamps when it ran.
class ScriptedWorker : public BackgroundWorker {
 public:
  using Step = std::function<std::int32_t()>;
  ScriptedWorker(bool startPaused, std::vector<Step> steps) : BackgroundWorker(startPaused), steps_(std::move(steps)) {}
  ~ScriptedWorker() override { EXPECT_TRUE(Stop(10)); }

  int Calls() const { return calls_.load(); }
  std::int64_t CallTime(int i) {
    std::lock_guard<std::mutex> hold(mutex_);
    return times_.at(static_cast<std::size_t>(i));
  }
  Event called;

 protected:
  std::int32_t DoWork() override {
    const int i = calls_.load();
    {
      std::lock_guard<std::mutex> hold(mutex_);
      times_.push_back(MonotonicMicroseconds());
    }
    calls_.fetch_add(1);
    called.Signal();
    return steps_[static_cast<std::size_t>(i) < steps_.size() ? i : steps_.size() - 1]();
  }

 private:
  std::vector<Step> steps_;
  std::atomic<int> calls_{0};
  std::mutex mutex_;
  std::vector<std::int64_t> times_;
};

void WaitForCalls(ScriptedWorker& worker, int n) {
  const std::int64_t giveUp = MonotonicMicroseconds() + kGenerous;
  while (worker.Calls() < n && MonotonicMicroseconds() < giveUp) SleepMilliseconds(5);
  ASSERT_GE(worker.Calls(), n);
}

TEST(BackgroundWorker, AskedWaitIsRoundedUpToWholePasses) {
  ScriptedWorker worker(false, {[] { return 250; }});
  worker.Start();
  WaitForCalls(worker, 2);
  // 250 -> 150 -> 50 -> 0: the next piece comes three 100 ms passes later.
  EXPECT_GE(worker.CallTime(1) - worker.CallTime(0), 300000);
}

TEST(BackgroundWorker, StartedPausedDoesNoWorkUntilResumed) {
  ScriptedWorker worker(true, {[] { return 0; }});
  worker.Start();
  ASSERT_TRUE(worker.Pause(10));  // acknowledged: the loop has made passes
  EXPECT_EQ(worker.Calls(), 0);
  ASSERT_TRUE(worker.Resume(10));
  EXPECT_TRUE(worker.called.Wait(kGenerous));
  // Acknowledgements are never cleared: a second pause answers at once.
  EXPECT_TRUE(worker.Pause(0));
}

// Before Start no loop runs: no call waits for an acknowledgement that
// cannot come (each would last its whole limit, a never-started worker's
// destructor too), and a pause or resume asked for meanwhile is acted on
// once the loop starts.
TEST(BackgroundWorker, RequestsBeforeStartWaitForTheLoop) {
  struct Case {
    const char* name;
    bool startPaused;
    bool pause;
    bool resume;
    bool start;
    bool works;
  } cases[] = {
      {"never started", false, false, false, false, false},
      {"resume of a worker made paused", true, false, true, true, true},
      {"pause of a worker made running", false, true, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedWorker worker(c.startPaused, {[] { return 0; }});
    const std::int64_t asked = MonotonicMicroseconds();
    if (c.pause) {
      EXPECT_FALSE(worker.Pause(30));
    }
    if (c.resume) {
      EXPECT_FALSE(worker.Resume(30));
    }
    if (!c.start) {
      EXPECT_TRUE(worker.Stop(30));
    }
    EXPECT_LT(MonotonicMicroseconds() - asked, kGenerous);
    EXPECT_EQ(worker.Calls(), 0);
    if (!c.start) continue;
    worker.Start();
    if (c.works) {
      EXPECT_TRUE(worker.called.Wait(kGenerous));
    } else {
      // The loop handles the pause on its first pass, before any piece.
      ASSERT_TRUE(worker.Pause(10));
      EXPECT_EQ(worker.Calls(), 0);
    }
  }
}

TEST(BackgroundWorker, StopWaitsForThePieceInProgress) {
  Event inPiece, finishPiece;
  ScriptedWorker worker(false, {[&] {
                                  inPiece.Signal();
                                  (void)finishPiece.Wait(kGenerous);
                                  return 0;
                                },
                                [] { return 0; }});
  worker.Start();
  ASSERT_TRUE(inPiece.Wait(kGenerous));
  EXPECT_FALSE(worker.Stop(0));  // no wait: the piece is still running
  std::atomic<int> stopResult{-1};
  std::thread stopper([&] { stopResult = worker.Stop(30) ? 1 : 0; });
  finishPiece.Signal();
  stopper.join();
  EXPECT_EQ(stopResult.load(), 1);
  EXPECT_EQ(worker.Calls(), 1);
}

TEST(BackgroundWorker, InterruptedPieceRunsAgainOnTheNextPass) {
  ScriptedWorker worker(false, {[]() -> std::int32_t { throw InterruptWorkException(); }, [] { return 100000; }});
  worker.Start();
  WaitForCalls(worker, 2);
  // The countdown was reset: well under the 1 s pause of an unexpected failure.
  EXPECT_LT(worker.CallTime(1) - worker.CallTime(0), 1000000);
}

// Collects critical lines for the test's duration.
class CapturingSink : public LogSink {
 public:
  bool IsEnabled(UStringRef<UTF8>) override { return true; }
  void Dispatch(UStringRef<UTF8> category, UStringRef<UTF8> message, bool) override {
    std::lock_guard<std::mutex> hold(mutex);
    if (AsStringView(category) == "critical") lines.emplace_back(AsStringView(message));
  }
  std::mutex mutex;
  std::vector<std::string> lines;
};

// A piece that fails unexpectedly is logged and the worker goes on (stopping
// for good would end its job for the rest of the run without a trace).
TEST(BackgroundWorker, UnexpectedFailureIsLoggedAndTheWorkerGoesOn) {
  auto sink = std::make_shared<CapturingSink>();
  auto previous = InstallLogSink(sink);
  {
    ScriptedWorker worker(false, {[]() -> std::int32_t { throw std::runtime_error("disk vanished"); },
                                  [] { return 100000; }});
    worker.Start();
    WaitForCalls(worker, 2);
    EXPECT_GE(worker.CallTime(1) - worker.CallTime(0), 1000000);
    EXPECT_TRUE(worker.Stop(10));
  }
  InstallLogSink(previous);
  std::lock_guard<std::mutex> hold(sink->mutex);
  ASSERT_EQ(sink->lines.size(), 1u);
  EXPECT_NE(sink->lines[0].find("disk vanished"), std::string::npos);
}

TEST(BackgroundWorkerPause, PausesForItsScope) {
  std::atomic<bool> paused{false};
  std::atomic<int> workWhilePaused{0};
  ScriptedWorker worker(false, {[&] {
                          if (paused.load()) workWhilePaused.fetch_add(1);
                          return 0;
                        }});
  worker.Start();
  WaitForCalls(worker, 1);
  {
    BackgroundWorkerPause pause(worker, 10);
    paused = true;
    const int calls = worker.Calls();
    SleepMilliseconds(300);
    EXPECT_EQ(worker.Calls(), calls);
    paused = false;
  }
  const int after = worker.Calls();
  WaitForCalls(worker, after + 1);
  EXPECT_EQ(workWhilePaused.load(), 0);
}

}  // namespace
