#pragma once
// Retried file operations. Another process (a virus scanner, a backup, a
// client reading the file) may hold an entry for a moment, so the most used
// operations are run up to 9 times, sleeping 40 ms before the second attempt
// and twice as long before each further one (10.2 s of waiting in all). The
// operation keeps its own behaviour and exceptions; the loop only repeats it
// and, through a FileRetryLog, tells a caller that wants to know when an
// operation needed several attempts and when it finally failed.
//
//   MoveFileWithRetry(from, to);   // silent log
//
// EmptyFileLocationError is never retried. The loops block the calling thread
// and do not poll an Interruptor.
#include <cstdint>

#include "foundation/text/UStringRef.h"
#include "platform/locations/FileLocation.h"
#include "platform/files/FileStats.h"

class FileRetryLog {
 public:
  virtual ~FileRetryLog() = default;
  // After a successful attempt other than the first, with its number.
  virtual void RetrySucceeded(UStringRef<UTF8> operation, const FileLocation& location, const FileLocation* second,
                              std::int32_t attempts) const;
  // Once, after the last attempt failed, just before its exception is rethrown.
  virtual void RetryFailed(UStringRef<UTF8> operation, const FileLocation& location, const FileLocation* second,
                           std::int32_t attempts) const;
};

void CreateFileWithRetry(const FileLocation& location, std::uint32_t mode, const FileRetryLog& log = FileRetryLog());
void CreateDirectoryWithRetry(const FileLocation& location, std::uint32_t mode,
                              const FileRetryLog& log = FileRetryLog());
void DeleteDirectoryWithRetry(const FileLocation& location, const FileRetryLog& log = FileRetryLog());
void DeleteFileWithRetry(const FileLocation& location, const FileRetryLog& log = FileRetryLog());
void MoveFileWithRetry(const FileLocation& source, const FileLocation& destination,
                       const FileRetryLog& log = FileRetryLog());
void CopyFileWithRetry(const FileLocation& source, const FileLocation& destination,
                       const FileRetryLog& log = FileRetryLog());
// One level, mode 0777.
void ForceDirectoryExistenceWithRetry(const FileLocation& location, const FileRetryLog& log = FileRetryLog());
void ForceDirectoryExistenceWithInfoWithRetry(const FileLocation& location, std::uint32_t mode,
                                              const FileRetryLog& log = FileRetryLog());
void ForceNonexistenceWithRetry(const FileLocation& location, const FileRetryLog& log = FileRetryLog());
void ForceMoveFileWithRetry(const FileLocation& source, const FileLocation& destination,
                            const FileRetryLog& log = FileRetryLog());
void ForceCopyFileWithRetry(const FileLocation& source, const FileLocation& destination,
                            const FileRetryLog& log = FileRetryLog());
// These two do nothing at all when nothing is at the location.
void DeleteContentsWithRetry(const FileLocation& location, const FileRetryLog& log = FileRetryLog());
void DeleteRecursiveWithRetry(const FileLocation& location, const FileRetryLog& log = FileRetryLog());
// Up to 8 attempts, sleeping 16 ms doubling; every exception is retried.
void SetModificationTimeWithRetry(FileStats& stats, TimePoint time, const FileRetryLog& log = FileRetryLog());
