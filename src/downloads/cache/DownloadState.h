#pragma once
// A connection to the download state database and the operations on its
// download records: one row per target, in URL_REQUESTS, INDEXED_DOWNLOADS or
// DYNAMIC_DOWNLOADS by the target's kind.
//
//   DownloadState state(settings);          // opens "DownloadState.db"
//   state.SetQueued(target);                // NEW -> QUEUED, or a new row
//   state.SetFailed(target, DownloadError(DownloadError::Generic, MakeRef("timed out")));
//   for (auto& t : state.GetDownloadsDueForRetry()) ...
//
// Each user owns its own object; one object is used by one thread at a time.
// Status changes follow the table of allowed changes: a refused change throws
// InvalidDownloadStateChange and writes nothing.
#include <cstdint>
#include <optional>
#include <vector>

#include "crypto/digests/HashValue.h"
#include "database/SQLite.h"
#include "downloads/cache/DownloadRequestTarget.h"
#include "downloads/cache/DownloadStateSchema.h"
#include "platform/locations/FileLocation.h"

class DownloadSettingsProvider;

// The state of one download.
struct DownloadStateRecord {
  DownloadStatus status = DownloadStatusValue::NEW;
  std::int64_t time = 0;  // microseconds since 1970; stored in whole seconds
  std::uint32_t retryCount = 0;
  std::optional<DownloadError> error;
};

// Present, FAILED and failed for lack of room in the active-downloads folder.
bool IsFailedForLackOfSpace(const std::optional<DownloadStateRecord>& record);

// Column helpers shared by every statement on the download tables.
// An empty range binds the empty text.
void BindTextRange(sqlite3_stmt* statement, std::int32_t index, UStringRef<UTF8> text);
// The algorithm's name as text (empty without one), then the digest's
// lower-case hex digits as a blob.
void BindHashValue(sqlite3_stmt* statement, std::int32_t algorithmIndex, std::int32_t valueIndex,
                   const OpenSSLHashValue& hash);
// No error when either column is NULL.
std::optional<DownloadError> ReadDownloadStateError(sqlite3_stmt* statement, std::int32_t codeColumn,
                                                    std::int32_t textColumn);
OpenSSLHashValue ReadHashValueColumns(sqlite3_stmt* statement, std::int32_t algorithmColumn,
                                      std::int32_t valueColumn);
// CRC-32/BZIP2 of the raw digest bytes: the key of dynamic download pings.
std::uint32_t DownloadHashCRC(const OpenSSLHashValue& hash);

class DownloadState {
 public:
  // Opens (creating when missing) the database the settings name, waiting
  // without limit for other connections.
  explicit DownloadState(const DownloadSettingsProvider& settings);
  DownloadState(const DownloadState&) = delete;
  DownloadState& operator=(const DownloadState&) = delete;

  sqlite3* Connection() const { return db_.Get(); }

  // Start-up: schema, then ResetInterruptedDownloads.
  void Initialize();
  // Every DOWNLOADING or QUEUED row becomes NEW with its error cleared.
  void ResetInterruptedDownloads();

  static bool IsTransitionAllowed(DownloadStatus stored, DownloadStatus requested) {
    return IsDownloadTransitionAllowed(stored, requested);
  }

  // ---- records of one target ----
  std::optional<DownloadStateRecord> GetState(const DownloadRequestTarget& target);
  // Checks the change against the table and writes it, in one transaction
  // of its own (so not inside another transaction on this connection).
  DownloadStateRecord ChangeState(const DownloadRequestTarget& target, const DownloadStateRecord& next);
  void SetNew(const DownloadRequestTarget& target);
  void SetRequestSubmitted(const DownloadRequestTarget& target);
  void SetDownloading(const DownloadRequestTarget& target);
  void SetCompleted(const DownloadRequestTarget& target);
  void SetQueued(const DownloadRequestTarget& target);
  void SetSuspended(const DownloadRequestTarget& target);
  void SetExpired(const DownloadRequestTarget& target);
  void SetFailed(const DownloadRequestTarget& target, const DownloadError& error);

  void ResetRetryCount(const DownloadRequestTarget& target);
  void IncrementRetryCount(const DownloadRequestTarget& target);
  // The download is never due for a retry again.
  void ExhaustRetries(const DownloadRequestTarget& target);

  void SetIndexedHash(std::uint32_t actionID, std::uint32_t index, const OpenSSLHashValue& hash);
  void SetIndexedSize(std::uint32_t actionID, std::uint32_t index, std::uint64_t size);
  std::optional<std::uint64_t> GetIndexedSize(std::uint32_t actionID, std::uint32_t index);
  void SetIndexedContentLength(std::uint32_t actionID, std::uint32_t index, std::uint64_t length);
  std::optional<std::uint64_t> GetIndexedContentLength(std::uint32_t actionID, std::uint32_t index);
  std::optional<OpenSSLHashValue> GetIndexedHash(std::uint32_t actionID, std::uint32_t index,
                                                 bool* failedForLackOfSpace = nullptr);
  bool HasFailedForLackOfSpace(const DownloadRequestTarget& target);

  // ---- clean-up and look-ups ----
  void DeleteAll();
  // Removes the action's indexed rows and records each target as NEW.
  void ReplaceIndexedDownloads(std::uint32_t actionID, const DownloadRequestTargetList& targets);
  // Removes every row last changed before the cut-off (microseconds); with a
  // list, appends the progress files of removed EXPIRED downloads.
  void DeleteOutdated(std::int64_t cutoff, std::vector<FileLocation>* expiredProgressFiles = nullptr);
  DownloadRequestTargetList GetIndexedDownloads(std::uint32_t actionID, bool* failedForLackOfSpace = nullptr);
  // One entry of the action's download list as recorded (URL, hash and size
  // as the list gave them); none when there is no such row.
  std::optional<DownloadRequestTarget> GetIndexedDownload(std::uint32_t actionID, std::uint32_t index);
  std::vector<std::uint32_t> GetActionIDs();
  bool IsBeingDownloaded(const DownloadRequestTarget& target);
  // The existing progress file of another action's expired download of the
  // same file, or an empty location.
  FileLocation FindExpiredProgressFile(const DownloadRequestTarget& target);

  // ---- queries of many rows ----
  DownloadRequestTargetList GetSuspendedDownloads();
  void GetSuspendedURLRequests(DownloadRequestTargetList& list);
  void GetSuspendedIndexedDownloads(DownloadRequestTargetList& list);
  void GetSuspendedDynamicDownloads(DownloadRequestTargetList& list);
  DownloadRequestTargetList GetDownloadsDueForRetry();
  void GetURLRequestsDueForRetry(DownloadRequestTargetList& list);
  void GetIndexedDownloadsDueForRetry(DownloadRequestTargetList& list);
  void GetDynamicDownloadsDueForRetry(DownloadRequestTargetList& list);
  // Rows changed within the last 7 days; at most 20 for an action.
  DownloadRequestTargetList GetDynamicDownloadsForAction(std::uint32_t actionID);
  DownloadRequestTargetList GetDynamicDownloadsForCRC(std::uint32_t crc);
  DownloadRequestTargetList GetDynamicDownloadsForHash(const OpenSSLHashValue& hash,
                                                       bool* failedForLackOfSpace = nullptr);
  DownloadRequestTargetSet GetUnfinishedDownloadsForAction(std::uint32_t actionID);
  bool DynamicDownloadFailedForLackOfSpace(std::optional<std::uint32_t> actionID,
                                           const DownloadRequestTarget::HashList& hashes,
                                           const std::optional<CopiedUString<UTF8>>& url);

 private:
  // Prepares the insert or update of the target's row with its key bound;
  // returns the first parameter the caller binds.
  std::int32_t SetState(SQLite::StatementHandle& statement, const DownloadRequestTarget& target, bool insert);
  void ChangeStatus(const DownloadRequestTarget& target, DownloadStatus status);
  void RunRetryCountUpdate(const DownloadRequestTarget& target, const char* urlSQL, const char* indexedSQL,
                           const char* dynamicSQL, std::optional<std::int64_t> value);
  void DueForRetry(const char* sql, DownloadRequestTargetList& list, int kind);

  const DownloadSettingsProvider& settings_;
  SQLite::DatabaseHandle db_;
};
