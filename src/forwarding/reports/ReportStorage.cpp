#include "forwarding/reports/ReportStorage.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>

#include "platform/files/FileErrors.h"
#include "platform/files/FileSinks.h"

namespace {

std::atomic<ReportFlushFault> flushFault{nullptr};

// fsync, unless a test planted a failure for this flush: 0 or the error.
int Flush(int descriptor, const FileLocation& flushed, bool directory) {
  if (const ReportFlushFault fault = flushFault.load()) {
    if (const int error = fault(flushed, directory)) return error;
  }
  return ::fsync(descriptor) == 0 ? 0 : errno;
}

// Reports are small: one write usually takes a whole one.
constexpr std::size_t kWriteBlock = 64 * 1024;

}  // namespace

void SetReportFlushFaultForTesting(ReportFlushFault fault) { flushFault.store(fault); }

void SyncDirectory(const FileLocation& directory) {
  const LocalPathString path = directory.ToPathString();
  int fd;
  do {
    fd = ::open(path.CStr(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) FileIOError::FromErrno(directory, errno);
  const int error = Flush(fd, directory, true);
  ::close(fd);
  // Some file systems cannot flush a directory (EINVAL); their renames are
  // as durable as they get.
  if (error != 0 && error != EINVAL) FileIOError::FromErrno(directory, error);
}

void MakeDirectories(const FileLocation& directory, std::uint32_t mode) {
  const LocalPathString path = directory.ToPathString();
  const std::string full(path.CStr());
  struct stat status {};
  if (::stat(full.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) return;
  for (std::size_t slash = full.find('/', 1);; slash = full.find('/', slash + 1)) {
    const std::string prefix = slash == std::string::npos ? full : full.substr(0, slash);
    if (!prefix.empty() && ::mkdir(prefix.c_str(), mode) != 0 && errno != EEXIST) {
      FileIOError::FromErrno(FileLocation(MakeRef(prefix)), errno);
    }
    if (slash == std::string::npos) break;
  }
  if (::stat(full.c_str(), &status) != 0) FileIOError::FromErrno(directory, errno);
  if (!S_ISDIR(status.st_mode)) throw FileFoundError(directory, ENOTDIR);
}

bool DeleteFileIfPresent(const FileLocation& location) {
  const LocalPathString path = location.ToPathString();
  if (::unlink(path.CStr()) == 0) return true;
  if (errno == ENOENT) return false;
  FileIOError::FromErrno(location, errno);
  return false;
}

namespace {

// One directory's group commit: the flush generation asked for and the one
// finished, and the failure of the last flush.
struct SharedSync {
  std::mutex mutex;
  std::condition_variable changed;
  std::uint64_t requested = 0;
  std::uint64_t finished = 0;
  bool running = false;
  std::uint64_t failedUpTo = 0;
  int failure = 0;
};

SharedSync& SharedSyncFor(const std::string& path) {
  static std::mutex mutex;
  static std::map<std::string, std::unique_ptr<SharedSync>> syncs;
  std::lock_guard<std::mutex> hold(mutex);
  std::unique_ptr<SharedSync>& sync = syncs[path];
  if (!sync) sync = std::make_unique<SharedSync>();
  return *sync;
}

}  // namespace

void SyncDirectoryShared(const FileLocation& directory) {
  const std::string path(directory.ToPathString().CStr());
  SharedSync& sync = SharedSyncFor(path);
  std::unique_lock<std::mutex> hold(sync.mutex);
  // Only a flush that starts after this point covers the caller's rename.
  const std::uint64_t mine = ++sync.requested;
  while (sync.finished < mine) {
    if (sync.running) {
      sync.changed.wait(hold);
      continue;
    }
    sync.running = true;
    const std::uint64_t covers = sync.requested;
    hold.unlock();
    int failure = 0;
    try {
      SyncDirectory(directory);
    } catch (const FileIOError& error) {
      failure = error.ErrorNumber() != 0 ? error.ErrorNumber() : EIO;
    }
    hold.lock();
    sync.running = false;
    sync.finished = std::max(sync.finished, covers);
    if (failure != 0) {
      sync.failedUpTo = covers;
      sync.failure = failure;
    }
    sync.changed.notify_all();
  }
  if (sync.failure != 0 && sync.failedUpTo >= mine) {
    const int failure = sync.failure;
    hold.unlock();
    FileIOError::FromErrno(directory, failure);
  }
}

DurableReportFile::DurableReportFile() = default;

DurableReportFile::~DurableReportFile() { Abandon(); }

void DurableReportFile::Abandon() noexcept {
  pending_.clear();
  if (descriptor_ >= 0) {
    ::close(descriptor_);
    descriptor_ = -1;
  }
  if (!temporary_.IsEmpty()) {
    try {
      DeleteFileIfPresent(temporary_);
    } catch (...) {
    }
    temporary_ = FileLocation();
  }
}

void DurableReportFile::SetLocations(const FileLocation& target, const FileLocation& temporaryDirectory) {
  Abandon();
  target_ = target;
  temporaryDirectory_ = temporaryDirectory;
}

void DurableReportFile::Begin() {
  Abandon();
  // mkostemp makes the file (mode 0600, never an existing one) and hands
  // back its descriptor, so the report is written without a second open.
  std::string pattern(temporaryDirectory_.ToPathString().CStr());
  pattern += '/';
  pattern += TemporaryFilePrefix;
  pattern += "XXXXXX";
  const int descriptor = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (descriptor < 0) throw CreateUniqueFileLocationFailed(errno);
  descriptor_ = descriptor;
  temporary_ = FileLocation::FromLocalPath(pattern.c_str());
}

void DurableReportFile::ReceiveRange(const std::uint8_t* begin, const std::uint8_t* end) {
  if (begin >= end) return;
  pending_.insert(pending_.end(), begin, end);
  if (pending_.size() >= kWriteBlock) WritePending();
}

void DurableReportFile::WritePending() {
  std::size_t at = 0;
  while (at < pending_.size()) {
    const ssize_t wrote = ::write(descriptor_, pending_.data() + at, pending_.size() - at);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) FileIOError::FromErrno(temporary_, wrote < 0 ? errno : EIO);
    at += static_cast<std::size_t>(wrote);
  }
  pending_.clear();
}

void DurableReportFile::End() {
  WritePending();
  // The bytes are on the disk before the name points at them.
  FileIOError::FromErrno(temporary_, Flush(descriptor_, temporary_, false));
  const int closed = ::close(descriptor_);
  descriptor_ = -1;
  if (closed != 0 && errno != EINTR) FileIOError::FromErrno(temporary_, errno);
  const LocalPathString from = temporary_.ToPathString();
  const LocalPathString to = target_.ToPathString();
  if (::rename(from.CStr(), to.CStr()) != 0) FileIOError::FromErrno(target_, errno);
  temporary_ = FileLocation();
  try {
    SyncDirectoryShared(target_.Parent());
  } catch (...) {
    // The sender is told the report failed and sends it again: the copy
    // whose name may not survive a crash goes, so it is not forwarded twice.
    try {
      DeleteFileIfPresent(target_);
    } catch (...) {
    }
    throw;
  }
}
