/*
 * Holds the steps that bring a report to disk whole: directories are made, data goes to a
 * temporary file, and that file is moved onto its target. DurableReportFile is driven in the order
 * SetLocations, Begin, ReceiveRange, End; the target is touched only in End, so a report dropped
 * before then leaves it as it was.
 */
#include "forwarding/ReportStorage.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/FileErrors.h"
#include "platform/FileReaders.h"
#include "platform/FileSinks.h"

void SyncDirectory(const FileLocation& directory) {
  const LocalPathString path = directory.ToPathString();
  int fd;
  do {
    fd = ::open(path.CStr(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) FileIOError::FromErrno(directory, errno);
  const int result = ::fsync(fd);
  // Saved at once, since close may overwrite errno.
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
  // The search starts at 1 to step over a leading slash: "/a/b" makes "/a", then "/a/b".
  for (std::size_t slash = full.find('/', 1);; slash = full.find('/', slash + 1)) {
    const std::string prefix = slash == std::string::npos ? full : full.substr(0, slash);
    if (!prefix.empty() && ::mkdir(prefix.c_str(), mode) != 0 && errno != EEXIST) {
      FileIOError::FromErrno(FileLocation(MakeRef(prefix)), errno);
    }
    if (slash == std::string::npos) break;
  }
  // mkdir reports EEXIST for a plain file too, so the final path is checked once more.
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

DurableReportFile::DurableReportFile() = default;
DurableReportFile::~DurableReportFile() = default;  // TemporaryFile deletes an uncommitted file

void DurableReportFile::SetLocations(const FileLocation& target, const FileLocation& temporaryDirectory) {
  writer_.reset();
  file_.reset();
  target_ = target;
  temporaryDirectory_ = temporaryDirectory;
}

void DurableReportFile::Begin() {
  writer_.reset();
  file_ = std::make_unique<TemporaryFile>(temporaryDirectory_);
  writer_ = std::make_unique<FileWriter>(file_->Path(), 0);
}

void DurableReportFile::ReceiveRange(const std::uint8_t* begin, const std::uint8_t* end) {
  if (begin < end) writer_->Receive(begin, end);
}

void DurableReportFile::End() {
  // The writer goes first, so that nothing still holds the file open for writing when it is moved.
  writer_.reset();
  file_->CommitByMove(target_);  // flushes the file before the rename
  file_.reset();
  // The rename is sure to outlast a crash only once the directory holding the new name is flushed.
  SyncDirectory(target_.Parent());
}
