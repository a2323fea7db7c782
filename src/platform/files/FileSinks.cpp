#include "platform/files/FileSinks.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/files/FileErrors.h"
#include "platform/files/FileOperations.h"
#include "platform/files/FileRetry.h"
#include "platform/files/FileStats.h"
#include "platform/locations/TemporaryLocations.h"

namespace {

constexpr int kCreateAttempts = 6;

// Deletes whatever file is at the location; a failure only leaves the file.
void DeleteFileIfExistsQuietly(const FileLocation& location) noexcept {
  try {
    if (!location.IsEmpty() && Exists(location)) DeleteFile(location);
  } catch (...) {
  }
}

// Makes a completed rename durable: the new directory entry reaches the disk
// with the flush of the directory that holds it. The file's content is
// already flushed, so a failure here cannot expose a partial file; it is not
// reported.
void SyncParentDirectoryQuietly(const FileLocation& entry) noexcept {
  try {
    const LocalPathString path = entry.Parent().ToPathString();
    int fd;
    do {
      fd = ::open(path.CStr(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
  } catch (...) {
  }
}

}  // namespace

// ---- FileDataSink ----------------------------------------------------------

void FileDataSink::SetPath(UnixPlatform::FileWritingPath& path, std::uint64_t start) {
  path_ = &path;
  start_ = start;
}

void FileDataSink::Begin() {
  if (path_ == nullptr) throw FileNotOpenError(FileLocation(), 0);
  writer_.Init(*path_, start_);
}

void FileDataSink::ReceiveRange(const std::uint8_t* begin, const std::uint8_t* end) { writer_.Receive(begin, end); }

void FileDataSink::End() {
  if (noSync_ == 0 && path_ != nullptr) path_->Sync();
}

// ---- FileReplacingDataSink -------------------------------------------------

FileReplacingDataSink::~FileReplacingDataSink() { Abandon(); }

void FileReplacingDataSink::SetLocations(const FileLocation& target, const FileLocation& temporaryPlace) {
  Abandon();
  target_ = target;
  directory_ = temporaryPlace;
}

void FileReplacingDataSink::Begin() {
  // A second Begin without End starts the stream over.
  Abandon();
  if (target_.IsEmpty()) throw EmptyFileLocationError(0);
  const FileLocation& place = directory_.IsEmpty() ? target_ : directory_;
  for (int attempt = 1;; ++attempt) {
    try {
      temporary_ = CreateUniqueFileNear(place, MakeRef(TemporaryFilePrefix));
      path_.OpenTruncated(temporary_);
      writer_.Init(path_, 0);
      return;
    } catch (...) {
      Abandon();
      if (attempt == kCreateAttempts) throw;
    }
  }
}

void FileReplacingDataSink::ReceiveRange(const std::uint8_t* begin, const std::uint8_t* end) {
  if (!path_.IsOpen()) throw FileNotOpenError(target_, 0);
  writer_.Receive(begin, end);
}

void FileReplacingDataSink::End() {
  if (!path_.IsOpen()) throw FileNotOpenError(target_, 0);
  // The content must be on the disk before the rename makes it the target's.
  path_.Sync();
  path_.Close();
  ForceMoveFile(temporary_, target_);
  temporary_ = FileLocation();
  SyncParentDirectoryQuietly(target_);
}

void FileReplacingDataSink::Abandon() noexcept {
  try {
    path_.Close();
  } catch (...) {
  }
  writer_.Core().Clear();
  if (!temporary_.IsEmpty()) {
    DeleteFileIfExistsQuietly(temporary_);
    temporary_ = FileLocation();
  }
}

// ---- TemporaryFile ---------------------------------------------------------

TemporaryFile::TemporaryFile() : location_(CreateUniqueFileInTemporaryDirectory(MakeRef(TemporaryFilePrefix))) {
  try {
    path_.OpenTruncated(location_);
  } catch (...) {
    DeleteFileIfExistsQuietly(location_);
    throw;
  }
}

TemporaryFile::TemporaryFile(const FileLocation& directory)
    : location_(CreateUniqueFile(directory, MakeRef(TemporaryFilePrefix))) {
  try {
    path_.OpenTruncated(location_);
  } catch (...) {
    DeleteFileIfExistsQuietly(location_);
    throw;
  }
}

TemporaryFile::~TemporaryFile() {
  if (!done_) {
    try {
      Discard();
    } catch (...) {
    }
  }
  try {
    path_.Close();
  } catch (...) {
  }
}

void TemporaryFile::CloseForCommit() {
  if (!path_.IsOpen()) return;
  path_.Sync();
  path_.Close();
}

void TemporaryFile::Commit(const FileLocation& destination) {
  CloseForCommit();
  ForceMoveFileWithRetry(location_, destination);
  done_ = true;
  SyncParentDirectoryQuietly(destination);
}

void TemporaryFile::CommitByMove(const FileLocation& destination) {
  CloseForCommit();
  MoveFileWithRetry(location_, destination);
  done_ = true;
  SyncParentDirectoryQuietly(destination);
}

void TemporaryFile::Discard() {
  done_ = true;
  try {
    path_.Close();
  } catch (...) {
    DeleteFile(location_);
    throw;
  }
  DeleteFile(location_);
}

// ---- SharedTemporaryFile ---------------------------------------------------

SharedTemporaryFile::DescriptorRecord::~DescriptorRecord() {
  if (descriptor != 0 && descriptor != -1) ::close(descriptor);
}

SharedTemporaryFile::LocationRecord::~LocationRecord() { DeleteFileIfExistsQuietly(location); }

SharedTemporaryFile::SharedTemporaryFile(const FileLocation& location)
    : descriptor_(new DescriptorRecord), location_(new LocationRecord(location)) {}
