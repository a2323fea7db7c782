/*
 * Takes and frees a lock between processes by polling fcntl record locks. Acquire first wins the
 * writer file, then waits for the readers' file to be free, with one deadline over both loops.
 * Guards own the descriptors until both steps succeed, so a timeout or exception closes them; only
 * then does one move to descriptor_, whose value alone tells whether the lock is held.
 */
#include "platform/files/FileWriteLock.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "foundation/system/Clock.h"
#include "platform/files/FileErrors.h"

namespace {

// Waiting for a lock held elsewhere polls at this interval instead of spinning.
constexpr useconds_t RetryPauseMicroseconds = 1000;

// Extends the last name, so base /a/b gives /a/b.write beside it. Raw and text locations each keep
// their own form.
FileLocation WithSuffix(const FileLocation& base, const char* suffix) {
  if (base.IsRaw()) {
    RawBytes bytes(base.Raw().Ref());
    bytes.AppendText(MakeRef<Binary8Bit>(suffix));
    return FileLocation::FromRawBytes(bytes.Ref());
  }
  CopiedUString<UTF8> text(base.Text().Ref());
  text.AppendText(MakeRef(suffix));
  return FileLocation::FromString(std::move(text));
}

FileLocation WriterFile(const FileLocation& base) { return WithSuffix(base, ".write"); }
FileLocation ReadersFile(const FileLocation& base) { return WithSuffix(base, ".read"); }

int OpenLockFile(const FileLocation& location, mode_t mode) {
  const LocalPathString path = location.ToPathString();
  int fd;
  do {
    // F_WRLCK needs a descriptor open for writing, hence O_RDWR. The mode counts only when this
    // call creates the file.
    fd = ::open(path.CStr(), O_RDWR | O_CREAT | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) RaiseOpenError(location, errno);
  return fd;
}

void CloseDescriptor(int fd) {
  // On Linux the descriptor is gone even when close reports EINTR, so it is
  // never closed twice (another thread may already have reused the number).
  ::close(fd);
}

struct flock WholeFile(short type) {
  struct flock lock{};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  // Length 0 reaches to the end of the file however far it grows, so even an empty lock file can
  // be locked.
  lock.l_len = 0;
  return lock;
}

// Closes the descriptor when the scope ends unless it was kept.
class DescriptorGuard {
 public:
  explicit DescriptorGuard(int fd) : fd_(fd) {}
  ~DescriptorGuard() {
    if (fd_ >= 0) CloseDescriptor(fd_);
  }
  DescriptorGuard(const DescriptorGuard&) = delete;
  DescriptorGuard& operator=(const DescriptorGuard&) = delete;
  int Get() const { return fd_; }
  int Keep() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

class Deadline {
 public:
  explicit Deadline(std::int64_t timeout)
      : unlimited_(timeout == FileWriteLock::NoTimeout), start_(unlimited_ ? 0 : MonotonicMicroseconds()),
        timeout_(timeout) {}
  bool Passed() const {
    if (unlimited_) return false;
    const std::int64_t now = MonotonicMicroseconds();
    // Subtracting avoids the overflow that start_ + timeout_ could meet. With start 1000 and
    // timeout 500, 1500 is still in time and 1501 is not; a clock behind the start counts as
    // passed.
    return now < start_ || now - start_ > timeout_;
  }

 private:
  bool unlimited_;
  std::int64_t start_;
  std::int64_t timeout_;
};

}  // namespace

[[noreturn]] void RaiseOpenError(const FileLocation& location, int errorNumber) {
  // perror prints the text for errno, which may have changed since the failure.
  errno = errorNumber;
  std::perror("OpenError");
  FileIOError::FromErrno(location, errorNumber);
  throw FileIOError(location, errorNumber);
}

[[noreturn]] void RaiseLockError(const FileLocation& location, int errorNumber) {
  errno = errorNumber;
  std::perror("LockError");
  throw FileIOError(location, errorNumber);
}

bool IsWriteLockHeld(const FileLocation& base) {
  const FileLocation writer = WriterFile(base);
  DescriptorGuard fd(OpenLockFile(writer, 0600));
  // A shared probe conflicts only with an exclusive lock; F_GETLK sets the type to F_UNLCK when
  // nothing conflicts.
  struct flock probe = WholeFile(F_RDLCK);
  int rc;
  do {
    rc = ::fcntl(fd.Get(), F_GETLK, &probe);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) {
    // Saved first, because close may overwrite errno.
    const int error = errno;
    CloseDescriptor(fd.Keep());
    RaiseLockError(writer, error);
  }
  return probe.l_type != F_UNLCK;
}

FileWriteLock::FileWriteLock(const FileLocation& base, std::int64_t timeout) : base_(base) { Acquire(timeout); }

FileWriteLock::~FileWriteLock() {
  try {
    Release();
  } catch (...) {
    // The descriptor was closed by Release; the record lock went with it.
  }
}

bool FileWriteLock::Acquire(std::int64_t timeout) {
  if (descriptor_ >= 0) return true;
  const FileLocation writerLocation = WriterFile(base_);
  const FileLocation readersLocation = ReadersFile(base_);
  DescriptorGuard writer(OpenLockFile(writerLocation, 0600));
  DescriptorGuard readers(OpenLockFile(readersLocation, 0600));
  const Deadline deadline(timeout);

  // The writer file: exclusive, without blocking.
  for (;;) {
    struct flock lock = WholeFile(F_WRLCK);
    if (::fcntl(writer.Get(), F_SETLK, &lock) == 0) break;
    const int error = errno;
    if (error == EINTR) continue;
    if (deadline.Passed()) return false;
    // Both numbers mean that another process holds a conflicting lock.
    if (error != EAGAIN && error != EACCES) RaiseLockError(writerLocation, error);
    ::usleep(RetryPauseMicroseconds);
  }

  // With the writer file ours, wait until no reader holds the readers' file.
  // Giving up closes the writer file, which drops the lock just taken.
  for (;;) {
    // Probing as a writer makes shared locks count as conflicts; F_GETLK takes no lock itself.
    struct flock probe = WholeFile(F_WRLCK);
    if (::fcntl(readers.Get(), F_GETLK, &probe) == 0) {
      if (probe.l_type == F_UNLCK) break;
      if (deadline.Passed()) return false;
    } else {
      const int error = errno;
      if (error != EINTR && error != EAGAIN) {
        if (deadline.Passed()) return false;
        if (error != EACCES) RaiseLockError(readersLocation, error);
      }
    }
    ::usleep(RetryPauseMicroseconds);
  }

  // The readers' descriptor closes on return; the writer's must stay open to keep the lock.
  descriptor_ = writer.Keep();
  return true;
}

bool FileWriteLock::LockPath(const FileLocation& base, std::int64_t timeout) {
  // With the same base a held lock is kept, and Acquire returns at once.
  if (base != base_) {
    Release();
    base_ = base;
  }
  return Acquire(timeout);
}

void FileWriteLock::Release() {
  if (descriptor_ < 0) return;
  DescriptorGuard fd(descriptor_);
  // Cleared before unlocking, so a throw below still leaves the object not held while the guard
  // closes the file.
  descriptor_ = -1;
  for (;;) {
    struct flock unlock = WholeFile(F_UNLCK);
    if (::fcntl(fd.Get(), F_SETLK, &unlock) == 0) return;
    const int error = errno;
    if (error == EINTR || error == EAGAIN || error == EACCES) continue;
    RaiseLockError(WriterFile(base_), error);
  }
}

// Also narrows files that existed before, whose mode the open left alone.
void FileWriteLock::SetFileModes() {
  if (descriptor_ < 0) return;
  for (const FileLocation& file : {WriterFile(base_), ReadersFile(base_)}) {
    try {
      (void)::chmod(file.ToPathString().CStr(), 0600);
    } catch (...) {
      // Mode changes are best effort.
    }
  }
}
