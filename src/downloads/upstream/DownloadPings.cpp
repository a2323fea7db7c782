#include "downloads/upstream/DownloadPings.h"

#include <algorithm>

#include "downloads/cache/DownloadState.h"
#include "downloads/upstream/TargetAvailability.h"
#include "foundation/text/Format.h"
#include "foundation/errors/LogSeam.h"

namespace {
constexpr std::uint32_t kRetryAtOnce = 1;
}  // namespace

bool HandleIndexedDownloadPing(std::uint32_t actionID, const DownloadSettingsProvider& settings, DownloadCache& cache,
                               DownloadPingHandoff& manager, bool internetCheckAllowed) {
  DownloadState state(settings);
  if (IsLogCategoryEnabled("debug")) LogMessage("debug") << "Download ping: Action " << DecimalText(std::uint64_t{actionID}).Ref();
  const std::optional<DownloadStateRecord> record = state.GetState(DownloadRequestTarget(actionID));
  if (!record) return false;
  if (record->status == DownloadStatusValue::EXPIRED) {
    LogMessage("debug") << "Ignoring ping for expired indexed Action " << DecimalText(std::uint64_t{actionID}).Ref();
    return false;
  }
  if (IsActionAvailable(actionID, state, cache)) return true;
  DownloadRequestTargetList wanted =
      ActionTargetsToRequest(actionID, state, internetCheckAllowed, manager.ActiveDownloadsSizeLimit());
  manager.QueueDownloadRequests(wanted, kRetryAtOnce);
  return false;
}

bool HandleDynamicDownloadPing(std::uint32_t crc, const DownloadSettingsProvider& settings, DownloadCache& cache,
                               DownloadPingHandoff& manager) {
  DownloadState state(settings);
  if (IsLogCategoryEnabled("debug")) {
    LogMessage("debug") << "Dynamic download ping: CRC = " << DecimalText(std::uint64_t{crc}).Ref();
  }
  const DownloadRequestTargetList found = state.GetDynamicDownloadsForCRC(crc);
  if (found.empty()) {
    LogMessage("debug") << "Received dynamic download notification for unknown CRC: "
                        << DecimalText(std::uint64_t{crc}).Ref();
    return false;
  }
  bool available = false;
  DownloadRequestTargetList toQueue;
  for (const DownloadRequestTarget& target : found) {
    if (IsLogCategoryEnabled("debug")) {
      LogMessage("debug") << "Dynamic download ping: {" << DownloadRequestTargetToString(target).Ref() << "}";
    }
    if (IsTargetAvailable(target, state, cache)) {
      available = true;
      continue;
    }
    const std::optional<DownloadStateRecord> record = state.GetState(target);
    if (!record) continue;
    if (record->status == DownloadStatusValue::REQUEST_SUBMITTED || record->status == DownloadStatusValue::FAILED) {
      toQueue.push_back(target);
    } else if (record->status == DownloadStatusValue::EXPIRED) {
      LogMessage("debug") << "Ignoring ping for dynamic expired Action "
                          << DecimalText(std::uint64_t{target.ActionID().value_or(0)}).Ref();
    }
  }
  manager.QueueDownloadRequests(toQueue, kRetryAtOnce);
  return available;
}

void CollectFailedDownloads(const DownloadRequestTargetList& targets, DownloadState& state,
                            const std::optional<std::vector<std::uint32_t>>& indices, DownloadRequestTargetList& out) {
  const bool anyIndex = !indices || indices->empty();
  for (const DownloadRequestTarget& target : targets) {
    const std::optional<DownloadStateRecord> record = state.GetState(target);
    if (!record || record->status != DownloadStatusValue::FAILED) continue;
    if (anyIndex || (target.DownloadIndex() &&
                     std::find(indices->begin(), indices->end(), *target.DownloadIndex()) != indices->end())) {
      out.push_back(target);
    }
  }
}

bool RetryFailedDownloads(std::uint32_t actionID, const DownloadSettingsProvider& settings,
                          DownloadPingHandoff& manager, const std::optional<std::vector<std::uint32_t>>& indices) {
  DownloadRequestTargetList failed;
  {
    DownloadState state(settings);
    CollectFailedDownloads(state.GetIndexedDownloads(actionID), state, indices, failed);
    CollectFailedDownloads(state.GetDynamicDownloadsForAction(actionID), state, indices, failed);
  }
  manager.RetryDownloads(failed, kRetryAtOnce);
  return !failed.empty();
}
