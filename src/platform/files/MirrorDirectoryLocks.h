#pragma once
// Mirror directory locks: only one worker at a time (the gather thread, a
// client-started gather, the unpacking of an archived site) may work on a
// mirrored site's directory. Locking never waits: a directory already held,
// by any thread including the caller's own, fails at once and the caller
// answers that the files are in use.
//
//   MirrorDirectoryLockToken token;
//   token.AcquireLock(siteDirectory);   // ExceptionPL when already locked
//   ... work on the directory; the token's destructor unlocks it ...
//
// Directories are told apart by their path bytes: two spellings of one
// directory (through a symbolic link, say) are two different locks, and a
// directory inside a locked one can be locked on its own.
#include <set>

#include "platform/locations/FileLocation.h"
#include "platform/threads/Locks.h"

// The process's set of locked directories.
class MirrorDirectoryLockSet {
 public:
  // Created on first use; lives until the process ends.
  static MirrorDirectoryLockSet& Instance();

  // Removes the location when it is in the set.
  void Unlock(const FileLocation& location);

 private:
  friend void MirrorDirectoryLock(MirrorDirectoryLockSet& set, const FileLocation& location);
  MirrorDirectoryLockSet() = default;

  RecursiveMutex mutex_;
  std::set<FileLocation> locked_;  // guarded by mutex_
};

// Adds the location to the set; ExceptionPL "MirrorDirectoryLock: Cannot
// acquire lock... already locked" when it is already there.
void MirrorDirectoryLock(MirrorDirectoryLockSet& set, const FileLocation& location);

// Holds one directory of the set from AcquireLock until destruction.
class MirrorDirectoryLockToken {
 public:
  MirrorDirectoryLockToken() = default;
  ~MirrorDirectoryLockToken();
  MirrorDirectoryLockToken(const MirrorDirectoryLockToken&) = delete;
  MirrorDirectoryLockToken& operator=(const MirrorDirectoryLockToken&) = delete;

  // Locks the directory; the set's exception passes on and leaves the token
  // unlocked. A token that already holds a lock raises ExceptionPL
  // "MirrorDirectoryLockToken: AcquireLock called when it is already locked"
  // and keeps its lock.
  void AcquireLock(const FileLocation& location);

  bool IsLocked() const { return locked_; }

 private:
  bool locked_ = false;
  FileLocation location_;
};
