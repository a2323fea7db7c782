#include "relay/ThreadList.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "RelayTestSupport.h"
#include "platform/Event.h"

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
  const std::size_t before = ProcessThreads();
  Event release;
  Event running;
  list.RunInNewThread([&] {
    running.Signal();
    (void)release.Wait(UnlimitedWaitAbove + 1);
  });
  ASSERT_TRUE(Eventually(running));
  std::atomic<int> finished{0};
  for (int i = 0; i < 3; ++i) list.RunInNewThread([&] { ++finished; });
  // Three finished jobs and one running, none reaped yet by anyone but the
  // starts themselves.
  ASSERT_TRUE(ThreadsDownTo(before + 1));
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

}  // namespace
