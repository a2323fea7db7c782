/*
 * Writers share the mutex and a sweep takes it exclusively, each for the lifetime of its scoped
 * object.
 */
#include "gather/GatherCacheLock.h"

GatherCacheLock& GatherCacheLock::Instance() {
  static GatherCacheLock lock;
  return lock;
}

GatherCacheLock::Writing::Writing(GatherCacheLock& lock) : lock_(lock) { lock_.mutex_.lock_shared(); }

GatherCacheLock::Writing::~Writing() { lock_.mutex_.unlock_shared(); }

GatherCacheLock::Sweeping::Sweeping(GatherCacheLock& lock) : lock_(lock) {
  // Trying first lets sweepWaits run before this thread blocks.
  if (lock_.mutex_.try_lock()) return;
  if (lock_.sweepWaits) lock_.sweepWaits();
  lock_.mutex_.lock();
}

GatherCacheLock::Sweeping::~Sweeping() { lock_.mutex_.unlock(); }
