#pragma once
// The one thin layer through which every database of the relay talks to the
// SQLite library. It turns every failing library call into SQLite::Error
// (carrying the connection's own message and the result code), owns
// connections and prepared statements by scope, and runs transactions that
// roll back unless committed. It holds no SQL of its own beyond the
// transaction statements and the schema dump: tables and queries belong to
// the code that owns each database.
//
//   SQLite::DatabaseHandle db;
//   SQLite::OpenDatabase(db, location, 5'000'000 /* 5 s busy time-out */, 0);
//   SQLite::StatementHandle st;
//   SQLite::Prepare(st, db.Get(), "select Name from Items where Id = ?");
//   SQLite::Statement::BindInt64(st.Get(), 1, id);
//   SQLite::ScopedReset cursor(st);
//   while (SQLite::Statement::Step(cursor) == SQLITE_ROW_READY) { ... }
//
// Values from outside are always bound as parameters, never pasted into SQL.
// Statement holders must end before the connection holder: closing a
// connection with live statements fails.
#include <cstdint>

#include "foundation/streams/ByteStreams.h"
#include "foundation/errors/Exceptions.h"
#include "foundation/text/UString.h"
#include "foundation/text/UStringRef.h"

struct sqlite3;
struct sqlite3_stmt;
class FileLocation;

using TimeInterval = std::int64_t;

namespace SQLite {

// Step results that are not failures (the library's SQLITE_ROW and SQLITE_DONE).
inline constexpr std::int32_t RowReady = 100;
inline constexpr std::int32_t Done = 101;

// Every failure of the library. The message is the connection's own error
// text followed by " (SQLite error <extension>-<primary>)", the primary code
// being the low byte of the (extended) result code: a unique-constraint
// violation reads "... (SQLite error 8-19)", a full disk "... (SQLite error 0-13)".
// When the failure belongs to a database file, " in " and the file's path
// follow, so that an operator learns which of the relay's databases failed.
class Error : public ExceptionPL {
 public:
  Error(std::int32_t code, const char* connectionMessage, const char* databaseFile = nullptr);
  // The file holds no database, or a damaged one.
  bool IsDamagedDatabase() const;

 private:
  std::int32_t code_;
};

// Throws Error for any non-zero code, with the connection's current message
// (an absent connection or message counts as empty) and database file.
void ThrowOnError(std::int32_t code, sqlite3* connection);
// The same with the statement's connection.
void ThrowOnStatementError(std::int32_t code, sqlite3_stmt* statement);

// Owner of one connection. Receiving another connection or going out of scope
// closes the held one; moving hands it over.
class DatabaseHandle {
 public:
  DatabaseHandle() = default;
  explicit DatabaseHandle(sqlite3* connection) : connection_(connection) {}
  ~DatabaseHandle();
  DatabaseHandle(DatabaseHandle&& other) noexcept : connection_(other.Release()) {}
  DatabaseHandle& operator=(DatabaseHandle&& other);
  DatabaseHandle(const DatabaseHandle&) = delete;
  DatabaseHandle& operator=(const DatabaseHandle&) = delete;

  sqlite3* Get() const { return connection_; }
  bool IsEmpty() const { return connection_ == nullptr; }
  // Closes the held connection (Error when the library refuses) and empties the holder.
  void Reset(sqlite3* connection = nullptr);
  [[nodiscard]] sqlite3* Release() noexcept {
    sqlite3* c = connection_;
    connection_ = nullptr;
    return c;
  }

 private:
  sqlite3* connection_ = nullptr;
};

// Owner of one prepared statement; finalizes it at scope end.
class StatementHandle {
 public:
  StatementHandle() = default;
  ~StatementHandle();
  StatementHandle(StatementHandle&& other) noexcept : statement_(other.statement_) { other.statement_ = nullptr; }
  StatementHandle& operator=(StatementHandle&& other) noexcept;
  StatementHandle(const StatementHandle&) = delete;
  StatementHandle& operator=(const StatementHandle&) = delete;

  sqlite3_stmt* Get() const { return statement_; }
  bool IsEmpty() const { return statement_ == nullptr; }
  void Reset(sqlite3_stmt* statement = nullptr) noexcept;

 private:
  sqlite3_stmt* statement_ = nullptr;
};

// The cursor a prepared statement is stepped through. At scope end it resets
// the statement so that it can be bound and stepped again; when the last step
// succeeded, a failing reset throws Error (unless another exception is
// already on its way, which must not be replaced).
class ScopedReset {
 public:
  explicit ScopedReset(sqlite3_stmt* statement) : statement_(statement) {}
  explicit ScopedReset(const StatementHandle& statement) : statement_(statement.Get()) {}
  ~ScopedReset() noexcept(false);
  ScopedReset(const ScopedReset&) = delete;
  ScopedReset& operator=(const ScopedReset&) = delete;

  sqlite3_stmt* Get() const { return statement_; }
  std::int32_t LastResult() const { return lastResult_; }

 private:
  friend std::int32_t StepCursor(ScopedReset& cursor);
  sqlite3_stmt* statement_;
  std::int32_t lastResult_ = 0;
};

enum class TransactionMode : std::int32_t { Deferred = 0, Immediate = 1, Exclusive = 2 };

// A transaction that rolls back at scope end unless Commit succeeded. A failed
// begin throws and leaves nothing to roll back; a failed commit throws and the
// destructor rolls back (its own failure is swallowed).
class Transaction {
 public:
  Transaction(sqlite3* connection, TransactionMode mode = TransactionMode::Deferred);
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  void Commit();
  // Throws and stays active when the rollback fails.
  void Rollback();
  bool IsActive() const { return active_; }

 private:
  sqlite3* connection_;
  bool active_;
};

// Opens the database file at the location (created when missing unless
// read-only) and sets the busy time-out, in microseconds: the largest value
// means "as long as the library allows" (2147483647 ms), anything else is cut
// to whole milliseconds, so under 1 ms switches the busy wait off. A raw-byte
// location that is not valid UTF-8 throws UnrepresentableBinaryStringU8 and
// opens nothing. readOnly 1 opens read-only; any other value read-write. On
// any failure the holder is left empty.
void OpenDatabase(DatabaseHandle& out, const FileLocation& location, TimeInterval busyTimeout,
                  std::int32_t readOnly);
// Read-write open of a UTF-8 path, the file created when missing; extended
// result codes on.
void Open(DatabaseHandle& out, const char* path);
void OpenReadOnly(DatabaseHandle& out, const char* path);
// Null does nothing; a refused close (statements still alive) throws.
void Close(sqlite3* connection);
// 0 or less switches the busy wait off.
void SetBusyTimeout(sqlite3* connection, std::int32_t milliseconds);
// Runs one or more statements; rows are handed to the callback when one is given.
using ExecuteCallback = int (*)(void* argument, int columns, char** values, char** names);
void Execute(sqlite3* connection, const char* sql, ExecuteCallback callback = nullptr, void* argument = nullptr);
// Prepares the first statement of the text; on failure the holder is untouched.
void Prepare(StatementHandle& out, sqlite3* connection, const char* sql, std::int32_t length = -1);
// The schema as text: every table's SQL followed by ";", ordered by name, then
// every index's the same way. An empty database gives an empty text.
CopiedUString<UTF8> DumpSchema(sqlite3* connection);

namespace Statement {

// Parameter indexes count from 1.
void BindInt(sqlite3_stmt* statement, std::int32_t index, std::int32_t value);
void BindInt64(sqlite3_stmt* statement, std::int32_t index, std::int64_t value);
void BindNull(sqlite3_stmt* statement, std::int32_t index);
// Texts and blobs are copied by the library at once, so the caller's buffer
// may go right after the bind.
void BindText(sqlite3_stmt* statement, std::int32_t index, const char* text, std::int32_t byteCount);
void BindText(sqlite3_stmt* statement, std::int32_t index, UStringRef<UTF8> text);
void BindBlob(sqlite3_stmt* statement, std::int32_t index, const void* begin, const void* end);

// Steps once; returns RowReady or Done and throws Error for anything else.
std::int32_t Step(ScopedReset& cursor);

// Column indexes count from 0.
std::int32_t ColumnInt(sqlite3_stmt* statement, std::int32_t column);
std::int64_t ColumnInt64(sqlite3_stmt* statement, std::int32_t column);
// std::out_of_range ("SQLite integer value out of range") for a value that is
// negative or above 4294967295.
std::uint32_t ColumnUInt32(sqlite3_stmt* statement, std::int32_t column);
// Zero-terminated UTF-8 owned by the statement, valid until its next step,
// reset or finalize; null for NULL.
const char* ColumnText(sqlite3_stmt* statement, std::int32_t column);
// 1 integer, 2 float, 3 text, 4 blob, 5 NULL.
std::int32_t ColumnType(sqlite3_stmt* statement, std::int32_t column);
// Owned by the statement like ColumnText; empty for NULL.
ByteRange ColumnBlob(sqlite3_stmt* statement, std::int32_t column);

}  // namespace Statement
}  // namespace SQLite
