#include "database/SQLite.h"

#include <sqlite3.h>

#include <exception>
#include <limits>
#include <stdexcept>
#include <string>

#include "foundation/text/RawByteText.h"
#include "platform/locations/FileLocation.h"

namespace SQLite {
namespace {

std::string ErrorText(std::int32_t code, const char* connectionMessage, const char* databaseFile) {
  std::string text = connectionMessage != nullptr ? connectionMessage : "";
  const auto bits = static_cast<std::uint32_t>(code);
  text += " (SQLite error ";
  text += std::to_string(bits >> 8);
  text += "-";
  text += std::to_string(bits & 0xFFu);
  text += ")";
  if (databaseFile != nullptr && *databaseFile != '\0') {
    text += " in ";
    text += databaseFile;
  }
  return text;
}

// The file of the connection's main database; null for none (an in-memory
// or temporary database has an empty name).
const char* DatabaseFile(sqlite3* connection) {
  return connection != nullptr ? sqlite3_db_filename(connection, "main") : nullptr;
}

const char* ConnectionMessage(sqlite3* connection) {
  // sqlite3_errmsg of a null connection is the library's "out of memory".
  return sqlite3_errmsg(connection);
}

// A refused close leaves the connection open; a holder being destroyed or
// unwound cannot report it, so the close is retried with the variant that
// finishes once the last statement is gone.
void CloseQuietly(sqlite3* connection) noexcept {
  if (connection == nullptr) return;
  if (sqlite3_close(connection) != SQLITE_OK) sqlite3_close_v2(connection);
}

// The library counts every block it allocates in one process-wide tally by
// default, under one lock that every connection of every thread takes
// around each malloc and free, the allocator's own work included. Request
// threads that each open a database (a mailbox request, a registration)
// then queue on that lock, and the queue grows with everything that makes
// a malloc slower (a busy allocator arena). The tally serves only the
// library's heap limits and memory figures, which this process does not
// use; without it each allocation is a plain malloc. It can be switched off
// only before the library starts, which the first open does.
void StopCountingLibraryMemory() {
  static const bool stopped = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0) == SQLITE_OK;
  (void)stopped;
}

void OpenWith(DatabaseHandle& out, const char* path, int flags) {
  StopCountingLibraryMemory();
  out.Reset();
  sqlite3* connection = nullptr;
  const int rc = sqlite3_open_v2(path, &connection, flags, nullptr);
  // The library hands back a connection even for a failed open (it carries
  // the message); it is stored first so that it is closed on every path.
  DatabaseHandle opened(connection);
  if (rc != SQLITE_OK) {
    const Error error(rc, ConnectionMessage(connection), path);
    CloseQuietly(opened.Release());
    throw error;
  }
  ThrowOnError(sqlite3_extended_result_codes(connection, 1), connection);
  out = std::move(opened);
}

}  // namespace

Error::Error(std::int32_t code, const char* connectionMessage, const char* databaseFile)
    : ExceptionPL(MakeRef(ErrorText(code, connectionMessage, databaseFile))), code_(code) {}

bool Error::IsDamagedDatabase() const {
  const std::int32_t primary = code_ & 0xFF;
  return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

void ThrowOnError(std::int32_t code, sqlite3* connection) {
  if (code == SQLITE_OK) return;
  throw Error(code, connection != nullptr ? sqlite3_errmsg(connection) : nullptr, DatabaseFile(connection));
}

void ThrowOnStatementError(std::int32_t code, sqlite3_stmt* statement) {
  ThrowOnError(code, statement != nullptr ? sqlite3_db_handle(statement) : nullptr);
}

DatabaseHandle::~DatabaseHandle() { CloseQuietly(Release()); }

DatabaseHandle& DatabaseHandle::operator=(DatabaseHandle&& other) {
  if (this != &other) Reset(other.Release());
  return *this;
}

void DatabaseHandle::Reset(sqlite3* connection) {
  sqlite3* old = connection_;
  connection_ = connection;
  if (old != nullptr) {
    try {
      Close(old);
    } catch (...) {
      sqlite3_close_v2(old);
      throw;
    }
  }
}

StatementHandle::~StatementHandle() { Reset(); }

StatementHandle& StatementHandle::operator=(StatementHandle&& other) noexcept {
  if (this != &other) {
    Reset(other.statement_);
    other.statement_ = nullptr;
  }
  return *this;
}

void StatementHandle::Reset(sqlite3_stmt* statement) noexcept {
  // The finalize result repeats the last step's failure, already reported.
  if (statement_ != nullptr) sqlite3_finalize(statement_);
  statement_ = statement;
}

ScopedReset::~ScopedReset() noexcept(false) {
  if (statement_ == nullptr) return;
  const int rc = sqlite3_reset(statement_);
  // After a failed step the reset repeats that step's code, whose exception
  // is already on its way; only a reset that fails on its own is reported.
  if ((lastResult_ == RowReady || lastResult_ == Done) && rc != SQLITE_OK && std::uncaught_exceptions() == 0) {
    ThrowOnStatementError(rc, statement_);
  }
}

std::int32_t StepCursor(ScopedReset& cursor) {
  const int rc = sqlite3_step(cursor.statement_);
  cursor.lastResult_ = rc;
  if (rc != RowReady && rc != Done) ThrowOnStatementError(rc, cursor.statement_);
  return rc;
}

Transaction::Transaction(sqlite3* connection, TransactionMode mode) : connection_(connection), active_(true) {
  switch (mode) {
    case TransactionMode::Immediate:
      Execute(connection_, "begin immediate transaction");
      break;
    case TransactionMode::Exclusive:
      Execute(connection_, "begin exclusive transaction");
      break;
    case TransactionMode::Deferred:
    default:
      Execute(connection_, "begin deferred transaction");
      break;
  }
}

Transaction::~Transaction() {
  if (!active_) return;
  try {
    Rollback();
  } catch (...) {
    // The library rolls back by itself when the connection closes; a failed
    // rollback here has no one left to report to.
  }
}

void Transaction::Commit() {
  Execute(connection_, "commit transaction");
  active_ = false;
}

void Transaction::Rollback() {
  // After some failures (a full disk, an I/O error) the library has already
  // rolled the transaction back on its own; rolling back again would fail.
  if (sqlite3_get_autocommit(connection_) != 0) {
    active_ = false;
    return;
  }
  Execute(connection_, "rollback transaction");
  active_ = false;
}

void OpenDatabase(DatabaseHandle& out, const FileLocation& location, TimeInterval busyTimeout,
                  std::int32_t readOnly) {
  out.Reset();
  CopiedUString<UTF8> path =
      location.IsRaw() ? BinaryToUTF8String(location.Raw().Ref()) : CopiedUString<UTF8>(location.Text().Ref());
  const std::string zeroTerminated(AsStringView(path.Ref()));
  try {
    DatabaseHandle opened;
    if (readOnly == 1) {
      OpenReadOnly(opened, zeroTerminated.c_str());
    } else {
      Open(opened, zeroTerminated.c_str());
    }
    out = std::move(opened);
    std::int32_t milliseconds;
    if (busyTimeout == std::numeric_limits<TimeInterval>::max()) {
      milliseconds = std::numeric_limits<std::int32_t>::max();
    } else {
      const TimeInterval ms = busyTimeout / 1000;
      milliseconds = ms > std::numeric_limits<std::int32_t>::max()   ? std::numeric_limits<std::int32_t>::max()
                     : ms < std::numeric_limits<std::int32_t>::min() ? std::numeric_limits<std::int32_t>::min()
                                                                     : static_cast<std::int32_t>(ms);
    }
    SetBusyTimeout(out.Get(), milliseconds);
  } catch (...) {
    CloseQuietly(out.Release());
    throw;
  }
}

void Open(DatabaseHandle& out, const char* path) {
  OpenWith(out, path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
}

void OpenReadOnly(DatabaseHandle& out, const char* path) { OpenWith(out, path, SQLITE_OPEN_READONLY); }

void Close(sqlite3* connection) {
  if (connection == nullptr) return;
  ThrowOnError(sqlite3_close(connection), connection);
}

void SetBusyTimeout(sqlite3* connection, std::int32_t milliseconds) {
  ThrowOnError(sqlite3_busy_timeout(connection, milliseconds), connection);
}

void Execute(sqlite3* connection, const char* sql, ExecuteCallback callback, void* argument) {
  ThrowOnError(sqlite3_exec(connection, sql, callback, argument, nullptr), connection);
}

void Prepare(StatementHandle& out, sqlite3* connection, const char* sql, std::int32_t length) {
  sqlite3_stmt* statement = nullptr;
  const int rc = sqlite3_prepare_v2(connection, sql, length, &statement, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(statement);
    ThrowOnError(rc, connection);
  }
  out.Reset(statement);
}

namespace {

void AppendSchemaRows(CopiedUString<UTF8>& text, sqlite3* connection, const char* sql) {
  StatementHandle statement;
  Prepare(statement, connection, sql);
  ScopedReset cursor(statement);
  while (Statement::Step(cursor) == RowReady) {
    const char* row = Statement::ColumnText(statement.Get(), 0);
    if (row != nullptr) text.AppendText(MakeRef(row));
    text.AppendText(MakeRef(";"));
  }
}

}  // namespace

CopiedUString<UTF8> DumpSchema(sqlite3* connection) {
  CopiedUString<UTF8> text;
  AppendSchemaRows(text, connection,
                   "select sql from sqlite_master where sql is not null and type = 'table' order by name");
  AppendSchemaRows(text, connection,
                   "select sql from sqlite_master where sql is not null and type = 'index' order by name");
  return text;
}

namespace Statement {

void BindInt(sqlite3_stmt* statement, std::int32_t index, std::int32_t value) {
  ThrowOnStatementError(sqlite3_bind_int(statement, index, value), statement);
}

void BindInt64(sqlite3_stmt* statement, std::int32_t index, std::int64_t value) {
  ThrowOnStatementError(sqlite3_bind_int64(statement, index, value), statement);
}

void BindNull(sqlite3_stmt* statement, std::int32_t index) {
  ThrowOnStatementError(sqlite3_bind_null(statement, index), statement);
}

void BindText(sqlite3_stmt* statement, std::int32_t index, const char* text, std::int32_t byteCount) {
  ThrowOnStatementError(sqlite3_bind_text(statement, index, text, byteCount, SQLITE_TRANSIENT), statement);
}

void BindText(sqlite3_stmt* statement, std::int32_t index, UStringRef<UTF8> text) {
  if (text.Length() > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
    ThrowOnStatementError(SQLITE_TOOBIG, statement);
  }
  // A null pointer would bind NULL; an empty text stays an empty text.
  const char* bytes = text.Length() != 0 ? reinterpret_cast<const char*>(text.Begin()) : "";
  BindText(statement, index, bytes, static_cast<std::int32_t>(text.Length()));
}

void BindBlob(sqlite3_stmt* statement, std::int32_t index, const void* begin, const void* end) {
  const auto* b = static_cast<const std::uint8_t*>(begin);
  const auto* e = static_cast<const std::uint8_t*>(end);
  const std::int64_t count = b != nullptr && e > b ? static_cast<std::int64_t>(e - b) : 0;
  if (count > std::numeric_limits<std::int32_t>::max()) ThrowOnStatementError(SQLITE_TOOBIG, statement);
  // A zero-length blob is bound as an empty blob, not as NULL.
  static const std::uint8_t nothing = 0;
  ThrowOnStatementError(sqlite3_bind_blob(statement, index, count != 0 ? b : &nothing,
                                          static_cast<int>(count), SQLITE_TRANSIENT),
                        statement);
}

std::int32_t Step(ScopedReset& cursor) { return StepCursor(cursor); }

std::int32_t ColumnInt(sqlite3_stmt* statement, std::int32_t column) {
  return sqlite3_column_int(statement, column);
}

std::int64_t ColumnInt64(sqlite3_stmt* statement, std::int32_t column) {
  return sqlite3_column_int64(statement, column);
}

std::uint32_t ColumnUInt32(sqlite3_stmt* statement, std::int32_t column) {
  const auto value = static_cast<std::uint64_t>(ColumnInt64(statement, column));
  if (value > 4294967295u) throw std::out_of_range("SQLite integer value out of range");
  return static_cast<std::uint32_t>(value);
}

const char* ColumnText(sqlite3_stmt* statement, std::int32_t column) {
  return reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
}

std::int32_t ColumnType(sqlite3_stmt* statement, std::int32_t column) {
  return sqlite3_column_type(statement, column);
}

ByteRange ColumnBlob(sqlite3_stmt* statement, std::int32_t column) {
  // Pointer first, then its length: the library's documented order, which
  // never converts the value between the two calls.
  const void* bytes = sqlite3_column_blob(statement, column);
  const int count = sqlite3_column_bytes(statement, column);
  if (bytes == nullptr) return ByteRange();
  const auto* b = static_cast<const std::uint8_t*>(bytes);
  return ByteRange(b, b + count);
}

}  // namespace Statement
}  // namespace SQLite
