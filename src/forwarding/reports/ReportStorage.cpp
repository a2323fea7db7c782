#include "forwarding/reports/ReportStorage.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>

#include "platform/files/FileErrors.h"
#include "platform/files/FileReaders.h"
#include "platform/files/FileSinks.h"
#include "platform/locations/TemporaryLocations.h"

void SyncDirectory(const FileLocation& directory) {
  const LocalPathString path = directory.ToPathString();
  int fd;
  do {
    fd = ::open(path.CStr(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) FileIOError::FromErrno(directory, errno);
  const int result = ::fsync(fd);
  const int error = errno;
  ::close(fd);
  // Some file systems cannot flush a directory (EINVAL); their renames are
  // as durable as they get.
  if (result != 0 && error != EINVAL) FileIOError::FromErrno(directory, error);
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
  writer_.reset();
  if (file_) {
    try {
      file_->Close();
    } catch (...) {
    }
    file_.reset();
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
  temporary_ = CreateUniqueFile(temporaryDirectory_, MakeRef(TemporaryFilePrefix));
  file_ = std::make_unique<UnixPlatform::FileWritingPath>();
  file_->OpenExisting(temporary_);
  writer_ = std::make_unique<FileWriter>(*file_, 0);
}

void DurableReportFile::ReceiveRange(const std::uint8_t* begin, const std::uint8_t* end) {
  if (begin < end) writer_->Receive(begin, end);
}

void DurableReportFile::End() {
  writer_.reset();
  file_->Sync();  // the bytes are on the disk before the name points at them
  file_->Close();
  file_.reset();
  const LocalPathString from = temporary_.ToPathString();
  const LocalPathString to = target_.ToPathString();
  if (::rename(from.CStr(), to.CStr()) != 0) FileIOError::FromErrno(target_, errno);
  temporary_ = FileLocation();
  SyncDirectoryShared(target_.Parent());
}
