#include "downloads/cache/DownloadStateSchema.h"

#include <string>

#include "database/SQLite.h"
#include "downloads/cache/DownloadSettingsProvider.h"
#include "downloads/cache/DownloadState.h"
#include "platform/files/FileOperations.h"

namespace {

const char* const kStatusNames[DownloadStatusValue::Count] = {
    "NEW", "REQUEST_SUBMITTED", "DOWNLOADING", "COMPLETED", "FAILED", "QUEUED", "SUSPENDED", "EXPIRED",
};

// Rows: stored status; columns: requested status.
constexpr bool kAllowed[DownloadStatusValue::Count][DownloadStatusValue::Count] = {
    // NEW    REQ    DOWN   COMP   FAIL   QUEUE  SUSP   EXP
    {false, true, false, false, true, true, false, true},    // NEW
    {false, true, false, false, true, true, false, true},    // REQUEST_SUBMITTED
    {false, false, true, true, true, false, true, true},     // DOWNLOADING
    {false, true, false, false, true, true, false, false},   // COMPLETED
    {false, true, false, false, true, true, false, true},    // FAILED
    {false, false, true, true, true, false, true, true},     // QUEUED
    {false, false, false, false, true, true, false, false},  // SUSPENDED
    {false, false, false, false, false, false, false, false} // EXPIRED
};

const char kDbInfoTable[] =
    "create table if not exists DBINFO (    NAME              VARCHAR(80),     IVALUE            INTEGER,     "
    "PRIMARY KEY (NAME) )";
const char kDownloadStringTable[] =
    "create table if not exists DOWNLOAD_STRING (     Status            INTEGER        NOT NULL,     String            "
    "TEXT           NOT NULL,     PRIMARY KEY ( Status ) )";
const char kDynamicTable[] =
    "create table if not exists DYNAMIC_DOWNLOADS (     ActionID          INTEGER        NOT NULL,     HashAlgorithm     "
    "TEXT           NOT NULL,     HashValue         TEXT           NOT NULL,     URL               TEXT           NOT "
    "NULL,     Size              INTEGER        NOT NULL,     CRC               INTEGER        NOT NULL,     Status      "
    "      INTEGER        NOT NULL,     LastUpdate        INTEGER        NOT NULL,     RetryCount        INTEGER        "
    "NOT NULL,     ErrorCode         INTEGER                ,     ErrorString       TEXT                   ,     PRIMARY "
    "KEY ( ActionID, HashValue, URL ) )";
const char kIndexedTable[] =
    "create table if not exists INDEXED_DOWNLOADS (     ActionID          INTEGER        NOT NULL,     DownloadIndex     "
    "INTEGER        NOT NULL,     URL               TEXT           NOT NULL,     HashAlgorithm     TEXT                  "
    " ,     HashValue         TEXT                   ,     Size              INTEGER                ,     ContentLength  "
    "   INTEGER                ,     Status            INTEGER        NOT NULL,     LastUpdate        INTEGER        NOT "
    "NULL,     RetryCount        INTEGER        NOT NULL,     ErrorCode         INTEGER                ,     ErrorString "
    "      TEXT                   ,     PRIMARY KEY ( ActionID, DownloadIndex ) )";
const char kURLRequestsTable[] =
    "create table if not exists URL_REQUESTS (     ActionID          INTEGER        NOT NULL,     Status            "
    "INTEGER        NOT NULL,     LastUpdate        INTEGER        NOT NULL,     RetryCount        INTEGER        NOT "
    "NULL,     ErrorCode         INTEGER                ,     ErrorString       TEXT                   ,     PRIMARY KEY "
    "( ActionID ) )";

// Secondary indexes beside the tables: the work pass looks rows up by status,
// the hash and CRC look-ups and the "is it being downloaded" test by value.
// They leave the tables' own texts and every stored row as they are, so an
// older program still reads the file; an upgrade drops them with their tables.
const char* const kIndexes[] = {
    "create index if not exists URL_REQUESTS_BY_STATUS on URL_REQUESTS ( Status )",
    "create index if not exists INDEXED_DOWNLOADS_BY_STATUS on INDEXED_DOWNLOADS ( Status )",
    "create index if not exists INDEXED_DOWNLOADS_BY_URL on INDEXED_DOWNLOADS ( URL )",
    "create index if not exists DYNAMIC_DOWNLOADS_BY_STATUS on DYNAMIC_DOWNLOADS ( Status )",
    "create index if not exists DYNAMIC_DOWNLOADS_BY_HASH on DYNAMIC_DOWNLOADS ( HashValue )",
    "create index if not exists DYNAMIC_DOWNLOADS_BY_CRC on DYNAMIC_DOWNLOADS ( CRC )",
};

const char* const kOldTables[] = {
    "drop table DOWNLOAD_STATUS",   "drop table DOWNLOAD_STRING",   "drop table DOWNLOAD_ACTIONID_HSP",
    "drop table INDEXED_DOWNLOADS", "drop table DYNAMIC_DOWNLOADS", "drop table URL_REQUESTS",
    "drop table HASH_MAPPINGS",
};

}  // namespace

InvalidDownloadStateChange::InvalidDownloadStateChange(DownloadStatus current, DownloadStatus next)
    : ExceptionPL([&] {
        auto name = [](DownloadStatus s) -> std::string {
          if (s < DownloadStatusValue::Count) return kStatusNames[s];
          return std::to_string(s);
        };
        const std::string text = "Invalid download state change (" + name(current) + " -> " + name(next) + ")";
        return CopiedUString<UTF8>(MakeRef(text));
      }().Ref()) {}

UStringRef<UTF8> DownloadStatusName(DownloadStatus status) {
  if (status >= DownloadStatusValue::Count) throw InvalidDownloadStateStatus();
  return MakeRef(kStatusNames[status]);
}

bool IsDownloadTransitionAllowed(DownloadStatus stored, DownloadStatus requested) {
  if (stored >= DownloadStatusValue::Count || requested >= DownloadStatusValue::Count) return false;
  return kAllowed[stored][requested];
}

void CreateDownloadStateSchema(sqlite3* connection) {
  SQLite::Execute(connection, kDbInfoTable);

  std::optional<std::uint32_t> stored;
  {
    SQLite::StatementHandle st;
    SQLite::Prepare(st, connection, "select IVALUE from DBINFO where NAME = \"VERSION\"; ");
    SQLite::ScopedReset cursor(st);
    if (SQLite::Statement::Step(cursor) == SQLite::RowReady) stored = SQLite::Statement::ColumnUInt32(st.Get(), 0);
  }
  if (stored && *stored > DOWNLOAD_STATE_SCHEMA_VERSION) {
    ThrowRequirementFailure("c/DownloadStateSchema", 21, "schemaVersion < SCHEMA_VERSION");
  }
  if (stored && *stored < DOWNLOAD_STATE_SCHEMA_VERSION) {
    // Rows of an older layout cannot be carried over: the download tables
    // start empty, and a table that is not there is no reason to stop.
    for (const char* drop : kOldTables) {
      try {
        SQLite::Execute(connection, drop);
      } catch (const SQLite::Error&) {
      }
    }
  }

  {
    SQLite::StatementHandle st;
    SQLite::Prepare(st, connection, "replace into DBINFO ( NAME, IVALUE ) values              (    ?,      ? ) ");
    SQLite::Statement::BindText(st.Get(), 1, MakeRef("VERSION"));
    SQLite::Statement::BindInt64(st.Get(), 2, DOWNLOAD_STATE_SCHEMA_VERSION);
    SQLite::ScopedReset cursor(st);
    SQLite::Statement::Step(cursor);
  }

  SQLite::Execute(connection, kDownloadStringTable);
  {
    SQLite::StatementHandle st;
    SQLite::Prepare(st, connection,
                    "replace into DOWNLOAD_STRING ( Status, String ) values                       (      ?,      ? ) ");
    for (DownloadStatus s = 0; s < DownloadStatusValue::Count; ++s) {
      SQLite::Statement::BindInt64(st.Get(), 1, s);
      SQLite::Statement::BindText(st.Get(), 2, DownloadStatusName(s));
      SQLite::ScopedReset cursor(st);
      SQLite::Statement::Step(cursor);
    }
  }

  SQLite::Execute(connection, kDynamicTable);
  SQLite::Execute(connection, kIndexedTable);
  SQLite::Execute(connection, kURLRequestsTable);
  for (const char* index : kIndexes) SQLite::Execute(connection, index);
}

void InitializeDownloadState(const DownloadSettingsProvider& settings) {
  ForceDirectoryExistenceUnchecked(settings.GetDownloadsDirectory());
  ForceDirectoryExistenceUnchecked(settings.GetDownloadStateDatabaseLocation().Parent());
  DownloadState state(settings);
  state.Initialize();
}
