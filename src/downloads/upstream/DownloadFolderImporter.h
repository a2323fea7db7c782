#pragma once
// Takes download state found on disk into the download state database, once:
// per-action folders "{id}/" in the downloads folder (request file "dl_{id}",
// markers "0" and "pending", "lastFailure", digests in names "sha256_{i}_{hex}"
// and "sha1_{i}_{hex}") and request files "dl_{id}" in the inbox. What was
// read is deleted, so a later start finds nothing to import twice.
//
//   DownloadFolderImporter importer(settings, cache, inbox, stop);
//   importer.Run();   // every work pass: one slice of at most 60 s, until a slice finds nothing
#include <cstdint>
#include <optional>

#include "crypto/digests/HashValue.h"
#include "downloads/cache/DownloadState.h"
#include "encoding/DateTime.h"
#include "platform/locations/FileLocation.h"

class DownloadCache;
class DownloadSettingsProvider;
class Event;

class DownloadFolderImporter {
 public:
  struct IndexedDownloadInfo {
    std::optional<OpenSSLHashValue> digest;
    std::optional<std::uint64_t> size;
  };

  DownloadFolderImporter(const DownloadSettingsProvider& settings, DownloadCache& cache, const FileLocation& inbox,
                         Event& stop);

  // One slice; nothing once a slice found nothing to import. File errors of
  // the walks end the slice and reach the caller.
  void Run();
  bool IsPending() const { return pending_; }

  bool IsOutOfTime();
  // True when a folder was imported or time ran out.
  bool ImportActionFolders();
  // True when a file was handled or time ran out.
  bool ImportRequestFiles();
  // The SHA-256 (preferred) or SHA-1 digest named by a file in the action
  // folder, and the size of the cache file of that name.
  static IndexedDownloadInfo ReadIndexedDownloadInfo(const FileLocation& cacheFolder, const FileLocation& actionFolder,
                                                     std::uint32_t index);

  // Test seam: the budget of one slice, microseconds.
  void SetBudget(std::int64_t budget) { budget_ = budget; }

 private:
  void ImportActionFolder(const FileLocation& folder, std::uint32_t actionID);

  const DownloadSettingsProvider& settings_;
  DownloadCache& cache_;
  DownloadState state_;
  FileLocation inbox_;
  FileLocation cacheFolder_;
  Event& stop_;
  Stopwatch stopwatch_;
  std::int64_t budget_ = 60'000'000;
  bool pending_ = true;
};
