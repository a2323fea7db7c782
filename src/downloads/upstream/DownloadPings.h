#pragma once
// What a relay does when its parent says a download finished (a ping for an
// action or for a CRC of dynamic downloads), and the retry of an action's
// failed downloads: whatever this relay still lacks is queued at once, with
// the flag that retries a FAILED download without waiting for its time.
//
//   HandleIndexedDownloadPing(actionID, settings, cache, manager, options);
#include <cstdint>
#include <optional>
#include <vector>

#include "downloads/cache/DownloadRequestTarget.h"

class DownloadCache;
class DownloadSettingsProvider;
class DownloadState;

// The service download manager as the ping handlers use it.
class DownloadPingHandoff {
 public:
  virtual ~DownloadPingHandoff() = default;
  // flag 1: a FAILED download is retried at once.
  virtual void QueueDownloadRequests(DownloadRequestTargetList& targets, std::uint32_t flag) = 0;
  // Raises each target's retry count, then queues it with the flag.
  virtual void RetryDownloads(DownloadRequestTargetList& targets, std::uint32_t flag) = 0;
  // The size limit of the ActiveDownloads folder; 0 for none.
  virtual std::uint64_t ActiveDownloadsSizeLimit() const = 0;
};

// True when the action is available here; otherwise what is missing is queued.
bool HandleIndexedDownloadPing(std::uint32_t actionID, const DownloadSettingsProvider& settings, DownloadCache& cache,
                               DownloadPingHandoff& manager, bool internetCheckAllowed);
// True when some dynamic download with that CRC is available here; the
// requested or failed ones are queued.
bool HandleDynamicDownloadPing(std::uint32_t crc, const DownloadSettingsProvider& settings, DownloadCache& cache,
                               DownloadPingHandoff& manager);
// Appends the FAILED targets (with an index in `indices` when that is given
// and not empty) to `out`.
void CollectFailedDownloads(const DownloadRequestTargetList& targets, DownloadState& state,
                            const std::optional<std::vector<std::uint32_t>>& indices, DownloadRequestTargetList& out);
// Hands the action's failed indexed and recent dynamic downloads to the
// manager to retry; true when there were any.
bool RetryFailedDownloads(std::uint32_t actionID, const DownloadSettingsProvider& settings,
                          DownloadPingHandoff& manager, const std::optional<std::vector<std::uint32_t>>& indices);
