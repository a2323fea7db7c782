#include "platform/files/BufferDirCounter.h"

#include <sys/stat.h>

#include <set>
#include <utility>

#include "foundation/system/Clock.h"
#include "platform/files/FileErrors.h"
#include "platform/files/FileLoop.h"
#include "platform/files/FileStats.h"

namespace {

using DirectoryKey = std::pair<dev_t, ino_t>;

struct Totals {
  std::uint64_t files = 0;
  std::uint64_t directories = 0;
  std::uint64_t bytes = 0;
  std::uint64_t underscoreFiles = 0;
};

bool HasUnderscoreName(const FileStats& entry) { return entry.Location().GetName().HasPrefix(MakeRef("_")); }

// Adds into the caller's counters as it goes, so what was counted before a
// failure stays counted.
void Walk(const FileLocation& directory, std::uint64_t& files, std::uint64_t& directories, std::uint64_t& bytes,
          std::uint64_t& underscoreFiles, Event* stopEvent, std::set<DirectoryKey>& entered) {
  for (UnixPlatform::FileLoop loop(directory); loop.HasEntry(); loop.Next()) {
    const FileStats& entry = loop.GetCurrent();
    const std::int32_t kind = entry.RawKind();
    if (kind == FileStats::kNothing) throw FileItemError(entry.Location(), 0);
    if (kind == FileStats::kDanglingLink || !entry.IsRegularFile()) {
      if (kind != FileStats::kDanglingLink && entry.IsDirectory()) {
        // A directory reached a second time (through a link) is not walked
        // again: that is what keeps a link to an ancestor from looping.
        if (!entered.insert(DirectoryKey(entry.Target().st_dev, entry.Target().st_ino)).second) continue;
        ++directories;
        Walk(entry.Location(), files, directories, bytes, underscoreFiles, stopEvent, entered);
      }
      continue;
    }
    if (stopEvent != nullptr && stopEvent->Wait(0)) return;
    bytes += static_cast<std::uint64_t>(entry.Target().st_size);
    ++files;
    if (HasUnderscoreName(entry)) ++underscoreFiles;
  }
}

}  // namespace

void CountDirectoryTree(const FileLocation& directory, std::uint64_t& files, std::uint64_t& directories,
                        std::uint64_t& bytes, std::uint64_t& underscoreFiles, Event* stopEvent) {
  std::set<DirectoryKey> entered;
  FileStats top;
  if (FileStats::Query(top, directory) == 0 && top.IsDirectory()) {
    entered.insert(DirectoryKey(top.Target().st_dev, top.Target().st_ino));
  }
  Walk(directory, files, directories, bytes, underscoreFiles, stopEvent, entered);
}

void CountUnderscoreFiles(const FileLocation& directory, std::uint64_t& count) {
  for (UnixPlatform::FileLoop loop(directory); loop.HasEntry(); loop.Next()) {
    const FileStats& entry = loop.GetCurrent();
    if (entry.RawKind() == FileStats::kNothing) throw FileItemError(entry.Location(), 0);
    if (entry.RawKind() != FileStats::kDanglingLink && entry.IsRegularFile() && HasUnderscoreName(entry)) ++count;
  }
}

// ---- BufferDirCounter ------------------------------------------------------

BufferDirCounter::BufferDirCounter() : BufferDirCounter(Clock(&MonotonicMicroseconds)) {}

BufferDirCounter::BufferDirCounter(Clock clock) : clock_(std::move(clock)) {}

std::uint64_t BufferDirCounter::FileCount() {
  RecursiveLockGuard hold(figuresLock_);
  return fileCount_;
}

std::uint64_t BufferDirCounter::DirectoryCount() {
  RecursiveLockGuard hold(figuresLock_);
  return directoryCount_;
}

std::uint64_t BufferDirCounter::TotalBytes() {
  RecursiveLockGuard hold(figuresLock_);
  return totalBytes_;
}

std::uint64_t BufferDirCounter::UnderscoreFileCount() {
  RecursiveLockGuard hold(figuresLock_);
  return underscoreFileCount_;
}

bool BufferDirCounter::IsOverLimit(std::uint64_t maxCount, std::uint64_t maxBytes) {
  RecursiveLockGuard hold(figuresLock_);
  return fileCount_ >= maxCount || totalBytes_ > maxBytes;
}

bool BufferDirCounter::IsSecondaryOverLimit(std::uint64_t maxCount, std::uint64_t maxBytes) {
  RecursiveLockGuard hold(figuresLock_);
  return secondaryFileCount_ >= maxCount || secondaryBytes_ > maxBytes;
}

void BufferDirCounter::Rescan(const FileLocation& directory, const FileLocation& secondDirectory, Event* stopEvent) {
  Totals t;
  CountDirectoryTree(directory, t.files, t.directories, t.bytes, t.underscoreFiles, stopEvent);
  // A second directory equal to the first is counted again; only one inside
  // it (already walked) is not.
  if (!secondDirectory.IsEmpty() && !directory.StrictlyContains(secondDirectory)) {
    CountDirectoryTree(secondDirectory, t.files, t.directories, t.bytes, t.underscoreFiles, stopEvent);
  }
  RecursiveLockGuard hold(figuresLock_);
  fileCount_ = t.files;
  directoryCount_ = t.directories;
  totalBytes_ = t.bytes;
  underscoreFileCount_ = t.underscoreFiles;
}

bool BufferDirCounter::RefreshDueLocked() const {
  return !timerRunning_ || clock_() - lastRefresh_ > RefreshIntervalMicroseconds;
}

void BufferDirCounter::RestartTimerLocked() {
  lastRefresh_ = clock_();
  timerRunning_ = true;
}

bool BufferDirCounter::RefreshAndTest(const FileLocation& directory, const FileLocation& secondDirectory,
                                      std::uint64_t maxCount, std::uint64_t maxBytes) {
  {
    RecursiveLockGuard elected = RecursiveLockGuard::Try(refreshLock_);
    if (elected.Holds() && RefreshDueLocked()) {
      Rescan(directory, secondDirectory, nullptr);
      RestartTimerLocked();
    }
  }
  return IsOverLimit(maxCount, maxBytes);
}

bool BufferDirCounter::RefreshAndTest(const FileLocation& directory, std::uint64_t maxCount, std::uint64_t maxBytes) {
  return RefreshAndTest(directory, FileLocation(), maxCount, maxBytes);
}

void BufferDirCounter::RefreshUnderscoreCount(const FileLocation& firstDirectory,
                                              const FileLocation& secondDirectory) {
  RecursiveLockGuard elected = RecursiveLockGuard::Try(refreshLock_);
  if (!elected.Holds() || !RefreshDueLocked()) return;
  std::uint64_t count = 0;
  CountUnderscoreFiles(firstDirectory, count);
  if (!secondDirectory.IsEmpty()) CountUnderscoreFiles(secondDirectory, count);
  {
    RecursiveLockGuard hold(figuresLock_);
    underscoreFileCount_ = count;
  }
  RestartTimerLocked();
}

void BufferDirCounter::CountSecondary(const FileLocation& directory, Event* stopEvent) {
  Totals t;
  CountDirectoryTree(directory, t.files, t.directories, t.bytes, t.underscoreFiles, stopEvent);
  RecursiveLockGuard hold(figuresLock_);
  secondaryFileCount_ = t.files;
  secondaryBytes_ = t.bytes;
}
