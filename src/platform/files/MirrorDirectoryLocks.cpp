/*
 * Tokens lock a directory by inserting its location into one process-wide set under a mutex and
 * unlock it by erasing the entry, so membership alone is the lock.
 */
#include "platform/files/MirrorDirectoryLocks.h"

#include "foundation/errors/Exceptions.h"

MirrorDirectoryLockSet& MirrorDirectoryLockSet::Instance() {
  // Never destroyed: a token released by a thread still running at exit
  // must find the set intact.
  static MirrorDirectoryLockSet* set = new MirrorDirectoryLockSet;
  return *set;
}

void MirrorDirectoryLockSet::Unlock(const FileLocation& location) {
  ScopedMutexLock hold(mutex_);
  locked_.erase(location);
}

void MirrorDirectoryLock(MirrorDirectoryLockSet& set, const FileLocation& location) {
  ScopedMutexLock hold(set.mutex_);
  // Test and insertion are one step under the mutex, so two threads cannot both get the same
  // directory.
  if (!set.locked_.insert(location).second) {
    throw ExceptionPL(MakeRef("MirrorDirectoryLock: Cannot acquire lock... already locked"));
  }
}

MirrorDirectoryLockToken::~MirrorDirectoryLockToken() {
  if (!locked_) return;
  try {
    MirrorDirectoryLockSet::Instance().Unlock(location_);
  } catch (...) {
  }
  locked_ = false;
}

void MirrorDirectoryLockToken::AcquireLock(const FileLocation& location) {
  if (locked_) throw ExceptionPL(MakeRef("MirrorDirectoryLockToken: AcquireLock called when it is already locked"));
  location_ = location;
  MirrorDirectoryLock(MirrorDirectoryLockSet::Instance(), location_);
  // Set only after the call returned: had it thrown, the destructor would otherwise erase the
  // entry of another holder.
  locked_ = true;
}
