#include "downloads/cache/DownloadState.h"

#include <limits>
#include <string>

#include "crypto/digests/ChecksumReceiver.h"
#include "crypto/setup/CurrentTime.h"
#include "downloads/cache/DownloadSettingsProvider.h"
#include "foundation/streams/Codecs.h"
#include "foundation/errors/LogSeam.h"
#include "platform/files/FileStats.h"

namespace {

using SQLite::Statement::BindInt64;
using SQLite::Statement::ColumnInt64;
using SQLite::Statement::ColumnType;
using SQLite::Statement::ColumnUInt32;

constexpr std::int32_t kNullColumn = 5;
constexpr std::int64_t kSevenDays = 604'800'000'000;
constexpr std::int64_t kStateUnlimitedBusy = std::numeric_limits<std::int64_t>::max();

std::int64_t Seconds(std::int64_t microseconds) { return microseconds / 1'000'000; }

UStringRef<UTF8> ColumnTextRange(sqlite3_stmt* st, std::int32_t column) {
  ByteRange r = SQLite::Statement::ColumnBlob(st, column);
  return UStringRef<UTF8>(r.begin, r.end);
}

std::optional<std::uint64_t> OptionalSize(sqlite3_stmt* st, std::int32_t column) {
  if (ColumnType(st, column) == kNullColumn) return std::nullopt;
  return static_cast<std::uint64_t>(ColumnInt64(st, column));
}

// Status, LastUpdate, ErrorCode, ErrorString, RetryCount from `first` on.
DownloadStateRecord ReadRecord(sqlite3_stmt* st, std::int32_t first) {
  DownloadStateRecord record;
  record.status = ColumnUInt32(st, first);
  record.time = ColumnInt64(st, first + 1) * 1'000'000;
  record.error = ReadDownloadStateError(st, first + 2, first + 3);
  record.retryCount = ColumnUInt32(st, first + 4);
  return record;
}

DownloadRequestTarget ReadURLRequest(sqlite3_stmt* st) { return DownloadRequestTarget(ColumnUInt32(st, 0)); }

// Action ID given; index, URL, algorithm, value, size from `first` on.
DownloadRequestTarget ReadIndexed(sqlite3_stmt* st, std::uint32_t actionID, std::int32_t first) {
  const std::uint32_t index = ColumnUInt32(st, first);
  const UStringRef<UTF8> url = ColumnTextRange(st, first + 1);
  std::optional<OpenSSLHashValue> hash;
  if (ColumnType(st, first + 2) != kNullColumn && ColumnType(st, first + 3) != kNullColumn) {
    hash = ReadHashValueColumns(st, first + 2, first + 3);
  }
  return DownloadRequestTarget(actionID, index, url, hash, OptionalSize(st, first + 4));
}

// ActionID, HashAlgorithm, HashValue, Size, URL.
DownloadRequestTarget ReadDynamic(sqlite3_stmt* st) {
  const std::uint32_t actionID = ColumnUInt32(st, 0);
  OpenSSLHashValue hash = ReadHashValueColumns(st, 1, 2);
  const auto size = static_cast<std::uint64_t>(ColumnInt64(st, 3));
  return DownloadRequestTarget(actionID, hash, size, ColumnTextRange(st, 4));
}

enum RowKind { kURLRow, kIndexedRow, kDynamicRow };

DownloadRequestTarget ReadTargetRow(sqlite3_stmt* st, int kind) {
  switch (kind) {
    case kURLRow:
      return ReadURLRequest(st);
    case kIndexedRow:
      return ReadIndexed(st, ColumnUInt32(st, 0), 1);
    default:
      return ReadDynamic(st);
  }
}

void StepOnce(SQLite::StatementHandle& st) {
  SQLite::ScopedReset cursor(st);
  SQLite::Statement::Step(cursor);
}

template <class Row>
void ForEachRow(SQLite::StatementHandle& st, Row&& row) {
  SQLite::ScopedReset cursor(st);
  while (SQLite::Statement::Step(cursor) == SQLite::RowReady) {
    if (!row()) break;
  }
}

void BindURL(sqlite3_stmt* st, std::int32_t index, const DownloadRequestTarget& target) {
  BindTextRange(st, index, target.URL() ? target.URL()->Ref() : UStringRef<UTF8>());
}

// The hash and size clauses shared by the "same file" look-ups.
void AppendSameFileClauses(std::string& sql, const DownloadRequestTarget& target) {
  sql += target.HasHash() ? " and HashAlgorithm = ? and HashValue = ? " : " and HashAlgorithm is null and HashValue is null ";
  sql += target.Size() ? " and Size = ? " : " and Size is null ";
}

std::int32_t BindSameFile(sqlite3_stmt* st, std::int32_t next, const DownloadRequestTarget& target) {
  if (target.HasHash()) {
    BindHashValue(st, next, next + 1, target.FirstHash());
    next += 2;
  }
  if (target.Size()) BindInt64(st, next++, static_cast<std::int64_t>(*target.Size()));
  return next;
}

FileLocation IndexedProgressFile(const DownloadSettingsProvider& settings, std::uint32_t actionID,
                                 std::uint32_t index) {
  const std::string name = "indexed_" + std::to_string(actionID) + "_" + std::to_string(index);
  return FileLocation::Child(settings.GetActiveDownloadsDirectory(), MakeRef(name));
}

FileLocation DynamicProgressFile(const DownloadSettingsProvider& settings, const OpenSSLHashValue& hash) {
  CopiedUString<UTF8> name(MakeRef("dynamic_"));
  name.AppendText(hash.ToHexString().Ref());
  return FileLocation::Child(settings.GetActiveDownloadsDirectory(), name.Ref());
}

bool StateSomethingAt(const FileLocation& location) {
  FileStats stats;
  FileStats::Query(stats, location);
  return stats.Exists();
}

}  // namespace

bool IsFailedForLackOfSpace(const std::optional<DownloadStateRecord>& record) {
  return record && record->status == DownloadStatusValue::FAILED && record->error &&
         record->error->GetKind() == DownloadError::ActiveDownloadsNoSpace;
}

void BindTextRange(sqlite3_stmt* statement, std::int32_t index, UStringRef<UTF8> text) {
  if (text.IsEmpty()) {
    SQLite::Statement::BindText(statement, index, "", 0);
  } else {
    SQLite::Statement::BindText(statement, index, text);
  }
}

void BindHashValue(sqlite3_stmt* statement, std::int32_t algorithmIndex, std::int32_t valueIndex,
                   const OpenSSLHashValue& hash) {
  BindTextRange(statement, algorithmIndex, hash.HasAlgorithm() ? hash.AlgorithmName().Ref() : UStringRef<UTF8>());
  const CopiedUString<UTF8> hex = hash.ToHexString();
  SQLite::Statement::BindBlob(statement, valueIndex, hex.Begin(), hex.End());
}

std::optional<DownloadError> ReadDownloadStateError(sqlite3_stmt* statement, std::int32_t codeColumn,
                                                    std::int32_t textColumn) {
  if (ColumnType(statement, textColumn) == kNullColumn || ColumnType(statement, codeColumn) == kNullColumn) {
    return std::nullopt;
  }
  const std::uint32_t kind = ColumnUInt32(statement, codeColumn);
  UStringRef<UTF8> text = ColumnTextRange(statement, textColumn);
  const std::uint8_t* end = text.Begin();
  while (end != text.End() && *end != 0) ++end;
  return DownloadError(kind, UStringRef<UTF8>(text.Begin(), end));
}

OpenSSLHashValue ReadHashValueColumns(sqlite3_stmt* statement, std::int32_t algorithmColumn,
                                      std::int32_t valueColumn) {
  const CopiedUString<UTF8> name(ColumnTextRange(statement, algorithmColumn));
  const std::string bytes = HexDecode(ColumnTextRange(statement, valueColumn));
  OpenSSLHashValue hash;
  hash.Assign(ByteRange(std::string_view(bytes)), name.Ref());
  return hash;
}

std::uint32_t DownloadHashCRC(const OpenSSLHashValue& hash) {
  ChecksumReceiver crc;
  crc.Begin();
  crc.ReceiveRange(hash.Bytes(), hash.Bytes() + hash.Length());
  crc.End();
  return crc.Checksum();
}

DownloadState::DownloadState(const DownloadSettingsProvider& settings) : settings_(settings) {
  SQLite::OpenDatabase(db_, settings.GetDownloadStateDatabaseLocation(), kStateUnlimitedBusy, 0);
}

void DownloadState::Initialize() {
  CreateDownloadStateSchema(db_.Get());
  ResetInterruptedDownloads();
}

void DownloadState::ResetInterruptedDownloads() {
  for (const char* table : {"URL_REQUESTS", "INDEXED_DOWNLOADS", "DYNAMIC_DOWNLOADS"}) {
    const std::string sql = std::string("update ") + table +
                            " set Status = ?, ErrorCode = ?, ErrorString = ? where Status = ? or Status = ?";
    SQLite::StatementHandle st;
    SQLite::Prepare(st, db_.Get(), sql.c_str());
    BindInt64(st.Get(), 1, DownloadStatusValue::NEW);
    BindInt64(st.Get(), 4, DownloadStatusValue::DOWNLOADING);
    BindInt64(st.Get(), 5, DownloadStatusValue::QUEUED);
    StepOnce(st);
  }
}

std::optional<DownloadStateRecord> DownloadState::GetState(const DownloadRequestTarget& target) {
  if (!(target.IsURLRequest() || target.IsIndexed() || target.IsDynamic())) {
    ThrowRequirementFailure("c/DownloadState", 211, "target.IsURLRequest() || target.IsIndexed() || target.IsDynamic()");
  }
  SQLite::StatementHandle st;
  if (target.IsURLRequest()) {
    SQLite::Prepare(st, db_.Get(),
                    "select Status, LastUpdate, ErrorCode, ErrorString, RetryCount from URL_REQUESTS where ActionID = ?");
    BindInt64(st.Get(), 1, *target.ActionID());
  } else if (target.IsIndexed()) {
    SQLite::Prepare(st, db_.Get(),
                    "select Status, LastUpdate, ErrorCode, ErrorString, RetryCount from INDEXED_DOWNLOADS where "
                    "ActionID = ? and DownloadIndex = ?");
    BindInt64(st.Get(), 1, *target.ActionID());
    BindInt64(st.Get(), 2, *target.DownloadIndex());
  } else {
    SQLite::Prepare(st, db_.Get(),
                    "select Status, LastUpdate, ErrorCode, ErrorString, RetryCount from DYNAMIC_DOWNLOADS where "
                    "ActionID = ? and HashAlgorithm = ? and HashValue = ? and URL = ?");
    BindInt64(st.Get(), 1, *target.ActionID());
    BindHashValue(st.Get(), 2, 3, target.FirstHash());
    BindURL(st.Get(), 4, target);
  }
  std::optional<DownloadStateRecord> record;
  ForEachRow(st, [&] {
    record = ReadRecord(st.Get(), 0);
    return false;
  });
  return record;
}

std::int32_t DownloadState::SetState(SQLite::StatementHandle& st, const DownloadRequestTarget& target, bool insert) {
  if (!(target.IsURLRequest() || target.IsIndexed() || target.IsDynamic())) {
    ThrowRequirementFailure("c/DownloadState", 87, "target.IsURLRequest() || target.IsIndexed() || target.IsDynamic()");
  }
  sqlite3* db = db_.Get();
  if (target.IsURLRequest()) {
    if (insert) {
      SQLite::Prepare(st, db,
                      "insert into URL_REQUESTS ( ActionID, Status, LastUpdate, RetryCount, ErrorCode, ErrorString ) "
                      "values                   (        ?,      ?,          ?,          0,         ?,           ? ) ");
      BindInt64(st.Get(), 1, *target.ActionID());
      return 2;
    }
    SQLite::Prepare(st, db,
                    "update URL_REQUESTS set Status = ?, LastUpdate = ?, ErrorCode = ?, ErrorString = ? where ActionID = ?");
    BindInt64(st.Get(), 5, *target.ActionID());
    return 1;
  }
  if (target.IsIndexed()) {
    if (insert) {
      SQLite::Prepare(st, db,
                      "insert into INDEXED_DOWNLOADS ( ActionID, DownloadIndex, URL, HashAlgorithm, HashValue, Size, "
                      "Status, LastUpdate, RetryCount, ErrorCode, ErrorString ) values                        (        "
                      "?,             ?,   ?,             ?,         ?,    ?,      ?,          ?,          0,         "
                      "?,           ? )");
      BindInt64(st.Get(), 1, *target.ActionID());
      BindInt64(st.Get(), 2, *target.DownloadIndex());
      BindURL(st.Get(), 3, target);
      if (target.HasHash()) BindHashValue(st.Get(), 4, 5, target.FirstHash());
      if (target.Size()) BindInt64(st.Get(), 6, static_cast<std::int64_t>(*target.Size()));
      return 7;
    }
    SQLite::Prepare(st, db,
                    "update INDEXED_DOWNLOADS set Status = ?, LastUpdate = ?, ErrorCode = ?, ErrorString = ? where "
                    "ActionID = ? and DownloadIndex = ?");
    BindInt64(st.Get(), 5, *target.ActionID());
    BindInt64(st.Get(), 6, *target.DownloadIndex());
    return 1;
  }
  if (insert) {
    SQLite::Prepare(st, db,
                    "insert into DYNAMIC_DOWNLOADS ( ActionID, HashAlgorithm, HashValue, URL, Size, CRC, Status, "
                    "LastUpdate, RetryCount, ErrorCode, ErrorString ) values                                   (        "
                    "?,             ?,         ?,   ?,    ?,   ?,      ?,          ?,          0,         ?,           ? ) ");
    BindInt64(st.Get(), 1, *target.ActionID());
    BindHashValue(st.Get(), 2, 3, target.FirstHash());
    BindURL(st.Get(), 4, target);
    BindInt64(st.Get(), 5, static_cast<std::int64_t>(*target.Size()));
    BindInt64(st.Get(), 6, DownloadHashCRC(target.FirstHash()));
    return 7;
  }
  SQLite::Prepare(st, db,
                  "update DYNAMIC_DOWNLOADS set Status = ?, LastUpdate = ?, ErrorCode = ?, ErrorString = ?where "
                  "ActionID = ? and HashAlgorithm = ? and HashValue = ? and URL = ?");
  BindInt64(st.Get(), 5, *target.ActionID());
  BindHashValue(st.Get(), 6, 7, target.FirstHash());
  BindURL(st.Get(), 8, target);
  return 1;
}

DownloadStateRecord DownloadState::ChangeState(const DownloadRequestTarget& target, const DownloadStateRecord& next) {
  // The check and the write form one transaction, so that two connections
  // changing one download cannot both pass the check against a status that
  // the other is replacing, and a refused change is never written.
  SQLite::Transaction transaction(db_.Get(), SQLite::TransactionMode::Immediate);
  const std::optional<DownloadStateRecord> stored = GetState(target);
  if (stored && !IsTransitionAllowed(stored->status, next.status)) {
    if (IsLogCategoryEnabled("debug")) {
      LogMessage("debug") << "DownloadState: refused change of download {" << DownloadRequestTargetToString(target).Ref()
                          << "} from " << DownloadStatusName(stored->status) << " to "
                          << (next.status < DownloadStatusValue::Count ? DownloadStatusName(next.status)
                                                                       : MakeRef("an unknown status"));
    }
    throw InvalidDownloadStateChange(stored->status, next.status);
  }
  {
    SQLite::StatementHandle st;
    const std::int32_t n = SetState(st, target, !stored);
    BindInt64(st.Get(), n, next.status);
    BindInt64(st.Get(), n + 1, Seconds(next.time));
    if (next.error) {
      BindInt64(st.Get(), n + 2, next.error->GetKind());
      BindTextRange(st.Get(), n + 3, next.error->Message());
    }
    StepOnce(st);
  }
  transaction.Commit();
  if (IsLogCategoryEnabled("debug")) {
    LogMessage("debug") << "DownloadState: download {" << DownloadRequestTargetToString(target).Ref()
                        << "} changed from " << (stored ? DownloadStatusName(stored->status) : MakeRef("no state"))
                        << " to " << DownloadStatusName(next.status);
  }
  return next;
}

void DownloadState::ChangeStatus(const DownloadRequestTarget& target, DownloadStatus status) {
  DownloadStateRecord next;
  next.status = status;
  next.time = CurrentLocalTimePoint();
  ChangeState(target, next);
}

void DownloadState::SetNew(const DownloadRequestTarget& t) { ChangeStatus(t, DownloadStatusValue::NEW); }
void DownloadState::SetRequestSubmitted(const DownloadRequestTarget& t) {
  ChangeStatus(t, DownloadStatusValue::REQUEST_SUBMITTED);
}
void DownloadState::SetDownloading(const DownloadRequestTarget& t) { ChangeStatus(t, DownloadStatusValue::DOWNLOADING); }
void DownloadState::SetCompleted(const DownloadRequestTarget& t) { ChangeStatus(t, DownloadStatusValue::COMPLETED); }
void DownloadState::SetQueued(const DownloadRequestTarget& t) { ChangeStatus(t, DownloadStatusValue::QUEUED); }
void DownloadState::SetSuspended(const DownloadRequestTarget& t) { ChangeStatus(t, DownloadStatusValue::SUSPENDED); }
void DownloadState::SetExpired(const DownloadRequestTarget& t) { ChangeStatus(t, DownloadStatusValue::EXPIRED); }

void DownloadState::SetFailed(const DownloadRequestTarget& target, const DownloadError& error) {
  if (IsLogCategoryEnabled("debug")) {
    LogMessage("debug") << "Download failed: " << DownloadRequestTargetToString(target).Ref() << " \nReason: "
                        << error.Message();
  }
  DownloadStateRecord next;
  next.status = DownloadStatusValue::FAILED;
  next.time = CurrentLocalTimePoint();
  next.error = error;
  ChangeState(target, next);
}

void DownloadState::RunRetryCountUpdate(const DownloadRequestTarget& target, const char* urlSQL,
                                        const char* indexedSQL, const char* dynamicSQL,
                                        std::optional<std::int64_t> value) {
  SQLite::StatementHandle st;
  std::int32_t n = 1;
  if (target.IsURLRequest()) {
    SQLite::Prepare(st, db_.Get(), urlSQL);
    if (value) BindInt64(st.Get(), n++, *value);
    BindInt64(st.Get(), n, *target.ActionID());
  } else if (target.IsIndexed()) {
    SQLite::Prepare(st, db_.Get(), indexedSQL);
    if (value) BindInt64(st.Get(), n++, *value);
    BindInt64(st.Get(), n, *target.ActionID());
    BindInt64(st.Get(), n + 1, *target.DownloadIndex());
  } else {
    SQLite::Prepare(st, db_.Get(), dynamicSQL);
    if (value) BindInt64(st.Get(), n++, *value);
    BindHashValue(st.Get(), n, n + 1, target.FirstHash());
  }
  StepOnce(st);
}

void DownloadState::ResetRetryCount(const DownloadRequestTarget& target) {
  RunRetryCountUpdate(target, "update URL_REQUESTS set RetryCount = 0 where ActionID = ?",
                      "update INDEXED_DOWNLOADS set RetryCount = 0 where ActionID = ? and DownloadIndex = ?",
                      "update DYNAMIC_DOWNLOADS set RetryCount = 0 where HashAlgorithm = ? and HashValue = ?",
                      std::nullopt);
}

void DownloadState::IncrementRetryCount(const DownloadRequestTarget& target) {
  RunRetryCountUpdate(
      target, "update URL_REQUESTS set RetryCount = RetryCount + 1 where ActionID = ?",
      "update INDEXED_DOWNLOADS set RetryCount = RetryCount + 1 where ActionID = ? and DownloadIndex = ?",
      "update DYNAMIC_DOWNLOADS set RetryCount = RetryCount + 1 where HashAlgorithm = ? and HashValue = ?",
      std::nullopt);
}

void DownloadState::ExhaustRetries(const DownloadRequestTarget& target) {
  RunRetryCountUpdate(target, "update URL_REQUESTS set RetryCount = ? where ActionID = ?",
                      "update INDEXED_DOWNLOADS set RetryCount = ? where ActionID = ? and DownloadIndex = ?",
                      "update DYNAMIC_DOWNLOADS set RetryCount = ? where HashAlgorithm = ? and HashValue = ?",
                      std::int64_t{4294967295});
}

void DownloadState::SetIndexedHash(std::uint32_t actionID, std::uint32_t index, const OpenSSLHashValue& hash) {
  SQLite::StatementHandle st;
  SQLite::Prepare(st, db_.Get(),
                  "update INDEXED_DOWNLOADS set HashAlgorithm = ?, HashValue = ? where ActionID = ? and DownloadIndex = ?");
  BindHashValue(st.Get(), 1, 2, hash);
  BindInt64(st.Get(), 3, actionID);
  BindInt64(st.Get(), 4, index);
  StepOnce(st);
}

void DownloadState::SetIndexedSize(std::uint32_t actionID, std::uint32_t index, std::uint64_t size) {
  SQLite::StatementHandle st;
  SQLite::Prepare(st, db_.Get(), "update INDEXED_DOWNLOADS set Size = ? where ActionID = ? and DownloadIndex = ?");
  BindInt64(st.Get(), 1, static_cast<std::int64_t>(size));
  BindInt64(st.Get(), 2, actionID);
  BindInt64(st.Get(), 3, index);
  StepOnce(st);
}

void DownloadState::SetIndexedContentLength(std::uint32_t actionID, std::uint32_t index, std::uint64_t length) {
  SQLite::StatementHandle st;
  SQLite::Prepare(st, db_.Get(),
                  "update INDEXED_DOWNLOADS set ContentLength = ? where ActionID = ? and DownloadIndex = ?");
  BindInt64(st.Get(), 1, static_cast<std::int64_t>(length));
  BindInt64(st.Get(), 2, actionID);
  BindInt64(st.Get(), 3, index);
  StepOnce(st);
}

namespace {
std::optional<std::uint64_t> ReadOptionalIndexedValue(sqlite3* db, const char* sql, std::uint32_t actionID,
                                                      std::uint32_t index) {
  SQLite::StatementHandle st;
  SQLite::Prepare(st, db, sql);
  BindInt64(st.Get(), 1, actionID);
  BindInt64(st.Get(), 2, index);
  std::optional<std::uint64_t> value;
  ForEachRow(st, [&] {
    value = OptionalSize(st.Get(), 0);
    return false;
  });
  return value;
}
}  // namespace

std::optional<std::uint64_t> DownloadState::GetIndexedSize(std::uint32_t actionID, std::uint32_t index) {
  return ReadOptionalIndexedValue(db_.Get(), "select Size from INDEXED_DOWNLOADS where ActionID = ? and DownloadIndex = ?",
                                  actionID, index);
}

std::optional<std::uint64_t> DownloadState::GetIndexedContentLength(std::uint32_t actionID, std::uint32_t index) {
  return ReadOptionalIndexedValue(
      db_.Get(), "select ContentLength from INDEXED_DOWNLOADS where ActionID = ? and DownloadIndex = ?", actionID, index);
}

std::optional<OpenSSLHashValue> DownloadState::GetIndexedHash(std::uint32_t actionID, std::uint32_t index,
                                                              bool* failedForLackOfSpace) {
  SQLite::StatementHandle st;
  SQLite::Prepare(st, db_.Get(),
                  failedForLackOfSpace != nullptr
                      ? "select HashAlgorithm, HashValue, Status, LastUpdate, ErrorCode, ErrorString, RetryCount from "
                        "INDEXED_DOWNLOADS where ActionID = ? and DownloadIndex = ?"
                      : "select HashAlgorithm, HashValue from INDEXED_DOWNLOADS where ActionID = ? and DownloadIndex = ?");
  BindInt64(st.Get(), 1, actionID);
  BindInt64(st.Get(), 2, index);
  std::optional<OpenSSLHashValue> hash;
  ForEachRow(st, [&] {
    if (failedForLackOfSpace != nullptr) *failedForLackOfSpace = IsFailedForLackOfSpace(ReadRecord(st.Get(), 2));
    if (ColumnType(st.Get(), 0) != kNullColumn && ColumnType(st.Get(), 1) != kNullColumn) {
      const std::string bytes = HexDecode(ColumnTextRange(st.Get(), 1));
      OpenSSLHashValue value;
      value.Assign(ByteRange(std::string_view(bytes)), CopiedUString<UTF8>(ColumnTextRange(st.Get(), 0)).Ref());
      hash = value;
    }
    return false;
  });
  return hash;
}

bool DownloadState::HasFailedForLackOfSpace(const DownloadRequestTarget& target) {
  return IsFailedForLackOfSpace(GetState(target));
}

// ---- clean-up and look-ups ----

void DownloadState::DeleteAll() {
  SQLite::Execute(db_.Get(), "delete from DYNAMIC_DOWNLOADS");
  SQLite::Execute(db_.Get(), "delete from INDEXED_DOWNLOADS");
  SQLite::Execute(db_.Get(), "delete from URL_REQUESTS");
}

void DownloadState::ReplaceIndexedDownloads(std::uint32_t actionID, const DownloadRequestTargetList& targets) {
  {
    SQLite::StatementHandle st;
    SQLite::Prepare(st, db_.Get(), "delete from INDEXED_DOWNLOADS where ActionID = ?");
    BindInt64(st.Get(), 1, actionID);
    StepOnce(st);
  }
  for (const auto& target : targets) SetNew(target);
}

void DownloadState::DeleteOutdated(std::int64_t cutoff, std::vector<FileLocation>* expiredProgressFiles) {
  const std::int64_t c = Seconds(cutoff);
  auto run = [&](const char* sql) {
    SQLite::StatementHandle st;
    SQLite::Prepare(st, db_.Get(), sql);
    BindInt64(st.Get(), 1, c);
    StepOnce(st);
  };
  run("delete from URL_REQUESTS where LastUpdate < ?");
  if (expiredProgressFiles == nullptr) {
    run("delete from INDEXED_DOWNLOADS where LastUpdate < ?");
    run("delete from DYNAMIC_DOWNLOADS where LastUpdate < ?");
    return;
  }
  {
    SQLite::StatementHandle st;
    SQLite::Prepare(st, db_.Get(),
                    "delete from INDEXED_DOWNLOADS where LastUpdate < ? returning Status, ActionID, DownloadIndex");
    BindInt64(st.Get(), 1, c);
    ForEachRow(st, [&] {
      const std::uint32_t status = ColumnUInt32(st.Get(), 0);
      const std::uint32_t action = ColumnUInt32(st.Get(), 1);
      const std::uint32_t index = ColumnUInt32(st.Get(), 2);
      if (status == DownloadStatusValue::EXPIRED) {
        expiredProgressFiles->push_back(IndexedProgressFile(settings_, action, index));
      }
      return true;
    });
  }
  {
    SQLite::StatementHandle st;
    SQLite::Prepare(st, db_.Get(),
                    "delete from DYNAMIC_DOWNLOADS where LastUpdate < ? returning Status, HashAlgorithm, HashValue, Size");
    BindInt64(st.Get(), 1, c);
    ForEachRow(st, [&] {
      if (ColumnUInt32(st.Get(), 0) == DownloadStatusValue::EXPIRED && ColumnInt64(st.Get(), 3) != 0) {
        expiredProgressFiles->push_back(DynamicProgressFile(settings_, ReadHashValueColumns(st.Get(), 1, 2)));
      }
      return true;
    });
  }
}

DownloadRequestTargetList DownloadState::GetIndexedDownloads(std::uint32_t actionID, bool* failedForLackOfSpace) {
  SQLite::StatementHandle st;
  SQLite::Prepare(st, db_.Get(),
                  failedForLackOfSpace != nullptr
                      ? "select DownloadIndex, URL, HashAlgorithm, HashValue, Size, Status, LastUpdate, ErrorCode, "
                        "ErrorString, RetryCount from INDEXED_DOWNLOADS where ActionID = ?"
                      : "select DownloadIndex, URL, HashAlgorithm, HashValue, Size from INDEXED_DOWNLOADS where ActionID = ?");
  BindInt64(st.Get(), 1, actionID);
  DownloadRequestTargetList list;
  ForEachRow(st, [&] {
    list.push_back(ReadIndexed(st.Get(), actionID, 0));
    if (failedForLackOfSpace != nullptr && !*failedForLackOfSpace) {
      *failedForLackOfSpace = IsFailedForLackOfSpace(ReadRecord(st.Get(), 5));
    }
    return true;
  });
  return list;
}

std::optional<DownloadRequestTarget> DownloadState::GetIndexedDownload(std::uint32_t actionID, std::uint32_t index) {
  SQLite::StatementHandle st;
  SQLite::Prepare(st, db_.Get(),
                  "select DownloadIndex, URL, HashAlgorithm, HashValue, Size from INDEXED_DOWNLOADS where ActionID = ? "
                  "and DownloadIndex = ?");
  BindInt64(st.Get(), 1, actionID);
  BindInt64(st.Get(), 2, index);
  std::optional<DownloadRequestTarget> found;
  ForEachRow(st, [&] {
    found = ReadIndexed(st.Get(), actionID, 0);
    return false;
  });
  return found;
}

std::vector<std::uint32_t> DownloadState::GetActionIDs() {
  SQLite::StatementHandle st;
  SQLite::Prepare(st, db_.Get(),
                  "select distinct ActionID from INDEXED_DOWNLOADS union select distinct ActionID from DYNAMIC_DOWNLOADS");
  std::vector<std::uint32_t> ids;
  ForEachRow(st, [&] {
    ids.push_back(ColumnUInt32(st.Get(), 0));
    return true;
  });
  return ids;
}

bool DownloadState::IsBeingDownloaded(const DownloadRequestTarget& target) {
  if (!target.ActionID()) return false;
  if (target.URL()) {
    std::string sql = "select 1 from    INDEXED_DOWNLOADS where URL = ? and Status = ?";
    AppendSameFileClauses(sql, target);
    SQLite::StatementHandle st;
    SQLite::Prepare(st, db_.Get(), sql.c_str());
    BindURL(st.Get(), 1, target);
    BindInt64(st.Get(), 2, DownloadStatusValue::DOWNLOADING);
    BindSameFile(st.Get(), 3, target);
    bool found = false;
    ForEachRow(st, [&] { return found = true, false; });
    if (found) return true;
  }
  if (target.HasHash() && target.Size() && target.URL()) {
    SQLite::StatementHandle st;
    SQLite::Prepare(st, db_.Get(),
                    "select 1 from    DYNAMIC_DOWNLOADS where URL = ? and HashAlgorithm = ? and HashValue = ? and "
                    "Size = ? and Status = ?");
    BindURL(st.Get(), 1, target);
    BindHashValue(st.Get(), 2, 3, target.FirstHash());
    BindInt64(st.Get(), 4, static_cast<std::int64_t>(*target.Size()));
    BindInt64(st.Get(), 5, DownloadStatusValue::DOWNLOADING);
    bool found = false;
    ForEachRow(st, [&] { return found = true, false; });
    return found;
  }
  return false;
}

FileLocation DownloadState::FindExpiredProgressFile(const DownloadRequestTarget& target) {
  const std::uint32_t actionID = target.ActionID().value_or(0);
  {
    std::string sql =
        "select    ActionID,    DownloadIndex from    INDEXED_DOWNLOADS where ActionID != ? and URL = ? and Status = ? ";
    AppendSameFileClauses(sql, target);
    SQLite::StatementHandle st;
    SQLite::Prepare(st, db_.Get(), sql.c_str());
    BindInt64(st.Get(), 1, actionID);
    BindURL(st.Get(), 2, target);
    BindInt64(st.Get(), 3, DownloadStatusValue::EXPIRED);
    BindSameFile(st.Get(), 4, target);
    FileLocation found;
    ForEachRow(st, [&] {
      FileLocation candidate = IndexedProgressFile(settings_, ColumnUInt32(st.Get(), 0), ColumnUInt32(st.Get(), 1));
      if (!StateSomethingAt(candidate)) return true;
      found = std::move(candidate);
      return false;
    });
    if (!found.IsEmpty()) return found;
  }
  if (target.Size() && target.HasHash()) {
    SQLite::StatementHandle st;
    SQLite::Prepare(st, db_.Get(),
                    "select    1 from    DYNAMIC_DOWNLOADS where ActionID != ? and URL = ? and Status = ? and "
                    "HashAlgorithm = ? and HashValue = ? and Size = ? ");
    BindInt64(st.Get(), 1, actionID);
    BindURL(st.Get(), 2, target);
    BindInt64(st.Get(), 3, DownloadStatusValue::EXPIRED);
    BindHashValue(st.Get(), 4, 5, target.FirstHash());
    BindInt64(st.Get(), 6, static_cast<std::int64_t>(*target.Size()));
    bool row = false;
    ForEachRow(st, [&] { return row = true, false; });
    if (row) {
      FileLocation candidate = DynamicProgressFile(settings_, target.FirstHash());
      if (StateSomethingAt(candidate)) return candidate;
    }
  }
  return FileLocation();
}

// ---- queries of many rows ----

DownloadRequestTargetList DownloadState::GetSuspendedDownloads() {
  DownloadRequestTargetList list;
  GetSuspendedURLRequests(list);
  GetSuspendedIndexedDownloads(list);
  GetSuspendedDynamicDownloads(list);
  return list;
}

namespace {
void CollectSuspended(sqlite3* db, const char* sql, int kind, DownloadRequestTargetList& list) {
  SQLite::StatementHandle st;
  SQLite::Prepare(st, db, sql);
  BindInt64(st.Get(), 1, DownloadStatusValue::SUSPENDED);
  DownloadRequestTargetList found;
  ForEachRow(st, [&] {
    found.push_back(ReadTargetRow(st.Get(), kind));
    return true;
  });
  for (auto& t : found) list.push_back(std::move(t));
}
}  // namespace

void DownloadState::GetSuspendedURLRequests(DownloadRequestTargetList& list) {
  CollectSuspended(db_.Get(), "select ActionID from URL_REQUESTS where Status = ?", kURLRow, list);
}
void DownloadState::GetSuspendedIndexedDownloads(DownloadRequestTargetList& list) {
  CollectSuspended(db_.Get(),
                   "select ActionID, DownloadIndex, URL, HashAlgorithm, HashValue, Size from INDEXED_DOWNLOADS where "
                   "Status = ?",
                   kIndexedRow, list);
}
void DownloadState::GetSuspendedDynamicDownloads(DownloadRequestTargetList& list) {
  CollectSuspended(db_.Get(),
                   "select ActionID, HashAlgorithm, HashValue, Size, URL from DYNAMIC_DOWNLOADS where Status = ? ",
                   kDynamicRow, list);
}

DownloadRequestTargetList DownloadState::GetDownloadsDueForRetry() {
  DownloadRequestTargetList list;
  GetURLRequestsDueForRetry(list);
  GetIndexedDownloadsDueForRetry(list);
  GetDynamicDownloadsDueForRetry(list);
  return list;
}

void DownloadState::DueForRetry(const char* sql, DownloadRequestTargetList& list, int kind) {
  SQLite::StatementHandle st;
  SQLite::Prepare(st, db_.Get(), sql);
  const std::int64_t now = CurrentLocalTimePoint();
  BindInt64(st.Get(), 1, DownloadStatusValue::NEW);
  BindInt64(st.Get(), 2, DownloadStatusValue::FAILED);
  BindInt64(st.Get(), 3, settings_.GetRetryLimit());
  BindInt64(st.Get(), 4, Seconds(now));
  BindInt64(st.Get(), 5, Seconds(now - settings_.GetRetryInterval()));
  DownloadRequestTargetList found;
  ForEachRow(st, [&] {
    found.push_back(ReadTargetRow(st.Get(), kind));
    return true;
  });
  for (auto& t : found) list.push_back(std::move(t));
}

void DownloadState::GetURLRequestsDueForRetry(DownloadRequestTargetList& list) {
  DueForRetry("select    ActionID from    URL_REQUESTS where       ( Status = ? )    or ( Status = ? and RetryCount < ? "
              "and ( LastUpdate > ? or LastUpdate <= ? ) )",
              list, kURLRow);
}
void DownloadState::GetIndexedDownloadsDueForRetry(DownloadRequestTargetList& list) {
  DueForRetry("select    ActionID,    DownloadIndex,    URL,    HashAlgorithm,    HashValue,    Size from    "
              "INDEXED_DOWNLOADS where       ( Status = ? )    or ( Status = ? and RetryCount < ? and ( LastUpdate > ? "
              "or LastUpdate <= ? ) )",
              list, kIndexedRow);
}
void DownloadState::GetDynamicDownloadsDueForRetry(DownloadRequestTargetList& list) {
  DueForRetry("select    ActionID,    HashAlgorithm,    HashValue,    Size,    URL from    DYNAMIC_DOWNLOADS where    "
              "   ( Status = ? )    or ( Status = ? and RetryCount < ? and ( LastUpdate > ? or LastUpdate <= ? ) )",
              list, kDynamicRow);
}

DownloadRequestTargetList DownloadState::GetDynamicDownloadsForAction(std::uint32_t actionID) {
  SQLite::StatementHandle st;
  SQLite::Prepare(st, db_.Get(),
                  "select ActionID, HashAlgorithm, HashValue, Size, URL from DYNAMIC_DOWNLOADS where ActionID = ? and "
                  "LastUpdate >= ?");
  BindInt64(st.Get(), 1, actionID);
  BindInt64(st.Get(), 2, Seconds(CurrentLocalTimePoint() - kSevenDays));
  DownloadRequestTargetList list;
  ForEachRow(st, [&] {
    list.push_back(ReadDynamic(st.Get()));
    return list.size() < 20;
  });
  return list;
}

DownloadRequestTargetList DownloadState::GetDynamicDownloadsForCRC(std::uint32_t crc) {
  SQLite::StatementHandle st;
  SQLite::Prepare(st, db_.Get(),
                  "select ActionID, HashAlgorithm, HashValue, Size, URL from DYNAMIC_DOWNLOADS where CRC = ? and "
                  "LastUpdate >= ?");
  BindInt64(st.Get(), 1, crc);
  BindInt64(st.Get(), 2, Seconds(CurrentLocalTimePoint() - kSevenDays));
  DownloadRequestTargetList list;
  ForEachRow(st, [&] {
    list.push_back(ReadDynamic(st.Get()));
    return true;
  });
  return list;
}

DownloadRequestTargetList DownloadState::GetDynamicDownloadsForHash(const OpenSSLHashValue& hash,
                                                                    bool* failedForLackOfSpace) {
  SQLite::StatementHandle st;
  SQLite::Prepare(st, db_.Get(),
                  failedForLackOfSpace != nullptr
                      ? "select ActionID, HashAlgorithm, HashValue, Size, URL, Status, LastUpdate, ErrorCode, "
                        "ErrorString, RetryCount from DYNAMIC_DOWNLOADS where HashAlgorithm = ? and HashValue = ? and "
                        "LastUpdate >= ?"
                      : "select ActionID, HashAlgorithm, HashValue, Size, URL from DYNAMIC_DOWNLOADS where "
                        "HashAlgorithm = ? and HashValue = ? and LastUpdate >= ?");
  BindHashValue(st.Get(), 1, 2, hash);
  BindInt64(st.Get(), 3, Seconds(CurrentLocalTimePoint() - kSevenDays));
  DownloadRequestTargetList list;
  ForEachRow(st, [&] {
    list.push_back(ReadDynamic(st.Get()));
    if (failedForLackOfSpace != nullptr && !*failedForLackOfSpace) {
      *failedForLackOfSpace = IsFailedForLackOfSpace(ReadRecord(st.Get(), 5));
    }
    return true;
  });
  return list;
}

DownloadRequestTargetSet DownloadState::GetUnfinishedDownloadsForAction(std::uint32_t actionID) {
  DownloadRequestTargetSet set;
  auto prepare = [&](SQLite::StatementHandle& st, const char* sql) {
    SQLite::Prepare(st, db_.Get(), sql);
    BindInt64(st.Get(), 1, actionID);
    BindInt64(st.Get(), 2, DownloadStatusValue::COMPLETED);
    BindInt64(st.Get(), 3, DownloadStatusValue::EXPIRED);
    BindInt64(st.Get(), 4, DownloadStatusValue::SUSPENDED);
  };
  {
    SQLite::StatementHandle st;
    prepare(st, "select 1 from URL_REQUESTS where ActionID = ? and Status not in (?,?,?)");
    ForEachRow(st, [&] {
      set.insert(DownloadRequestTarget(actionID));
      return true;
    });
  }
  {
    SQLite::StatementHandle st;
    prepare(st,
            "select DownloadIndex, URL, HashAlgorithm, HashValue, Size from INDEXED_DOWNLOADS where ActionID = ? and "
            "Status not in (?,?,?)");
    ForEachRow(st, [&] {
      set.insert(ReadIndexed(st.Get(), actionID, 0));
      return true;
    });
  }
  {
    SQLite::StatementHandle st;
    prepare(st,
            "select ActionID, HashAlgorithm, HashValue, Size, URL from DYNAMIC_DOWNLOADS where ActionID = ? and "
            "Status not in (?,?,?)");
    ForEachRow(st, [&] {
      set.insert(ReadDynamic(st.Get()));
      return true;
    });
  }
  return set;
}

bool DownloadState::DynamicDownloadFailedForLackOfSpace(std::optional<std::uint32_t> actionID,
                                                        const DownloadRequestTarget::HashList& hashes,
                                                        const std::optional<CopiedUString<UTF8>>& url) {
  if (hashes.empty()) return false;
  // The digests are bound like every other value (the digest as a blob, as
  // it is stored, so the hash index serves the look-up); only the shape of
  // the statement (how many alternatives) depends on the input.
  std::string sql = "select Status, LastUpdate, ErrorCode, ErrorString, RetryCount from DYNAMIC_DOWNLOADS where ";
  if (actionID) sql += "ActionID=? AND ";
  if (url) sql += "URL=? AND ";
  sql += " (";
  for (std::size_t i = 0; i < hashes.size(); ++i) {
    if (i != 0) sql += " or ";
    sql += "(HashAlgorithm=? and HashValue=?)";
  }
  sql += ")";
  SQLite::StatementHandle st;
  SQLite::Prepare(st, db_.Get(), sql.c_str());
  std::int32_t n = 1;
  if (actionID) BindInt64(st.Get(), n++, *actionID);
  if (url) BindTextRange(st.Get(), n++, url->Ref());
  for (const auto& hash : hashes) {
    BindHashValue(st.Get(), n, n + 1, hash);
    n += 2;
  }
  bool failed = false;
  ForEachRow(st, [&] {
    failed = IsFailedForLackOfSpace(ReadRecord(st.Get(), 0));
    return !failed;
  });
  return failed;
}
