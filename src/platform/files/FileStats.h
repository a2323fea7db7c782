#pragma once
// FileStats: the one way the system asks what is at a location: whether
// anything is there, whether it is a symbolic link and whether the link's
// target exists, whether it is a directory or a regular file, and how old it
// is. A FileStats is a snapshot; code that must see the current state queries
// again.
//
//   FileStats st;
//   if (FileStats::Query(st, loc) == 0 && st.IsDirectory()) ...
//   FileStats must(loc);   // throws FileNotFoundError when nothing is there
#include <sys/stat.h>

#include <cstdint>

#include "platform/locations/FileLocation.h"

// Microseconds since 1970 (UTC).
using TimePoint = std::int64_t;

class FileStats {
 public:
  // What is at the location.
  enum Kind : std::int32_t {
    kEntry = 0,         // an entry that is not a symbolic link
    kLink = 1,          // a symbolic link whose target exists
    kDanglingLink = 2,  // a symbolic link whose target does not exist
    kNothing = 3,       // nothing there, or not yet queried
  };

  FileStats();
  // Queries and raises: nothing there or a dangling link raises the class
  // FileIOError::FromErrno gives (normally FileNotFoundError).
  explicit FileStats(const FileLocation& location);

  // Fills the status of the location; 0 on success, else the error number of
  // the failing call. Never raises for a missing entry.
  static std::int32_t Query(FileStats& stats, const FileLocation& location);
  // Raises FromErrno(location, errorNumber) unless the entry is a dangling
  // link and allowDangling is set.
  static void RaiseFor(const FileStats& stats, std::int32_t errorNumber, bool allowDangling);

  // The kind; FileItemError (carrying the location) for kNothing.
  std::int32_t GetKind() const;
  std::int32_t RawKind() const { return kind_; }
  bool Exists() const { return kind_ != kNothing; }
  // Tests on the target (a link to a directory is a directory); a dangling
  // link and nothing are neither.
  bool IsDirectory() const;
  bool IsRegularFile() const;

  const struct stat& Target() const { return target_; }
  const struct stat& Link() const { return link_; }
  const FileLocation& Location() const { return location_; }

  // Whole seconds of the target's times, in microseconds.
  TimePoint GetModificationTime() const;
  TimePoint GetAccessTime() const;
  // Sets the modification time (whole seconds; the access time keeps its
  // seconds). InvalidStats for kNothing.
  static void SetModificationTime(FileStats& stats, TimePoint time);
  // The CRC-32 (ChecksumReceiver's) of the whole content of the file at the
  // location, read afresh; the file errors of reading it otherwise. Defined
  // in the crypto library beside the checksum it uses (crypto/digests/FileChecksum.cpp),
  // so a caller links that library.
  std::uint32_t Checksum() const;

  friend bool operator==(const FileStats& a, const FileStats& b);

 private:
  std::int32_t kind_ = kNothing;
  struct stat target_;
  struct stat link_;
  FileLocation location_;
};

// True when anything (a dangling link included) is at the location.
bool Exists(const FileLocation& location);
// InvalidStats when nothing is there; false for a dangling link; otherwise
// whether the target is a directory.
bool IsDirectory(const FileLocation& location);
// The same test for a regular file.
bool IsRegularFile(const FileLocation& location);

inline TimePoint TimeValueToTimePoint(std::int64_t microseconds) { return microseconds; }
