#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/threads/Locks.h"

namespace {

bool TryLockFromAnotherThread(RecursiveLock& lock) {
  bool taken = false;
  std::thread other([&] {
    RecursiveLock* held = lock.TryLock();
    taken = held != nullptr;
    RecursiveLock::Unlock(held);
  });
  other.join();
  return taken;
}

TEST(RecursiveLock, EachHoldNeedsItsOwnUnlockBeforeAnotherThreadGetsIt) {
  RecursiveLock lock;
  RecursiveLock* a = lock.Lock();
  RecursiveLock* b = lock.Lock();
  RecursiveLock* c = lock.TryLock();  // by the holder: one more hold
  ASSERT_EQ(c, &lock);

  std::atomic<bool> acquired{false};
  std::thread waiter([&] {
    RecursiveLockGuard hold(lock);
    acquired = true;
  });
  for (RecursiveLock* held : {a, b}) {
    RecursiveLock::Unlock(held);
    EXPECT_FALSE(TryLockFromAnotherThread(lock));
    EXPECT_FALSE(acquired.load());
  }
  RecursiveLock::Unlock(c);
  waiter.join();
  EXPECT_TRUE(acquired.load());
  EXPECT_TRUE(TryLockFromAnotherThread(lock));
}

TEST(RecursiveLock, NullAndMovedFromGuardsReleaseNothing) {
  RecursiveLock lock;
  RecursiveLock::Unlock(nullptr);
  {
    RecursiveLockGuard outer(lock);
    RecursiveLockGuard moved(std::move(outer));
    EXPECT_FALSE(outer.Holds());
    EXPECT_TRUE(moved.Holds());
    {
      // A failed try (taken on another thread) hands back null.
      std::thread other([&] {
        RecursiveLockGuard attempt = RecursiveLockGuard::Try(lock);
        EXPECT_FALSE(attempt.Holds());
      });
      other.join();
    }
    EXPECT_FALSE(TryLockFromAnotherThread(lock));
  }
  EXPECT_TRUE(TryLockFromAnotherThread(lock));
}

TEST(RecursiveMutex, IsReentrantThroughNestedScopedLocks) {
  RecursiveMutex mutex;
  int counter = 0;
  auto work = [&] {
    for (int i = 0; i < 1000; ++i) {
      ScopedMutexLock outer(mutex);
      ScopedMutexLock inner(mutex);
      ++counter;
    }
  };
  std::thread t1(work), t2(work);
  t1.join();
  t2.join();
  EXPECT_EQ(counter, 2000);
}

TEST(MutexGuarded, ConcurrentUpdatesAreNotLost) {
  MutexGuarded<std::vector<int>> guarded;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) guarded.Lock()->push_back(t);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(guarded.Lock()->size(), 2000u);
}

}  // namespace
