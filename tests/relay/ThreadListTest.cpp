#include "platform/threads/ThreadList.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "RelayTestSupport.h"
#include "platform/threads/Event.h"

namespace {

using relaytest::Eventually;

// Reaps until only `expected` threads are left; finished threads set their
// flag a moment after their job returns.
bool ReapsDownTo(ThreadList& list, std::uint64_t expected) {
  for (int i = 0; i < 30000; ++i) {
    list.ReapFinished();
    if (list.Count() == expected) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

TEST(ThreadList, FinishedJobsAreReapedBeforeTheNextStartAndRunningOnesKept) {
  ThreadList list;
  Event release;
  Event running;
  list.RunInNewThread([&] {
    running.Signal();
    (void)release.Wait(UnlimitedWaitAbove + 1);
  });
  EXPECT_EQ(list.Count(), 1u);
  ASSERT_TRUE(Eventually(running));

  std::atomic<int> finished{0};
  for (int i = 0; i < 3; ++i) list.RunInNewThread([&] { ++finished; });
  ASSERT_TRUE(ReapsDownTo(list, 1)) << "the three finished jobs are joined and removed, the running one stays";
  EXPECT_EQ(finished.load(), 3);

  list.RunInNewThread([] {});
  EXPECT_EQ(list.Count(), 2u);

  release.Signal();
  list.JoinAll();
  EXPECT_EQ(list.Count(), 0u);
}

// The threads of this process, as the kernel counts them.
std::size_t ProcessThreads() {
  std::size_t n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    (void)entry;
    ++n;
  }
  return n;
}

// Waits until the process has no more than `count` threads: a thread that
// has ended has set its finished flag long before.
bool ThreadsDownTo(std::size_t count) {
  for (int i = 0; i < 30000; ++i) {
    if (ProcessThreads() <= count) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

TEST(ThreadList, StartingAJobReapsTheFinishedOnesFirst) {
  ThreadList list;
  Event release;
  Event running;
  list.RunInNewThread([&] {
    running.Signal();
    (void)release.Wait(UnlimitedWaitAbove + 1);
  });
  ASSERT_TRUE(Eventually(running));
  // Counted once the first job runs, so helper threads a runtime starts with
  // the process's first thread (ThreadSanitizer's, for one) are in the base.
  const std::size_t withRunning = ProcessThreads();
  std::atomic<int> finished{0};
  for (int i = 0; i < 3; ++i) list.RunInNewThread([&] { ++finished; });
  // Three finished jobs and one running, none reaped yet by anyone but the
  // starts themselves.
  ASSERT_TRUE(ThreadsDownTo(withRunning));
  EXPECT_EQ(finished.load(), 3);

  list.RunInNewThread([&] { (void)release.Wait(UnlimitedWaitAbove + 1); });
  EXPECT_EQ(list.Count(), 2u) << "the three finished jobs are joined and removed before the new one starts";

  release.Signal();
  list.JoinAll();
  EXPECT_EQ(list.Count(), 0u);
}

TEST(ThreadList, JoinAllReturnsOnlyAfterEveryJobHasReturned) {
  ThreadList list;
  list.JoinAll();  // empty: returns at once
  Event release;
  std::atomic<int> returned{0};
  for (int i = 0; i < 3; ++i) {
    list.RunInNewThread([&] {
      (void)release.Wait(UnlimitedWaitAbove + 1);
      ++returned;
    });
  }
  std::thread releaser([&] { release.Signal(); });
  list.JoinAll();
  EXPECT_EQ(returned.load(), 3);
  EXPECT_EQ(list.Count(), 0u);
  releaser.join();
}

TEST(ThreadList, ThrowingAndEmptyJobsEndQuietlyAndAreReapedLikeOthers) {
  ThreadList list;
  list.RunInNewThread([] { throw std::runtime_error("job failed"); });
  list.RunInNewThread(boost::function<void()>());
  list.RunInNewThread([] { throw 42; });
  EXPECT_TRUE(ReapsDownTo(list, 0));
}

TEST(ThreadList, DestroyingAListWaitsForItsJobs) {
  std::atomic<bool> returned{false};
  Event release;
  std::thread releaser;
  {
    ThreadList list;
    list.RunInNewThread([&] {
      (void)release.Wait(UnlimitedWaitAbove + 1);
      returned = true;
    });
    releaser = std::thread([&] { release.Signal(); });
  }
  EXPECT_TRUE(returned.load()) << "the job's Callable must not be freed under the running job";
  releaser.join();
}

// Polls until `list` has `expected` idle threads: a thread turns idle a
// moment after its job returns.
bool IdleReaches(const ThreadList& list, std::size_t expected) {
  for (int i = 0; i < 30000; ++i) {
    if (list.IdleThreads() == expected) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

TEST(RecyclingThreadList, AFinishedThreadRunsTheNextJob) {
  ThreadList list(4, std::chrono::hours(1));
  std::thread::id first;
  std::thread::id second;
  Event done;
  list.RunInNewThread([&] {
    first = std::this_thread::get_id();
    done.Signal();
  });
  ASSERT_TRUE(Eventually(done));
  ASSERT_TRUE(IdleReaches(list, 1));
  done.Reset();
  list.RunInNewThread([&] {
    second = std::this_thread::get_id();
    done.Signal();
  });
  ASSERT_TRUE(Eventually(done));
  EXPECT_EQ(first, second);
  EXPECT_EQ(list.Count(), 1u);
}

TEST(RecyclingThreadList, JobsStartAtOnceAndOnlySoManyThreadsStayIdle) {
  ThreadList list(2, std::chrono::hours(1));
  Event release;
  std::atomic<int> running{0};
  // Three jobs that wait for each other: each must have a thread of its own.
  for (int i = 0; i < 3; ++i) {
    list.RunInNewThread([&] {
      ++running;
      (void)release.Wait(UnlimitedWaitAbove + 1);
    });
  }
  for (int i = 0; i < 30000 && running.load() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(running.load(), 3);
  release.Signal();
  ASSERT_TRUE(IdleReaches(list, 2));
  EXPECT_TRUE(ReapsDownTo(list, 2)) << "the third thread ends instead of waiting";
}

TEST(RecyclingThreadList, IdleThreadsEndAfterTheirTimeout) {
  ThreadList list(4, std::chrono::milliseconds(20));
  list.RunInNewThread([] {});
  EXPECT_TRUE(ReapsDownTo(list, 0));
  EXPECT_EQ(list.IdleThreads(), 0u);
}

TEST(RecyclingThreadList, JoinAllRunsEveryJobAndEndsIdleThreads) {
  std::atomic<int> ran{0};
  ThreadList list(8, std::chrono::hours(1));
  for (int i = 0; i < 200; ++i) list.RunInNewThread([&] { ++ran; });
  list.JoinAll();  // would wait the hour if idle threads were not woken
  EXPECT_EQ(ran.load(), 200);
  EXPECT_EQ(list.Count(), 0u);
  // The list serves again after a join.
  list.RunInNewThread([&] { ++ran; });
  list.JoinAll();
  EXPECT_EQ(ran.load(), 201);
}

}  // namespace

namespace {

// A job handed to an idle thread just as its idle time runs out must still
// run, once: either the thread takes it or the thread is gone and a new one
// starts. The pauses between the jobs sweep across the 1 ms idle timeout so
// that some hand-overs meet a thread in the middle of ending.
TEST(RecyclingThreadList, AJobHandedAsTheIdleTimeoutEndsRunsOnce) {
  constexpr int Jobs = 1000;
  ThreadList list(4, std::chrono::milliseconds(1));
  std::atomic<int> ran{0};
  for (int i = 0; i < Jobs; ++i) {
    list.RunInNewThread([&] { ran.fetch_add(1); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (ran.load() <= i && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    ASSERT_EQ(ran.load(), i + 1) << "job " << i << " was lost";
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds((i % 40) * 50);
    while (std::chrono::steady_clock::now() < until) {
    }
  }
  list.JoinAll();
  EXPECT_EQ(ran.load(), Jobs);
}

}  // namespace
