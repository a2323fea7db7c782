#include "platform/files/FileRetry.h"

#include <atomic>

#include "foundation/system/SystemUtilities.h"
#include "platform/files/FileErrors.h"
#include "platform/files/FileOperations.h"
#include "platform/files/internal/RetryLoop.h"

namespace UnixPlatform::internal {

namespace {

void DefaultSleep(std::uint32_t milliseconds) { SleepMilliseconds(milliseconds); }

std::atomic<RetrySleepFunction>& SleepSlot() {
  static std::atomic<RetrySleepFunction> slot{&DefaultSleep};
  return slot;
}

}  // namespace

RetrySleepFunction SetRetrySleepFunction(RetrySleepFunction sleep) {
  return SleepSlot().exchange(sleep != nullptr ? sleep : &DefaultSleep);
}

void RetrySleep(std::uint32_t milliseconds) { SleepSlot().load()(milliseconds); }

}  // namespace UnixPlatform::internal

using UnixPlatform::internal::kFileRetrySchedule;
using UnixPlatform::internal::kSyncRetrySchedule;
using UnixPlatform::internal::RunWithRetry;

void FileRetryLog::RetrySucceeded(UStringRef<UTF8>, const FileLocation&, const FileLocation*, std::int32_t) const {}
void FileRetryLog::RetryFailed(UStringRef<UTF8>, const FileLocation&, const FileLocation*, std::int32_t) const {}

void CreateFileWithRetry(const FileLocation& location, std::uint32_t mode, const FileRetryLog& log) {
  RunWithRetry(kFileRetrySchedule, MakeRef("CreateFile"), location, nullptr, log, [&] { CreateFile(location, mode); });
}

void CreateDirectoryWithRetry(const FileLocation& location, std::uint32_t mode, const FileRetryLog& log) {
  RunWithRetry(kFileRetrySchedule, MakeRef("CreateDirectory"), location, nullptr, log,
               [&] { CreateDirectory(location, mode); });
}

void DeleteDirectoryWithRetry(const FileLocation& location, const FileRetryLog& log) {
  RunWithRetry(kFileRetrySchedule, MakeRef("DeleteDirectory"), location, nullptr, log,
               [&] { DeleteDirectory(location); });
}

void DeleteFileWithRetry(const FileLocation& location, const FileRetryLog& log) {
  RunWithRetry(kFileRetrySchedule, MakeRef("DeleteFile"), location, nullptr, log, [&] { DeleteFile(location); });
}

void MoveFileWithRetry(const FileLocation& source, const FileLocation& destination, const FileRetryLog& log) {
  RunWithRetry(kFileRetrySchedule, MakeRef("MoveFile"), source, &destination, log,
               [&] { MoveFile(source, destination); });
}

void CopyFileWithRetry(const FileLocation& source, const FileLocation& destination, const FileRetryLog& log) {
  RunWithRetry(kFileRetrySchedule, MakeRef("CopyFile"), source, &destination, log,
               [&] { CopyFile(source, destination); });
}

void ForceDirectoryExistenceWithRetry(const FileLocation& location, const FileRetryLog& log) {
  RunWithRetry(kFileRetrySchedule, MakeRef("ForceDirectoryExistence"), location, nullptr, log,
               [&] { ForceDirectoryExistence(location, 0777); });
}

void ForceDirectoryExistenceWithInfoWithRetry(const FileLocation& location, std::uint32_t mode,
                                              const FileRetryLog& log) {
  RunWithRetry(kFileRetrySchedule, MakeRef("ForceDirectoryExistenceWithInfo"), location, nullptr, log,
               [&] { ForceDirectoryExistence(location, mode); });
}

void ForceNonexistenceWithRetry(const FileLocation& location, const FileRetryLog& log) {
  RunWithRetry(kFileRetrySchedule, MakeRef("ForceNonexistence"), location, nullptr, log,
               [&] { ForceNonexistence(location); });
}

void ForceMoveFileWithRetry(const FileLocation& source, const FileLocation& destination, const FileRetryLog& log) {
  RunWithRetry(kFileRetrySchedule, MakeRef("ForceMoveFile"), source, &destination, log,
               [&] { ForceMoveFile(source, destination); });
}

void ForceCopyFileWithRetry(const FileLocation& source, const FileLocation& destination, const FileRetryLog& log) {
  RunWithRetry(kFileRetrySchedule, MakeRef("ForceCopyFile"), source, &destination, log,
               [&] { ForceCopyFile(source, destination); });
}

void DeleteContentsWithRetry(const FileLocation& location, const FileRetryLog& log) {
  if (location.IsEmpty()) throw EmptyFileLocationError(0);
  if (!Exists(location)) return;
  RunWithRetry(kFileRetrySchedule, MakeRef("DeleteContents"), location, nullptr, log,
               [&] { DeleteContents(location); });
}

void DeleteRecursiveWithRetry(const FileLocation& location, const FileRetryLog& log) {
  if (location.IsEmpty()) throw EmptyFileLocationError(0);
  if (!Exists(location)) return;
  RunWithRetry(kFileRetrySchedule, MakeRef("DeleteRecursive"), location, nullptr, log,
               [&] { DeleteRecursive(location); });
}

void SetModificationTimeWithRetry(FileStats& stats, TimePoint time, const FileRetryLog& log) {
  RunWithRetry(kSyncRetrySchedule, MakeRef("SetModificationTime"), stats.Location(), nullptr, log,
               [&] { FileStats::SetModificationTime(stats, time); });
}
