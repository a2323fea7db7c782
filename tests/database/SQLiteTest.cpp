#include "database/SQLite.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/text/RawByteText.h"
#include "platform/locations/FileLocation.h"
#include "support/TestSupport.h"

namespace {

using testsupport::ScratchDirectory;

FileLocation Loc(const std::string& path) { return FileLocation(MakeRef(path)); }

std::string Message(const SQLite::Error& e) { return std::string(AsStringView(e.Message())); }

// Runs a query that returns one integer.
std::int64_t QueryInt(sqlite3* db, const char* sql) {
  SQLite::StatementHandle st;
  SQLite::Prepare(st, db, sql);
  SQLite::ScopedReset cursor(st);
  EXPECT_EQ(SQLite::Statement::Step(cursor), SQLite::RowReady);
  return SQLite::Statement::ColumnInt64(st.Get(), 0);
}

std::string QueryText(sqlite3* db, const char* sql) {
  SQLite::StatementHandle st;
  SQLite::Prepare(st, db, sql);
  SQLite::ScopedReset cursor(st);
  EXPECT_EQ(SQLite::Statement::Step(cursor), SQLite::RowReady);
  const char* t = SQLite::Statement::ColumnText(st.Get(), 0);
  return t != nullptr ? t : "";
}

class SQLiteTest : public ::testing::Test {
 protected:
  void OpenScratch(const std::string& name = "test.db", TimeInterval busy = 5'000'000) {
    SQLite::OpenDatabase(db_, Loc(dir_ / name), busy, 0);
  }

  ScratchDirectory dir_;
  SQLite::DatabaseHandle db_;
};

TEST(SQLiteErrorTest, MessageCarriesExtensionAndPrimaryCode) {
  struct Case {
    std::int32_t code;
    const char* message;
    const char* expected;
  } cases[] = {
      {5, "database is locked", "database is locked (SQLite error 0-5)"},
      {2067, "UNIQUE constraint failed: T.k", "UNIQUE constraint failed: T.k (SQLite error 8-19)"},
      {1, "SQL logic error", "SQL logic error (SQLite error 0-1)"},
      {13, nullptr, " (SQLite error 0-13)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(Message(SQLite::Error(c.code, c.message)), c.expected);
    EXPECT_EQ(Message(SQLite::Error(c.code, c.message, "")), c.expected) << "a database without a file";
    EXPECT_EQ(Message(SQLite::Error(c.code, c.message, "/var/x.db")), std::string(c.expected) + " in /var/x.db");
  }
  EXPECT_TRUE(SQLite::Error(11, "database disk image is malformed").IsDamagedDatabase());
  EXPECT_TRUE(SQLite::Error(26, "file is not a database").IsDamagedDatabase());
  EXPECT_FALSE(SQLite::Error(13, "database or disk is full").IsDamagedDatabase());
  EXPECT_NO_THROW(SQLite::ThrowOnError(0, nullptr));
}

TEST_F(SQLiteTest, BusyTimeoutIsCutToWholeMillisecondsAndCapped) {
  struct Case {
    TimeInterval microseconds;
    std::int64_t milliseconds;
  } cases[] = {
      {std::numeric_limits<TimeInterval>::max(), 2147483647},
      {5'000'000, 5000},
      {999, 0},
      {std::numeric_limits<TimeInterval>::max() - 1, 2147483647},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.microseconds);
    OpenScratch("busy.db", c.microseconds);
    EXPECT_EQ(QueryInt(db_.Get(), "pragma busy_timeout"), c.milliseconds);
  }
}

// The library keeps no process-wide tally of its memory: the tally's lock,
// taken around every allocation of every connection, made request threads
// that each use a database queue behind one another.
TEST_F(SQLiteTest, TheLibraryKeepsNoProcessWideMemoryTally) {
  OpenScratch();
  SQLite::Execute(db_.Get(), "CREATE TABLE t (a INTEGER, b TEXT)");
  SQLite::Execute(db_.Get(), "INSERT INTO t VALUES (1, 'one'), (2, 'two')");
  EXPECT_EQ(QueryInt(db_.Get(), "SELECT count(*) FROM t"), 2);
  EXPECT_EQ(sqlite3_memory_highwater(0), 0);
  EXPECT_EQ(sqlite3_memory_used(), 0);
}

TEST_F(SQLiteTest, PreparesBindsStepsAndReusesAStatement) {
  OpenScratch();
  SQLite::Execute(db_.Get(), "create table T(k integer primary key, name text, data blob)");
  SQLite::StatementHandle insert;
  SQLite::Prepare(insert, db_.Get(), "insert into T(k, name, data) values(?, ?, ?)");
  // Text that would break a statement built by pasting stays plain data.
  const std::string hostile = "x'); drop table T; --";
  const std::string blob("\0\1\2\xff", 4);
  for (int k = 1; k <= 3; ++k) {
    SQLite::Statement::BindInt(insert.Get(), 1, k);
    SQLite::Statement::BindText(insert.Get(), 2, MakeRef(hostile + std::to_string(k)));
    SQLite::Statement::BindBlob(insert.Get(), 3, blob.data(), blob.data() + blob.size());
    SQLite::ScopedReset cursor(insert);
    EXPECT_EQ(SQLite::Statement::Step(cursor), SQLite::Done);
  }

  SQLite::StatementHandle select;
  SQLite::Prepare(select, db_.Get(), "select k, name, data from T where k >= ? order by k");
  SQLite::Statement::BindInt64(select.Get(), 1, 2);
  std::vector<std::string> names;
  {
    SQLite::ScopedReset cursor(select);
    while (SQLite::Statement::Step(cursor) == SQLite::RowReady) {
      names.push_back(SQLite::Statement::ColumnText(select.Get(), 1));
      const ByteRange data = SQLite::Statement::ColumnBlob(select.Get(), 2);
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(data.begin), data.Length()), blob);
      EXPECT_EQ(SQLite::Statement::ColumnType(select.Get(), 2), SQLITE_BLOB);
    }
  }
  EXPECT_EQ(names, (std::vector<std::string>{hostile + "2", hostile + "3"}));
  EXPECT_EQ(QueryInt(db_.Get(), "select count(*) from T"), 3);
}

TEST_F(SQLiteTest, NullAndEmptyValuesKeepTheirKind) {
  OpenScratch();
  SQLite::Execute(db_.Get(), "create table T(a, b, c)");
  SQLite::StatementHandle insert;
  SQLite::Prepare(insert, db_.Get(), "insert into T values(?, ?, ?)");
  SQLite::Statement::BindNull(insert.Get(), 1);
  SQLite::Statement::BindText(insert.Get(), 2, UStringRef<UTF8>());
  SQLite::Statement::BindBlob(insert.Get(), 3, nullptr, nullptr);
  {
    SQLite::ScopedReset cursor(insert);
    SQLite::Statement::Step(cursor);
  }
  SQLite::StatementHandle select;
  SQLite::Prepare(select, db_.Get(), "select a, b, c from T");
  SQLite::ScopedReset cursor(select);
  ASSERT_EQ(SQLite::Statement::Step(cursor), SQLite::RowReady);
  EXPECT_EQ(SQLite::Statement::ColumnType(select.Get(), 0), SQLITE_NULL);
  EXPECT_TRUE(SQLite::Statement::ColumnBlob(select.Get(), 0).IsEmpty());
  EXPECT_EQ(SQLite::Statement::ColumnText(select.Get(), 0), nullptr);
  EXPECT_EQ(SQLite::Statement::ColumnType(select.Get(), 1), SQLITE_TEXT);
  EXPECT_STREQ(SQLite::Statement::ColumnText(select.Get(), 1), "");
  EXPECT_EQ(SQLite::Statement::ColumnType(select.Get(), 2), SQLITE_BLOB);
}

TEST_F(SQLiteTest, UnsignedReadRefusesValuesOutsideThirtyTwoBits) {
  OpenScratch();
  SQLite::Execute(db_.Get(),
                  "create table T(v integer);"
                  "insert into T values(4294967295);"
                  "insert into T values(4294967296);"
                  "insert into T values(-1);");
  SQLite::StatementHandle select;
  SQLite::Prepare(select, db_.Get(), "select v from T order by rowid");
  SQLite::ScopedReset cursor(select);
  ASSERT_EQ(SQLite::Statement::Step(cursor), SQLite::RowReady);
  EXPECT_EQ(SQLite::Statement::ColumnUInt32(select.Get(), 0), 4294967295u);
  for (int row = 0; row < 2; ++row) {
    ASSERT_EQ(SQLite::Statement::Step(cursor), SQLite::RowReady);
    try {
      SQLite::Statement::ColumnUInt32(select.Get(), 0);
      ADD_FAILURE() << "no exception for row " << row;
    } catch (const std::out_of_range& e) {
      EXPECT_STREQ(e.what(), "SQLite integer value out of range");
    }
  }
}

TEST_F(SQLiteTest, FailuresCarryTheLibraryMessage) {
  OpenScratch();
  SQLite::Execute(db_.Get(), "create table T(k integer primary key, u text unique)");
  SQLite::Execute(db_.Get(), "insert into T values(1, 'a')");
  try {
    SQLite::Execute(db_.Get(), "insert into T values(2, 'a')");
    FAIL();
  } catch (const SQLite::Error& e) {
    EXPECT_EQ(Message(e), "UNIQUE constraint failed: T.u (SQLite error 8-19) in " + (dir_ / "test.db"));
    EXPECT_FALSE(e.IsDamagedDatabase());
  }
  SQLite::StatementHandle st;
  try {
    SQLite::Prepare(st, db_.Get(), "select x from nowhere");
    FAIL();
  } catch (const SQLite::Error& e) {
    EXPECT_EQ(Message(e), "no such table: nowhere (SQLite error 0-1) in " + (dir_ / "test.db"));
  }
  EXPECT_TRUE(st.IsEmpty());

  // A failing step throws from Step; the cursor's reset does not add a second error.
  SQLite::Prepare(st, db_.Get(), "insert into T values(?, 'a')");
  SQLite::Statement::BindInt(st.Get(), 1, 3);
  EXPECT_THROW(
      {
        SQLite::ScopedReset cursor(st);
        SQLite::Statement::Step(cursor);
      },
      SQLite::Error);
  // The statement is usable again after the failed step.
  SQLite::Prepare(st, db_.Get(), "insert into T values(?, 'b')");
  SQLite::Statement::BindInt(st.Get(), 1, 3);
  SQLite::ScopedReset cursor(st);
  EXPECT_EQ(SQLite::Statement::Step(cursor), SQLite::Done);
}

TEST_F(SQLiteTest, SchemaDumpListsTablesThenIndexesByName) {
  OpenScratch();
  EXPECT_EQ(std::string(AsStringView(SQLite::DumpSchema(db_.Get()).Ref())), "");
  SQLite::Execute(db_.Get(),
                  "create table B(x);"
                  "create table A(y);"
                  "create index IA on A(y);");
  EXPECT_EQ(std::string(AsStringView(SQLite::DumpSchema(db_.Get()).Ref())),
            "CREATE TABLE A(y);CREATE TABLE B(x);CREATE INDEX IA on A(y);");
}

TEST_F(SQLiteTest, TransactionRollsBackUnlessCommitted) {
  OpenScratch();
  SQLite::Execute(db_.Get(), "create table T(v)");
  try {
    SQLite::Transaction tx(db_.Get(), SQLite::TransactionMode::Immediate);
    SQLite::Execute(db_.Get(), "insert into T values(1)");
    SQLite::Execute(db_.Get(), "insert into T values(2)");
    throw std::runtime_error("body failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(QueryInt(db_.Get(), "select count(*) from T"), 0);
  EXPECT_EQ(sqlite3_get_autocommit(db_.Get()), 1);

  {
    SQLite::Transaction tx(db_.Get(), SQLite::TransactionMode::Exclusive);
    SQLite::Execute(db_.Get(), "insert into T values(3)");
    tx.Commit();
    EXPECT_FALSE(tx.IsActive());
  }
  // A second connection sees the committed row: nothing was rolled back at scope end.
  SQLite::DatabaseHandle other;
  SQLite::OpenDatabase(other, Loc(dir_ / "test.db"), 5'000'000, 1);
  EXPECT_EQ(QueryInt(other.Get(), "select count(*) from T"), 1);

  // A begin inside a transaction fails and leaves the outer one alone.
  SQLite::Transaction outer(db_.Get());
  EXPECT_THROW(SQLite::Transaction inner(db_.Get()), SQLite::Error);
  EXPECT_TRUE(outer.IsActive());
}

TEST_F(SQLiteTest, BusyDatabaseFailsAfterTheTimeOutInsteadOfWaiting) {
  OpenScratch("shared.db");
  SQLite::Execute(db_.Get(), "create table T(v)");
  SQLite::Transaction writer(db_.Get(), SQLite::TransactionMode::Exclusive);
  SQLite::Execute(db_.Get(), "insert into T values(1)");

  for (TimeInterval busy : {TimeInterval{0}, TimeInterval{50'000}}) {
    SCOPED_TRACE(busy);
    SQLite::DatabaseHandle second;
    SQLite::OpenDatabase(second, Loc(dir_ / "shared.db"), busy, 0);
    try {
      SQLite::Execute(second.Get(), "insert into T values(2)");
      FAIL();
    } catch (const SQLite::Error& e) {
      EXPECT_EQ(Message(e), "database is locked (SQLite error 0-5) in " + (dir_ / "shared.db"));
    }
  }
  writer.Commit();
  EXPECT_EQ(QueryInt(db_.Get(), "select count(*) from T"), 1);
}

TEST_F(SQLiteTest, FileThatIsNotADatabaseIsRefusedAndLeftUnchanged) {
  const std::string path = dir_ / "text.db";
  const std::string content(4096, 'x');
  testsupport::WriteFileBytes(path, content);
  OpenScratch("text.db");
  try {
    SQLite::DumpSchema(db_.Get());
    FAIL();
  } catch (const SQLite::Error& e) {
    EXPECT_EQ(Message(e), "file is not a database (SQLite error 0-26) in " + path);
    EXPECT_TRUE(e.IsDamagedDatabase());
  }
  EXPECT_THROW(SQLite::Execute(db_.Get(), "create table T(v)"), SQLite::Error);
  db_.Reset();
  EXPECT_EQ(testsupport::ReadFileBytes(path), content);
}

TEST_F(SQLiteTest, ReadOnlyOpenRefusesWritesAndMissingFiles) {
  OpenScratch("ro.db");
  SQLite::Execute(db_.Get(), "create table T(v); insert into T values(7);");
  db_.Reset();

  SQLite::OpenDatabase(db_, Loc(dir_ / "ro.db"), 0, 1);
  try {
    SQLite::Execute(db_.Get(), "insert into T values(8)");
    FAIL();
  } catch (const SQLite::Error& e) {
    EXPECT_EQ(Message(e), "attempt to write a readonly database (SQLite error 0-8) in " + (dir_ / "ro.db"));
  }
  EXPECT_EQ(QueryInt(db_.Get(), "select sum(v) from T"), 7);

  try {
    SQLite::OpenDatabase(db_, Loc(dir_ / "missing.db"), 0, 1);
    FAIL();
  } catch (const SQLite::Error& e) {
    EXPECT_EQ(Message(e), "unable to open database file (SQLite error 0-14) in " + (dir_ / "missing.db"));
  }
  EXPECT_TRUE(db_.IsEmpty());
  EXPECT_NE(access((dir_ / "missing.db").c_str(), F_OK), 0);
}

TEST_F(SQLiteTest, RawPathThatIsNotTextOpensNothing) {
  const std::string name = dir_ / "bad\xff.db";
  const FileLocation raw = FileLocation::FromRawBytes(MakeRef<Binary8Bit>(name));
  ASSERT_TRUE(raw.IsRaw());
  EXPECT_THROW(SQLite::OpenDatabase(db_, raw, 0, 0), UnrepresentableBinaryStringU8);
  EXPECT_TRUE(db_.IsEmpty());
  EXPECT_NE(access(name.c_str(), F_OK), 0);
}

// A small tmpfs of its own stands in for a full disk. Mounting needs root (as
// in CI); elsewhere the test is skipped.
class SmallDisk {
 public:
  explicit SmallDisk(const std::string& path) : path_(path) {
    mounted_ = mount("tmpfs", path_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=512k,mode=0700") == 0;
    error_ = errno;
  }
  ~SmallDisk() {
    if (mounted_) umount2(path_.c_str(), MNT_DETACH);
  }
  bool Mounted() const { return mounted_; }
  std::string Reason() const { return std::strerror(error_); }
  // Turns the mount read-only in place.
  bool MakeReadOnly() {
    return mount("tmpfs", path_.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV,
                 "size=512k") == 0;
  }

 private:
  std::string path_;
  bool mounted_ = false;
  int error_ = 0;
};

TEST_F(SQLiteTest, FullDiskFailsTheTransactionAndKeepsCommittedRows) {
  const std::string mountPoint = dir_ / "disk";
  ASSERT_EQ(mkdir(mountPoint.c_str(), 0700), 0);
  SmallDisk disk(mountPoint);
  if (!disk.Mounted()) GTEST_SKIP() << "cannot mount a small tmpfs here: " << disk.Reason();

  const std::string path = mountPoint + "/full.db";
  SQLite::OpenDatabase(db_, Loc(path), 1'000'000, 0);
  SQLite::Execute(db_.Get(), "create table T(k integer primary key, data blob)");
  SQLite::Execute(db_.Get(), "insert into T values(1, zeroblob(1000)); insert into T values(2, zeroblob(1000));");

  const std::string chunk(64 * 1024, 'z');
  bool full = false;
  try {
    SQLite::Transaction tx(db_.Get(), SQLite::TransactionMode::Immediate);
    SQLite::StatementHandle insert;
    SQLite::Prepare(insert, db_.Get(), "insert into T(data) values(?)");
    for (int i = 0; i < 64; ++i) {
      SQLite::Statement::BindBlob(insert.Get(), 1, chunk.data(), chunk.data() + chunk.size());
      SQLite::ScopedReset cursor(insert);
      SQLite::Statement::Step(cursor);
    }
    tx.Commit();
  } catch (const SQLite::Error& e) {
    full = true;
    EXPECT_NE(Message(e).find("(SQLite error 0-13)"), std::string::npos) << Message(e);
  }
  ASSERT_TRUE(full) << "4 MiB fitted on a 512 KiB disk";

  // The connection stays usable, only the committed rows are there and the file is sound.
  EXPECT_EQ(QueryInt(db_.Get(), "select count(*) from T"), 2);
  db_.Reset();
  SQLite::OpenDatabase(db_, Loc(path), 1'000'000, 0);
  EXPECT_EQ(QueryInt(db_.Get(), "select count(*) from T"), 2);
  EXPECT_EQ(QueryText(db_.Get(), "pragma integrity_check"), "ok");
  db_.Reset();

  // The same file on a read-only mount: reads work, a write fails clearly.
  if (!disk.MakeReadOnly()) GTEST_SKIP() << "cannot remount read-only";
  SQLite::OpenDatabase(db_, Loc(path), 1'000'000, 0);
  EXPECT_EQ(QueryInt(db_.Get(), "select count(*) from T"), 2);
  try {
    SQLite::Execute(db_.Get(), "insert into T values(3, null)");
    FAIL();
  } catch (const SQLite::Error& e) {
    EXPECT_NE(Message(e).find("readonly"), std::string::npos) << Message(e);
  }
  db_.Reset();
}

}  // namespace
