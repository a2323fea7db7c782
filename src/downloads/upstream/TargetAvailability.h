#pragma once
// Whether the relay can serve a requested download now, and which targets
// to queue when it cannot. Reads the download state database and the cache
// index; only ActionTargetsToRequest writes (see there).
//
//   bool noSpace = false;
//   if (!IsTargetAvailable(target, state, cache, &noSpace)) ...
//   DownloadRequestTargetList wanted = ActionTargetsToRequest(aid, state, checkInternet, activeLimit);
//
// A lack-of-space place, when given, learns whether the download failed
// because the ActiveDownloads folder was full (FAILED with kind
// ActiveDownloadsNoSpace).
#include <cstdint>

#include "downloads/cache/DownloadRequestTarget.h"

class DownloadCache;
class DownloadState;

// A URL request: its row is COMPLETED. An indexed download: the digest
// recorded for it is held by the cache (its own hash list is not used). A
// dynamic download: the cache holds a file for any one of its hashes.
bool IsTargetAvailable(const DownloadRequestTarget& target, DownloadState& state, DownloadCache& cache,
                       bool* failedForLackOfSpace = nullptr);
// The action's download list is held and every target of the list is
// available; an empty list is available once the download list is.
bool AreActionTargetsAvailable(std::uint32_t actionID, DownloadState& state, const DownloadRequestTargetList& targets,
                               DownloadCache& cache);
// As above for the action's indexed downloads recorded in the database.
bool IsActionAvailable(std::uint32_t actionID, DownloadState& state, DownloadCache& cache);
// The targets to queue when the action's downloads are wanted: the URL
// request alone while the download list is not held; else the indexed
// downloads. Without the internet check and with a size limit on the
// ActiveDownloads folder (activeDownloadsSizeLimit != 0) only downloads
// with hashes and a size are returned, and when some lack them the URL
// request is set back to REQUEST_SUBMITTED and put first, so the list is
// fetched again.
DownloadRequestTargetList ActionTargetsToRequest(std::uint32_t actionID, DownloadState& state,
                                                 bool internetCheckAllowed, std::uint64_t activeDownloadsSizeLimit,
                                                 bool* failedForLackOfSpace = nullptr);
