#include "mailbox/MailboxDatabase.h"

#include <sqlite3.h>

#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "crypto/digests/HashAlgorithms.h"
#include "database/SQLite.h"
#include "foundation/errors/LogSeam.h"
#include "foundation/streams/Serialization.h"
#include "mailbox/MailboxFileStore.h"
#include "platform/files/FileOperations.h"
#include "settings/ConstDataReader.h"

namespace {

using SQLite::ScopedReset;
namespace Statement = SQLite::Statement;

const char* const kCreateDBInfo = "CREATE TABLE DBINFO(    Name  text,    Value integer,    primary key ( Name ));";
const char* const kAddSignatureAlgorithm =
    "alter table COMPUTERS add column SignatureAlgorithm integer default 64 not null ";
// Rebuilding the table is the only way to change a column's declared
// default; every row is copied with its own algorithm.
const char* const kRebuildComputers =
    "PRAGMA foreign_keys=off;"
    "BEGIN TRANSACTION;"
    "ALTER TABLE COMPUTERS RENAME TO COMPUTERS_OLD;"
    "CREATE TABLE COMPUTERS(    ComputerID  integer not null,    Version     blob not null,    Timestamp   integer not "
    "null,    Signature   blob,    Certificate integer not null, SignatureAlgorithm integer default 672 not null,    "
    "primary key ( ComputerID ));"
    "INSERT INTO COMPUTERS (ComputerID, Version, Timestamp, Signature, Certificate, SignatureAlgorithm)\t"
    "SELECT ComputerID, Version, Timestamp, Signature, Certificate, SignatureAlgorithm\t"
    "FROM COMPUTERS_OLD;"
    "COMMIT;"
    "DROP TABLE COMPUTERS_OLD;"
    "PRAGMA foreign_keys=on;";

// One connection per call: the busy wait is unlimited, so a writer waits for
// the others instead of failing.
class MailboxConnection {
 public:
  explicit MailboxConnection(const FileLocation& location) {
    SQLite::OpenDatabase(handle_, location, std::numeric_limits<std::int64_t>::max(), 0);
  }
  ~MailboxConnection() {
    try {
      SQLite::Close(handle_.Get());
      (void)handle_.Release();
    } catch (...) {
      // The handle's own owner closes it; nothing more to do while unwinding.
    }
  }
  MailboxConnection(const MailboxConnection&) = delete;
  MailboxConnection& operator=(const MailboxConnection&) = delete;
  sqlite3* Get() const { return handle_.Get(); }
  void Close() {
    SQLite::Close(handle_.Get());
    (void)handle_.Release();
  }

 private:
  SQLite::DatabaseHandle handle_;
};

SQLite::StatementHandle PrepareMailboxStatement(sqlite3* db, const char* sql) {
  SQLite::StatementHandle statement;
  SQLite::Prepare(statement, db, sql);
  return statement;
}

// Computer and file IDs are unsigned 64-bit and stored with the same bits.
void BindID(sqlite3_stmt* statement, std::int32_t index, std::uint64_t id) {
  Statement::BindInt64(statement, index, static_cast<std::int64_t>(id));
}

// An empty byte string is stored as NULL.
void BindOptionalBlob(sqlite3_stmt* statement, std::int32_t index, const MailboxBytes& bytes) {
  if (bytes.empty()) {
    Statement::BindNull(statement, index);
  } else {
    Statement::BindBlob(statement, index, bytes.data(), bytes.data() + bytes.size());
  }
}

std::string MailboxVersionBlob(const ManyVersion& version) {
  std::string blob;
  StringAppender out;
  out.SetTarget(&blob);
  ManyVersion::Serialize(version.Components(), out);
  return blob;
}

ManyVersion VersionFromBlob(ByteRange blob) {
  ConstDataReader reader(blob);
  ManyVersion version;
  ManyVersion::Deserialize(reader, version);
  return version;
}

std::string AttributeBlob(const std::vector<MailboxAttribute>& attributes) {
  std::string blob;
  StringAppender out;
  out.SetTarget(&blob);
  SerializeUInt32(out, static_cast<std::uint32_t>(attributes.size()));
  for (const MailboxAttribute& attribute : attributes) {
    SerializeStdString(out, attribute.first);
    SerializeStdString(out, attribute.second);
  }
  return blob;
}

std::vector<MailboxAttribute> AttributesFromBlob(ByteRange blob) {
  ConstDataReader reader(blob);
  std::uint32_t count = 0;
  DeserializeUInt32(reader, count);
  // Each pair takes at least its two lengths.
  if (static_cast<std::uint64_t>(count) * 8 > blob.Length()) throw NoMoreData();
  std::vector<MailboxAttribute> attributes(count);
  for (MailboxAttribute& attribute : attributes) {
    DeserializeStdString(reader, attribute.first);
    DeserializeStdString(reader, attribute.second);
  }
  return attributes;
}

void BindBlobText(sqlite3_stmt* statement, std::int32_t index, const std::string& blob) {
  Statement::BindBlob(statement, index, blob.data(), blob.data() + blob.size());
}

void BindHexText(sqlite3_stmt* statement, std::int32_t index, const OpenSSLHashValue& digest) {
  const std::string hex = digest.ToNarrowHexString();
  Statement::BindText(statement, index, hex.data(), static_cast<std::int32_t>(hex.size()));
}

std::int32_t ColumnInt32Checked(sqlite3_stmt* statement, std::int32_t column) {
  const std::int64_t value = Statement::ColumnInt64(statement, column);
  if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max())
    throw std::out_of_range("SQLite integer value out of range");
  return static_cast<std::int32_t>(value);
}

std::uint32_t ReadSchemaVersion(sqlite3* db) {
  SQLite::StatementHandle table =
      PrepareMailboxStatement(db, "select * from sqlite_master where name = 'DBINFO' and type = 'table';");
  {
    ScopedReset cursor(table);
    if (Statement::Step(cursor) != SQLite::RowReady) return 0;
  }
  SQLite::StatementHandle value = PrepareMailboxStatement(db, "select Value from DBINFO where Name = \"VERSION\";");
  ScopedReset cursor(value);
  if (Statement::Step(cursor) != SQLite::RowReady) return 0;
  return Statement::ColumnUInt32(value.Get(), 0);
}

void WriteSchemaVersion(sqlite3* db, std::uint32_t version) {
  SQLite::StatementHandle statement =
      PrepareMailboxStatement(db, "replace into DBINFO ( Name, Value ) values              (    ?,     ? ) ");
  ScopedReset cursor(statement);
  Statement::BindText(statement.Get(), 1, MakeRef("VERSION"));
  Statement::BindInt64(statement.Get(), 2, version);
  Statement::Step(cursor);
}

MailboxEpoch ReadEpochOn(sqlite3* db) {
  SQLite::StatementHandle statement = PrepareMailboxStatement(db, "select ActionSiteEpoch from ACTIONSITE_EPOCH limit 1");
  ScopedReset cursor(statement);
  if (Statement::Step(cursor) != SQLite::RowReady) return std::nullopt;
  return Statement::ColumnInt64(statement.Get(), 0) * 1000000;
}

// The digest of each length a mailbox file may be named by; SHA-1 for any
// other, as rows written before other digests existed hold SHA-1.
std::int32_t DigestAlgorithmForLength(std::uint64_t length) {
  const std::int32_t nid = DigestNIDForLength(length);
  return nid != 0 ? nid : DigestNID::SHA1;
}

void LogMailboxLine(const char* category, std::string_view text) {
  if (IsLogCategoryEnabled(MakeRef(category))) LogMessage(category) << MakeRef(text);
}

}  // namespace

const char* const RelayMailboxDatabase::CreationScript =
    "CREATE TABLE ACTIONSITE_EPOCH(    ActionSiteEpoch integer not null);"
    "CREATE TABLE COMPUTERS(    ComputerID  integer not null,    Version     blob not null,    Timestamp   integer not "
    "null,    Signature   blob,    Certificate integer not null, SignatureAlgorithm integer default 672 not null,    "
    "primary key ( ComputerID ));"
    "CREATE TABLE COMPUTER_FILES(    ComputerID integer not null,    FileID integer not null,    EncryptedData blob,    "
    "primary key ( ComputerID, FileID ));"
    "CREATE TABLE DBINFO(    Name  text,    Value integer,    primary key ( Name ));"
    "CREATE TABLE FILES(    FileID     integer not null,    SHA1       text not null,    Attributes blob not null,    "
    "primary key ( FileID ));"
    "CREATE INDEX IX_COMPUTER_FILES on COMPUTER_FILES ( FileID );"
    "CREATE INDEX IX_FILE_SHA1 on FILES ( SHA1 );";

void MailboxDatabase::ReportChanged(const std::vector<std::uint64_t>& computerIDs) {
  if (MailboxChangeObserver* observer = observer_.load(); observer != nullptr && !computerIDs.empty())
    observer->MailboxesChanged(computerIDs);
}

void MailboxDatabase::ReportAllChanged() {
  if (MailboxChangeObserver* observer = observer_.load()) observer->AllMailboxesChanged();
}

ManyVersion MailboxDatabase::GetComputerVersion(std::uint64_t computerID) {
  std::vector<MailboxVersionEntry> entries = GetComputerVersions({computerID});
  return entries.empty() ? ManyVersion() : entries.front().version;
}

RelayMailboxDatabase::RelayMailboxDatabase(const FileLocation& mailboxDirectory)
    : location_(MailboxDatabaseLocation(mailboxDirectory)) {
  CheckSchema();
}

void RelayMailboxDatabase::CheckSchema() {
  ForceDirectoryExistenceUnchecked(location_.Parent());
  MailboxConnection connection(location_);
  CopiedUString<UTF8> schema = SQLite::DumpSchema(connection.Get());
  if (schema.IsEmpty()) {
    LogMailboxLine("debug", "Initializing empty mailbox database");
    SQLite::Execute(connection.Get(), CreationScript);
    WriteSchemaVersion(connection.Get(), SchemaVersion);
    connection.Close();
    return;
  }
  if (AsStringView(schema.Ref()) == CreationScript) {
    WriteSchemaVersion(connection.Get(), SchemaVersion);
    connection.Close();
    return;
  }

  LogMailboxLine("critical", "Upgrading mailbox database schema");
  try {
    if (ReadSchemaVersion(connection.Get()) == 0) {
      SQLite::Execute(connection.Get(), kCreateDBInfo);
      WriteSchemaVersion(connection.Get(), 3);
    }
    if (ReadSchemaVersion(connection.Get()) == 3) {
      SQLite::Execute(connection.Get(), kAddSignatureAlgorithm);
      WriteSchemaVersion(connection.Get(), 4);
    }
    if (ReadSchemaVersion(connection.Get()) == 4) {
      SQLite::Execute(connection.Get(), kRebuildComputers);
      WriteSchemaVersion(connection.Get(), 5);
    }
  } catch (...) {
    if (IsLogCategoryEnabled(MakeRef("critical")))
      LogMessage("critical") << "Error upgrading mailbox database: " << CurrentExceptionMessage().Ref();
  }

  schema = SQLite::DumpSchema(connection.Get());
  if (AsStringView(schema.Ref()) == CreationScript) {
    WriteSchemaVersion(connection.Get(), SchemaVersion);
    connection.Close();
    return;
  }
  if (IsLogCategoryEnabled(MakeRef("critical"))) {
    LogMessage("critical") << "Bad mailbox database schema: " << schema.Ref();
    LogMessage("critical") << "Deleting and re-initializing mailbox database";
  }
  connection.Close();
  ForceNonexistence(location_);
  MailboxConnection fresh(location_);
  SQLite::Execute(fresh.Get(), CreationScript);
  WriteSchemaVersion(fresh.Get(), SchemaVersion);
  fresh.Close();
}

bool RelayMailboxDatabase::HasComputer(std::uint64_t computerID) {
  MailboxConnection connection(location_);
  SQLite::StatementHandle statement = PrepareMailboxStatement(connection.Get(), "select 1 from COMPUTERS where ComputerID = ?");
  bool found = false;
  {
    ScopedReset cursor(statement);
    BindID(statement.Get(), 1, computerID);
    found = Statement::Step(cursor) == SQLite::RowReady;
  }
  statement.Reset();
  connection.Close();
  return found;
}

std::vector<MailboxVersionEntry> RelayMailboxDatabase::GetComputerVersions(const std::vector<std::uint64_t>& computerIDs) {
  MailboxConnection connection(location_);
  std::vector<MailboxVersionEntry> entries;
  {
    SQLite::StatementHandle statement =
        PrepareMailboxStatement(connection.Get(), "select Version from COMPUTERS where ComputerID = ?");
    for (std::uint64_t id : computerIDs) {
      ScopedReset cursor(statement);
      BindID(statement.Get(), 1, id);
      if (Statement::Step(cursor) == SQLite::RowReady)
        entries.push_back({id, VersionFromBlob(Statement::ColumnBlob(statement.Get(), 0))});
    }
  }
  connection.Close();
  return entries;
}

MailboxRequest RelayMailboxDatabase::MakeMailboxRequest(const std::set<std::uint64_t>& computerIDs,
                                                        std::vector<MailboxVersionEntry>& clientVersions) {
  MailboxConnection connection(location_);
  MailboxRequest request;
  request.version = 1;
  request.actionSiteEpoch = ReadEpochOn(connection.Get());
  request.clientVersions = std::move(clientVersions);
  clientVersions.clear();
  {
    SQLite::StatementHandle statement =
        PrepareMailboxStatement(connection.Get(), "select Version from COMPUTERS where ComputerID = ?");
    request.mailboxVersions.reserve(computerIDs.size());
    for (std::uint64_t id : computerIDs) {
      ScopedReset cursor(statement);
      BindID(statement.Get(), 1, id);
      if (Statement::Step(cursor) == SQLite::RowReady) {
        request.mailboxVersions.push_back({id, VersionFromBlob(Statement::ColumnBlob(statement.Get(), 0))});
      } else {
        request.mailboxVersions.push_back({id, ManyVersion()});
      }
    }
  }
  connection.Close();
  return request;
}

MailboxResponse RelayMailboxDatabase::ReadMailboxes(const std::vector<std::uint64_t>& computerIDs) {
  MailboxConnection connection(location_);
  MailboxResponse response;
  response.version = 2;
  response.actionSiteEpoch = ReadEpochOn(connection.Get());
  bool allSHA1 = true;
  {
    SQLite::StatementHandle refs = PrepareMailboxStatement(
        connection.Get(), "select FileID, EncryptedData from COMPUTER_FILES where ComputerID = ?");
    SQLite::StatementHandle records = PrepareMailboxStatement(
        connection.Get(),
        "select Version, Timestamp, Signature, Certificate, SignatureAlgorithm from COMPUTERS where ComputerID = ?");
    for (std::uint64_t id : computerIDs) {
      ComputerMailbox computer;
      computer.computerID = id;
      {
        ScopedReset cursor(refs);
        BindID(refs.Get(), 1, id);
        while (Statement::Step(cursor) == SQLite::RowReady) {
          MailboxFileRef ref;
          ref.fileID = static_cast<std::uint64_t>(Statement::ColumnInt64(refs.Get(), 0));
          const ByteRange data = Statement::ColumnBlob(refs.Get(), 1);
          ref.encryptedData.assign(data.begin, data.end);
          computer.files.push_back(std::move(ref));
        }
      }
      ScopedReset cursor(records);
      BindID(records.Get(), 1, id);
      if (Statement::Step(cursor) != SQLite::RowReady) continue;
      computer.signatureAlgorithm = ColumnInt32Checked(records.Get(), 4);
      computer.certificate = Statement::ColumnUInt32(records.Get(), 3);
      const ByteRange signature = Statement::ColumnBlob(records.Get(), 2);
      computer.signature.assign(signature.begin, signature.end);
      computer.timestamp = Statement::ColumnInt64(records.Get(), 1) * 1000000;
      computer.version = VersionFromBlob(Statement::ColumnBlob(records.Get(), 0));
      if (computer.signatureAlgorithm != 64) allSHA1 = false;
      response.computers.push_back(std::move(computer));
    }

    SQLite::StatementHandle files =
        PrepareMailboxStatement(connection.Get(), "select SHA1, Attributes from FILES where FileID = ?");
    for (std::uint64_t fileID : CollectMailboxFileIDs(response.computers)) {
      ScopedReset cursor(files);
      BindID(files.Get(), 1, fileID);
      if (Statement::Step(cursor) != SQLite::RowReady) continue;
      MailboxFileInfo info;
      info.fileID = fileID;
      const char* hex = Statement::ColumnText(files.Get(), 0);
      // The column keeps only the digest's text; its length tells the
      // algorithm, so a file announced with a SHA-256 digest is passed on
      // as one and verifies below as it did here.
      info.sha1 = HashValueFromHex(MakeRef(std::string_view(hex ? hex : "")), 64);
      info.sha1.SetAlgorithm(DigestAlgorithmForLength(info.sha1.Length()));
      info.attributes = AttributesFromBlob(Statement::ColumnBlob(files.Get(), 1));
      response.files.emplace(fileID, std::move(info));
    }
  }
  if (allSHA1) response.version = 1;
  connection.Close();
  return response;
}

void RelayMailboxDatabase::AddComputers(const std::vector<std::uint64_t>& computerIDs) {
  // A placeholder only joins where no row was, yet the computers are told
  // all the same: whether a row was there is not known here.
  ReportWhenDone report(*this, computerIDs);
  MailboxConnection connection(location_);
  {
    SQLite::Transaction transaction(connection.Get(), SQLite::TransactionMode::Deferred);
    SQLite::StatementHandle statement = PrepareMailboxStatement(
        connection.Get(),
        "insert or ignore into COMPUTERS ( ComputerID, Version, Timestamp, Certificate, SignatureAlgorithm ) values ( ?, "
        "?, ?, ?, ? )");
    const std::string zero = MailboxVersionBlob(ManyVersion());
    for (std::uint64_t id : computerIDs) {
      ScopedReset cursor(statement);
      BindID(statement.Get(), 1, id);
      BindBlobText(statement.Get(), 2, zero);
      Statement::BindInt64(statement.Get(), 3, 0);
      Statement::BindInt64(statement.Get(), 4, 0);
      Statement::BindInt64(statement.Get(), 5, 0);
      Statement::Step(cursor);
    }
    statement.Reset();
    transaction.Commit();
  }
  connection.Close();
}

std::vector<std::uint64_t> RelayMailboxDatabase::ListComputers() {
  MailboxConnection connection(location_);
  std::vector<std::uint64_t> ids;
  {
    SQLite::StatementHandle statement = PrepareMailboxStatement(connection.Get(), "select ComputerID from COMPUTERS");
    ScopedReset cursor(statement);
    while (Statement::Step(cursor) == SQLite::RowReady)
      ids.push_back(static_cast<std::uint64_t>(Statement::ColumnInt64(statement.Get(), 0)));
  }
  connection.Close();
  return ids;
}

std::optional<std::uint64_t> RelayMailboxDatabase::FindComputerWithFile(const OpenSSLHashValue& digest) {
  MailboxConnection connection(location_);
  std::optional<std::uint64_t> found;
  {
    SQLite::StatementHandle statement = PrepareMailboxStatement(
        connection.Get(),
        "select ComputerId from COMPUTER_FILES where COMPUTER_FILES.FileID = ( select FileID from FILES where SHA1 = ? ) "
        "limit 1");
    ScopedReset cursor(statement);
    BindHexText(statement.Get(), 1, digest);
    if (Statement::Step(cursor) == SQLite::RowReady)
      found = static_cast<std::uint64_t>(Statement::ColumnInt64(statement.Get(), 0));
  }
  connection.Close();
  return found;
}

std::optional<std::uint64_t> RelayMailboxDatabase::FindComputerWithCertificate(std::uint32_t number) {
  MailboxConnection connection(location_);
  std::optional<std::uint64_t> found;
  {
    SQLite::StatementHandle statement = PrepareMailboxStatement(
        connection.Get(), "select ComputerId from COMPUTERS where COMPUTERS.Certificate = ? limit 1");
    ScopedReset cursor(statement);
    Statement::BindInt64(statement.Get(), 1, number);
    if (Statement::Step(cursor) == SQLite::RowReady)
      found = static_cast<std::uint64_t>(Statement::ColumnInt64(statement.Get(), 0));
  }
  connection.Close();
  return found;
}

void RelayMailboxDatabase::DeleteComputers(const std::vector<std::uint64_t>& computerIDs) {
  // The file rows that go are the ones no remaining computer names, so no
  // other computer's mailbox reads differently.
  ReportWhenDone report(*this, computerIDs);
  MailboxConnection connection(location_);
  {
    SQLite::Transaction transaction(connection.Get(), SQLite::TransactionMode::Deferred);
    for (const char* sql : {"delete from COMPUTERS where ComputerID = ?", "delete from COMPUTER_FILES where ComputerID = ?"}) {
      SQLite::StatementHandle statement = PrepareMailboxStatement(connection.Get(), sql);
      for (std::uint64_t id : computerIDs) {
        ScopedReset cursor(statement);
        BindID(statement.Get(), 1, id);
        Statement::Step(cursor);
      }
    }
    SQLite::Execute(connection.Get(),
                    "delete from FILES where not exists ( select * from COMPUTER_FILES where COMPUTER_FILES.FileID = "
                    "FILES.FileID )");
    transaction.Commit();
  }
  connection.Close();
}

bool RelayMailboxDatabase::HasFile(const OpenSSLHashValue& digest) {
  if (digest.GetAlgorithm() != 64) return false;
  MailboxConnection connection(location_);
  bool found = false;
  {
    SQLite::StatementHandle statement =
        PrepareMailboxStatement(connection.Get(), "select FileID from FILES where SHA1 = ?");
    ScopedReset cursor(statement);
    BindHexText(statement.Get(), 1, digest);
    found = Statement::Step(cursor) == SQLite::RowReady;
  }
  connection.Close();
  return found;
}

void RelayMailboxDatabase::StoreMailboxes(const MailboxResponse& response) {
  ReportWhenDone report(*this);
  // Every listing names the epoch, and a computer's listing names the files
  // it refers to: a new epoch changes them all, and a file row written anew
  // with other content changes every computer that refers to it, not only
  // the computers of this answer.
  bool everything = false;
  std::vector<std::uint64_t> changed;
  MailboxConnection connection(location_);
  {
    SQLite::Transaction transaction(connection.Get(), SQLite::TransactionMode::Deferred);
    if (response.actionSiteEpoch) {
      const MailboxEpoch before = ReadEpochOn(connection.Get());
      const std::int64_t seconds = *response.actionSiteEpoch / 1000000;
      everything = !before || *before != seconds * 1000000;
      SQLite::Execute(connection.Get(), "delete from ACTIONSITE_EPOCH");
      SQLite::StatementHandle epoch =
          PrepareMailboxStatement(connection.Get(), "insert into ACTIONSITE_EPOCH ( ActionSiteEpoch ) values ( ? )");
      ScopedReset cursor(epoch);
      Statement::BindInt64(epoch.Get(), 1, seconds);
      Statement::Step(cursor);
    }
    {
      SQLite::StatementHandle stored =
          PrepareMailboxStatement(connection.Get(), "select SHA1, Attributes from FILES where FileID = ?");
      SQLite::StatementHandle referring =
          PrepareMailboxStatement(connection.Get(), "select ComputerID from COMPUTER_FILES where FileID = ?");
      SQLite::StatementHandle files = PrepareMailboxStatement(
          connection.Get(), "insert or replace into FILES ( FileID, SHA1, Attributes ) values ( ?, ?, ? )");
      for (const auto& [fileID, info] : response.files) {
        const std::string hex = info.sha1.ToNarrowHexString();
        const std::string attributes = AttributeBlob(info.attributes);
        bool rewritten = false;
        if (!everything) {
          ScopedReset cursor(stored);
          BindID(stored.Get(), 1, info.fileID);
          if (Statement::Step(cursor) == SQLite::RowReady) {
            const char* storedHex = Statement::ColumnText(stored.Get(), 0);
            const ByteRange storedAttributes = Statement::ColumnBlob(stored.Get(), 1);
            rewritten = std::string_view(storedHex ? storedHex : "") != hex ||
                        std::string_view(reinterpret_cast<const char*>(storedAttributes.begin),
                                         storedAttributes.Length()) != attributes;
          }
        }
        if (rewritten) {
          ScopedReset cursor(referring);
          BindID(referring.Get(), 1, info.fileID);
          while (Statement::Step(cursor) == SQLite::RowReady)
            changed.push_back(static_cast<std::uint64_t>(Statement::ColumnInt64(referring.Get(), 0)));
        }
        ScopedReset cursor(files);
        BindID(files.Get(), 1, info.fileID);
        Statement::BindText(files.Get(), 2, hex.data(), static_cast<std::int32_t>(hex.size()));
        BindBlobText(files.Get(), 3, attributes);
        Statement::Step(cursor);
      }
    }
    SQLite::StatementHandle computers = PrepareMailboxStatement(
        connection.Get(),
        "insert or replace into COMPUTERS ( ComputerID, Version, Timestamp, Signature, Certificate, SignatureAlgorithm ) "
        "values ( ?, ?, ?, ?, ?, ? )");
    SQLite::StatementHandle clearRefs =
        PrepareMailboxStatement(connection.Get(), "delete from COMPUTER_FILES where ComputerID = ?");
    SQLite::StatementHandle addRef = PrepareMailboxStatement(
        connection.Get(), "insert into COMPUTER_FILES ( ComputerID, FileID, EncryptedData ) values ( ?, ?, ? )");
    for (const ComputerMailbox& computer : response.computers) {
      changed.push_back(computer.computerID);
      {
        ScopedReset cursor(computers);
        BindID(computers.Get(), 1, computer.computerID);
        BindBlobText(computers.Get(), 2, MailboxVersionBlob(computer.version));
        Statement::BindInt64(computers.Get(), 3, computer.timestamp / 1000000);
        BindOptionalBlob(computers.Get(), 4, computer.signature);
        Statement::BindInt64(computers.Get(), 5, computer.certificate);
        Statement::BindInt64(computers.Get(), 6, computer.signatureAlgorithm);
        Statement::Step(cursor);
      }
      {
        ScopedReset cursor(clearRefs);
        BindID(clearRefs.Get(), 1, computer.computerID);
        Statement::Step(cursor);
      }
      for (const MailboxFileRef& ref : computer.files) {
        ScopedReset cursor(addRef);
        BindID(addRef.Get(), 1, computer.computerID);
        BindID(addRef.Get(), 2, ref.fileID);
        BindOptionalBlob(addRef.Get(), 3, ref.encryptedData);
        Statement::Step(cursor);
      }
    }
    computers.Reset();
    clearRefs.Reset();
    addRef.Reset();
    transaction.Commit();
  }
  connection.Close();
  if (!everything) report.NarrowTo(std::move(changed));
}

void RelayMailboxDatabase::Clear() {
  ReportWhenDone report(*this);
  MailboxConnection connection(location_);
  {
    SQLite::Transaction transaction(connection.Get(), SQLite::TransactionMode::Deferred);
    SQLite::Execute(connection.Get(),
                    "delete from COMPUTERS;delete from COMPUTER_FILES;delete from FILES;delete from ACTIONSITE_EPOCH;"
                    "delete from DBINFO");
    transaction.Commit();
  }
  connection.Close();
}

MailboxEpoch RelayMailboxDatabase::ReadActionSiteEpoch() {
  MailboxConnection connection(location_);
  MailboxEpoch epoch = ReadEpochOn(connection.Get());
  connection.Close();
  return epoch;
}
