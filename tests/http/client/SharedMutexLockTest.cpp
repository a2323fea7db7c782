#include "http/client/SharedMutexLock.h"

#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "platform/threads/Locks.h"

namespace {

// Whether another thread could take the mutex now.
bool FreeForOthers(pthread_mutex_t& mutex) {
  bool free = false;
  std::thread probe([&] {
    if (pthread_mutex_trylock(&mutex) == 0) {
      free = true;
      pthread_mutex_unlock(&mutex);
    }
  });
  probe.join();
  return free;
}

class SharedMutexLockTest : public ::testing::Test {
 protected:
  SharedMutexLockTest() { RecursiveMutex::InitAlias(mutex_); }
  ~SharedMutexLockTest() override { DestroyMutexAlias(mutex_); }
  pthread_mutex_t mutex_;
};

TEST_F(SharedMutexLockTest, LastCopyReleasesTheMutex) {
  {
    SharedMutexLock hold(mutex_);
    EXPECT_FALSE(FreeForOthers(mutex_));
  }
  EXPECT_TRUE(FreeForOthers(mutex_));

  std::optional<SharedMutexLock> first(std::in_place, mutex_);
  std::optional<SharedMutexLock> second(std::in_place, *first);
  std::optional<SharedMutexLock> third(std::in_place, *second);
  first.reset();
  EXPECT_FALSE(FreeForOthers(mutex_));
  third.reset();
  EXPECT_FALSE(FreeForOthers(mutex_));
  second.reset();
  EXPECT_TRUE(FreeForOthers(mutex_));
}

TEST_F(SharedMutexLockTest, HolderThreadMayLockAgain) {
  SharedMutexLock outer(mutex_);
  {
    SharedMutexLock inner(mutex_);  // a recursive mutex: no deadlock
  }
  EXPECT_FALSE(FreeForOthers(mutex_));
}

}  // namespace
