/*
 * Shares one lock among copies through a count made only when first needed.
 */
#include "http/client/SharedMutexLock.h"

void SharedMutexLock::Init(pthread_mutex_t& mutex) {
  count_ = nullptr;
  mutex_ = &mutex;
  pthread_mutex_lock(mutex_);
}

SharedMutexLock::SharedMutexLock(const SharedMutexLock& other) : mutex_(other.mutex_) {
  auto& source = const_cast<SharedMutexLock&>(other);
  // The source becomes 1, then this copy makes it 2; destroying either leaves 1, and the last
  // unlocks.
  if (source.count_ == nullptr) source.count_ = new std::uint32_t(1);
  count_ = source.count_;
  ++*count_;
}

SharedMutexLock::~SharedMutexLock() {
  if (count_ != nullptr && *count_ != 1) {
    --*count_;
    return;
  }
  pthread_mutex_unlock(mutex_);
  if (count_ != nullptr && --*count_ == 0) delete count_;
}
