#pragma once
// The download state database ("DownloadState.db"): its schema, its version,
// the download statuses with their names and the table of allowed status
// changes.
#include <cstdint>

#include "foundation/errors/Exceptions.h"
#include "foundation/text/UStringRef.h"

struct sqlite3;
class DownloadSettingsProvider;

using DownloadStatus = std::uint32_t;

namespace DownloadStatusValue {
inline constexpr DownloadStatus NEW = 0;
inline constexpr DownloadStatus REQUEST_SUBMITTED = 1;
inline constexpr DownloadStatus DOWNLOADING = 2;
inline constexpr DownloadStatus COMPLETED = 3;
inline constexpr DownloadStatus FAILED = 4;
inline constexpr DownloadStatus QUEUED = 5;
inline constexpr DownloadStatus SUSPENDED = 6;
inline constexpr DownloadStatus EXPIRED = 7;
inline constexpr DownloadStatus Count = 8;
}  // namespace DownloadStatusValue

inline constexpr std::uint32_t DOWNLOAD_STATE_SCHEMA_VERSION = 7;

// A status outside 0 to 7 was asked for its name.
class InvalidDownloadStateStatus : public DebuggableException {};

// A status change the table does not allow: "Invalid download state change
// (<stored> -> <requested>)".
class InvalidDownloadStateChange : public ExceptionPL {
 public:
  InvalidDownloadStateChange(DownloadStatus current, DownloadStatus next);
};

// "NEW" ... "EXPIRED"; InvalidDownloadStateStatus for anything else.
UStringRef<UTF8> DownloadStatusName(DownloadStatus status);
// The fixed table of allowed changes of a stored row's status.
bool IsDownloadTransitionAllowed(DownloadStatus stored, DownloadStatus requested);

// Creates the schema of a new file, replaces the download tables of an older
// version, and writes the version and status-name rows again. A newer
// version fails the requirement "schemaVersion < SCHEMA_VERSION" with nothing
// changed.
void CreateDownloadStateSchema(sqlite3* connection);

// The start-up step: makes the folders, then creates or upgrades the schema
// and puts interrupted downloads back to NEW.
void InitializeDownloadState(const DownloadSettingsProvider& settings);
