#pragma once
// A scope-bound hold on a plain recursive pthread mutex that may be copied:
// the mutex is released only when the last copy goes. Copies share a count
// that is not locked, so all copies of one hold stay on the thread that took
// it (in practice they live on the locking function's stack).
//
//   pthread_mutex_t mutex;
//   RecursiveMutex::InitAlias(mutex);
//   { SharedMutexLock hold(mutex); SharedMutexLock again = hold; ... }   // unlocked here
#include <pthread.h>

#include <cstdint>

class SharedMutexLock {
 public:
  // Locks, waiting as long as another thread holds the mutex.
  explicit SharedMutexLock(pthread_mutex_t& mutex) { Init(mutex); }
  SharedMutexLock(const SharedMutexLock& other);
  SharedMutexLock& operator=(const SharedMutexLock&) = delete;
  ~SharedMutexLock();

  void Init(pthread_mutex_t& mutex);

 private:
  std::uint32_t* count_ = nullptr;  // absent until the first copy
  pthread_mutex_t* mutex_ = nullptr;
};
