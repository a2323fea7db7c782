#include "downloads/upstream/TargetAvailability.h"

#include "downloads/cache/DownloadCache.h"
#include "downloads/cache/DownloadState.h"

bool IsTargetAvailable(const DownloadRequestTarget& target, DownloadState& state, DownloadCache& cache,
                       bool* failedForLackOfSpace) {
  if (target.IsURLRequest()) {
    const std::optional<DownloadStateRecord> record = state.GetState(target);
    if (!record) return false;
    if (record->status == DownloadStatusValue::COMPLETED) return true;
    if (failedForLackOfSpace != nullptr) *failedForLackOfSpace = IsFailedForLackOfSpace(record);
    return false;
  }
  if (target.IsIndexed()) {
    const std::optional<OpenSSLHashValue> recorded =
        state.GetIndexedHash(*target.ActionID(), *target.DownloadIndex(), failedForLackOfSpace);
    return recorded && cache.HasFile(*recorded);
  }
  for (const OpenSSLHashValue& hash : target.Hashes()) {
    if (cache.HasFile(hash)) return true;
  }
  if (failedForLackOfSpace != nullptr) *failedForLackOfSpace = state.HasFailedForLackOfSpace(target);
  return false;
}

bool AreActionTargetsAvailable(std::uint32_t actionID, DownloadState& state, const DownloadRequestTargetList& targets,
                               DownloadCache& cache) {
  if (!IsTargetAvailable(DownloadRequestTarget(actionID), state, cache)) return false;
  for (const DownloadRequestTarget& target : targets) {
    if (!IsTargetAvailable(target, state, cache)) return false;
  }
  return true;
}

bool IsActionAvailable(std::uint32_t actionID, DownloadState& state, DownloadCache& cache) {
  return AreActionTargetsAvailable(actionID, state, state.GetIndexedDownloads(actionID), cache);
}

DownloadRequestTargetList ActionTargetsToRequest(std::uint32_t actionID, DownloadState& state,
                                                 bool internetCheckAllowed, std::uint64_t activeDownloadsSizeLimit,
                                                 bool* failedForLackOfSpace) {
  const DownloadRequestTarget urlRequest(actionID);
  const std::optional<DownloadStateRecord> record = state.GetState(urlRequest);
  if (!record || record->status != DownloadStatusValue::COMPLETED) {
    if (record && failedForLackOfSpace != nullptr) *failedForLackOfSpace = IsFailedForLackOfSpace(record);
    return {urlRequest};
  }
  DownloadRequestTargetList indexed = state.GetIndexedDownloads(actionID, failedForLackOfSpace);
  if (internetCheckAllowed || activeDownloadsSizeLimit == 0) return indexed;

  // Under a size limit a download must be sized before it starts: one whose
  // list entry lacks a hash or size needs the download list again first.
  DownloadRequestTargetList result;
  bool incomplete = false;
  for (DownloadRequestTarget& target : indexed) {
    if (target.HasHash() && target.Size()) {
      result.push_back(std::move(target));
    } else {
      incomplete = true;
    }
  }
  if (incomplete) {
    state.SetRequestSubmitted(urlRequest);
    result.insert(result.begin(), urlRequest);
  }
  return result;
}
