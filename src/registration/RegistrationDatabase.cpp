// The registration list's database half: schema versions and their
// migration, loading, the write-back of pending registrations, deletion,
// permanent expiry and the move of the old text file into the database.
// Every operation opens its own connection and closes it before returning.
#include <limits>
#include <string>

#include "crypto/setup/CurrentTime.h"
#include "database/SQLite.h"
#include "foundation/errors/LogSeam.h"
#include "foundation/net/MACAddress.h"
#include "platform/files/FileOperations.h"
#include "platform/files/FileStats.h"
#include "registration/ClientRegisterSettings.h"
#include "registration/LegacyRegistrationList.h"
#include "registration/RelayRegistrationList.h"
#include "settings/TypedSettings.h"
#include "settings/WellKnownLocations.h"

namespace {

// Given as the busy timeout to every connection Open makes, so that waiting for another
// connection's lock has no practical end.
constexpr TimeInterval UnlimitedBusyTimeout = std::numeric_limits<TimeInterval>::max();

// The CREATE statement of each schema version; a version is recognised by
// its exact text.
const char* const SchemaVersions[] = {
    nullptr,
    "CREATE TABLE COMPUTER_REGISTRATIONS(     ComputerID           INTEGER     NOT NULL,     ParentID             "
    "INTEGER     NOT NULL,     IsRelay              INTEGER     NOT NULL,     IsViaRelay           INTEGER     NOT "
    "NULL,     IsProxyDevice        INTEGER     NOT NULL,     IsWakeOnLANForwarder INTEGER     NOT NULL,     "
    "IPAddress            VARCHAR(39) NOT NULL,     Subnet               VARCHAR(43),     MACAddress           "
    "VARCHAR(17),     RegistrationTime     INTEGER     NOT NULL,     PRIMARY KEY ( ComputerID ));",
    "CREATE TABLE COMPUTER_REGISTRATIONS(     ComputerID           INTEGER NOT NULL,     ParentID             "
    "INTEGER NOT NULL,     IsRelay              INTEGER NOT NULL,     IsProxyDevice        INTEGER NOT NULL,     "
    "IsWakeOnLANForwarder INTEGER NOT NULL,     IPAddress            TEXT    NOT NULL,     Subnet               "
    "TEXT,     MACAddress           TEXT,     ClientVersion        TEXT,     RelayVersion         TEXT,     "
    "RegistrationTime     INTEGER NOT NULL,     PRIMARY KEY ( ComputerID ));",
    "CREATE TABLE COMPUTER_REGISTRATIONS(     ComputerID           INTEGER NOT NULL,     ParentID             "
    "INTEGER NOT NULL,     IsRelay              INTEGER NOT NULL,     IsProxyDevice        INTEGER NOT NULL,     "
    "IsWakeOnLANForwarder INTEGER NOT NULL,     IPAddress            TEXT    NOT NULL,     Subnet               "
    "TEXT,     MACAddress           TEXT,     ClientVersion        TEXT,     RelayVersion         TEXT,     "
    "PersistentIPAddress  TEXT,     PersistentSubnet     TEXT,     RegistrationTime     INTEGER NOT NULL,     "
    "PRIMARY KEY ( ComputerID ));",
    "CREATE TABLE COMPUTER_REGISTRATIONS(     ComputerID           INTEGER NOT NULL,     ParentID             "
    "INTEGER NOT NULL,     IsRelay              INTEGER NOT NULL,     IsProxyDevice        INTEGER NOT NULL,     "
    "IsWakeOnLANForwarder INTEGER NOT NULL,     IPAddress            TEXT    NOT NULL,     Subnet               "
    "TEXT,     MACAddress           TEXT,     ClientVersion        TEXT,     RelayVersion         TEXT,     "
    "PersistentIPAddress  TEXT,     PersistentSubnet     TEXT,     UseCustomCA          INTEGER NOT NULL DEFAULT "
    "0,     RegistrationTime     INTEGER NOT NULL,     PRIMARY KEY ( ComputerID ));",
};
// The index of the newest entry in SchemaVersions. A further version needs its CREATE text
// appended there, a CopyStatements entry leading to it, and this number raised, because the
// migration loop indexes both tables by version.
constexpr int CurrentSchemaVersion = 4;

// Entry n copies the rows of version n into the table of version n + 1; slot 0 is a filler so that
// index and version agree. Columns are named on both sides, so one that the newer version adds
// takes its default: after 3 to 4, UseCustomCA is 0 in each copied row.
const char* const CopyStatements[] = {
    nullptr,
    // 1 -> 2
    "insert into COMPUTER_REGISTRATIONS ( ComputerID, ParentID, IsRelay, IsProxyDevice, IsWakeOnLANForwarder, "
    "IPAddress, Subnet, MACAddress, RegistrationTime )select ComputerID, ParentID, IsRelay, IsProxyDevice, "
    "IsWakeOnLANForwarder, IPAddress, Subnet, MACAddress, RegistrationTime from COMPUTER_REGISTRATIONS_OLD",
    // 2 -> 3
    "insert into COMPUTER_REGISTRATIONS ( ComputerID, ParentID, IsRelay, IsProxyDevice, IsWakeOnLANForwarder, "
    "IPAddress, Subnet, MACAddress, ClientVersion, RelayVersion, RegistrationTime )select ComputerID, ParentID, "
    "IsRelay, IsProxyDevice, IsWakeOnLANForwarder, IPAddress, Subnet, MACAddress, ClientVersion, RelayVersion, "
    "RegistrationTime from COMPUTER_REGISTRATIONS_OLD",
    // 3 -> 4
    "insert into COMPUTER_REGISTRATIONS ( ComputerID, ParentID, IsRelay, IsProxyDevice, IsWakeOnLANForwarder, "
    "IPAddress, Subnet, MACAddress, ClientVersion, RelayVersion, PersistentIPAddress, PersistentSubnet, "
    "RegistrationTime )select ComputerID, ParentID, IsRelay, IsProxyDevice, IsWakeOnLANForwarder, IPAddress, "
    "Subnet, MACAddress, ClientVersion, RelayVersion, PersistentIPAddress, PersistentSubnet, RegistrationTime from "
    "COMPUTER_REGISTRATIONS_OLD",
};

// LoadRegistrations reads these columns by position, 0 to 13. A change in their order has to be
// made there as well.
constexpr const char* LoadStatement =
    "select ComputerID, ParentID, IsRelay, IsProxyDevice, IsWakeOnLANForwarder, IPAddress, Subnet, MACAddress, "
    "ClientVersion, RelayVersion, PersistentIPAddress, PersistentSubnet, UseCustomCA, RegistrationTime\n"
    "from COMPUTER_REGISTRATIONS";
// ComputerID is the primary key, so a computer's earlier row is replaced as a whole. The fourteen
// parameters are bound by position in CommitPendingRegistrations.
constexpr const char* WriteBackStatement =
    "insert or replace into COMPUTER_REGISTRATIONS ( ComputerID, ParentID, IsRelay, IsProxyDevice, "
    "IsWakeOnLANForwarder, IPAddress, Subnet, MACAddress, ClientVersion, RelayVersion, PersistentIPAddress, "
    "PersistentSubnet, UseCustomCA, RegistrationTime ) values ( ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ? )";
constexpr const char* DeleteOneStatement = "delete from COMPUTER_REGISTRATIONS where ComputerID = ?\n";
// The column holds seconds, so the cut-off must be bound in seconds as well.
constexpr const char* PermanentExpiryStatement = "delete from COMPUTER_REGISTRATIONS where RegistrationTime < ?";
constexpr const char* TrackerCleanupStatement = "delete from CLIENTS_FILE_TRACKER where ComputerID = ?";

// Which DMZ tunnel a registration came through lives in a file of its own
// beside the registration database: that database's one table is known to
// every relay version (and rebuilt by one that finds another schema), so
// it keeps its columns. A row stands for the one registration it names by
// address and time: one the list holds in another form (the file written
// before the registration database, or a newer registration not yet
// written here) is no mark of it.
//
// The file is this relay's alone: one that holds anything but its one table
// (or is no database at all) is removed at the start, its marks lost with
// it, so that the write-backs make it anew instead of failing for ever.
constexpr const char* TunnelFileName = "registrationtunnels.db";
// Shared by the statement that creates the table and the text the file's schema is compared with.
// Even a change of spacing here would make existing files count as bad and be removed at the next
// load.
constexpr const char* TunnelTable =
    "TUNNEL_REGISTRATIONS( ComputerID INTEGER NOT NULL, IPAddress TEXT NOT NULL, RegistrationTime INTEGER NOT "
    "NULL, TunnelAddress TEXT NOT NULL, PRIMARY KEY ( ComputerID ))";
// Run before each write of marks, so a file that is new or was just deleted gets its table without
// a separate setup step.
const std::string TunnelSchema = std::string("CREATE TABLE IF NOT EXISTS ") + TunnelTable;
// The schema as the file keeps it (SQLite stores the statement without its
// "IF NOT EXISTS").
const std::string TunnelFileSchema = std::string("CREATE TABLE ") + TunnelTable + ";";
constexpr const char* TunnelLoadStatement =
    "select ComputerID, IPAddress, RegistrationTime, TunnelAddress from TUNNEL_REGISTRATIONS";
// One row per computer: a newer mark replaces the one before it.
constexpr const char* TunnelWriteStatement =
    "insert or replace into TUNNEL_REGISTRATIONS ( ComputerID, IPAddress, RegistrationTime, TunnelAddress ) "
    "values ( ?, ?, ?, ? )";
constexpr const char* TunnelDeleteStatement = "delete from TUNNEL_REGISTRATIONS where ComputerID = ?";
// The first eight parameters match those of the write-back, which lets BindPlaceColumns fill both;
// the time is the ninth here and the fourteenth there. Columns left out, such as the versions,
// become NULL, and UseCustomCA becomes 0.
constexpr const char* FileMigrationStatement =
    "insert or replace into COMPUTER_REGISTRATIONS ( ComputerID, ParentID, IsRelay, IsProxyDevice, "
    "IsWakeOnLANForwarder, IPAddress, Subnet, MACAddress, RegistrationTime ) values (          ?,        ?,       "
    "?,             ?,                    ?,         ?,      ?,          ?,                ? )";

void Open(SQLite::DatabaseHandle& db, const FileLocation& location) {
  SQLite::OpenDatabase(db, location, UnlimitedBusyTimeout, 0);
}

void BindText(sqlite3_stmt* statement, int index, std::string_view text) {
  SQLite::Statement::BindText(statement, index, MakeRef(text));
}

// An absent value is stored as NULL and not as empty text. Loading relies on this: it skips NULL,
// but would hand an empty string to the parser, and a failure there costs the whole row.
void BindOptionalText(sqlite3_stmt* statement, int index, const std::optional<std::string>& text) {
  if (text)
    BindText(statement, index, *text);
  else
    SQLite::Statement::BindNull(statement, index);
}

void BindVersion(sqlite3_stmt* statement, int index, const VersionNumber& version) {
  // A zero version is stored as NULL, which loading skips, leaving the field as it was
  // constructed.
  if (version.IsZero()) {
    SQLite::Statement::BindNull(statement, index);
    return;
  }
  const CopiedUString<UTF8> text = version.ToText();
  // Bound as a blob although the column is TEXT. SQLite keeps a blob unconverted in such a column,
  // and ColumnBytes fetches raw bytes, so it reads back like the text columns.
  SQLite::Statement::BindBlob(statement, index, text.Ref().Begin(), text.Ref().End());
}

std::optional<std::string> AddressText(const std::optional<IPAddress>& address) {
  if (!address) return std::nullopt;
  return std::string(address->ToText().View());
}

std::optional<std::string> SubnetText(const std::optional<IPSubnet>& subnet) {
  if (!subnet) return std::nullopt;
  return std::string(subnet->ToText().View());
}

std::optional<std::string> MACText(const std::optional<std::uint64_t>& mac) {
  if (!mac) return std::nullopt;
  return std::string(MACAddress::ToText(*mac).View());
}

// The column's bytes, or none for NULL.
std::optional<std::string> ColumnBytes(sqlite3_stmt* statement, int column) {
  // NULL has to be told apart before the bytes are fetched, since an empty value is still a value
  // and gives an empty string.
  if (SQLite::Statement::ColumnType(statement, column) == 5) return std::nullopt;
  const ByteRange bytes = SQLite::Statement::ColumnBlob(statement, column);
  // Copied, because SQLite's own buffer is valid only until the statement steps on or is reset.
  return std::string(reinterpret_cast<const char*>(bytes.begin), static_cast<std::size_t>(bytes.Length()));
}

void ExecuteStep(sqlite3* db, const char* sql) { SQLite::Execute(db, sql); }

// One migration step in one transaction, so an interrupted step leaves the
// old version in place instead of a half-renamed table.
void MigrateStep(sqlite3* db, int from) {
  LogLine("debug", "Migrating computer registation database from version " + std::to_string(from) + " -> " +
                       std::to_string(from + 1));
  SQLite::Transaction transaction(db, SQLite::TransactionMode::Exclusive);
  // The old table is moved aside first because the new one needs its name. The drop at the end
  // matters beyond tidiness: with the old table left, the schema text would match no known
  // version.
  ExecuteStep(db, "alter table COMPUTER_REGISTRATIONS rename to COMPUTER_REGISTRATIONS_OLD");
  ExecuteStep(db, SchemaVersions[from + 1]);
  ExecuteStep(db, CopyStatements[from]);
  ExecuteStep(db, "drop table COMPUTER_REGISTRATIONS_OLD");
  transaction.Commit();
}

std::string Schema(sqlite3* db) { return std::string(AsStringView(SQLite::DumpSchema(db).Ref())); }

// The far end of a tunnel as written (with its zone: a link-local far end
// names its link by it); not valid for text that names none.
IPAddress TunnelAddressOrInvalid(const std::optional<std::string>& text) {
  // Missing, empty and unparsable text all end as the same invalid address. The loader tests for
  // it and treats the row as stale, so bad text costs one mark and not the whole load.
  if (!text || text->empty()) return IPAddress(MakeRef("-"));
  try {
    return IPAddress(MakeRef(*text));
  } catch (const std::exception&) {
    return IPAddress(MakeRef("-"));
  }
}

// The counterpart of TunnelAddressOrInvalid: what is written here is what that function parses at
// the next start.
std::string TunnelText(const IPAddress& tunnel) {
  return std::string(tunnel.ToText(false, IPAddress::Compressed, 0, true).View());
}

// Runs `statement` once for each ID, bound as its first parameter.
void ForEachID(sqlite3* db, const char* statement, const std::vector<std::uint64_t>& ids) {
  SQLite::StatementHandle prepared;
  SQLite::Prepare(prepared, db, statement);
  for (const std::uint64_t id : ids) {
    // One prepared statement serves all IDs. The cursor lives for a single pass, because SQLite
    // accepts new bindings only on a statement that has been reset. Both callers wrap the loop in
    // a transaction, so the deletions succeed or fail together.
    SQLite::ScopedReset cursor(prepared);
    SQLite::Statement::BindInt64(prepared.Get(), 1, static_cast<std::int64_t>(id));
    SQLite::Statement::Step(cursor);
  }
}

// Columns 1 to 8 of both inserts, the write-back and the migration of the
// old text file: which computer it is, how it is reached and from where.
template <class Registration>
void BindPlaceColumns(sqlite3_stmt* st, const Registration& r) {
  // SQLite integers are signed, so an ID of 2^63 or more is stored as a negative number:
  // 18446744073709551615 becomes -1. The cast back on loading restores it, and deletions bind
  // their ID with the same cast, so they match.
  SQLite::Statement::BindInt64(st, 1, static_cast<std::int64_t>(r.ComputerID));
  SQLite::Statement::BindInt64(st, 2, static_cast<std::int64_t>(r.ParentID));
  SQLite::Statement::BindInt(st, 3, r.IsRelay ? 1 : 0);
  SQLite::Statement::BindInt(st, 4, r.IsProxyDevice ? 1 : 0);
  SQLite::Statement::BindInt(st, 5, r.IsWakeOnLANForwarder ? 1 : 0);
  BindText(st, 6, r.Address.ToText().View());
  BindOptionalText(st, 7, SubnetText(r.Subnet));
  BindOptionalText(st, 8, MACText(r.MACAddress));
}

}  // namespace

// Brings the database to the current schema, whatever it finds: an empty one gets the table, an
// older version is stepped up, and an unknown one is deleted and made anew. It has to run before
// loading, whose statement names columns that older versions lack.
void RelayRegistrationList::CreateOrMigrateSchema(const FileLocation& database) {
  SQLite::DatabaseHandle db;
  Open(db, database);
  std::string schema = Schema(db.Get());
  if (schema.empty()) {
    LogLine("debug", "Initializing empty computer registration database");
    ExecuteStep(db.Get(), SchemaVersions[CurrentSchemaVersion]);
    return;
  }
  // The schema is read again after each step, so one pass climbs all the way: a version 1 database
  // runs 1 to 2, 2 to 3 and 3 to 4, while a version 3 database matches at the last turn alone.
  for (int version = 1; version < CurrentSchemaVersion; ++version) {
    if (schema == SchemaVersions[version]) {
      MigrateStep(db.Get(), version);
      schema = Schema(db.Get());
    }
  }
  if (schema == SchemaVersions[CurrentSchemaVersion]) return;
  LogLine("critical", "Bad computer registration schema:" + schema);
  LogLine("critical", "Deleting and re-initializing computer registration database");
  // The connection is closed before the file goes. Left open, it would go on working with the
  // removed file and not with the new one.
  db.Reset();
  ForceNonexistence(database);
  Open(db, database);
  ExecuteStep(db.Get(), SchemaVersions[CurrentSchemaVersion]);
}

void RelayRegistrationList::LoadRegistrations() {
  // Stays 0 when the setting is absent, and 0 turns permanent expiry off.
  std::uint32_t days = 0;
  ReadSettingNumber(2, MakeRef(ClientRegisterApplication), MakeRef(ClientRegisterModule),
                    MakeRef("PermanentExpirationPeriodDays"), days);
  {
    // Held just for this store, and later for one row at a time, so that other users of the list
    // are not kept waiting during the database reads.
    std::lock_guard<std::recursive_mutex> hold(lock_);
    permanentExpirationDays_ = days;
  }
  SQLite::DatabaseHandle db;
  Open(db, database_);
  {
    SQLite::StatementHandle statement;
    SQLite::Prepare(statement, db.Get(), LoadStatement);
    SQLite::ScopedReset cursor(statement);
    sqlite3_stmt* st = statement.Get();
    while (SQLite::Statement::Step(cursor) == SQLite::RowReady) {
      // Read outside the try block so that the handler can name the computer whose row failed.
      const std::int64_t id = SQLite::Statement::ColumnInt64(st, 0);
      // One unreadable row costs that computer its entry until it registers
      // again, not the start of the relay.
      try {
        // The row is parsed completely into a local entry before the list is touched, so a value
        // that fails to parse leaves nothing half filled behind.
        ClientRegistration r;
        r.ComputerID = static_cast<std::uint64_t>(id);
        r.ParentID = static_cast<std::uint64_t>(SQLite::Statement::ColumnInt64(st, 1));
        r.IsRelay = SQLite::Statement::ColumnInt64(st, 2) != 0;
        r.IsProxyDevice = SQLite::Statement::ColumnInt64(st, 3) != 0;
        r.IsWakeOnLANForwarder = SQLite::Statement::ColumnInt64(st, 4) != 0;
        if (const auto text = ColumnBytes(st, 5)) r.Address = IPAddress::ParseText(MakeRef(*text));
        if (const auto text = ColumnBytes(st, 6)) r.Subnet = IPSubnet::Parse(MakeRef(*text));
        if (const auto text = ColumnBytes(st, 7)) r.MACAddress = MACAddress::Parse(MakeRef(*text), false);
        if (const auto text = ColumnBytes(st, 8)) r.ClientVersion = VersionNumber(MakeRef(*text));
        if (const auto text = ColumnBytes(st, 9)) r.RelayVersion = VersionNumber(MakeRef(*text));
        if (const auto text = ColumnBytes(st, 10)) r.PersistentIPAddress = IPAddress::ParseText(MakeRef(*text));
        if (const auto text = ColumnBytes(st, 11)) r.PersistentSubnet = IPSubnet::Parse(MakeRef(*text));
        r.UseCustomCA = SQLite::Statement::ColumnInt64(st, 12) != 0;
        // The database keeps whole seconds and the list microseconds: 1,700,000,000 becomes
        // 1,700,000,000,000,000. The fraction is lost on the way through the file, which is why
        // tunnel marks are compared in seconds.
        r.RegistrationTime = SQLite::Statement::ColumnInt64(st, 13) * 1'000'000;
        std::lock_guard<std::recursive_mutex> hold(lock_);
        const auto [placed, added] = registrations_.try_emplace(r.ComputerID);
        // The index must hear of the change before the assignment: it needs the old entry still
        // intact to find its stamp, and the new one not yet moved from.
        index_.Replace(added ? nullptr : &placed->second, r);
        placed->second = std::move(r);
      } catch (const std::exception& e) {
        LogLine("critical", "Skipping unreadable registration of computer " +
                                std::to_string(static_cast<std::uint64_t>(id)) + ": " + e.what());
      }
    }
  }
  db.Reset();
  // Marks are matched against entries in the list, so they can be read only once the registrations
  // are in place.
  LoadTunnelMarks();
  // With 0 days the cut-off would be the present moment and past registrations would all be
  // removed, so the call is skipped.
  if (days != 0) RemoveExpiredRegistrations();
}

FileLocation RelayRegistrationList::TunnelDatabase() const {
  return FileLocation::Child(database_.Parent(), MakeRef(TunnelFileName));
}

void RelayRegistrationList::LoadTunnelMarks() {
  const FileLocation file = TunnelDatabase();
  // The file is made by the first write-back that has a mark to store, so its absence simply means
  // there are none.
  if (!Exists(file)) return;
  std::vector<std::uint64_t> stale;
  bool damaged = false;
  try {
    SQLite::DatabaseHandle db;
    Open(db, file);
    const std::string schema = Schema(db.Get());
    // A file without a table holds no marks and is not damaged; the next write creates the table
    // in it.
    if (schema.empty()) return;
    if (schema != TunnelFileSchema) {
      LogLine("critical", "Bad DMZ tunnel file schema:" + schema);
      // Only noted here. The deletion waits until the try block has ended and the connection is
      // closed.
      damaged = true;
    } else {
      {
        SQLite::StatementHandle statement;
        SQLite::Prepare(statement, db.Get(), TunnelLoadStatement);
        SQLite::ScopedReset cursor(statement);
        sqlite3_stmt* st = statement.Get();
        while (SQLite::Statement::Step(cursor) == SQLite::RowReady) {
          const auto id = static_cast<std::uint64_t>(SQLite::Statement::ColumnInt64(st, 0));
          const std::optional<std::string> address = ColumnBytes(st, 1);
          const std::int64_t seconds = SQLite::Statement::ColumnInt64(st, 2);
          const IPAddress tunnel = TunnelAddressOrInvalid(ColumnBytes(st, 3));
          std::lock_guard<std::recursive_mutex> hold(lock_);
          const auto found = registrations_.find(id);
          // A client's mark (an older version kept those too) is none.
          if (found == registrations_.end() || !found->second.IsRelay || !address || !tunnel.IsValid() ||
              found->second.Address.ToText().View() != *address ||
              found->second.RegistrationTime / 1'000'000 != seconds) {
            // Collected and not deleted on the spot, since the select is still stepping through
            // the same table. The deletions run after its statement is closed.
            stale.push_back(id);
            continue;
          }
          // A marked copy is made so that the index can be given both states: it takes the relay's
          // stamp out of the direct relays and puts it under the tunnel. Changing the entry in
          // place would leave the index unaware.
          ClientRegistration marked = found->second;
          marked.DMZTunnel = tunnel;
          index_.Replace(&found->second, marked);
          found->second = std::move(marked);
          // Remembers which computers have a row in the file, so that a later registration without
          // a tunnel, or a deletion, knows there is one to remove.
          tunnelRowsStored_.insert(id);
        }
      }
      if (!stale.empty()) {
        SQLite::Transaction transaction(db.Get(), SQLite::TransactionMode::Deferred);
        ForEachID(db.Get(), TunnelDeleteStatement, stale);
        transaction.Commit();
      }
    }
  } catch (const SQLite::Error& e) {
    LogLine("critical", std::string("The DMZ tunnels of the registrations were not read: ") + e.what());
    // Other database errors leave the file as it is, for its rows may still be readable at the
    // next start.
    damaged = e.IsDamagedDatabase();
  } catch (const std::exception& e) {
    // The registrations stand without their marks: a stream of a tunnel is
    // then taken for none of them until they register again.
    LogLine("critical", std::string("The DMZ tunnels of the registrations were not read: ") + e.what());
  }
  if (!damaged) return;
  LogLine("critical", "Deleting the DMZ tunnel file; it is made anew at the next write-back");
  try {
    // The journal goes first. SQLite could otherwise take a leftover journal as belonging to the
    // new file of the same name and roll its old pages back into it.
    ForceNonexistence(FileLocation::Child(file.Parent(), MakeRef(std::string(TunnelFileName) + "-journal")));
    ForceNonexistence(file);
  } catch (const std::exception& e) {
    LogLine("critical", std::string("The DMZ tunnel file was not deleted: ") + e.what());
    return;
  }
  // The marks read before the damage showed are written anew.
  std::lock_guard<std::recursive_mutex> hold(lock_);
  // Their rows vanished with the file, so these marks move from the stored set to the pending map,
  // and the next write-back puts them into the new one.
  for (const std::uint64_t id : tunnelRowsStored_) {
    const ClientRegistration& r = registrations_.at(id);
    tunnelPending_[id] = TunnelRow{r.Address, r.RegistrationTime / 1'000'000, *r.DMZTunnel};
  }
  tunnelRowsStored_.clear();
}

void RelayRegistrationList::WriteTunnelMarks(const std::map<std::uint64_t, ClientRegistration>& written) {
  // Called with databaseWriteMutex_ held, after `written` reached the
  // registration database.
  for (const auto& [id, r] : written) {
    // In the pending map an entry with a value means "write this row" and an empty one means
    // "delete the row". A later registration overwrites the earlier intention, so at most one
    // action per computer is waiting.
    if (r.DMZTunnel) {
      tunnelPending_[id] = TunnelRow{r.Address, r.RegistrationTime / 1'000'000, *r.DMZTunnel};
    } else if (tunnelRowsStored_.count(id) != 0 || tunnelPending_.count(id) != 0) {
      // Its mark goes, written or still waiting after a failed write.
      tunnelPending_[id] = std::nullopt;
    }
  }
  // Leaves the file untouched, or not made at all, when there is no mark to store or remove.
  if (tunnelPending_.empty()) return;
  try {
    SQLite::DatabaseHandle db;
    Open(db, TunnelDatabase());
    SQLite::Execute(db.Get(), TunnelSchema.c_str());
    SQLite::StatementHandle write;
    SQLite::Prepare(write, db.Get(), TunnelWriteStatement);
    std::vector<std::uint64_t> unmarked;
    // All marks go in one transaction. Since either the whole pending map reaches the file or none
    // of it, the bookkeeping below can treat it as a unit.
    SQLite::Transaction transaction(db.Get(), SQLite::TransactionMode::Deferred);
    for (const auto& [id, r] : tunnelPending_) {
      if (!r) {
        unmarked.push_back(id);
        continue;
      }
      SQLite::ScopedReset cursor(write);
      SQLite::Statement::BindInt64(write.Get(), 1, static_cast<std::int64_t>(id));
      BindText(write.Get(), 2, r->address.ToText().View());
      SQLite::Statement::BindInt64(write.Get(), 3, r->seconds);
      // The tunnel's far end is written by TunnelText, while the registration's address uses the
      // plain form that loading compares with.
      BindText(write.Get(), 4, TunnelText(r->tunnel));
      SQLite::Statement::Step(cursor);
    }
    ForEachID(db.Get(), TunnelDeleteStatement, unmarked);
    transaction.Commit();
  } catch (const std::exception& e) {
    // Kept for the next write-back; the registrations themselves are
    // written.
    LogLine("critical", std::string("The DMZ tunnels of ") + std::to_string(tunnelPending_.size()) +
                            " registration(s) were not written: " + e.what());
    // The pending map is kept whole and the stored set still describes the file as it is. The
    // failure goes no further, because the caller's registrations are already committed and must
    // not be queued again.
    return;
  }
  // Reached only after the commit, so the stored set never claims a row that was rolled back.
  for (const auto& [id, r] : tunnelPending_) {
    if (r)
      tunnelRowsStored_.insert(id);
    else
      tunnelRowsStored_.erase(id);
  }
  tunnelPending_.clear();
}

void RelayRegistrationList::CommitPendingRegistrations() {
  // Held from the swap to the end of the write. A deletion in between would find the entry neither
  // pending nor in the file, and this batch would then bring the row back. It is taken before
  // lock_ here and in DeleteRegistration; the opposite order in one of them could deadlock.
  std::lock_guard<std::mutex> writing(databaseWriteMutex_);
  std::map<std::uint64_t, ClientRegistration> taken;
  {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    // The swap empties the pending map in one short step, so registrations can go on arriving
    // while the batch is written without lock_.
    taken.swap(pending_);
  }
  if (taken.empty()) {
    // A deletion's tunnel row may still wait.
    if (!tunnelPending_.empty()) WriteTunnelMarks(taken);
    return;
  }
  try {
    SQLite::DatabaseHandle db;
    Open(db, database_);
    SQLite::StatementHandle statement;
    SQLite::Prepare(statement, db.Get(), WriteBackStatement);
    {
      // One transaction for the batch spares a disk commit for each row, and makes the batch all
      // or nothing, which the handler below depends on.
      SQLite::Transaction transaction(db.Get(), SQLite::TransactionMode::Deferred);
      sqlite3_stmt* st = statement.Get();
      for (const auto& [id, r] : taken) {
        SQLite::ScopedReset cursor(statement);
        BindPlaceColumns(st, r);
        BindVersion(st, 9, r.ClientVersion);
        BindVersion(st, 10, r.RelayVersion);
        BindOptionalText(st, 11, AddressText(r.PersistentIPAddress));
        BindOptionalText(st, 12, SubnetText(r.PersistentSubnet));
        SQLite::Statement::BindInt(st, 13, r.UseCustomCA ? 1 : 0);
        // Division drops the fraction: 1,700,000,000,999,999 is stored as 1,700,000,000.
        // WriteTunnelMarks divides the same way, so the two files agree on the second.
        SQLite::Statement::BindInt64(st, 14, r.RegistrationTime / 1'000'000);
        SQLite::Statement::Step(cursor);
      }
      transaction.Commit();
    }
  } catch (...) {
    // Nothing of the batch reached the file: the entries go back to pending
    // unless a newer copy arrived meanwhile, so the next write-back retries
    // them instead of losing them.
    std::lock_guard<std::recursive_mutex> hold(lock_);
    // emplace leaves an existing entry alone, so a registration that arrived during the failed
    // write is not replaced by this older copy.
    for (auto& [id, r] : taken) pending_.emplace(id, std::move(r));
    // Passed on so that the caller learns of the failure. The tunnel marks are not touched, since
    // they may only follow registrations that reached the database.
    throw;
  }
  // Outside the try block on purpose: trouble with the marks must not send committed registrations
  // back to pending.
  WriteTunnelMarks(taken);
}

void RelayRegistrationList::DeleteRegistration(std::uint64_t computerID) {
  // Waits for a write-back in progress, so the row it is writing exists by the time the deletion
  // runs.
  std::lock_guard<std::mutex> writing(databaseWriteMutex_);
  {
    SQLite::DatabaseHandle db;
    Open(db, database_);
    SQLite::StatementHandle statement;
    SQLite::Prepare(statement, db.Get(), DeleteOneStatement);
    SQLite::ScopedReset cursor(statement);
    SQLite::Statement::BindInt64(statement.Get(), 1, static_cast<std::int64_t>(computerID));
    // The row is deleted before the list is changed. If the database fails, the exception leaves
    // the entry in memory, and list and file still agree.
    SQLite::Statement::Step(cursor);
  }
  // Its tunnel's row goes with it, at the next write-back, and so does a
  // mark still waiting after a failed write.
  if (tunnelRowsStored_.count(computerID) != 0 || tunnelPending_.count(computerID) != 0)
    tunnelPending_[computerID] = std::nullopt;
  // The pending copy goes too: written later, it would bring the row back.
  std::lock_guard<std::recursive_mutex> hold(lock_);
  // The computer may be unknown to the list, for instance when its row was unreadable at the
  // start; the row has been deleted all the same. The index is told while the entry still exists,
  // because it finds the stamp by the entry's values.
  const auto found = registrations_.find(computerID);
  if (found != registrations_.end()) {
    index_.Remove(found->second);
    registrations_.erase(found);
  }
  pending_.erase(computerID);
}

void RelayRegistrationList::RemoveExpiredRegistrations() {
  // Held until the end, database work included, so calls that need the list's lock wait meanwhile.
  // Lookups in the address index use their own lock and do not.
  std::lock_guard<std::recursive_mutex> hold(lock_);
  if (registrations_.empty()) return;
  // The days are widened to 64 bits before the multiplication: 30 days are 2,592,000,000,000
  // microseconds. A registration exactly at the cut-off stays.
  const std::int64_t cutoff =
      CurrentTime() - static_cast<std::int64_t>(permanentExpirationDays_) * 86'400'000'000LL;
  std::vector<std::uint64_t> removed;
  for (auto it = registrations_.begin(); it != registrations_.end();) {
    if (it->second.RegistrationTime < cutoff) {
      removed.push_back(it->first);
      // A pending copy would put the row back at the next write-back, so it is dropped together
      // with the entry.
      pending_.erase(it->first);
      index_.Remove(it->second);
      // erase returns the next position; advancing the erased iterator would be undefined.
      it = registrations_.erase(it);
    } else {
      ++it;
    }
  }
  // Runs even when no entry left the list, so that rows the list does not hold, such as those
  // skipped as unreadable on loading, expire as well.
  SQLite::DatabaseHandle db;
  Open(db, database_);
  {
    SQLite::StatementHandle statement;
    SQLite::Prepare(statement, db.Get(), PermanentExpiryStatement);
    SQLite::ScopedReset cursor(statement);
    SQLite::Statement::BindInt64(statement.Get(), 1, cutoff / 1'000'000);
    SQLite::Statement::Step(cursor);
  }
  if (removed.empty()) return;
  // The tracker keeps rows by computer in a database of its own. Cleaning it comes second: the
  // registrations are already gone, so a failure here is logged and not passed on.
  const FileLocation tracker = FileLocation::Child(
      FileLocation::Child(GetServerStoragePath(), MakeRef("SkeinTracker")), MakeRef("ClientsFileTracker.db"));
  try {
    if (!Exists(tracker)) return;
    SQLite::DatabaseHandle trackerDB;
    Open(trackerDB, tracker);
    // One transaction covers all the removed computers, so a failure partway leaves the tracker as
    // it was.
    SQLite::Transaction transaction(trackerDB.Get(), SQLite::TransactionMode::Exclusive);
    for (const std::uint64_t id : removed) {
      SQLite::StatementHandle statement;
      SQLite::Prepare(statement, trackerDB.Get(), TrackerCleanupStatement);
      SQLite::ScopedReset cursor(statement);
      SQLite::Statement::BindInt64(statement.Get(), 1, static_cast<std::int64_t>(id));
      SQLite::Statement::Step(cursor);
    }
    transaction.Commit();
  } catch (const std::exception& e) {
    LogLine("critical",
            std::string("RelayRegistrationList::RemoveExpiredRegistrations: Failed to cleanup the Skein tracker "
                        "database: ") +
                e.what());
  }
}

// Moves the text file's entries into the database and then deletes the file, whose absence is what
// makes later calls stop early. The schema is brought up to date first, and that happens even when
// there is no text file, so the database is ready for loading either way.
void MigrateRegistrationListFile() {
  const FileLocation database = GetRegistrationListDatabaseLocation();
  RelayRegistrationList::CreateOrMigrateSchema(database);
  const FileLocation file = ReadRegistrationListLocation();
  if (!Exists(file)) return;
  LogLine("critical", "Migrating registration list");
  SQLite::DatabaseHandle db;
  Open(db, database);
  {
    SQLite::StatementHandle statement;
    SQLite::Prepare(statement, db.Get(), FileMigrationStatement);
    SQLite::Transaction transaction(db.Get(), SQLite::TransactionMode::Deferred);
    // Read before the first insert. If the file cannot be read, the exception leaves nothing
    // committed and the file in place, so the next call tries again.
    const std::map<std::uint64_t, LegacyRegistration> entries = ReadRegistrationListFile(file);
    sqlite3_stmt* st = statement.Get();
    for (const auto& [id, e] : entries) {
      // The handler sits inside the loop, so a row that cannot be written is logged while the
      // others still move.
      try {
        SQLite::ScopedReset cursor(statement);
        BindPlaceColumns(st, e);
        // The old file already counts in seconds, so the value is stored without the division the
        // write-back needs.
        SQLite::Statement::BindInt64(st, 9, static_cast<std::int64_t>(e.RegistrationTime));
        SQLite::Statement::Step(cursor);
      } catch (const std::exception& failure) {
        LogLine("critical", "Unable to migrate registration for computer: " + std::to_string(id) + ": " +
                                failure.what());
      }
    }
    transaction.Commit();
  }
  db.Reset();
  // Deleted only after the commit and the closing of the database. Should the process stop in
  // between, the next call reads the file again, and "insert or replace" rewrites the rows where a
  // plain insert would fail on the primary key.
  ForceNonexistence(file);
  LogLine("critical", "Registration list migration complete");
}
