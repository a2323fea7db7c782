#pragma once
// The relay's log file: every line stamped with the local date and time,
// appended, forced to disk, and the file rolled over to a numbered name when
// it reaches its size limit.
//
//   LogFileStatusUpdater file(MakeRef(""), 0, 10);      // no file yet: standard error
//   file.SetPath(MakeRef("/var/log/VLTRelay.log"));     // under $VLT_ROOT when set
//   file.SetSizeLimit(52428800);
//   file.WriteLine(MakeRef("Logging (42) - started"));
//   // "Sun, 05 Jan 2025 12:34:56 +0100 - Logging (42) - started\n"
//
// Roll-over. When the file has grown to the limit it is closed, renamed to
// "{path}_{num}" and a new file is started. The numbers cycle through
// 0 .. rotation limit - 1. The first roll-over of the process continues the
// cycle of earlier runs: it takes the lowest free number or, when all are
// taken, the oldest file.
//
// While no file is open (no path, or the file cannot be opened) the lines go
// to standard error. A failed open or roll-over is tried again once the retry
// interval has passed, so a log directory that appears later, or a disk that
// recovers, gets the log back.
//
// Nothing is reported and no exception leaves the class: the log has nowhere
// else to report to. Every operation takes the object's mutex; callers that
// hold the log manager's locks take them first.
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/text/UString.h"
#include "platform/files/FileReaders.h"
#include "platform/threads/Locks.h"

// The log file named by the HTTP server setting LogFilePath unless set.
inline constexpr const char* DefaultLogFilePath = "/var/log/VLTRelay.log";

class LogFileStatusUpdater {
 public:
  // A failed open or roll-over is tried again after this long.
  static constexpr std::int64_t DefaultRetryIntervalMicroseconds = 60 * 1000000LL;

  // A rotation limit below 1 is taken as 10.
  LogFileStatusUpdater(UStringRef<UTF8> path, std::uint32_t sizeLimit, std::int32_t rotationLimit);
  // Closes the file.
  ~LogFileStatusUpdater();
  LogFileStatusUpdater(const LogFileStatusUpdater&) = delete;
  LogFileStatusUpdater& operator=(const LogFileStatusUpdater&) = delete;

  // Replaces the path and reopens: the open file is closed and the new one
  // opened for appending (created when missing). An absolute path goes under
  // $VLT_ROOT when that is set. The empty path means "no file".
  void SetPath(UStringRef<UTF8> path);
  // Bytes; 0 switches roll-over off.
  void SetSizeLimit(std::uint32_t limit);
  // How many numbered old files the roll-over cycles through; 0 or less
  // keeps the previous value.
  void SetRotationLimit(std::int32_t count);
  // How long after a failed open or roll-over the next attempt waits; the
  // next line tries at once.
  void SetRetryInterval(std::int64_t microseconds);

  // Writes "{t} - {text}\n" with {t} the current local date-time, to the file
  // (then synchronised to disk) or to standard error.
  void WriteLine(UStringRef<UTF8> text) noexcept;
  // Writes the lines in order, as WriteLine would, with one write and one
  // synchronisation per file rather than per line.
  void WriteLines(const std::vector<CopiedUString<UTF8>>& lines) noexcept;
  // The same with "STATUS:" in front of the time.
  void WriteStatus(UStringRef<UTF8> text) noexcept;

  void RequestReopen();
  bool ReopenRequested();

  // The path in use (after $VLT_ROOT) and whether a file is open there.
  CopiedUString<UTF8> Path();
  bool IsOpen();

 private:
  void Reopen();
  void Open();
  void Close();
  // Opens the file again when it is not open and a retry is due.
  void RetryOpenIfDue();
  // Appends the bytes to the open file and synchronises it. Throws.
  void Append(const std::string& bytes);
  // Rolls over when the size has reached the limit.
  void RollOverIfDue();
  void RollOver();
  // The number the first roll-over of the process takes: the lowest free
  // one, else that of the oldest rolled file.
  std::uint64_t NumberToContinueWith() const;
  CopiedUString<UTF8> NumberedPath(std::uint64_t number) const;
  // Writes the composed lines to the open file (then rolls over when due) or
  // to standard error, and empties them.
  void Flush(std::string& pending);
  void WriteComposed(const std::string& prefix, const CopiedUString<UTF8>* lines, std::size_t count);

  RecursiveMutex mutex_;
  // Guarded by mutex_:
  bool reopenRequested_ = false;
  CopiedUString<UTF8> path_;
  UnixPlatform::FileWritingPath file_;
  FileWriter writer_;
  std::uint64_t sizeLimit_;
  std::uint64_t currentSize_ = 0;
  std::uint32_t rotationLimit_;
  std::uint64_t rollOverCounter_ = 0;
  std::int64_t retryInterval_ = DefaultRetryIntervalMicroseconds;
  // MonotonicMicroseconds before which no open or roll-over is tried again.
  std::int64_t openRetryAt_ = 0;
  std::int64_t rollOverRetryAt_ = 0;
};
