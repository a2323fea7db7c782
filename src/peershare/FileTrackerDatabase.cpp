/*
 * Keeps, in one SQLite table, which client asked for or holds which file, with one row per hash
 * and computer. Opening the database creates or migrates the table; after that, request threads
 * share one connection and borrow prepared statements from a pool, so that no two of them step the
 * same statement. Writes that can add rows end by trimming the computer's rows to its limit.
 * Queries read rows by hash and leave the subnet check to the registration list. Database errors
 * are logged and end as an empty, partial, false or zero result. The clean-up works on a
 * connection of its own.
 */
#include "peershare/FileTrackerDatabase.h"

#include <sqlite3.h>

#include <exception>
#include <string>

#include "crypto/setup/CurrentTime.h"
#include "foundation/errors/LogSeam.h"
#include "foundation/streams/ByteStreams.h"
#include "peershare/messages/ByteRangeReader.h"
#include "platform/files/FileOperations.h"
#include "platform/files/FileStats.h"
#include "registration/ClientRegistrationList.h"
#include "settings/WellKnownLocations.h"

namespace {

// Used for a new file only; an existing one reaches the same columns through the migrations. A
// change here therefore needs a new schema version and a migration step as well.
constexpr const char* CreateTableStatement =
    "create table if not exists CLIENTS_FILE_TRACKER(     Hash                       TEXT        NOT NULL,     "
    "ComputerID                 INTEGER     NOT NULL,     Priority                   INTEGER     NOT NULL,     "
    "DownloadStatus             INTEGER     NOT NULL,     LastUpdate                 INTEGER     NOT NULL,     "
    "Version                    INTEGER     NOT NULL,     ManyVersion                BLOB        NOT NULL,     "
    "PRIMARY KEY                (Hash, ComputerID) );";

// The layout between the first one and today's: the same with RequestURL.
constexpr const char* CreateTableVersion2Statement =
    "create table if not exists CLIENTS_FILE_TRACKER(     Hash                       TEXT        NOT NULL,     "
    "ComputerID                 INTEGER     NOT NULL,     Priority                   INTEGER     NOT NULL,     "
    "RequestURL                 TEXT,     DownloadStatus             INTEGER     NOT NULL,     "
    "LastUpdate                 INTEGER     NOT NULL,     Version                    INTEGER     NOT NULL,     "
    "ManyVersion                BLOB        NOT NULL,     PRIMARY KEY                (Hash, ComputerID) );";

// InsertCachedFiles and SetFileStatus bind by position, so the column order here must match the
// numbers 1 to 7 in both. The key is (Hash, ComputerID): writing a pair again replaces its whole
// row, with its priority, status and versions, and does not add a second one.
constexpr const char* InsertOrReplaceStatement =
    "insert or replace into CLIENTS_FILE_TRACKER (Hash, ComputerID, Priority, DownloadStatus, LastUpdate, Version, "
    "ManyVersion ) values (?, ?, ?, ?, ?, ?, ?)";

constexpr const char* ComputerIndexStatement =
    "create index if not exists CLIENTS_FILE_TRACKER_COMPUTER on CLIENTS_FILE_TRACKER (ComputerID)";

// Without a busy limit: the clean-up and the registration expiry hold the
// file in exclusive transactions of their own.
constexpr std::int64_t UnlimitedBusyTimeout = INT64_MAX;

std::string TrackerText(UStringRef<UTF8> text) { return std::string(AsStringView(text)); }

void LogDebug(const std::string& text) { LogLine("debug", text); }

// The inverse of ReadVersion; the two must stay in step, because stored rows outlive the process.
std::vector<std::uint8_t> SerializedVersion(const ManyVersion& version) {
  std::vector<std::uint8_t> bytes;
  VectorAppender out(&bytes);
  ManyVersion::Serialize(version.Components(), out);
  return bytes;
}

ManyVersion ReadVersion(sqlite3_stmt* statement, int column) {
  ByteRangeReader reader(SQLite::Statement::ColumnBlob(statement, column));
  ManyVersion version;
  ManyVersion::Deserialize(reader, version);
  return version;
}

// Refuses a value that the cast would silently change: -1 passes, while 2147483648 throws instead
// of turning into a negative version.
std::int32_t ColumnInt32(sqlite3_stmt* statement, int column) {
  const std::int64_t value = SQLite::Statement::ColumnInt64(statement, column);
  if (value < INT32_MIN || value > INT32_MAX) throw std::out_of_range("SQLite integer value out of range");
  return static_cast<std::int32_t>(value);
}

void BindHash(sqlite3_stmt* statement, int index, UStringRef<UTF8> hash) {
  SQLite::Statement::BindText(statement, index, hash);
}

// An ID with the top bit set is stored as a negative number: the highest 64-bit ID becomes -1.
// Readers must cast ComputerID back to unsigned. Equality works in SQL, but ordering or comparing
// IDs there would not follow their unsigned order.
void BindID(sqlite3_stmt* statement, int index, std::uint64_t id) {
  // Stored as the signed 64-bit value with the same bits.
  SQLite::Statement::BindInt64(statement, index, static_cast<std::int64_t>(id));
}

// SQLite reports 0 for a file whose version was never set, so 0 does not tell a new file from an
// old one; InitializeDatabase looks at the schema first for that reason.
std::uint32_t UserVersion(sqlite3* connection) {
  SQLite::StatementHandle statement;
  SQLite::Prepare(statement, connection, "PRAGMA user_version");
  SQLite::ScopedReset cursor(statement);
  if (SQLite::Statement::Step(cursor) != SQLite::RowReady) return 0;
  return SQLite::Statement::ColumnUInt32(statement.Get(), 0);
}

// Each migration runs in one transaction and writes the schema version as
// its last statement, so a failure part-way leaves the previous layout and
// version in place and the next start tries again.
void MigrateFromVersion1(sqlite3* connection) {
  LogDebug("Migrating CLIENTS_FILE_TRACKER from version 1");
  SQLite::Transaction transaction(connection, SQLite::TransactionMode::Exclusive);
  // A leftover table of this name would make the rename below fail.
  SQLite::Execute(connection, "DROP TABLE IF EXISTS CLIENTS_FILE_TRACKER_OLD;");
  SQLite::Execute(connection, "ALTER TABLE CLIENTS_FILE_TRACKER RENAME TO CLIENTS_FILE_TRACKER_OLD");
  // Builds the middle layout, not today's, because MigrateFromVersion2 runs next and expects a
  // RequestURL column to drop. The old table has to be renamed first, or "if not exists" would
  // find it and create nothing.
  SQLite::Execute(connection, CreateTableVersion2Statement);
  // The old rows have no version columns and the new ones do not allow null, so every copied row
  // gets fixed values. The -1 is also what InsertCachedFiles writes for files without a known
  // version.
  SQLite::Execute(connection,
                  "insert into CLIENTS_FILE_TRACKER ( Hash, ComputerID, Priority, RequestURL, DownloadStatus, "
                  "LastUpdate, Version, ManyVersion ) select Hash, ComputerID, Priority, RequestURL, DownloadStatus, "
                  "LastUpdate, -1, x'00' from CLIENTS_FILE_TRACKER_OLD");
  SQLite::Execute(connection, "DROP TABLE CLIENTS_FILE_TRACKER_OLD");
  SQLite::Execute(connection, "PRAGMA user_version = 2");
  transaction.Commit();
}

void MigrateFromVersion2(sqlite3* connection) {
  LogDebug("Migrating CLIENTS_FILE_TRACKER from version 2");
  SQLite::Transaction transaction(connection, SQLite::TransactionMode::Exclusive);
  SQLite::Execute(connection, "alter table CLIENTS_FILE_TRACKER drop column RequestURL;");
  SQLite::Execute(connection, ("PRAGMA user_version = " + std::to_string(RelayFileTrackerAccessor::SchemaVersion)).c_str());
  transaction.Commit();
}

}  // namespace

// An unknown number gives an empty name and not an error, so the log line that uses it still gets
// written.
UStringRef<UTF8> TrackerStatusName(std::uint32_t status) {
  switch (status) {
    case TrackerDownloadStatus::NEW: return MakeRef("NEW");
    case TrackerDownloadStatus::DOWNLOADING: return MakeRef("DOWNLOADING");
    case TrackerDownloadStatus::DOWNLOADED: return MakeRef("DOWNLOADED");
    case TrackerDownloadStatus::AVAILABLE: return MakeRef("AVAILABLE");
    case TrackerDownloadStatus::FAILED: return MakeRef("FAILED");
    case TrackerDownloadStatus::TIMEDOUT: return MakeRef("TIMEDOUT");
    default: return MakeRef("");
  }
}

SkeinClock SystemSkeinClock() { return [] { return CurrentLocalTimePoint(); }; }

FileLocation TrackerDatabaseFolder() { return FileLocation::Child(GetServerStoragePath(), MakeRef("SkeinTracker")); }

RelayFileTrackerAccessor::RelayFileTrackerAccessor(ClientRegistrationList& registrations, const FileLocation& folder,
                                                   SkeinClock clock, std::uint32_t rowsPerComputer)
    : registrations_(registrations),
      clock_(std::move(clock)),
      rowsPerComputer_(rowsPerComputer),
      file_(FileLocation::Child(folder, MakeRef("ClientsFileTracker.db"))) {
  // A failure is logged and goes no further, so the accessor is constructed even when its database
  // could not be prepared. The public methods catch their own errors later in the same way.
  try {
    InitializeDatabase(folder);
  } catch (...) {
    LogLine("critical", "Failed to initialize the tracker database: " + TrackerText(CurrentExceptionMessage().Ref()));
  }
}

RelayFileTrackerAccessor::~RelayFileTrackerAccessor() = default;

void RelayFileTrackerAccessor::InitializeDatabase(const FileLocation& folder) {
  // The :: is needed: inside the class the plain name finds the member Exists, which runs a query.
  if (!::Exists(folder)) ForceDirectoryExistenceUnchecked(folder);
  SQLite::OpenDatabase(connection_, file_, UnlimitedBusyTimeout, 0);
  sqlite3* db = connection_.Get();
  // Every ask writes a row in a statement of its own, from many request
  // threads at once. With a rollback journal each of those commits waits for
  // two fsyncs, which held the tracker to some fifty asks a second; the
  // write-ahead log needs none per commit in NORMAL mode and lets readers go
  // on while one writes. A power cut may lose the last rows written, never
  // the file's consistency, and the rows are the clients' soft state: their
  // next ask writes them again.
  SQLite::Execute(db, "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL;");
  // An empty schema means a new file. The table and its version number are committed together, so
  // no start can find the table without its version and try to migrate it.
  if (SQLite::DumpSchema(db).Ref().IsEmpty()) {
    LogDebug("TrackerDataBase: initializing database: creating CLIENTS_FILE_TRACKER table");
    SQLite::Transaction transaction(db, SQLite::TransactionMode::Exclusive);
    SQLite::Execute(db, CreateTableStatement);
    SQLite::Execute(db, ("PRAGMA user_version = " + std::to_string(SchemaVersion)).c_str());
    transaction.Commit();
  } else {
    const std::uint32_t version = UserVersion(db);
    // The steps chain: a file at 0 or 1 passes through both, one at 2 takes only the second, and
    // one at 3 or above is left as it is. The variable keeps the number read at the start, which
    // is what lets the second step follow the first.
    if (version < 2) MigrateFromVersion1(db);
    if (version < 3) MigrateFromVersion2(db);
  }
  // Every write counts the computer's rows (KeepNewestRows); the table's key
  // starts with the hash.
  SQLite::Execute(db, ComputerIndexStatement);
}

// Borrows an idle statement for this SQL text or prepares a new one. Taking it out of the pool
// makes it this thread's alone; two threads sharing one would overwrite each other's bindings and
// position. The lock covers only the pool, so a slow prepare does not hold up other borrowers.
RelayFileTrackerAccessor::LentStatement::LentStatement(RelayFileTrackerAccessor& owner, const char* sql)
    : owner_(owner), sql_(sql), exceptions_(std::uncaught_exceptions()) {
  {
    const std::lock_guard<std::mutex> hold(owner_.idleLock_);
    const auto found = owner_.idle_.find(std::string_view(sql_));
    if (found != owner_.idle_.end() && !found->second.empty()) {
      handle_ = std::move(found->second.back());
      found->second.pop_back();
      return;
    }
  }
  SQLite::Prepare(handle_, owner_.connection_.Get(), sql_);
}

// A statement goes back to the pool only after normal use. If more exceptions are in flight than
// at construction, the scope is being left by a throw and the statement is not reused. Comparing
// counts, and not just asking whether there is any exception, keeps this right when the object
// itself lives inside code that runs during unwinding.
RelayFileTrackerAccessor::LentStatement::~LentStatement() {
  if (handle_.IsEmpty() || std::uncaught_exceptions() != exceptions_) return;
  // Reset by the borrower's cursor; the bindings go too, so no text of a
  // finished request stays bound.
  sqlite3_clear_bindings(handle_.Get());
  const std::lock_guard<std::mutex> hold(owner_.idleLock_);
  std::vector<SQLite::StatementHandle>& waiting = owner_.idle_[sql_];
  // Bounds the pool for each SQL text: after a burst of parallel requests the surplus statements
  // are not kept.
  if (waiting.size() < MaxIdleStatements) waiting.push_back(std::move(handle_));
}

// Deletes all but the computer's most recently updated rows. With a limit of 3 and rows updated at
// 10, 20, 30 and 40, the row of 10 goes. Rows of the same second are ordered by rowid, which
// favours the later insert, as a replaced row gets a new rowid. The limit is unsigned and widened
// to 64 bits, so it cannot become negative, which SQLite would take as no limit.
void RelayFileTrackerAccessor::KeepNewestRows(std::uint64_t computerID) {
  Run("delete from CLIENTS_FILE_TRACKER where ComputerID = ?1 and rowid not in (select rowid from "
      "CLIENTS_FILE_TRACKER where ComputerID = ?1 order by LastUpdate desc, rowid desc limit ?2)",
      [&](sqlite3_stmt* st) {
        BindID(st, 1, computerID);
        SQLite::Statement::BindInt64(st, 2, rowsPerComputer_);
      });
}

// A persistent subnet takes precedence over the reported one, and the two are not combined: a
// client whose persistent subnet differs does not match, even if its reported one does. A computer
// that GetSubnets does not find, or that has neither subnet, is in none.
bool RelayFileTrackerAccessor::InSubnet(std::uint64_t computerID, const IPSubnet& subnet) {
  std::optional<IPSubnet> reported;
  std::optional<IPSubnet> persistent;
  if (!registrations_.GetSubnets(computerID, reported, persistent)) return false;
  const std::optional<IPSubnet>& own = persistent ? persistent : reported;
  return own && SameSubnet(*own, subnet);
}

// For statements whose rows do not matter. The cursor is declared after the borrowed statement and
// so is destroyed first; the statement is already reset when it returns to the pool. Step runs
// after bind has returned, so whatever bind refers to must live in the caller until Run ends.
void RelayFileTrackerAccessor::Run(const char* sql, const std::function<void(sqlite3_stmt*)>& bind) {
  LentStatement statement(*this, sql);
  bind(statement.Get());
  SQLite::ScopedReset cursor(statement.Handle());
  SQLite::Statement::Step(cursor);
}

// Expects SQL of the form "select exists(...)", which gives one row holding 0 or 1. The value is
// therefore what decides, not the presence of a row.
bool RelayFileTrackerAccessor::Exists(const char* sql, const std::function<void(sqlite3_stmt*)>& bind) {
  LentStatement statement(*this, sql);
  bind(statement.Get());
  SQLite::ScopedReset cursor(statement.Handle());
  if (SQLite::Statement::Step(cursor) != SQLite::RowReady) return false;
  return SQLite::Statement::ColumnUInt32(statement.Get(), 0) != 0;
}

// Lists the clients of the subnet whose row for this file is NEW or FAILED. The table stores no
// subnet, so rows are read for every subnet and filtered through the registrations. An exception
// part-way ends the loop, and the peers gathered up to then are returned.
std::vector<SkeinClientInfo> RelayFileTrackerAccessor::GetPeersRequestingFile(UStringRef<UTF8> hash,
                                                                              const IPSubnet& subnet) {
  std::vector<SkeinClientInfo> peers;
  try {
    LentStatement statement(*this,
                            "select ComputerID, Priority, Version, ManyVersion from CLIENTS_FILE_TRACKER where Hash = "
                            "? and ( DownloadStatus = ? or DownloadStatus = ? ) ");
    sqlite3_stmt* st = statement.Get();
    BindHash(st, 1, hash);
    SQLite::Statement::BindInt64(st, 2, TrackerDownloadStatus::NEW);
    SQLite::Statement::BindInt64(st, 3, TrackerDownloadStatus::FAILED);
    SQLite::ScopedReset cursor(statement.Handle());
    while (SQLite::Statement::Step(cursor) == SQLite::RowReady) {
      const auto id = static_cast<std::uint64_t>(SQLite::Statement::ColumnInt64(st, 0));
      const std::uint32_t priority = SQLite::Statement::ColumnUInt32(st, 1);
      const std::int32_t version = ColumnInt32(st, 2);
      const ManyVersion manyVersion = ReadVersion(st, 3);
      if (!InSubnet(id, subnet)) continue;
      // The result of GetAddress is not looked at, so the address starts from a valid value; a
      // client for which none is filled in is still listed, with 0.0.0.0.
      IPAddress address(MakeRef("0.0.0.0"));
      (void)registrations_.GetAddress(id, address, false);
      SkeinClientInfo& peer = peers.emplace_back();
      peer.id = id;
      peer.address = CopiedUString<UTF8>(address.ToText().Text());
      peer.priority = priority;
      peer.siteVersion = version;
      peer.siteManyVersion = manyVersion;
    }
  } catch (...) {
    LogDebug("Failed to retrieve peers that asked for File " + TrackerText(hash) + ": " + TrackerText(CurrentExceptionMessage().Ref()));
  }
  return peers;
}

// Unlike GetPeersRequestingFile, this takes rows of every status, ordered by the status number
// from the highest down. The subnet filter keeps that order. After an exception the rows read so
// far are returned.
std::vector<FileRequestRecord> RelayFileTrackerAccessor::GetFileRequests(UStringRef<UTF8> hash,
                                                                        const IPSubnet& subnet) {
  std::vector<FileRequestRecord> rows;
  try {
    LentStatement statement(*this,
                            "select ComputerID, Priority, DownloadStatus, LastUpdate, Version, ManyVersion from "
                            "CLIENTS_FILE_TRACKER where Hash = ? order by DownloadStatus desc ");
    sqlite3_stmt* st = statement.Get();
    BindHash(st, 1, hash);
    SQLite::ScopedReset cursor(statement.Handle());
    while (SQLite::Statement::Step(cursor) == SQLite::RowReady) {
      FileRequestRecord row;
      row.Hash = CopiedUString<UTF8>(hash);
      row.ComputerID = static_cast<std::uint64_t>(SQLite::Statement::ColumnInt64(st, 0));
      row.Priority = SQLite::Statement::ColumnUInt32(st, 1);
      row.DownloadStatus = SQLite::Statement::ColumnUInt32(st, 2);
      row.LastUpdate = SQLite::Statement::ColumnInt64(st, 3);
      row.Version = ColumnInt32(st, 4);
      row.ManyVersion = ReadVersion(st, 5);
      if (InSubnet(row.ComputerID, subnet)) rows.push_back(std::move(row));
    }
  } catch (...) {
    LogDebug("Failed to retrieve peer file requests for File " + TrackerText(hash) + ": " +
             TrackerText(CurrentExceptionMessage().Ref()));
  }
  return rows;
}

// Records files that a client already holds, as AVAILABLE with no known version. A row that exists
// for the same file and client is replaced, whatever its status was. There is no transaction
// around the loop, so each row is committed on its own and a failure part-way leaves the earlier
// ones stored.
void RelayFileTrackerAccessor::InsertCachedFiles(std::uint64_t computerID, std::uint32_t priority,
                                                 const std::vector<CopiedUString<UTF8>>& hashes) {
  try {
    SQLite::StatementHandle statement;
    SQLite::Prepare(statement, connection_.Get(), InsertOrReplaceStatement);
    sqlite3_stmt* st = statement.Get();
    const std::vector<std::uint8_t> zero = SerializedVersion(ManyVersion());
    for (const CopiedUString<UTF8>& hash : hashes) {
      BindHash(st, 1, hash.Ref());
      BindID(st, 2, computerID);
      SQLite::Statement::BindInt64(st, 3, priority);
      SQLite::Statement::BindInt64(st, 4, TrackerDownloadStatus::AVAILABLE);
      SQLite::Statement::BindInt64(st, 5, NowSeconds());
      SQLite::Statement::BindInt64(st, 6, -1);
      SQLite::Statement::BindBlob(st, 7, zero.data(), zero.data() + zero.size());
      // Lives for one round only: the reset at the end of the body lets the next round bind again,
      // which SQLite refuses on a statement that has been stepped and not reset.
      SQLite::ScopedReset cursor(statement);
      SQLite::Statement::Step(cursor);
    }
    // Once after the loop is enough, since all the rows belong to one computer. A list longer than
    // the limit is thus stored in full first and then cut.
    KeepNewestRows(computerID);
  } catch (...) {
    LogDebug("Skein: Failed to insert cached files from client " + std::to_string(computerID) + ": " +
             TrackerText(CurrentExceptionMessage().Ref()));
  }
}

// Removes the rows for these files whatever their status, so a pending request of the same client
// for one of them goes too. A hash without a row deletes nothing and is no error.
void RelayFileTrackerAccessor::DeleteCachedFiles(std::uint64_t computerID,
                                                 const std::vector<CopiedUString<UTF8>>& hashes) {
  try {
    SQLite::StatementHandle statement;
    SQLite::Prepare(statement, connection_.Get(), "delete from CLIENTS_FILE_TRACKER where Hash=? and ComputerID=?");
    for (const CopiedUString<UTF8>& hash : hashes) {
      BindHash(statement.Get(), 1, hash.Ref());
      BindID(statement.Get(), 2, computerID);
      SQLite::ScopedReset cursor(statement);
      SQLite::Statement::Step(cursor);
    }
  } catch (...) {
    LogDebug("Skein: Failed to delete cached files from client " + std::to_string(computerID) + ": " +
             TrackerText(CurrentExceptionMessage().Ref()));
  }
}

void RelayFileTrackerAccessor::DeleteFileRequest(std::uint64_t computerID, UStringRef<UTF8> hash) {
  try {
    Run("delete from CLIENTS_FILE_TRACKER where Hash = ? and ComputerID = ?", [&](sqlite3_stmt* st) {
      BindHash(st, 1, hash);
      BindID(st, 2, computerID);
    });
  } catch (...) {
    LogDebug("Failed to delete File requests for Client " + std::to_string(computerID) + " and File " + TrackerText(hash) +
             ": " + TrackerText(CurrentExceptionMessage().Ref()));
  }
}

// Passive clients are the rows with priority 0. Only their NEW and DOWNLOADED rows go; one that is
// DOWNLOADING, AVAILABLE, FAILED or TIMEDOUT stays.
void RelayFileTrackerAccessor::DeletePassiveClientRequests(UStringRef<UTF8> hash) {
  try {
    Run("delete from CLIENTS_FILE_TRACKER where Hash = ? and Priority = ? and ( DownloadStatus = ? or "
        "DownloadStatus = ? )",
        [&](sqlite3_stmt* st) {
          BindHash(st, 1, hash);
          SQLite::Statement::BindInt64(st, 2, 0);
          SQLite::Statement::BindInt64(st, 3, TrackerDownloadStatus::NEW);
          SQLite::Statement::BindInt64(st, 4, TrackerDownloadStatus::DOWNLOADED);
        });
  } catch (...) {
    LogDebug("Failed to delete File requests of passive clients for file " + TrackerText(hash) + ": " +
             TrackerText(CurrentExceptionMessage().Ref()));
  }
}

// Looks across all computers and subnets for a priority 0 row in DOWNLOADED. A database error also
// gives false, so the caller cannot tell it from "none".
bool RelayFileTrackerAccessor::HasPassiveClientDownload(UStringRef<UTF8> hash) {
  try {
    return Exists(
        "select exists(select * from CLIENTS_FILE_TRACKER where Priority = ? and Hash = ? and DownloadStatus = ? )",
        [&](sqlite3_stmt* st) {
          SQLite::Statement::BindInt64(st, 1, 0);
          BindHash(st, 2, hash);
          SQLite::Statement::BindInt64(st, 3, TrackerDownloadStatus::DOWNLOADED);
        });
  } catch (...) {
    LogDebug("Failed to check File downloaded existence for passive clients for File " + TrackerText(hash) + ": " +
             TrackerText(CurrentExceptionMessage().Ref()));
    return false;
  }
}

// The narrower form of DeletePassiveClientRequests: NEW rows stay, so passive clients that are
// still waiting for the file keep their place.
void RelayFileTrackerAccessor::DeletePassiveClientDownloads(UStringRef<UTF8> hash) {
  try {
    Run("delete from CLIENTS_FILE_TRACKER where Hash = ? and Priority = ? and DownloadStatus = ?",
        [&](sqlite3_stmt* st) {
          BindHash(st, 1, hash);
          SQLite::Statement::BindInt64(st, 2, 0);
          SQLite::Statement::BindInt64(st, 3, TrackerDownloadStatus::DOWNLOADED);
        });
  } catch (...) {
    LogDebug("Failed to delete File downloaded by passive clients for File " + TrackerText(hash) + ": " +
             TrackerText(CurrentExceptionMessage().Ref()));
  }
}

// True when this client's row for the file is in either state. The key allows one row per client
// and file, so at most one row can match. An error reads as false.
bool RelayFileTrackerAccessor::IsRequestNewOrDownloaded(std::uint64_t computerID, UStringRef<UTF8> hash) {
  try {
    return Exists(
        "select exists(select * from CLIENTS_FILE_TRACKER where ComputerID = ? and Hash = ? and ( DownloadStatus = "
        "? or DownloadStatus = ? ) )",
        [&](sqlite3_stmt* st) {
          BindID(st, 1, computerID);
          BindHash(st, 2, hash);
          SQLite::Statement::BindInt64(st, 3, TrackerDownloadStatus::NEW);
          SQLite::Statement::BindInt64(st, 4, TrackerDownloadStatus::DOWNLOADED);
        });
  } catch (...) {
    LogDebug("Failed to check File request new or downloaded for Client " + std::to_string(computerID) +
             " and File " + TrackerText(hash) + ": " + TrackerText(CurrentExceptionMessage().Ref()));
    return false;
  }
}

bool RelayFileTrackerAccessor::HasRequestInStatus(std::uint64_t computerID, UStringRef<UTF8> hash,
                                                  std::uint32_t status) {
  try {
    return Exists(
        "select exists(select * from CLIENTS_FILE_TRACKER where ComputerID = ? and Hash = ? and DownloadStatus = ? )",
        [&](sqlite3_stmt* st) {
          BindID(st, 1, computerID);
          BindHash(st, 2, hash);
          SQLite::Statement::BindInt64(st, 3, status);
        });
  } catch (...) {
    LogDebug("Failed to check File request existence for Client " + std::to_string(computerID) + " and File " +
             TrackerText(hash) + ": " + TrackerText(CurrentExceptionMessage().Ref()));
    return false;
  }
}

// Writes the whole row, not just the status: the priority and both versions of an earlier row are
// replaced by the arguments, and LastUpdate becomes the current time. To move an existing row on
// without touching those, UpdateFileStatusIfCurrent is the one to use.
void RelayFileTrackerAccessor::SetFileStatus(std::uint64_t computerID, std::uint32_t priority, UStringRef<UTF8> hash,
                                             std::int32_t version, const ManyVersion& manyVersion,
                                             std::uint32_t status) {
  try {
    if (IsLogCategoryEnabled("debug")) {
      LogDebug("Skein: Updating file " + TrackerText(hash) + " status to " + TrackerText(TrackerStatusName(status)) + " for client " +
               std::to_string(computerID));
    }
    // Kept outside the lambda, so that the bytes are still there when Run steps the statement
    // after binding.
    const std::vector<std::uint8_t> blob = SerializedVersion(manyVersion);
    Run(InsertOrReplaceStatement, [&](sqlite3_stmt* st) {
      BindHash(st, 1, hash);
      BindID(st, 2, computerID);
      SQLite::Statement::BindInt64(st, 3, priority);
      SQLite::Statement::BindInt64(st, 4, status);
      SQLite::Statement::BindInt64(st, 5, NowSeconds());
      SQLite::Statement::BindInt64(st, 6, version);
      SQLite::Statement::BindBlob(st, 7, blob.data(), blob.data() + blob.size());
    });
    // A statement of its own after the insert: if it fails, the new row stays and the computer may
    // be over its limit until its next write. The fresh LastUpdate puts the new row among those
    // kept.
    KeepNewestRows(computerID);
  } catch (...) {
    LogDebug("Failed to insert or update file status for Client " + std::to_string(computerID) + " and File " +
             TrackerText(hash) + ": " + TrackerText(CurrentExceptionMessage().Ref()));
  }
}

// Changes the status only while it still equals expected. The test and the write are one SQL
// statement, so of two threads moving the same row from NEW, only the first finds it there.
// Without a matching row nothing happens, none is inserted, and the caller is not told. No
// trimming is needed, as the row count cannot grow, but the new LastUpdate makes the row count as
// recent in later trims.
void RelayFileTrackerAccessor::UpdateFileStatusIfCurrent(std::uint64_t computerID, UStringRef<UTF8> hash,
                                                         std::uint32_t expected, std::uint32_t status) {
  try {
    Run("UPDATE CLIENTS_FILE_TRACKER SET DownloadStatus = ?,     LastUpdate = ? WHERE ComputerID = ?  AND Hash = ?  "
        "AND DownloadStatus = ?;",
        [&](sqlite3_stmt* st) {
          SQLite::Statement::BindInt64(st, 1, status);
          SQLite::Statement::BindInt64(st, 2, NowSeconds());
          BindID(st, 3, computerID);
          BindHash(st, 4, hash);
          SQLite::Statement::BindInt64(st, 5, expected);
        });
  } catch (...) {
    LogDebug("Failed to insert or update file status for Client " + std::to_string(computerID) + " and File " +
             TrackerText(hash) + ": " + TrackerText(CurrentExceptionMessage().Ref()));
  }
}

// Gives 0 when no row has this status and also on an error. As 0 is the passive priority too, a
// caller that must tell these apart has to ask HasRequestInStatus first.
std::uint32_t RelayFileTrackerAccessor::GetPriority(std::uint64_t computerID, UStringRef<UTF8> hash,
                                                    std::uint32_t status) {
  try {
    SQLite::StatementHandle statement;
    SQLite::Prepare(statement, connection_.Get(),
                    "select Priority from CLIENTS_FILE_TRACKER where ComputerID = ? and Hash = ? and DownloadStatus = ?");
    BindID(statement.Get(), 1, computerID);
    BindHash(statement.Get(), 2, hash);
    SQLite::Statement::BindInt64(statement.Get(), 3, status);
    SQLite::ScopedReset cursor(statement);
    if (SQLite::Statement::Step(cursor) != SQLite::RowReady) return 0;
    return SQLite::Statement::ColumnUInt32(statement.Get(), 0);
  } catch (...) {
    LogDebug("Failed to get priority for Client " + std::to_string(computerID) + " and File " + TrackerText(hash) + ": " +
             TrackerText(CurrentExceptionMessage().Ref()));
    return 0;
  }
}

// Removes the rows of computers that are no longer registered and all timed-out rows, then shrinks
// the file. The deletes share one transaction, so a failure among them is not left half done; the
// outcome is logged and not returned.
void RelayFileTrackerAccessor::CleanupTrackerDB() {
  try {
    if (!::Exists(file_)) return;
    SQLite::DatabaseHandle db;
    // A transaction belongs to its connection. On the shared one, statements of request threads
    // would run inside this transaction; with a separate connection their writes wait until it
    // ends.
    SQLite::OpenDatabase(db, file_, UnlimitedBusyTimeout, 0);
    {
      SQLite::Transaction transaction(db.Get(), SQLite::TransactionMode::Exclusive);
      // The IDs are collected first and the select is finished at the end of its block. Deleting
      // from the table while the select still walks through it would leave open which rows it goes
      // on to see.
      std::vector<std::uint64_t> ids;
      {
        SQLite::StatementHandle statement;
        SQLite::Prepare(statement, db.Get(), "select distinct ComputerID from CLIENTS_FILE_TRACKER");
        SQLite::ScopedReset cursor(statement);
        while (SQLite::Statement::Step(cursor) == SQLite::RowReady) {
          ids.push_back(static_cast<std::uint64_t>(SQLite::Statement::ColumnInt64(statement.Get(), 0)));
        }
      }
      for (const std::uint64_t id : ids) {
        // The registration list is asked once per computer and not once per row, thanks to the
        // distinct above.
        if (registrations_.IsRegistered(id)) continue;
        SQLite::StatementHandle statement;
        SQLite::Prepare(statement, db.Get(), "delete from CLIENTS_FILE_TRACKER where ComputerID = ?");
        BindID(statement.Get(), 1, id);
        SQLite::ScopedReset cursor(statement);
        SQLite::Statement::Step(cursor);
      }
      {
        SQLite::StatementHandle statement;
        SQLite::Prepare(statement, db.Get(), "delete from CLIENTS_FILE_TRACKER where DownloadStatus = ?");
        SQLite::Statement::BindInt64(statement.Get(), 1, TrackerDownloadStatus::TIMEDOUT);
        SQLite::ScopedReset cursor(statement);
        SQLite::Statement::Step(cursor);
      }
      transaction.Commit();
    }
    // Has to wait for the commit, because SQLite refuses VACUUM inside a transaction. The deletes
    // alone only mark pages as free within the file; this rebuilds it without them. If it fails,
    // the deletes are already stored.
    SQLite::Execute(db.Get(), "VACUUM");
  } catch (...) {
    LogLine("critical", "RelayFileTrackerAccessor::CleanupTrackerDB: Failed to cleanup the Skein tracker database: " +
                            TrackerText(CurrentExceptionMessage().Ref()));
  }
}
