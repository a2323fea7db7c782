#include "platform/files/FileReaders.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/files/FileErrors.h"
#include "platform/files/FileRetry.h"
#include "platform/files/internal/RetryLoop.h"

namespace {

constexpr std::uint64_t kUnknownSize = ~std::uint64_t{0};
// The error number that marks a read that ended before its range was full.
constexpr std::int32_t kShortRead = 90;

// The reading table is FileIOError::FromErrno; the others differ from it as
// each family of calls needs.
[[noreturn]] void RaiseReading(const FileLocation& location, int err) {
  FileIOError::FromErrno(location, err);
  throw FileIOError(location, err);  // only for err == 0, which callers never pass
}

[[noreturn]] void RaiseWriting(const FileLocation& location, int err, bool seekClass) {
  switch (err) {
    case EEXIST:
      throw FileExistsError(location, err);
    case ENOSPC:
      throw FileDiskFullError(location, err);
    case EINVAL:
      if (seekClass) throw FileSeekError(location, err);
      throw FileIOError(location, err);
    case kShortRead:
      throw FileIOError(location, err);
    default:
      RaiseReading(location, err);
  }
}

[[noreturn]] void RaiseReader(const FileLocation& location, int err) {
  switch (err) {
    case EPERM:
    case EACCES:
      throw FilePermissionError(location, err);
    case EINVAL:
      throw FileSeekError(location, err);
    case kShortRead:
      throw EndOfFileError(location, err);
    default:
      throw FileIOError(location, err);
  }
}

// pread that repeats when a signal interrupts it; -1 with errno otherwise.
ssize_t ReadAt(int fd, std::uint8_t* into, std::uint64_t count, std::uint64_t offset) {
  for (;;) {
    const ssize_t n = ::pread(fd, into, count, static_cast<off_t>(offset));
    if (n >= 0 || errno != EINTR) return n;
  }
}

ssize_t WriteAt(int fd, const std::uint8_t* from, std::uint64_t count, std::uint64_t offset) {
  for (;;) {
    const ssize_t n = ::pwrite(fd, from, count, static_cast<off_t>(offset));
    if (n >= 0 || errno != EINTR) return n;
  }
}

// An offset beyond what off_t holds can only be a caller's mistake; the
// system calls would refuse it with EINVAL.
bool OffsetFits(std::uint64_t offset) { return offset <= static_cast<std::uint64_t>(INT64_MAX); }

}  // namespace

namespace UnixPlatform {

// ---- reading path ----------------------------------------------------------

FileReadingPath::FileReadingPath() = default;

FileReadingPath::FileReadingPath(const FileLocation& location, bool flag) { Open(location, flag); }

FileReadingPath::~FileReadingPath() {
  if (descriptor_ >= 0) ::close(descriptor_);
}

void FileReadingPath::Open(const FileLocation& location, bool) {
  if (descriptor_ >= 0) Close();
  location_ = location;
  if (FileLocation::Compare(location, FileLocation(MakeRef("/proc/kmsg"))) == 0) throw FileIOError(location, 0);
  const LocalPathString path = location.ToPathString();
  int fd;
  do {
    fd = ::open(path.CStr(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) RaiseReading(location_, errno);
  descriptor_ = fd;
}

namespace {

// Closes a descriptor when the scope ends.
struct DescriptorCloser {
  int fd;
  ~DescriptorCloser() {
    if (fd >= 0) ::close(fd);
  }
};

// Whether the resolved path of an open descriptor lies inside `root`
// (itself resolved): the check for kernels without openat2.
bool ResolvesInside(int fd, const char* root) {
  char rootReal[PATH_MAX];
  char fileReal[PATH_MAX];
  if (::realpath(root, rootReal) == nullptr) return false;
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  if (::realpath(self.c_str(), fileReal) == nullptr) return false;
  const std::string_view inside(rootReal);
  const std::string_view file(fileReal);
  if (inside == "/") return true;
  return file.size() > inside.size() && file.substr(0, inside.size()) == inside && file[inside.size()] == '/';
}

}  // namespace

void FileReadingPath::OpenBeneath(const FileLocation& root, const FileLocation& location) {
  if (descriptor_ >= 0) Close();
  location_ = location;
  const LocalPathString rootPath = root.ToPathString();
  DescriptorCloser folder{-1};
  do {
    folder.fd = ::open(rootPath.CStr(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  } while (folder.fd < 0 && errno == EINTR);
  if (folder.fd < 0) RaiseReading(location_, errno);
  OpenBeneathFolder(folder.fd, rootPath, location);
}

void FileReadingPath::OpenBeneathFolder(int folder, const FileLocation& root, const FileLocation& location) {
  if (descriptor_ >= 0) Close();
  location_ = location;
  OpenBeneathFolder(folder, root.ToPathString(), location);
}

void FileReadingPath::OpenBeneathFolder(int folder, const LocalPathString& rootPath, const FileLocation& location) {
  const int error = TryOpenBeneathFolder(folder, rootPath, location);
  if (error != 0) RaiseReading(location_, error);
}

int FileReadingPath::TryOpenBeneathFolder(int folder, const LocalPathString& rootPath, const FileLocation& location) {
  if (descriptor_ >= 0) Close();
  location_ = location;
  const LocalPathString path = location.ToPathString();
  std::string_view relative(path.CStr(), path.Length());
  const std::string_view prefix(rootPath.CStr(), rootPath.Length());
  // The caller maps locations below the root; anything else is not there.
  if (relative.substr(0, prefix.size()) != prefix) return ENOENT;
  relative.remove_prefix(prefix.size());
  if (!relative.empty() && prefix != "/" && relative.front() != '/') return ENOENT;
  while (!relative.empty() && relative.front() == '/') relative.remove_prefix(1);
  // The rest of the path is its own end: it keeps the path's terminator.
  const char* const name = relative.empty() ? "." : relative.data();

  constexpr int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  long fd;
  do {
    fd = ::syscall(SYS_openat2, folder, name, &how, sizeof how);
  } while (fd < 0 && (errno == EINTR || errno == EAGAIN));
  if (fd < 0 && (errno == ENOSYS || errno == EPERM)) {
    // No openat2 here (an old kernel, or a filter that refuses it): open,
    // then compare where the descriptor really points with the root.
    do {
      fd = ::openat(folder, name, flags);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0 && !ResolvesInside(static_cast<int>(fd), rootPath.CStr())) {
      ::close(static_cast<int>(fd));
      fd = -1;
      errno = EXDEV;
    }
  }
  if (fd < 0) {
    const int error = errno;
    // A failed call always sets errno; a 0 must still never read as success.
    return error == EXDEV ? ENOENT : (error != 0 ? error : EIO);
  }
  descriptor_ = static_cast<int>(fd);
  return 0;
}

void FileReadingPath::Close() {
  if (descriptor_ < 0) return;
  const int fd = descriptor_;
  descriptor_ = -1;
  // After EINTR the descriptor is released on Linux; retrying could close a
  // descriptor another thread has just been given.
  if (::close(fd) != 0 && errno != EINTR) RaiseReading(location_, errno);
}

std::uint64_t FileReadingPath::GetSize() {
  if (sizeUnknown_) return kUnknownSize;
  if (descriptor_ < 0) throw FileNotOpenError(location_, 0);
  // Every file a reader opens asks for its size: one fstat answers for a
  // regular file instead of three seeks. A size of 0 may be a file whose
  // size is only known by reading it (procfs), so that one still seeks.
  struct stat status;
  if (::fstat(descriptor_, &status) == 0 && S_ISREG(status.st_mode) && status.st_size > 0) {
    return static_cast<std::uint64_t>(status.st_size);
  }
  const off_t current = ::lseek(descriptor_, 0, SEEK_CUR);
  if (current < 0) RaiseReading(location_, errno);
  const off_t end = ::lseek(descriptor_, 0, SEEK_END);
  if (end < 0) {
    if (errno == EINVAL) {
      sizeUnknown_ = true;
      return kUnknownSize;
    }
    RaiseReading(location_, errno);
  }
  if (::lseek(descriptor_, current, SEEK_SET) < 0) RaiseReading(location_, errno);
  return static_cast<std::uint64_t>(end);
}

// ---- writing path ----------------------------------------------------------

FileWritingPath::FileWritingPath(const FileLocation& location) { OpenForAppend(location); }
FileWritingPath::FileWritingPath(const FileLocation& location, TruncateTag) { OpenTruncated(location); }
FileWritingPath::FileWritingPath(const FileLocation& location, ExistingTag) { OpenExisting(location); }
FileWritingPath::FileWritingPath(const FileLocation& location, NewTag) { CreateNew(location); }

void FileWritingPath::OpenWithFlags(const FileLocation& location, int flags) {
  Close();
  location_ = location;
  const LocalPathString path = location.ToPathString();
  int fd;
  do {
    fd = ::open(path.CStr(), flags | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) RaiseWriting(location_, errno, false);
  descriptor_ = fd;
}

void FileWritingPath::OpenExisting(const FileLocation& location) { OpenWithFlags(location, O_RDWR); }
void FileWritingPath::CreateNew(const FileLocation& location) { OpenWithFlags(location, O_RDWR | O_CREAT | O_EXCL); }
void FileWritingPath::OpenForAppend(const FileLocation& location) { OpenWithFlags(location, O_RDWR | O_CREAT); }
void FileWritingPath::OpenTruncated(const FileLocation& location) {
  OpenWithFlags(location, O_RDWR | O_CREAT | O_TRUNC);
}

void FileWritingPath::Sync() {
  if (descriptor_ < 0) throw FileNotOpenError(location_, 0);
  while (::fsync(descriptor_) != 0) {
    if (errno != EINTR) RaiseWriting(location_, errno, false);
  }
}

void FileWritingPath::SyncWithRetry(const FileLocation& location, const FileRetryLog& log) {
  internal::RunWithRetry(internal::kSyncRetrySchedule, MakeRef("FlushOnBrokenFilesystems"), location, nullptr, log,
                         [this] { Sync(); });
}

void FileWritingPath::SetSize(std::uint64_t size) {
  const std::uint64_t current = GetSize();
  if (current < size) {
    if (!OffsetFits(size - 1)) RaiseWriting(location_, EINVAL, false);
    const std::uint8_t zero = 0;
    for (;;) {
      const ssize_t n = WriteAt(descriptor_, &zero, 1, size - 1);
      if (n < 0) RaiseWriting(location_, errno, false);
      if (n == 1) return;
    }
  }
  if (!OffsetFits(size)) RaiseWriting(location_, EINVAL, false);
  while (::ftruncate(descriptor_, static_cast<off_t>(size)) != 0) {
    if (errno != EINTR) RaiseWriting(location_, errno, false);
  }
}

}  // namespace UnixPlatform

// ---- reader ----------------------------------------------------------------

bool FileReaderCore::HasMore() {
  if (!path->SizeUnknown()) return position < size;
  if (ended) return false;
  if (!OffsetFits(position)) {
    ended = true;
    return false;
  }
  // The probed byte is not consumed: the next read fetches it again.
  if (ReadAt(path->Descriptor(), &probe, 1, position) != 1) {
    ended = true;
    return probed;
  }
  probed = true;
  return true;
}

void FileReaderCore::Reset() {
  path = nullptr;
  position = 0;
  probed = false;
  ended = false;
}

FileReader::FileReader(UnixPlatform::FileReadingPath& path, std::uint64_t start) { Init(path, start); }

void FileReader::Init(UnixPlatform::FileReadingPath& path, std::uint64_t start) {
  core_.path = &path;
  core_.position = start;
  core_.size = path.GetSize();
  core_.probed = false;
  core_.ended = false;
}

void FileReader::Rewind() { core_.position = 0; }

bool FileReader::AtEnd() { return !core_.HasMore(); }

bool FileReader::HasData() { return core_.HasMore(); }

void FileReader::Read(ByteCursor& cursor) {
  core_.probed = false;
  if (cursor.current >= cursor.end) return;
  if (!OffsetFits(core_.position)) RaiseReader(core_.path->Location(), EINVAL);
  const ssize_t n = ReadAt(core_.path->Descriptor(), cursor.current,
                           static_cast<std::uint64_t>(cursor.end - cursor.current), core_.position);
  if (n < 0) RaiseReader(core_.path->Location(), errno);
  core_.position += static_cast<std::uint64_t>(n);
  cursor.current += n;
}

void FileReader::ReadExactly(std::uint8_t* begin, std::uint8_t* end) {
  if (begin >= end) return;
  core_.probed = false;
  // A single read(2) returns at most about 2 GiB and may stop early on some
  // file systems, so keep reading until the range is full or the file ends.
  while (begin < end) {
    if (!OffsetFits(core_.position)) RaiseReader(core_.path->Location(), EINVAL);
    const ssize_t n = ReadAt(core_.path->Descriptor(), begin, static_cast<std::uint64_t>(end - begin), core_.position);
    if (n < 0) RaiseReader(core_.path->Location(), errno);
    if (n == 0) RaiseReader(core_.path->Location(), kShortRead);
    core_.position += static_cast<std::uint64_t>(n);
    begin += n;
  }
}

void FileReader::SendRange(std::uint64_t start, std::uint64_t end, DataReceiver& receiver) {
  core_.position = start;
  receiver.Begin();
  std::uint8_t buffer[4096];
  while (core_.position < end && HasData()) {
    const std::uint64_t before = core_.position;
    ByteCursor cursor(buffer, buffer + sizeof buffer);
    Read(cursor);
    std::uint64_t got = static_cast<std::uint64_t>(cursor.current - buffer);
    if (got == 0) break;  // the file ended before the size taken at binding
    if (before + got > end) got = end - before;
    receiver.ReceiveRange(buffer, buffer + got);
  }
  receiver.End();
}

// ---- writer ----------------------------------------------------------------

FileWriter::FileWriter(UnixPlatform::FileWritingPath& path, std::uint64_t position) { Init(path, position); }

FileWriter::FileWriter(UnixPlatform::FileWritingPath& path) { Init(path, path.GetSize()); }

void FileWriter::Init(UnixPlatform::FileWritingPath& path, std::uint64_t position) {
  core_.path = &path;
  core_.position = position;
}

void FileWriter::Receive(const std::uint8_t* begin, const std::uint8_t* end) {
  while (begin < end) {
    const FileLocation& location = core_.path->Location();
    if (!OffsetFits(core_.position)) RaiseWriting(location, EINVAL, true);
    const ssize_t n = WriteAt(core_.path->Descriptor(), begin, static_cast<std::uint64_t>(end - begin), core_.position);
    if (n < 0) RaiseWriting(location, errno, true);
    // write(2) of a non-empty range returns 0 only when nothing more fits.
    if (n == 0) RaiseWriting(location, ENOSPC, true);
    core_.position += static_cast<std::uint64_t>(n);
    begin += n;
  }
}
