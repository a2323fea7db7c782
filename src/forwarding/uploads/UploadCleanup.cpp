/*
 * Deletes stale upload leftovers by age in the two periodic tasks and by name pattern in the
 * start-up step. The periodic tasks take one age limit and one clock reading per folder run, list
 * the entries, and judge each by its own lstat result before deleting it. The partial-upload pass
 * stays in one folder and filters on the name, while the transient pass recurses and ignores
 * names. A deletion that fails with FileIOError is logged and not counted, and the run goes on
 * with the next entry.
 */
#include "forwarding/uploads/UploadCleanup.h"

#include <errno.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <string_view>

#include "foundation/errors/LogSeam.h"
#include "http/tls/RelayTLSFiles.h"
#include "platform/files/FileErrors.h"
#include "platform/files/FileLoop.h"
#include "platform/files/FileOperations.h"

namespace {

// 24 * 60 * 60 * 1000000 microseconds, the unit used by every age and time here.
constexpr std::int64_t Day = 86400000000LL;

// Wall-clock time since the epoch, because it is compared with file modification times; a steady
// clock has no relation to those.
std::int64_t Now() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string CleanupText(UStringRef<UTF8> text) { return std::string(AsStringView(text)); }

// Only whole seconds are used, so a file can seem up to one second older than it is. With st_mtime
// 1000 and an age of one day, the file becomes deletable once the clock passes 87400000000.
std::int64_t ModifiedMicroseconds(const struct stat& st) { return static_cast<std::int64_t>(st.st_mtime) * 1000000; }

// The entry itself (lstat); false when it vanished.
bool EntryStatus(const FileLocation& location, struct stat& st) {
  if (::lstat(location.ToPathString().CStr(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  FileIOError::FromErrno(location, errno);
  return false;
}

// Lists names only: each entry is examined by the caller with lstat.
template <class Visit>
void ForEachEntry(const FileLocation& folder, Visit visit) {
  UnixPlatform::FileLoop loop;
  loop.OpenWithOptions(folder, UStringRef<UTF8>(), false, false, true);
  for (; loop.HasLoadedEntry(); loop.Next()) visit(loop.Current().Location());
}

// The device and the time are passed down unchanged, so every level of the tree is measured
// against the same file system and the same cut-off.
void DeleteOldTransient(const FileLocation& folder, std::int64_t age, std::uint64_t& deleted, dev_t device,
                        std::int64_t now) {
  ForEachEntry(folder, [&](const FileLocation& entry) {
    struct stat st {};
    if (!EntryStatus(entry, st)) throw FileItemError(entry, ENOENT);
    // Checked before the type, so a directory on which another file system is mounted is not
    // entered.
    if (st.st_dev != device) return;
    if (S_ISDIR(st.st_mode)) {
      DeleteOldTransient(entry, age, deleted, device, now);
    } else if (S_ISREG(st.st_mode) && ModifiedMicroseconds(st) + age < now) {
      try {
        ForceNonexistence(entry);
        ++deleted;
      } catch (const FileIOError& e) {
        LogLine("debug", "PostFileTransientCleanup : A problem occurred deleting the file '" + CleanupText(entry.ToText().Ref()) +
              "' error " + CleanupText(e.Description()));
      }
    }
  });
}

// What a relay stopped while it received a chunk leaves in Temp: the
// chunk's own file beside the part file (the part file's name, "_" and the
// declared digest in hexadecimal, then "." and the six letters or digits
// that made the name unique), or the part file a first chunk had just made,
// still empty. A part file with bytes in it is an upload to go on with; its
// name never holds a ".".
bool IsInterruptedChunk(std::string_view name, const struct stat& st) {
  // Lower case only: a name with A to F in its digest part is not recognised and stays.
  const auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
  const auto alnum = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (name.size() < 2 || name[0] != '_' || !S_ISREG(st.st_mode)) return false;
  // The first dot splits the name: "_ab12.x9Yz01" gives the digest "ab12" and the suffix "x9Yz01",
  // and matches whatever its size. "_ab12" matches only when empty. A second dot would land in the
  // suffix and fail the alnum test.
  const std::size_t dot = name.find('.');
  const std::string_view digest = name.substr(1, dot == std::string_view::npos ? std::string_view::npos : dot - 1);
  if (digest.empty() || !std::all_of(digest.begin(), digest.end(), hex)) return false;
  if (dot == std::string_view::npos) return st.st_size == 0;
  const std::string_view unique = name.substr(dot + 1);
  return unique.size() == 6 && std::all_of(unique.begin(), unique.end(), alnum);
}

}  // namespace

// The larger value wins: a 6-hour setting still gives 86400000000, a 48-hour one gives
// 172800000000.
std::int64_t PartialUploadAgeLimit() { return std::max(UploadCleanupHours(), Day); }
std::int64_t TransientFileAgeLimit() { return std::max(TransientDirCleanupHours(), Day); }

void PostFileCleanup(const FileLocation& folder, std::int64_t age) {
  std::uint64_t deleted = 0;
  const std::int64_t now = Now();
  ForEachEntry(folder, [&](const FileLocation& entry) {
    struct stat st {};
    if (!EntryStatus(entry, st)) throw FileItemError(entry, ENOENT);
    if (!S_ISREG(st.st_mode)) return;
    const std::string name = CleanupText(entry.GetName().Text().Ref());
    // A file whose age exactly equals the limit is kept, as in the transient walk.
    if (name.empty() || name[0] != '_' || ModifiedMicroseconds(st) + age >= now) return;
    try {
      ForceNonexistence(entry);
      ++deleted;
    } catch (const FileIOError& e) {
      LogLine("debug", "PostFileCleanup : A problem occurred deleting the file '" + CleanupText(entry.ToText().Ref()) + "' error " +
            CleanupText(e.Description()));
    }
  });
  const std::string where = CleanupText(folder.ToText().Ref());
  if (deleted > 0) {
    LogLine("debug", "PostFileCleanup : Deleted " + std::to_string(deleted) + " files from folder '" + where + "'");
  } else {
    LogLine("debug", "PostFileCleanup : No files to delete in the folder '" + where + "'");
  }
}

void PostFileCleanupTask(PostFileOptionsManager& options) {
  const std::int64_t age = PartialUploadAgeLimit();
  PostFileCleanup(FileLocation::Child(options.GetBufferDirectory(), MakeRef("Temp")), age);
  PostFileCleanup(FileLocation::Child(options.GetServerRootPath(), MakeRef("Temp")), age);
}

void DeleteOldTransientFiles(const FileLocation& folder, std::int64_t age, std::uint64_t& deleted) {
  struct stat root {};
  // The root is examined with lstat too, so a missing folder, or one that is itself a symbolic
  // link, leaves the count untouched.
  if (!EntryStatus(folder, root) || !S_ISDIR(root.st_mode)) return;
  DeleteOldTransient(folder, age, deleted, root.st_dev, Now());
}

void PostFileTransientCleanup(PostFileOptionsManager& options) {
  const std::int64_t age = TransientFileAgeLimit();
  const FileLocation folder = options.GetTransientDirectory();
  std::uint64_t deleted = 0;
  DeleteOldTransientFiles(folder, age, deleted);
  const std::string where = CleanupText(folder.ToText().Ref());
  if (deleted > 0) {
    LogLine("debug", "PostFileTransientCleanup : Deleted " + std::to_string(deleted) + " files from folder '" + where + "'");
  } else {
    LogLine("debug", "PostFileTransientCleanup : No files to delete in the folder '" + where + "'");
  }
}

// No age is tested here, so a chunk still being received would match as well; this must run before
// any upload is accepted.
void RemoveInterruptedChunks(PostFileOptionsManager& options) {
  const FileLocation folder = FileLocation::Child(options.GetBufferDirectory(), MakeRef("Temp"));
  std::uint64_t deleted = 0;
  // A start-up step: an entry that cannot be examined is left to the age
  // clean-up rather than keep the relay from starting.
  ForEachEntry(folder, [&](const FileLocation& entry) {
    struct stat st {};
    if (::lstat(entry.ToPathString().CStr(), &st) != 0) return;
    if (!IsInterruptedChunk(CleanupText(entry.GetName().Text().Ref()), st)) return;
    try {
      ForceNonexistence(entry);
      ++deleted;
    } catch (const FileIOError& e) {
      LogLine("debug", "PostFileCleanup : A problem occurred deleting the file '" + CleanupText(entry.ToText().Ref()) +
                           "' error " + CleanupText(e.Description()));
    }
  });
  if (deleted > 0) {
    LogLine("debug", "PostFileCleanup : Deleted " + std::to_string(deleted) + " interrupted chunks from folder '" +
                         CleanupText(folder.ToText().Ref()) + "'");
  }
}
