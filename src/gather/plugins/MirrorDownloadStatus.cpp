/*
 * Turns database rows into per-download statuses, folds these into one state per action, and
 * collects the actions into a list. BuildAllActionDownloadStatus calls BuildActionDownloadStatus
 * for each action ID, which builds its items with BuildDownloadStatusItem and condenses them with
 * SummariseDownloadStatusItems. The settings, cache, state and current time are passed down
 * through the calls, so nothing is kept here between them.
 */
#include "gather/plugins/MirrorDownloadStatus.h"

#include <string>

#include "crypto/setup/CurrentTime.h"
#include "database/SQLite.h"
#include "downloads/cache/DownloadSettingsProvider.h"
#include "downloads/cache/DownloadState.h"
#include "downloads/upstream/TargetAvailability.h"

namespace {
constexpr std::int64_t kMinute = 60'000'000;

// Plain text without HTML escaping, which is left to whoever puts it on a page. With neither
// target nor error the line reads "Error downloading {}: (unspecified)".
void AppendErrorLine(std::string& text, const DownloadTargetStatus& item) {
  text += "Error downloading {";
  if (item.Target) {
    const CopiedUString<UTF8> target = DownloadRequestTargetToString(*item.Target);
    text += AsStringView(target.Ref());
  }
  text += "}: ";
  if (item.Status.error) {
    text += AsStringView(item.Status.error->Message());
  } else {
    text += "(unspecified)";
  }
  text += "\r\n";
}
}  // namespace

std::optional<DownloadTargetStatus> BuildDownloadStatusItem(const DownloadRequestTarget& target,
                                                            const DownloadSettingsProvider& settings,
                                                            DownloadCache& cache, DownloadState& state,
                                                            std::int64_t now) {
  const std::optional<DownloadStateRecord> row = state.GetState(target);
  // A target without a row gives no item, and the caller leaves it out of the action's list.
  if (!row) return std::nullopt;
  DownloadTargetStatusInputs inputs;
  inputs.retryLimit = settings.GetRetryLimit();
  // The interval is in microseconds and is cut to whole minutes: 90 seconds become 1, and anything
  // under a minute becomes 0.
  inputs.retryMinutes = static_cast<std::uint32_t>(settings.GetRetryInterval() / kMinute);
  inputs.now = now;
  // Only a download in progress has bytes to count in its progress file.
  if (row->status == DownloadStatusValue::DOWNLOADING) inputs.activeFile = settings.GetProgressFileLocation(target);
  return MakeDownloadTargetStatus(target, *row, state, cache, inputs);
}

// Error lines are collected whatever the final state is. With one download in progress and one
// failed, the state is InProgress while the text still holds the failed one's line. Without items,
// the latest time stays 0 and only `available` decides between Ready and Pending.
DownloadStatusSummary SummariseDownloadStatusItems(const std::vector<DownloadTargetStatus>& items, bool available) {
  DownloadStatusSummary summary;
  bool failed = false;
  std::string errors;
  for (const DownloadTargetStatus& item : items) {
    if (item.Status.time > summary.latest) summary.latest = item.Status.time;
    if (item.Status.status == DownloadStatusValue::DOWNLOADING) summary.downloading = true;
    if (item.Status.status == DownloadStatusValue::FAILED) {
      failed = true;
      AppendErrorLine(errors, item);
    }
  }
  summary.errorText = CopiedUString<UTF8>(MakeRef(errors));
  if (summary.downloading) {
    summary.state = DownloadMirrorActionStatus::InProgress;
  } else if (failed) {
    summary.state = DownloadMirrorActionStatus::Failed;
  } else if (available) {
    summary.state = DownloadMirrorActionStatus::Ready;
  } else {
    summary.state = DownloadMirrorActionStatus::Pending;
  }
  return summary;
}

DownloadMirrorAction BuildActionDownloadStatus(std::uint32_t actionID, const DownloadSettingsProvider& settings,
                                               DownloadCache& cache, DownloadState& state, std::int64_t now) {
  const DownloadRequestTargetList indexed = state.GetIndexedDownloads(actionID);
  const DownloadRequestTargetList dynamic = state.GetDynamicDownloadsForAction(actionID);
  std::vector<DownloadTargetStatus> items;
  items.reserve(indexed.size() + dynamic.size());
  for (const DownloadRequestTargetList* list : {&indexed, &dynamic}) {
    for (const DownloadRequestTarget& target : *list) {
      if (auto item = BuildDownloadStatusItem(target, settings, cache, state, now)) items.push_back(std::move(*item));
    }
  }
  // Only the indexed targets are passed to the availability check. Dynamic downloads still affect
  // the state, through the items, when they are in progress or failed.
  const bool available = AreActionTargetsAvailable(actionID, state, indexed, cache);
  DownloadStatusSummary summary = SummariseDownloadStatusItems(items, available);
  return DownloadMirrorAction(actionID, summary.state, summary.errorText.Ref(), summary.downloading, summary.latest,
                              std::move(items));
}

std::vector<DownloadMirrorAction> BuildAllActionDownloadStatus(const DownloadSettingsProvider& settings,
                                                               DownloadCache& cache, DownloadState& state,
                                                               std::int64_t now) {
  // One read transaction over the whole list: the report shows one moment
  // of the database, and the thousands of queries share one lock instead
  // of taking and dropping it each.
  SQLite::Transaction snapshot(state.Connection());
  std::vector<DownloadMirrorAction> actions;
  for (const std::uint32_t actionID : state.GetActionIDs()) {
    actions.push_back(BuildActionDownloadStatus(actionID, settings, cache, state, now));
  }
  snapshot.Commit();
  return actions;
}

std::vector<DownloadMirrorAction> BuildAllActionDownloadStatus(const DownloadSettingsProvider& settings,
                                                               DownloadCache& cache, DownloadState& state) {
  // The clock is read once, so the retry minutes of all actions are counted from the same time.
  return BuildAllActionDownloadStatus(settings, cache, state, CurrentLocalTimePoint());
}
