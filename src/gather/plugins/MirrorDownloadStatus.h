#pragma once
// The picture the mirror request reports show of the relay's downloads: one
// DownloadMirrorAction per action of the download state database, each with
// the status of its indexed downloads and of its dynamic downloads changed
// within the last week.
//
//   DownloadState state(settings);
//   for (const DownloadMirrorAction& a : BuildAllActionDownloadStatus(settings, cache, state)) ...
//
// Nothing is cached: every call reads the database and the cache afresh.
// Database, cache and file errors are not caught, so a caller gets the whole
// list or an exception, never part of it.
#include <cstdint>
#include <optional>
#include <vector>

#include "gather/plugins/DownloadMirrorActionStatus.h"

class DownloadCache;
class DownloadSettingsProvider;
class DownloadState;

// `now` is the local time in microseconds, for the minutes to a retry.
std::optional<DownloadTargetStatus> BuildDownloadStatusItem(const DownloadRequestTarget& target,
                                                            const DownloadSettingsProvider& settings,
                                                            DownloadCache& cache, DownloadState& state,
                                                            std::int64_t now);

struct DownloadStatusSummary {
  DownloadMirrorActionStatus state = DownloadMirrorActionStatus::Pending;
  bool downloading = false;
  std::int64_t latest = 0;
  CopiedUString<UTF8> errorText;
};
// InProgress while any download is transferred, else Failed when any failed,
// else Ready when the action is available, else Pending. The error text has
// one line "Error downloading {<target>}: <error>\r\n" per failed download.
DownloadStatusSummary SummariseDownloadStatusItems(const std::vector<DownloadTargetStatus>& items, bool available);

DownloadMirrorAction BuildActionDownloadStatus(std::uint32_t actionID, const DownloadSettingsProvider& settings,
                                               DownloadCache& cache, DownloadState& state, std::int64_t now);
// In the order the database lists the action IDs.
std::vector<DownloadMirrorAction> BuildAllActionDownloadStatus(const DownloadSettingsProvider& settings,
                                                               DownloadCache& cache, DownloadState& state,
                                                               std::int64_t now);
std::vector<DownloadMirrorAction> BuildAllActionDownloadStatus(const DownloadSettingsProvider& settings,
                                                               DownloadCache& cache, DownloadState& state);
