#include "platform/files/WholeFiles.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/files/FileErrors.h"
#include "platform/files/FileSinks.h"

namespace {

struct ByteOrderMark {
  const char* encoding;
  std::uint8_t bytes[4];
  std::uint64_t length;
};

// In the order they are tested: a longer mark before the shorter one that
// begins it.
constexpr ByteOrderMark kMarks[] = {
    {"UTF-8", {0xEF, 0xBB, 0xBF, 0}, 3},    {"UTF-32LE", {0xFF, 0xFE, 0x00, 0x00}, 4},
    {"UTF-32BE", {0x00, 0x00, 0xFE, 0xFF}, 4}, {"UTF-16LE", {0xFF, 0xFE, 0, 0}, 2},
    {"UTF-16BE", {0xFE, 0xFF, 0, 0}, 2},
};

}  // namespace

UStringRef<IANANamedTextEncoding> DetectByteOrderMark(ByteRange bytes, const IANANamedTextEncoding& defaultEncoding) {
  const std::uint64_t n = bytes.Length();
  for (const ByteOrderMark& mark : kMarks) {
    if (n >= mark.length && std::memcmp(bytes.begin, mark.bytes, mark.length) == 0) {
      return UStringRef<IANANamedTextEncoding>(IANANamedTextEncoding(mark.encoding), bytes.begin + mark.length,
                                               bytes.end);
    }
  }
  return UStringRef<IANANamedTextEncoding>(defaultEncoding, bytes.begin, bytes.begin + n);
}

void WriteToWritingPath(ByteRange bytes, UnixPlatform::FileWritingPath& path) {
  FileWriter writer(path, 0);
  writer.Receive(bytes.begin, bytes.begin + bytes.Length());
  path.Close();
}

namespace {

[[noreturn]] void RaiseFor(const FileLocation& location, int err) {
  if (err == ENOSPC) throw FileDiskFullError(location, err);
  if (err == EEXIST) throw FileExistsError(location, err);
  FileIOError::FromErrno(location, err != 0 ? err : EIO);
  throw FileIOError(location, err);
}

bool WriteAll(int fd, ByteRange bytes, int& err) {
  const std::uint8_t* p = bytes.begin;
  std::uint64_t left = bytes.Length();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      err = n < 0 ? errno : ENOSPC;
      return false;
    }
    p += n;
    left -= static_cast<std::uint64_t>(n);
  }
  return true;
}

// "veltro" and six random characters from the alphabet mkstemp uses.
std::string TemporaryNameIn(const std::string& directory) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::uint8_t random[6] = {};
  std::size_t got = 0;
  while (got < sizeof random) {
    const ssize_t n = ::getrandom(random + got, sizeof random - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  std::string name = directory + "/" + TemporaryFilePrefix;
  for (std::uint8_t r : random) name.push_back(kAlphabet[r % (sizeof kAlphabet - 1)]);
  return name;
}

// Where the new content goes: the file the location names, through a
// symbolic link (which stays a link, as with a write in place).
std::string ReplacedPath(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return path;
  std::string target(resolved);
  std::free(resolved);
  return target;
}

void SyncDirectoryQuietly(const std::string& directory) noexcept {
  const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// Gives a finished unnamed file (O_TMPFILE) a unique name in the directory.
// False with err set when it cannot.
bool LinkUnnamed(int fd, const std::string& directory, std::string& name, int& err) {
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  for (int attempt = 0; attempt < 8; ++attempt) {
    name = TemporaryNameIn(directory);
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) return true;
    err = errno;
    if (err != EEXIST) break;
  }
  name.clear();
  return false;
}

// One attempt: the bytes into a new file in the directory, flushed, then
// renamed over the target. 0 on success, else the error number; with
// `unnamed`, kNoUnnamedFiles when the directory's file system (or a missing
// /proc) does not allow an unnamed file to be given a name.
constexpr int kNoUnnamedFiles = -1;

int ReplaceWith(ByteRange bytes, const std::string& directory, const std::string& target, const struct stat* existing,
                bool unnamed) {
  std::string temporary;
  int fd = -1;
  if (unnamed) {
    fd = ::open(directory.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    if (fd < 0) return (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) ? kNoUnnamedFiles : errno;
  } else {
    for (int attempt = 0; fd < 0; ++attempt) {
      temporary = TemporaryNameIn(directory);
      fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (fd < 0 && (errno != EEXIST || attempt == 7)) return errno;
    }
  }
  int err = 0;
  bool ok = true;
  if (existing != nullptr) {
    // The replacement keeps the old file's mode and, where allowed, owner.
    ok = ::fchmod(fd, existing->st_mode & 07777) == 0;
    if (!ok) err = errno;
    if (ok && (existing->st_uid != ::geteuid() || existing->st_gid != ::getegid())) {
      (void)::fchown(fd, existing->st_uid, existing->st_gid);
    }
  }
  ok = ok && WriteAll(fd, bytes, err);
  if (ok && ::fsync(fd) != 0) {
    err = errno;
    ok = false;
  }
  if (ok && unnamed && !LinkUnnamed(fd, directory, temporary, err)) {
    // Without /proc the unnamed file cannot be linked; a named one can.
    if (err == ENOENT || err == EPERM || err == EOPNOTSUPP) err = kNoUnnamedFiles;
    ok = false;
  }
  if (::close(fd) != 0 && ok) {
    err = errno;
    ok = false;
  }
  if (ok && ::rename(temporary.c_str(), target.c_str()) != 0) {
    err = errno;
    ok = false;
  }
  if (!ok && !temporary.empty()) ::unlink(temporary.c_str());
  return ok ? 0 : (err != 0 ? err : EIO);
}

}  // namespace

void WriteWholeFile(ByteRange bytes, const FileLocation& location) {
  const LocalPathString given = location.ToPathString();
  const std::string target = ReplacedPath(std::string(given.CStr(), given.Length()));
  const std::size_t slash = target.rfind('/');
  const std::string directory = slash == std::string::npos ? "." : (slash == 0 ? "/" : target.substr(0, slash));

  struct stat existing{};
  const bool exists = ::stat(target.c_str(), &existing) == 0;
  if (exists && S_ISDIR(existing.st_mode)) RaiseFor(location, EISDIR);

  // The new content is written to a file of its own and renamed over the
  // target once it is on the disk, so a crash at any moment leaves the old
  // content or the new, never an empty or cut-short file. The file is made
  // unnamed where the file system allows: a writer killed before it is
  // complete then leaves nothing behind.
  int err = ReplaceWith(bytes, directory, target, exists ? &existing : nullptr, true);
  if (err == kNoUnnamedFiles) err = ReplaceWith(bytes, directory, target, exists ? &existing : nullptr, false);
  if (err != 0) RaiseFor(location, err);
  SyncDirectoryQuietly(directory);
}

void WriteToFile(ByteRange bytes, const FileLocation& location) { WriteWholeFile(bytes, location); }

void WriteStringToFile(const std::string& bytes, const FileLocation& location) {
  WriteWholeFile(ByteRange(std::string_view(bytes)), location);
}
