/*
 * Creates uniquely named files, directories and FIFOs through MakeUniqueEntry, where mkostemp or
 * mkdtemp chooses and creates the name in one step. The FIFO and name-only functions reserve a
 * name with a real file and then remove that file. The two owner classes delete what they made in
 * destructors that swallow failures, and RemoveLeftoverTemporaryFiles collects files a killed
 * process left behind.
 */
#include "platform/locations/TemporaryLocations.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/errors/LogSeam.h"
#include "foundation/text/RawByteText.h"
#include "platform/files/FileErrors.h"
#include "platform/files/FileOperations.h"
#include "platform/files/FileRetry.h"
#include "platform/files/FileStats.h"
#include "platform/locations/RootedPath.h"

namespace {

const FileLocation& TemporaryDirectory() {
  // Built once; concurrent first callers wait for the one construction.
  static const FileLocation directory = [] {
    // VLT_ROOT is read during this one construction, so changing it later does not move the
    // directory. If the construction throws, the next call tries again.
    const std::string path = UnixPlatform::RootedPath("/tmp");
    FileLocation loc = FileLocation::FromLocalPath(path.c_str());
    ForceDirectoryExistenceUnchecked(loc);
    return loc;
  }();
  return directory;
}

// mkstemp/mkdtemp need a writable template of at most PATH_MAX bytes.
constexpr std::size_t kTemplateBuffer = 4096;

FileLocation MakeUniqueEntry(const FileLocation& directory, UStringRef<UTF8> prefix, bool wantDirectory) {
  if (directory.IsEmpty()) throw EmptyFileLocationError(0);
  CopiedUString<UTF8> pattern(RequireRepresentableAsUTF8(directory.PathBytes()));
  pattern.AppendText(MakeRef("/"));  // always, even after the root ("//...")
  pattern.AppendText(prefix);
  pattern.AppendText(MakeRef("XXXXXX"));
  // mkostemp and mkdtemp read a C string, so a NUL in the directory or prefix would cut the
  // template short. The error number is 0 because no system call has failed.
  if (RetagBytes<Binary8Bit>(pattern.Ref()).Contains(0)) throw CreateUniqueFileLocationFailed(0);
  const LocalPathString local = MakeCopiedUString(pattern.Ref());
  // One byte is left for the terminating NUL, which the zeroed buffer supplies, so a template of
  // 4095 bytes still fits.
  if (local.Length() > kTemplateBuffer - 1) throw CreateUniqueFileLocationFailed(0);
  char buffer[kTemplateBuffer] = {};
  std::memcpy(buffer, local.CStr(), local.Length());
  if (wantDirectory) {
    if (::mkdtemp(buffer) == nullptr) throw CreateUniqueFileLocationFailed(errno);
  } else {
    // Close-on-exec keeps the descriptor from leaking into a program that another thread starts
    // before the close below.
    const int fd = ::mkostemp(buffer, O_CLOEXEC);
    if (fd < 0) throw CreateUniqueFileLocationFailed(errno);
    ::close(fd);
  }
  // The six X were replaced in place, so the buffer now holds the name that was created.
  return FileLocation::FromLocalPath(buffer);
}

// The directory that CreateUniqueFileNear and friends use for a location.
FileLocation DirectoryNear(const FileLocation& location) {
  if (location.IsEmpty()) throw EmptyFileLocationError(0);
  FileStats st;
  FileStats::Query(st, location);
  if (st.IsDirectory()) return location;
  return location.Parent();
}

}  // namespace

FileLocation GetTemporaryDirectory() { return TemporaryDirectory(); }

// The first call of TemporaryDirectory creates the directory already; this repeats it on later
// calls, since the directory may have been removed in the meantime.
void EnsureTemporaryDirectory() { ForceDirectoryExistenceUnchecked(TemporaryDirectory()); }

FileLocation CreateUniqueFile(const FileLocation& directory, UStringRef<UTF8> prefix) {
  return MakeUniqueEntry(directory, prefix, false);
}

FileLocation CreateUniqueDirectory(const FileLocation& directory, UStringRef<UTF8> prefix) {
  return MakeUniqueEntry(directory, prefix, true);
}

FileLocation CreateUniqueFileNear(const FileLocation& location, UStringRef<UTF8> prefix) {
  return CreateUniqueFile(DirectoryNear(location), prefix);
}

FileLocation CreateUniqueFileInTemporaryDirectory(UStringRef<UTF8> prefix) {
  EnsureTemporaryDirectory();
  return CreateUniqueFile(TemporaryDirectory(), prefix);
}

namespace {

FileLocation FifoInDirectory(const FileLocation& directory, UStringRef<UTF8> prefix) {
  const FileLocation reserved = CreateUniqueFile(directory, prefix);
  // The reserving file has to go first, because a FIFO cannot be made where an entry exists.
  ForceNonexistence(reserved);
  CreateFifo(reserved, 0666);
  return reserved;
}

}  // namespace

FileLocation CreateUniqueFifo(const FileLocation& location, UStringRef<UTF8> prefix) {
  return FifoInDirectory(DirectoryNear(location), prefix);
}

FileLocation CreateUniqueFifoInTemporaryDirectory(UStringRef<UTF8> prefix) {
  EnsureTemporaryDirectory();
  return FifoInDirectory(TemporaryDirectory(), prefix);
}

FileLocation UniqueTemporaryName() {
  const FileLocation reserved = CreateUniqueFile(TemporaryDirectory(), MakeRef("temp"));
  ForceNonexistence(reserved);
  return reserved;
}

FileLocation UniqueNameNear(const FileLocation& location) {
  const FileLocation reserved = CreateUniqueFile(DirectoryNear(location), MakeRef("temp"));
  ForceNonexistence(reserved);
  return reserved;
}

bool TryCreateTemporaryFile(FileLocation& out, UStringRef<UTF8> prefix) {
  try {
    // The assignment follows the creation, so out keeps its old value when no file could be made.
    out = CreateUniqueFileInTemporaryDirectory(prefix.IsEmpty() ? MakeRef("veltro") : prefix);
    return true;
  } catch (...) {
    return false;
  }
}

namespace {

// "veltro" and six characters of the alphabet mkstemp draws from.
bool IsLeftoverName(const char* name) {
  const std::size_t prefix = sizeof "veltro" - 1;
  // The length is tested first, so the loop below sees exactly six characters: "veltroAb3xY9"
  // matches, while "veltro.log" and "veltroAb3xY90" do not.
  if (std::strlen(name) != prefix + 6 || std::strncmp(name, "veltro", prefix) != 0) return false;
  for (const char* c = name + prefix; *c != '\0'; ++c) {
    const bool alphanumeric = (*c >= 'A' && *c <= 'Z') || (*c >= 'a' && *c <= 'z') || (*c >= '0' && *c <= '9');
    if (!alphanumeric) return false;
  }
  return true;
}

}  // namespace

std::size_t RemoveLeftoverTemporaryFiles(const FileLocation& directory) noexcept {
  std::size_t removed = 0;
  try {
    const LocalPathString path = directory.ToPathString();
    // O_NOFOLLOW refuses a link in place of the directory. The later steps work relative to this
    // descriptor, so renaming the path meanwhile does not lead them elsewhere.
    const int fd = ::open(path.CStr(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return 0;
    // On success the listing owns the descriptor: closedir closes it, and fd stays usable until
    // then.
    DIR* listing = ::fdopendir(fd);
    if (listing == nullptr) {
      ::close(fd);
      return 0;
    }
    // The names are gathered first: removing entries while the listing
    // runs may make it skip others.
    std::vector<std::string> names;
    while (const struct dirent* entry = ::readdir(listing)) {
      if (IsLeftoverName(entry->d_name)) names.emplace_back(entry->d_name);
    }
    const uid_t owner = ::geteuid();
    for (const std::string& name : names) {
      struct stat st{};
      // Examines the entry itself, not what a link points to, so links fail the regular-file test
      // below.
      if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (!S_ISREG(st.st_mode) || st.st_uid != owner) continue;
      if (::unlinkat(fd, name.c_str(), 0) == 0) ++removed;
    }
    ::closedir(listing);
  } catch (...) {
  }
  return removed;
}

FileLocation ClientUILocation(UStringRef<UTF8> name) {
  // Composes a path and does not create the ClientUI entry: the name "42" gives VLT/ClientUI/.42
  // in the temporary directory.
  if (name.IsEmpty()) return FileLocation::Child(TemporaryDirectory(), MakeRef("VLT/ClientUI"));
  CopiedUString<UTF8> child(MakeRef("VLT/ClientUI/."));
  child.AppendText(name);
  return FileLocation::Child(TemporaryDirectory(), child.Ref());
}

// ---- TemporaryDirectoryLocation --------------------------------------------

TemporaryDirectoryLocation::TemporaryDirectoryLocation(const FileLocation& parent)
    : location_(CreateUniqueDirectory(parent, MakeRef("temp"))) {}

TemporaryDirectoryLocation::~TemporaryDirectoryLocation() {
  if (kept_) return;
  try {
    DeleteRecursive(location_);
  } catch (...) {
    // Logging can throw too, and an exception that leaves a destructor ends the process.
    try {
      if (IsLogCategoryEnabled(MakeRef("debug"))) {
        LogMessage line(MakeRef("debug"));
        line << "Unable to delete TemporaryDirectoryLocation " << location_.ToTextCopy();
      }
    } catch (...) {
    }
  }
}

void TemporaryDirectoryLocation::MoveTo(const FileLocation& destination) {
  MoveFileWithRetry(location_, destination, FileRetryLog());
  // Set after the move has succeeded; if the move throws, the destructor still deletes the
  // directory. Location() goes on naming the old place after a move.
  kept_ = true;
}

void TemporaryDirectoryLocation::ReplaceDestination(const FileLocation& destination) {
  // From here until the move completes, nothing is at the destination.
  DeleteRecursiveIfExists(destination);
  MoveTo(destination);
}

// ---- TemporaryFileLocation -------------------------------------------------

TemporaryFileLocation::TemporaryFileLocation()
    : holder_(std::make_shared<Holder>(CreateUniqueFileInTemporaryDirectory(MakeRef("veltro")))) {}

TemporaryFileLocation::TemporaryFileLocation(const FileLocation& directory)
    : holder_(std::make_shared<Holder>(CreateUniqueFile(directory, MakeRef("veltro")))) {}

TemporaryFileLocation::Holder::~Holder() {
  // Runs when the last sharing copy lets go; a file that cannot be removed is left without notice.
  try {
    ForceNonexistence(location);
  } catch (...) {
  }
}
