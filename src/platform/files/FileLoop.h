#pragma once
// UnixPlatform::FileLoop: the entries of one directory, read at once in the
// locale's collation order, "." and ".." left out, optionally filtered by a
// wildcard pattern ('*' any bytes, '?' one byte, anchored, case-sensitive).
// Each entry is examined only when it becomes current; an entry that vanished
// since the listing, or a dangling link, is skipped.
//
//   for (UnixPlatform::FileLoop loop(dir, MakeRef("*.xml")); loop.HasEntry(); loop.Next()) {
//     const FileStats& entry = loop.GetCurrent();
//     ... entry.Location() ...
//   }
//
// A directory that is missing or unreadable gives an empty loop, not an error.
#include <dirent.h>

#include <cstdint>

#include "foundation/errors/Exceptions.h"
#include "foundation/text/UString.h"
#include "foundation/text/UStringRef.h"
#include "platform/locations/FileLocation.h"
#include "platform/files/FileStats.h"

// GetCurrent on a loop that was never opened on an existing directory.
class FileLoopUninitialized : public DebuggableException {};

namespace UnixPlatform {

class FileLoop {
 public:
  class Error : public DebuggableException {};
  // GetCurrent after the last entry, or on an empty directory.
  class InvalidIteratorPosition : public Error {};

  // A loop with no entries, for OpenWithOptions.
  FileLoop();
  // Lists the directory when it exists and is a directory; an empty pattern
  // lists every entry.
  explicit FileLoop(const FileLocation& directory, UStringRef<UTF8> pattern = UStringRef<UTF8>());
  // Every entry named "*" followed by the extension of the file-type table.
  FileLoop(const FileLocation& directory, std::int32_t fileType);
  virtual ~FileLoop();
  FileLoop(const FileLoop&) = delete;
  FileLoop& operator=(const FileLoop&) = delete;

  void OpenPlain(const FileLocation& directory, bool allowDangling, UStringRef<UTF8> pattern);
  // Opens without checking the directory and without making the loop valid:
  // walk it with HasLoadedEntry/Current/Next. Names that cannot be converted
  // are skipped, or visited as raw-byte locations with rawNames and
  // rawFallback (forced on for a raw directory).
  void OpenWithOptions(const FileLocation& directory, UStringRef<UTF8> pattern, bool rawNames, bool rawFallback,
                       bool allowDangling);
  // OpenPlain that leaves the loop at its end when it throws.
  void OpenGuarded(const FileLocation& directory, bool allowDangling, UStringRef<UTF8> pattern);

  bool HasEntry() const;
  // The current entry; the reference stays valid until the next call.
  // FileLoopUninitialized when the loop was not opened on a directory,
  // InvalidIteratorPosition when it has no current entry.
  const FileStats& GetCurrent();
  const FileStats& GetCurrentEntry() { return GetCurrent(); }
  void Next();

  // For loops opened with OpenWithOptions (which are never valid).
  bool HasLoadedEntry() const { return entries_ != nullptr && index_ < count_; }
  const FileStats& Current() const { return current_; }

 private:
  void Open(UStringRef<UTF8> pattern, bool allowDangling);
  void ReadEntries();
  void FilterEntries(UStringRef<UTF8> pattern);
  void LoadCurrent(bool allowDangling);
  void LoadByText(UStringRef<Local8Bit> name, bool allowDangling);
  void FreeEntries();

  FileStats current_;
  FileLocation directory_;
  struct dirent** entries_ = nullptr;
  std::int32_t count_ = 0;
  std::int32_t index_ = 0;
  bool allowDangling_ = false;
  bool rawNames_ = false;
  bool rawFallback_ = false;
  bool skipUndecodable_ = false;
  bool valid_ = false;
  FileStats returned_;
};

// The anchored wildcard match of the loop: '*' matches any run of bytes, '?'
// exactly one byte (so one character only for single-byte characters), every
// other byte itself.
[[nodiscard]] bool WildcardMatch(UStringRef<Binary8Bit> name, UStringRef<Binary8Bit> pattern);
[[nodiscard]] inline bool WildcardMatch(UStringRef<UTF8> name, UStringRef<UTF8> pattern) {
  return WildcardMatch(UStringRef<Binary8Bit>(name.Begin(), name.Begin() + name.Length()),
                       UStringRef<Binary8Bit>(pattern.Begin(), pattern.Begin() + pattern.Length()));
}

// Splits a path whose last component may hold wildcards: with '*' or '?' in
// it, the directory before it and the component as the pattern; otherwise the
// whole path and an empty pattern. EmptyFileLocationError for an empty path.
void SplitPathPattern(UStringRef<UTF8> path, FileLocation& directory, CopiedUString<UTF8>& pattern);

}  // namespace UnixPlatform
