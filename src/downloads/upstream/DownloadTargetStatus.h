#pragma once
// The status of one download target as the mirror status reports show it:
// the target, its row of the download state database, whether it can be
// served now, the bytes held and the full size, and when a failed download
// is retried.
//
//   DownloadTargetStatus s = MakeDownloadTargetStatus(target, state, cache, inputs);
//   if (s.MinutesToNextRetry) ... // may be negative for an overdue retry
#include <cstdint>
#include <optional>

#include "downloads/cache/DownloadRequestTarget.h"
#include "downloads/cache/DownloadState.h"
#include "platform/locations/FileLocation.h"

class DownloadCache;

using DownloadStateRow = DownloadStateRecord;

struct DownloadTargetStatus {
  // No target parts, a NEW row stamped now, nothing known.
  DownloadTargetStatus();
  DownloadTargetStatus(const DownloadRequestTarget& target, const DownloadStateRow& status, bool available,
                       std::optional<std::uint64_t> bytesDownloaded, std::optional<std::uint64_t> totalBytes,
                       std::optional<std::int32_t> minutesToNextRetry, std::uint32_t retryLimit);

  // Absent only in a default-made status: a target of no kind cannot exist.
  std::optional<DownloadRequestTarget> Target;
  DownloadStateRow Status;
  bool Available = false;
  std::optional<std::uint64_t> BytesDownloaded;
  std::optional<std::uint64_t> TotalBytes;
  std::optional<std::int32_t> MinutesToNextRetry;
  std::uint32_t RetryLimit = 0;
};

// What the status of a target is made from besides the database and cache.
struct DownloadTargetStatusInputs {
  std::uint32_t retryLimit = 5;     // _VLTGather_Download_RetryLimit
  std::uint32_t retryMinutes = 10;  // _VLTGather_Download_RetryMinutes
  std::int64_t now = 0;             // microseconds, local time
  FileLocation activeFile;          // the target's file in the ActiveDownloads folder
};

// Fills a status for a target that has a row: the total size from the
// target or, for an indexed download, the recorded content length; the
// bytes held (all when available, what lies in the ActiveDownloads folder
// while downloading); minutes to the next retry of a failed download that
// has retries left: (interval - (now - last change)) / 1 minute, truncated,
// plus 1.
DownloadTargetStatus MakeDownloadTargetStatus(const DownloadRequestTarget& target, const DownloadStateRow& row,
                                              DownloadState& state, DownloadCache& cache,
                                              const DownloadTargetStatusInputs& inputs);
