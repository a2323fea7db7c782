#pragma once
// What the download state and the download cache need to know of the
// download settings: where the files are and the retry policy. The gather
// options implement it; tests give their own folders.
#include <cstdint>

#include "platform/locations/FileLocation.h"

class DownloadRequestTarget;

class DownloadSettingsProvider {
 public:
  virtual ~DownloadSettingsProvider() = default;

  // "DownloadState.db".
  virtual FileLocation GetDownloadStateDatabaseLocation() const = 0;
  // The downloads folder (it holds "ActiveDownloads" and "sha1").
  virtual FileLocation GetDownloadsDirectory() const = 0;
  // "ActiveDownloads" inside the downloads folder, created when missing on
  // every call (a file error when that fails).
  virtual FileLocation GetActiveDownloadsDirectory() const = 0;
  // A target's progress file in the active-downloads folder: "urlrequest_{id}",
  // "indexed_{id}_{index}" or "dynamic_{hash}".
  virtual FileLocation GetProgressFileLocation(const DownloadRequestTarget& target) const = 0;
  // How often a failed download is retried, and how long after its failure.
  virtual std::uint32_t GetRetryLimit() const = 0;
  // Microseconds.
  virtual std::int64_t GetRetryInterval() const = 0;
};
