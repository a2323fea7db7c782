#include "platform/files/FileOperations.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "foundation/text/RawByteText.h"
#include "platform/files/FileErrors.h"
#include "platform/files/FileLoop.h"
#include "platform/files/FileReaders.h"
#include "platform/files/FileReadingLoop.h"
#include "platform/files/FileRetry.h"
#include "platform/files/FileStats.h"
#include "platform/locations/TemporaryLocations.h"

namespace {

// Runs a system call again while a signal interrupts it; its result and errno
// are those of the last run.
template <class Call>
int Again(Call call) {
  int rc;
  do {
    rc = call();
  } while (rc != 0 && errno == EINTR);
  return rc;
}

void RequireLocation(const FileLocation& location) {
  if (location.IsEmpty()) throw EmptyFileLocationError(0);
}

// Status of the location; kNothing when nothing is there.
FileStats Look(const FileLocation& location) {
  FileStats st;
  FileStats::Query(st, location);
  return st;
}

// A second look at an entry that was there a moment ago.
FileStats LookAgain(const FileLocation& location) {
  FileStats st = Look(location);
  if (!st.Exists()) throw InvalidStats(0);
  return st;
}

bool IsRealDirectory(const FileStats& st) { return st.RawKind() == FileStats::kEntry && st.IsDirectory(); }

// The directory a sibling of the location is created in.
FileLocation DirectoryOf(const FileLocation& location) {
  try {
    return location.Parent();
  } catch (const InvalidFileLocation&) {
    return FileLocation(MakeRef("."));  // a relative name of one component
  }
}

// Copies of files are assembled under this hidden prefix next to their
// destination (same file system, so the final rename is atomic) and never
// match the patterns that code scanning the directory uses.
constexpr char kCopyPrefix[] = ".veltrocopy";

void RemoveQuietly(const FileLocation& location) noexcept {
  try {
    ForceNonexistence(location);
  } catch (...) {
  }
}

// Renames a complete temporary file to a name where nothing may be; EEXIST
// when something is there (nothing is replaced).
int RenameNoReplace(const LocalPathString& from, const LocalPathString& to) {
  if (Again([&] { return ::renameat2(AT_FDCWD, from.CStr(), AT_FDCWD, to.CStr(), RENAME_NOREPLACE); }) == 0) return 0;
  int err = errno;
  if (err != EINVAL && err != ENOSYS) return err;
  // The file system cannot rename without replacing: a hard link refuses an
  // existing name just as well.
  if (::link(from.CStr(), to.CStr()) == 0) {
    ::unlink(from.CStr());
    return 0;
  }
  err = errno;
  if (err == EEXIST) return err;
  struct stat st;
  if (::lstat(to.CStr(), &st) == 0) return EEXIST;
  if (::rename(from.CStr(), to.CStr()) == 0) return 0;
  return errno;
}

// Copies the source's bytes and modification time into a fresh unique file
// beside the destination; returns its location. The file is synchronised, so
// it can be renamed into place without risking an empty file after a crash.
FileLocation CopyToSibling(const FileLocation& source, const FileLocation& destination) {
  FileLocation temporary;
  try {
    temporary = CreateUniqueFile(DirectoryOf(destination), MakeRef(kCopyPrefix));
  } catch (const CreateUniqueFileLocationFailed& e) {
    // Report it as creating the destination itself would have failed: a
    // missing directory is FileNotFoundError, a full disk FileDiskFullError.
    if (e.ErrorNumber() == ENOSPC) throw FileDiskFullError(destination, ENOSPC);
    FileIOError::FromErrno(destination, e.ErrorNumber());
    throw;
  }
  try {
    UnixPlatform::FileWritingPath out;
    out.OpenExisting(temporary);
    UnixPlatform::FileReadingPath in(source, false);
    SetFileMode(temporary, 0666 & ~ProcessUmask());
    {
      std::vector<std::uint8_t> buffer(65536);
      FileWriter writer(out, 0);
      for (FileReadingLoop loop(buffer.data(), buffer.data() + buffer.size(), in, 0); loop.Remaining() != 0;
           loop.Advance()) {
        writer.Receive(loop.ChunkBegin(), loop.ChunkEnd());
      }
    }
    out.Sync();
    out.Close();
    in.Close();
    FileStats copied(temporary);
    FileStats::SetModificationTime(copied, FileStats(source).GetModificationTime());
  } catch (...) {
    RemoveQuietly(temporary);
    throw;
  }
  return temporary;
}

void RequireRegularSource(const FileLocation& source) {
  const FileStats st = Look(source);
  if (!st.IsRegularFile()) throw FileNotFoundError(source, 0);
}

void MakeDirectory(const FileLocation& location, std::uint32_t mode) {
  const LocalPathString path = location.ToPathString();
  if (Again([&] { return ::mkdir(path.CStr(), static_cast<mode_t>(mode)); }) != 0)
    FileIOError::FromErrno(location, errno);
}

void DeleteContentsRecursive(const FileLocation& directory) {
  const FileStats st = Look(directory);
  if (!st.Exists()) throw InvalidStats(0);
  if (st.RawKind() != FileStats::kEntry) return;  // a link: left alone
  UnixPlatform::FileLoop loop;
  loop.OpenWithOptions(directory, UStringRef<UTF8>(), true, true, true);
  for (; loop.HasLoadedEntry(); loop.Next()) {
    const FileStats& entry = loop.Current();
    if (!entry.Exists()) continue;
    const FileLocation location = entry.Location();
    if (IsRealDirectory(entry)) {
      DeleteContentsRecursive(location);
      DeleteDirectory(location);
    } else {
      ForceNonexistence(location);
    }
  }
}

// The same name under another directory; a raw name stays raw.
FileLocation SameNameIn(const FileLocation& directory, const FileName& name) {
  if (name.IsRaw()) return FileLocation::RawChild(directory, name.Raw().Ref());
  return FileLocation::Child(directory, name.Text().Ref());
}

// Recreates the symbolic link at the target with the same contents; the link
// is never followed.
void CopyLink(const FileLocation& link, const FileLocation& target) {
  const LocalPathString from = link.ToPathString();
  std::vector<char> contents(256);
  for (;;) {
    const ssize_t n = ::readlink(from.CStr(), contents.data(), contents.size());
    if (n < 0) FileIOError::FromErrno(link, errno);
    if (static_cast<std::size_t>(n) < contents.size()) {
      contents.resize(static_cast<std::size_t>(n));
      break;
    }
    contents.resize(contents.size() * 2);
  }
  contents.push_back('\0');
  const LocalPathString to = target.ToPathString();
  if (::symlink(contents.data(), to.CStr()) != 0) FileIOError::FromErrno(target, errno);
}

// Fills the empty directory `target` with a copy of the tree under `source`
// for a move between file systems: every entry is visited, links (to
// directories and dangling ones included) are recreated as links, files are
// copied with their modification times, directories recursively. An entry
// that cannot be carried over this way (a FIFO, a device, a socket) fails the
// whole copy with a FileMoveError naming it.
void CopyTreeForMove(const FileLocation& source, const FileLocation& target) {
  UnixPlatform::FileLoop loop;
  loop.OpenWithOptions(source, UStringRef<UTF8>(), true, true, true);
  for (; loop.HasLoadedEntry(); loop.Next()) {
    const FileStats& entry = loop.Current();
    if (!entry.Exists()) continue;  // vanished meanwhile
    const FileLocation from = entry.Location();
    const FileLocation to = SameNameIn(target, from.GetName());
    if (entry.RawKind() != FileStats::kEntry) {
      CopyLink(from, to);
    } else if (entry.IsDirectory()) {
      MakeDirectory(to, 0777);
      CopyTreeForMove(from, to);
    } else if (entry.IsRegularFile()) {
      CopyBytes(from, to);
    } else {
      throw FileMoveError(from, to, EXDEV);
    }
  }
}

void RemoveTreeQuietly(const FileLocation& location) noexcept {
  try {
    DeleteRecursiveIfExists(location);
  } catch (...) {
  }
}

// Moves a directory tree to another file system. The copy is assembled under
// a hidden unique sibling of the destination and renamed into place only
// once complete, so the destination never holds a partial tree and a failed
// attempt leaves nothing that a retry would trip over. The source is deleted
// only after the rename.
void MoveTreeAcrossFileSystems(const FileLocation& source, const FileLocation& destination) {
  FileLocation copy;
  try {
    copy = CreateUniqueDirectory(DirectoryOf(destination), MakeRef(kCopyPrefix));
  } catch (const CreateUniqueFileLocationFailed& e) {
    if (e.ErrorNumber() == ENOSPC) throw FileDiskFullError(destination, ENOSPC);
    FileIOError::FromErrno(destination, e.ErrorNumber());
    throw;
  }
  try {
    CopyTreeForMove(source, copy);
    SetFileMode(copy, 0777 & ~ProcessUmask());
  } catch (...) {
    RemoveTreeQuietly(copy);
    throw;
  }
  const int err = RenameNoReplace(copy.ToPathString(), destination.ToPathString());
  if (err != 0) {
    RemoveTreeQuietly(copy);
    if (err == EEXIST || err == ENOTEMPTY) throw FileFoundError(destination, 0);
    FileIOError::FromErrno(destination, err);
  }
  DeleteRecursive(source);
}

}  // namespace

std::uint32_t ProcessUmask() {
  // /proc/self/status reports the umask without changing it; setting it to 0
  // and back would give files that other threads create in that instant the
  // full requested mode.
  if (std::FILE* f = std::fopen("/proc/self/status", "re")) {
    char line[256];
    unsigned value = 0;
    bool found = false;
    while (std::fgets(line, sizeof line, f) != nullptr) {
      if (std::sscanf(line, "Umask: %o", &value) == 1) {
        found = true;
        break;
      }
    }
    std::fclose(f);
    if (found) return value & 0777;
  }
  const mode_t old = ::umask(0);
  ::umask(old);
  return static_cast<std::uint32_t>(old) & 0777;
}

// ---- creating --------------------------------------------------------------

void CreateFile(const FileLocation& location, std::uint32_t mode) {
  RequireLocation(location);
  if (Look(location).Exists()) throw FileFoundError(location, 0);
  const LocalPathString path = location.ToPathString();
  int fd;
  do {
    fd = ::open(path.CStr(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    const int err = errno;
    if (err == EEXIST) throw FileFoundError(location, 0);
    if (err == 0) throw FileCreateFailed(location, 0);
    FileIOError::FromErrno(location, err);
  }
  ::close(fd);
  if (mode != 0666) SetFileMode(location, mode);
}

void CreateDirectory(const FileLocation& location, std::uint32_t mode) {
  RequireLocation(location);
  if (Look(location).Exists()) throw DirectoryFoundError(location, 0);
  MakeDirectory(location, mode);
}

void ForceDirectoryExistence(const FileLocation& location, std::uint32_t mode) {
  RequireLocation(location);
  const FileStats st = Look(location);
  if (!st.Exists()) {
    MakeDirectory(location, mode);
    return;
  }
  if (!st.IsDirectory()) throw FileFoundError(location, 0);
}

void ForceDirectoryExistenceUnchecked(const FileLocation& location) {
  const FileStats st = Look(location);
  if (!st.Exists()) {
    if (!location.IsRoot()) ForceDirectoryExistenceUnchecked(location.Parent());
    try {
      ForceDirectoryExistence(location, 0777);
    } catch (const FileIOError& e) {
      // Another thread or process made it in between: that is what we wanted.
      if (e.ErrorNumber() != EEXIST || !IsDirectory(location)) throw;
    }
    return;
  }
  if (!st.IsDirectory()) throw FileFoundError(location, 0);
}

void CreateFifo(const FileLocation& location, std::uint32_t mode) {
  RequireLocation(location);
  if (Look(location).Exists()) throw FileFoundError(location, 0);
  const LocalPathString path = location.ToPathString();
  if (Again([&] { return ::mkfifo(path.CStr(), static_cast<mode_t>(mode)); }) != 0)
    FileIOError::FromErrno(location, errno);
}

// ---- deleting --------------------------------------------------------------

void DeleteFile(const FileLocation& location) {
  RequireLocation(location);
  const LocalPathString path = location.ToPathString();
  if (Again([&] { return ::unlink(path.CStr()); }) != 0) FileIOError::FromErrno(location, errno);
}

void DeleteDirectory(const FileLocation& location) {
  RequireLocation(location);
  const FileStats st = Look(location);
  if (!st.IsDirectory()) throw DirectoryNotFoundError(location, 0);
  const LocalPathString path = location.ToPathString();
  const bool isLink = st.RawKind() == FileStats::kLink;
  const int rc = Again([&] { return isLink ? ::unlink(path.CStr()) : ::rmdir(path.CStr()); });
  if (rc != 0) FileIOError::FromErrno(location, errno);
}

void ForceNonexistence(const FileLocation& location) {
  RequireLocation(location);
  const FileStats st = Look(location);
  if (!st.Exists()) return;
  if (st.IsDirectory()) {
    DeleteDirectory(location);
  } else {
    DeleteFile(location);
  }
}

void DeleteContents(const FileLocation& location) {
  RequireLocation(location);
  if (Look(location).Exists()) {
    if (LookAgain(location).IsDirectory()) {
      DeleteContentsRecursive(location);
      return;
    }
  }
  throw DirectoryNotFoundError(location, 0);
}

void DeleteRecursive(const FileLocation& location) {
  RequireLocation(location);
  if (Look(location).Exists()) {
    if (LookAgain(location).IsDirectory()) {
      DeleteContentsRecursive(location);
      DeleteDirectory(location);
      return;
    }
  }
  throw DirectoryNotFoundError(location, 0);
}

void DeleteContentsIfExists(const FileLocation& location) {
  RequireLocation(location);
  if (Exists(location)) DeleteContents(location);
}

void DeleteRecursiveIfExists(const FileLocation& location) {
  RequireLocation(location);
  if (Exists(location)) DeleteRecursive(location);
}

// ---- moving and copying ----------------------------------------------------

void MoveFile(const FileLocation& source, const FileLocation& destination) {
  if (!source.IsEmpty() && !Look(source).Exists()) throw FileNotFoundError(source, 0);
  RequireLocation(source);
  RequireLocation(destination);
  if (Look(destination).Exists()) throw FileFoundError(destination, 0);
  const LocalPathString from = source.ToPathString();
  const LocalPathString to = destination.ToPathString();
  const int err = RenameNoReplace(from, to);
  if (err == 0) return;
  if (err == EEXIST) throw FileFoundError(destination, 0);
  if (err != EXDEV) throw FileMoveError(source, destination, err);
  // Different file systems: copy, and delete the source only once the copy
  // is complete.
  if (LookAgain(source).IsRegularFile()) {
    CopyFile(source, destination);
    DeleteFile(source);
    return;
  }
  const FileStats st = LookAgain(source);
  if (st.IsDirectory()) {
    MoveTreeAcrossFileSystems(source, destination);
    return;
  }
  // A link, FIFO, device or socket cannot be carried over by copying bytes;
  // say so instead of pretending it moved.
  throw FileMoveError(source, destination, EXDEV);
}

void ForceMoveFile(const FileLocation& source, const FileLocation& destination) {
  if (!source.IsEmpty() && !Look(source).Exists()) throw FileNotFoundError(source, 0);
  RequireLocation(source);
  RequireLocation(destination);
  if (!Look(destination).Exists()) {
    MoveFile(source, destination);
    return;
  }
  const FileStats from = LookAgain(source);
  const FileStats to = LookAgain(destination);
  if (from.IsRegularFile() && to.IsRegularFile()) {
    // rename(2) replaces the old file in one step, so a crash leaves either
    // the old or the new content, never neither.
    const LocalPathString a = source.ToPathString();
    const LocalPathString b = destination.ToPathString();
    if (Again([&] { return ::rename(a.CStr(), b.CStr()); }) == 0) return;
    const int err = errno;
    if (err != EXDEV) throw FileMoveError(source, destination, err);
    const FileLocation copy = CopyToSibling(source, destination);
    const LocalPathString c = copy.ToPathString();
    if (Again([&] { return ::rename(c.CStr(), b.CStr()); }) != 0) {
      const int err2 = errno;
      RemoveQuietly(copy);
      throw FileMoveError(source, destination, err2);
    }
    DeleteFile(source);
    return;
  }
  if (!from.IsRegularFile() && !to.IsRegularFile()) {
    ForceNonexistence(destination);
    MoveFile(source, destination);
    return;
  }
  throw DirectoryFoundError(from.IsDirectory() ? source : destination, 0);
}

void CopyBytes(const FileLocation& source, const FileLocation& destination) {
  RequireLocation(source);
  RequireLocation(destination);
  const FileLocation copy = CopyToSibling(source, destination);
  const int err = RenameNoReplace(copy.ToPathString(), destination.ToPathString());
  if (err == 0) return;
  RemoveQuietly(copy);
  if (err == EEXIST) throw FileExistsError(FileLocation(destination.ToText().Ref()), 0);
  FileIOError::FromErrno(destination, err);
}

void CopyFile(const FileLocation& source, const FileLocation& destination) {
  RequireLocation(source);
  RequireLocation(destination);
  RequireRegularSource(source);
  if (Look(destination).Exists()) throw FileExistsError(FileLocation(destination.ToText().Ref()), 0);
  CopyBytes(source, destination);
}

void ForceCopyFile(const FileLocation& source, const FileLocation& destination) {
  RequireLocation(source);
  RequireLocation(destination);
  RequireRegularSource(source);
  // A directory in the way must go first (an empty one goes, a full one
  // raises); anything else is replaced by the rename in one step.
  if (Look(destination).IsDirectory()) ForceNonexistence(destination);
  const FileLocation copy = CopyToSibling(source, destination);
  const LocalPathString a = copy.ToPathString();
  const LocalPathString b = destination.ToPathString();
  if (Again([&] { return ::rename(a.CStr(), b.CStr()); }) != 0) {
    const int err = errno;
    RemoveQuietly(copy);
    FileIOError::FromErrno(destination, err);
  }
}

void CopyDirectoryRecursive(const FileLocation& source, const FileLocation& destination) {
  RequireLocation(source);
  RequireLocation(destination);
  if (!Look(source).Exists()) throw DirectoryNotFoundError(source, 0);
  const FileStats st = LookAgain(source);
  if (!st.IsDirectory() || st.RawKind() == FileStats::kDanglingLink) throw DirectoryNotFoundError(source, 0);
  ForceDirectoryExistenceUnchecked(destination);
  for (UnixPlatform::FileLoop loop(source); loop.HasEntry(); loop.Next()) {
    const FileStats& entry = loop.GetCurrent();
    const FileName name = entry.Location().GetName();
    const CopiedUString<UTF8> text =
        name.IsRaw() ? BinaryToUTF8String(name.Raw().Ref()) : CopiedUString<UTF8>(name.Text());
    const FileLocation target = FileLocation::Child(destination, text.Ref());
    const std::int32_t kind = entry.GetKind();
    if (!entry.IsDirectory()) {
      CopyFileWithRetry(entry.Location(), target, FileRetryLog());
    } else if (kind == FileStats::kEntry) {
      CopyDirectoryRecursive(entry.Location(), target);
    }
    // A link to a directory is skipped.
  }
}

// ---- modes, owners and space -----------------------------------------------

void SetFileMode(const FileLocation& location, std::uint32_t mode) {
  RequireLocation(location);
  const LocalPathString path = location.ToPathString();
  if (Again([&] { return ::chmod(path.CStr(), static_cast<mode_t>(mode)); }) != 0)
    FileIOError::FromErrno(location, errno);
}

void SetFileOwner(const FileLocation& location, uid_t user, gid_t group) {
  RequireLocation(location);
  const LocalPathString path = location.ToPathString();
  if (Again([&] { return ::chown(path.CStr(), user, group); }) != 0) FileIOError::FromErrno(location, errno);
}

namespace {

void ChangeModeBits(const FileLocation& location, mode_t bits, bool add) {
  RequireLocation(location);
  const LocalPathString path = location.ToPathString();
  struct stat st;
  if (Again([&] { return ::stat(path.CStr(), &st); }) != 0) FileIOError::FromErrno(location, errno);
  mode_t mode = st.st_mode & 07777;
  mode = add ? static_cast<mode_t>((mode | bits) & ~static_cast<mode_t>(ProcessUmask()))
             : static_cast<mode_t>(mode & ~bits);
  if (Again([&] { return ::chmod(path.CStr(), mode); }) != 0) FileIOError::FromErrno(location, errno);
}

}  // namespace

void SetReadOnly(const FileLocation& location, bool readOnly) { ChangeModeBits(location, 0222, !readOnly); }

void SetExecutable(const FileLocation& location, bool executable) { ChangeModeBits(location, 0111, executable); }

bool IsWriteProtected(const FileLocation& location) {
  RequireLocation(location);
  const LocalPathString path = location.ToPathString();
  if (::access(path.CStr(), W_OK) == 0) return false;
  const int err = errno;
  if (err == EACCES || err == EROFS) return true;
  FileIOError::FromErrno(location, err);
  return false;
}

std::int64_t GetFreeSpace(const FileLocation& location) {
  RequireLocation(location);
  const LocalPathString path = location.ToPathString();
  struct statvfs vfs;
  if (Again([&] { return ::statvfs(path.CStr(), &vfs); }) != 0) return -1;
  const unsigned __int128 bytes = static_cast<unsigned __int128>(vfs.f_frsize) * vfs.f_bfree;
  if (bytes > static_cast<unsigned __int128>(INT64_MAX)) return -1;
  return static_cast<std::int64_t>(bytes);
}
