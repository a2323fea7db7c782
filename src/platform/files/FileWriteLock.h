#pragma once
// A writer lock between processes, over two files next to a base location B:
//
//   B.write  the writer holds an exclusive record lock on it (fcntl, whole
//            file) for as long as it holds the lock, through an open descriptor;
//   B.read   readers hold shared record locks on it; a writer only tests it.
//
// Both files are created on demand and stay on disk when the lock is
// released: only the record locks come and go, and the operating system drops
// them with the process, so a crash never leaves the lock held.
//
//   FileWriteLock lock;
//   if (!lock.LockPath(FileLocation::Child(dir, MakeRef(".HostIDAccess")), 0)) {
//     // another process holds it
//   }
//
// Caveat: record locks belong to the process, not to a descriptor. A second
// FileWriteLock on the same base in the same process succeeds too, and closing
// any descriptor of B.write in the process (IsWriteLockHeld opens and closes
// one) drops the process's lock. So IsWriteLockHeld is only asked while the
// process does not hold the lock itself.
#include <cstdint>
#include <limits>

#include "platform/locations/FileLocation.h"

class FileWriteLock {
 public:
  // A timeout of this value waits without limit.
  static constexpr std::int64_t NoTimeout = std::numeric_limits<std::int64_t>::max();

  // An empty lock: no base, not held.
  FileWriteLock() = default;
  // Stores the base and tries to take the lock within the timeout
  // (microseconds); IsHeld() tells whether it succeeded.
  FileWriteLock(const FileLocation& base, std::int64_t timeout);
  // Releases the lock when held; errors are swallowed.
  ~FileWriteLock();
  FileWriteLock(const FileWriteLock&) = delete;
  FileWriteLock& operator=(const FileWriteLock&) = delete;

  // Takes the writer lock: true at once when this object already holds it,
  // false when the timeout passed while another process held the writer file
  // or a reader held the readers' file. Waiting retries every millisecond.
  // The file exceptions of RaiseOpenError and RaiseLockError otherwise.
  bool Acquire(std::int64_t timeout);
  // Switches to another base (releasing the lock on the old one), then Acquire.
  bool LockPath(const FileLocation& base, std::int64_t timeout);
  // Unlocks and closes the writer file when held; nothing otherwise.
  void Release();
  // When held, restricts both files to their owner (0600); errors are ignored.
  void SetFileModes();

  bool IsHeld() const { return descriptor_ >= 0; }
  const FileLocation& Base() const { return base_; }

 private:
  int descriptor_ = -1;
  FileLocation base_;
};

// True when another process holds the writer lock on base's writer file.
bool IsWriteLockHeld(const FileLocation& base);

// The file exception for a failed open of `location` with the error number,
// after the system's error text went to standard error with the prefix
// "OpenError": FilePermissionError (EPERM, EACCES), FileNotFoundError
// (ENOENT), FileLockError (EAGAIN), FileResourceError (ENOMEM, ENFILE,
// EMFILE), DirectoryNotFoundError (ENOTDIR, ENAMETOOLONG), FileIOError else.
[[noreturn]] void RaiseOpenError(const FileLocation& location, int errorNumber);
// FileIOError for a failed record-lock call, after the prefix "LockError".
[[noreturn]] void RaiseLockError(const FileLocation& location, int errorNumber);
