#pragma once
// The clean-up of what uploads leave behind. Two periodic tasks delete
// - old partial uploads ("_" + digest) in <BufferDirectory>/Temp and
//   <ServerRootPath>/Temp, after UploadManager CleanupHours (never below
//   24 hours), one level only;
// - old files anywhere below the transient directory, after TransientDir
//   CleanupHours (never below 24 hours); directories stay.
// At start, the chunks a stopped relay was receiving go (RemoveInterruptedChunks).
// Each run writes one debug line per folder ("PostFileCleanup : Deleted 3
// files from folder '...'" or "... No files to delete in the folder '...'").
//
// The transient tree is open to other programs: the walk judges every entry
// by itself (a symbolic link is never followed, whatever it points at) and
// stays on the file system of the transient directory, so nothing planted
// there can make the relay delete files elsewhere.
#include <cstdint>

#include "forwarding/uploads/PostFileOptionsManager.h"

// Age limits in microseconds as the tasks use them (at least 24 hours).
std::int64_t PartialUploadAgeLimit();
std::int64_t TransientFileAgeLimit();

// Body of "FailedUploadCleanupIntervalMinutes".
void PostFileCleanupTask(PostFileOptionsManager& options);
// Deletes the regular files directly in the folder whose names begin with
// "_" and that were last written more than `age` microseconds ago.
void PostFileCleanup(const FileLocation& folder, std::int64_t age);
// Body of "TransientCleanupIntervalMinutes".
void PostFileTransientCleanup(PostFileOptionsManager& options);
// Deletes the old regular files of the tree, counting them in `deleted`.
void DeleteOldTransientFiles(const FileLocation& folder, std::int64_t age, std::uint64_t& deleted);
// At start, before the plug-in serves: deletes what a relay stopped while
// it received chunks left in <BufferDirectory>/Temp, the chunks' own files
// (_<digest>.XXXXXX) and part files still empty. Nothing resumes them, and
// until the age clean-up took them a day later they would count as uploads
// in progress. Part files with bytes in them stay: their uploads go on where
// they stopped. One debug line when any went.
void RemoveInterruptedChunks(PostFileOptionsManager& options);
