#include "platform/threads/Locks.h"

#include <time.h>

// ---- RecursiveLock ----

RecursiveLock::RecursiveLock() {
  int rc = pthread_mutex_init(&mutex_, nullptr);
  if (rc != 0) throw UnixPlatform::MutexError(rc);
  // No timed wait is ever made on this condition; the monotonic clock is set
  // only so that every condition of the system uses one clock.
  pthread_condattr_t attributes;
  rc = pthread_condattr_init(&attributes);
  if (rc == 0) {
    rc = pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
    if (rc == 0) rc = pthread_cond_init(&released_, &attributes);
    pthread_condattr_destroy(&attributes);
  }
  if (rc != 0) {
    pthread_mutex_destroy(&mutex_);
    throw UnixPlatform::MutexError(rc);
  }
}

RecursiveLock::~RecursiveLock() {
  pthread_mutex_destroy(&mutex_);
  pthread_cond_destroy(&released_);
}

bool RecursiveLock::CanAcquire() const { return count_ == 0 || pthread_equal(owner_, pthread_self()); }

void RecursiveLock::Acquire() {
  owner_ = pthread_self();
  ++count_;
}

bool RecursiveLock::Release() { return --count_ == 0; }

RecursiveLock* RecursiveLock::Lock() {
  int rc = pthread_mutex_lock(&mutex_);
  if (rc != 0) throw UnixPlatform::MutexError(rc);
  while (!CanAcquire()) {
    // The waiter re-tests after every wake-up: a signal wakes one waiter, but
    // another thread may have taken the lock first.
    rc = pthread_cond_wait(&released_, &mutex_);
    if (rc != 0) {
      pthread_mutex_unlock(&mutex_);
      throw UnixPlatform::MutexError(rc);
    }
  }
  Acquire();
  pthread_mutex_unlock(&mutex_);
  return this;
}

RecursiveLock* RecursiveLock::TryLock() {
  const int rc = pthread_mutex_lock(&mutex_);
  if (rc != 0) throw UnixPlatform::MutexError(rc);
  RecursiveLock* result = nullptr;
  if (CanAcquire()) {
    Acquire();
    result = this;
  }
  pthread_mutex_unlock(&mutex_);
  return result;
}

void RecursiveLock::Unlock(RecursiveLock* held) {
  if (held == nullptr) return;
  int rc = pthread_mutex_lock(&held->mutex_);
  if (rc != 0) throw UnixPlatform::MutexError(rc);
  rc = held->Release() ? pthread_cond_signal(&held->released_) : 0;
  pthread_mutex_unlock(&held->mutex_);
  if (rc != 0) throw UnixPlatform::MutexError(rc);
}

// ---- RecursiveMutex ----

void RecursiveMutex::Init() { InitAlias(mutex_); }

void RecursiveMutex::InitAlias(pthread_mutex_t& mutex) {
  pthread_mutexattr_t attributes;
  pthread_mutexattr_init(&attributes);
  pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(&mutex, &attributes);
  pthread_mutexattr_destroy(&attributes);
}

void DestroyMutexAlias(pthread_mutex_t& mutex) { pthread_mutex_destroy(&mutex); }
