#pragma once
// Directory walks and the cached figures of buffer directories.
//
// Clients push reports and uploaded files into buffer directories, and the
// plug-ins that accept them refuse more work when a directory tree holds too
// many files or bytes. Walking the tree on every request would be too slow,
// so a BufferDirCounter keeps the figures of its last walk and walks again
// at most once every five seconds, on whichever request thread first finds
// the figures due; the other threads answer from the cached figures at once,
// without waiting for the walk.
//
//   if (reportCounter.RefreshAndTest(bufferDir, maxFiles, maxBytes)) Refuse("Overloaded buffer directory");
//
// Walks follow symbolic links (a link to a file counts as the file, a link to
// a directory is walked) but enter each directory at most once per walk, so
// a link back to an ancestor cannot make a walk endless.
#include <cstdint>
#include <functional>

#include "platform/threads/Event.h"
#include "platform/locations/FileLocation.h"
#include "platform/threads/Locks.h"

// Adds to the four totals the regular files (links to them included), the
// subdirectories entered, the files' sizes and the files whose names begin
// with "_", over the whole tree below the directory. A missing directory, or
// one that is not a directory, adds nothing. When the stop event is given
// and signalled, each level stops at its next regular file (subdirectories
// met before it are still walked). Any failure leaves the walk with what was
// added so far in the totals; an entry that vanishes between listing and
// examination raises FileItemError.
void CountDirectoryTree(const FileLocation& directory, std::uint64_t& files, std::uint64_t& directories,
                        std::uint64_t& bytes, std::uint64_t& underscoreFiles, Event* stopEvent = nullptr);
// Adds the regular files directly inside the directory whose names begin
// with "_" (no recursion).
void CountUnderscoreFiles(const FileLocation& directory, std::uint64_t& count);

class BufferDirCounter {
 public:
  // Microseconds on a steady clock.
  using Clock = std::function<std::int64_t()>;
  // The figures are refreshed when older than this.
  static constexpr std::int64_t RefreshIntervalMicroseconds = 5000000;

  // Figures 0; the first refresh always walks. The clock defaults to the
  // process's monotonic clock.
  BufferDirCounter();
  explicit BufferDirCounter(Clock clock);
  BufferDirCounter(const BufferDirCounter&) = delete;
  BufferDirCounter& operator=(const BufferDirCounter&) = delete;

  std::uint64_t FileCount();
  std::uint64_t DirectoryCount();
  std::uint64_t TotalBytes();
  std::uint64_t UnderscoreFileCount();

  // At least maxCount files, or more than maxBytes bytes.
  [[nodiscard]] bool IsOverLimit(std::uint64_t maxCount, std::uint64_t maxBytes);
  // The same on the figures of CountSecondary (0 until it runs).
  [[nodiscard]] bool IsSecondaryOverLimit(std::uint64_t maxCount, std::uint64_t maxBytes);

  // Walks the directory, then the second one unless it is empty or lies
  // strictly inside the first, and stores the figures. A failing walk leaves
  // the stored figures as they were.
  void Rescan(const FileLocation& directory, const FileLocation& secondDirectory, Event* stopEvent = nullptr);
  // Rescans when the figures are due and no other thread is rescanning, then
  // answers IsOverLimit. A walk's file error passes on; the next call walks
  // again.
  [[nodiscard]] bool RefreshAndTest(const FileLocation& directory, const FileLocation& secondDirectory,
                                    std::uint64_t maxCount, std::uint64_t maxBytes);
  [[nodiscard]] bool RefreshAndTest(const FileLocation& directory, std::uint64_t maxCount, std::uint64_t maxBytes);
  // Refreshes only the underscore count (files directly inside the two
  // directories) when due; shares the refresh time with RefreshAndTest.
  void RefreshUnderscoreCount(const FileLocation& firstDirectory, const FileLocation& secondDirectory);
  void CountSecondary(const FileLocation& directory, Event* stopEvent = nullptr);

 private:
  // Both run with refreshLock_ held.
  bool RefreshDueLocked() const;
  void RestartTimerLocked();

  Clock clock_;
  RecursiveLock refreshLock_;  // taken only with TryLock: elects the thread that refreshes
  RecursiveLock figuresLock_;  // held only while figures are copied in or out
  bool timerRunning_ = false;  // guarded by refreshLock_
  std::int64_t lastRefresh_ = 0;  // guarded by refreshLock_
  std::uint64_t fileCount_ = 0;  // the figures below: guarded by figuresLock_
  std::uint64_t directoryCount_ = 0;
  std::uint64_t totalBytes_ = 0;
  std::uint64_t underscoreFileCount_ = 0;
  std::uint64_t secondaryFileCount_ = 0;
  std::uint64_t secondaryBytes_ = 0;
};
