#include "downloads/cache/DownloadState.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "crypto/setup/CurrentTime.h"
#include "database/SQLite.h"
#include "downloads/cache/DownloadTestSupport.h"
#include "platform/files/FileStats.h"

using downloadtest::Digest;
using downloadtest::Loc;
using downloadtest::TestSettings;
namespace S = DownloadStatusValue;

namespace {

class DownloadStateTest : public ::testing::Test {
 protected:
  DownloadStateTest() : settings(scratch.Path()) {}

  void Init() { InitializeDownloadState(settings); }

  // Runs SQL on a connection of its own (the test's view of the file).
  void Exec(const std::string& sql) {
    SQLite::DatabaseHandle db;
    SQLite::OpenDatabase(db, settings.GetDownloadStateDatabaseLocation(), 5'000'000, 0);
    SQLite::Execute(db.Get(), sql.c_str());
  }
  // The first column of the first row as text ("NULL" for NULL, "none" without a row).
  std::string Query(const std::string& sql) {
    SQLite::DatabaseHandle db;
    SQLite::OpenDatabase(db, settings.GetDownloadStateDatabaseLocation(), 5'000'000, 0);
    SQLite::StatementHandle st;
    SQLite::Prepare(st, db.Get(), sql.c_str());
    SQLite::ScopedReset cursor(st);
    if (SQLite::Statement::Step(cursor) != SQLite::RowReady) return "none";
    const char* text = SQLite::Statement::ColumnText(st.Get(), 0);
    return text == nullptr ? "NULL" : text;
  }

  testsupport::ScratchDirectory scratch;
  TestSettings settings;
  const OpenSSLHashValue sha1 = Digest("file", DigestNID::SHA1);
  const OpenSSLHashValue sha256 = Digest("file", DigestNID::SHA256);
};

TEST_F(DownloadStateTest, NewFileGetsTheWholeSchema) {
  Init();
  EXPECT_TRUE(Exists(settings.GetDownloadsDirectory()));
  EXPECT_EQ(Query("select IVALUE from DBINFO where NAME = 'VERSION'"), "7");
  EXPECT_EQ(Query("select count(*) from DOWNLOAD_STRING"), "8");
  EXPECT_EQ(Query("select String from DOWNLOAD_STRING where Status = 0"), "NEW");
  EXPECT_EQ(Query("select String from DOWNLOAD_STRING where Status = 7"), "EXPIRED");
  for (const char* table : {"URL_REQUESTS", "INDEXED_DOWNLOADS", "DYNAMIC_DOWNLOADS"}) {
    EXPECT_EQ(Query(std::string("select count(*) from ") + table), "0") << table;
  }
}

TEST_F(DownloadStateTest, StartUpByStoredVersion) {
  Init();
  Exec("insert into INDEXED_DOWNLOADS (ActionID, DownloadIndex, URL, Status, LastUpdate, RetryCount, ErrorCode, "
       "ErrorString) values (1, 1, 'u', 2, 100, 3, 3, 'x'), (1, 2, 'u', 5, 100, 0, NULL, NULL), "
       "(1, 3, 'u', 4, 100, 1, 3, 'failed')");
  // Version 7: interrupted downloads are NEW again, error cleared, time and retries kept.
  Init();
  EXPECT_EQ(Query("select Status || ',' || LastUpdate || ',' || RetryCount || ',' || coalesce(ErrorCode, 'N') || "
                  "coalesce(ErrorString, 'N') from INDEXED_DOWNLOADS where DownloadIndex = 1"),
            "0,100,3,NN");
  EXPECT_EQ(Query("select Status from INDEXED_DOWNLOADS where DownloadIndex = 2"), "0");
  EXPECT_EQ(Query("select Status || ErrorString from INDEXED_DOWNLOADS where DownloadIndex = 3"), "4failed");

  // A newer version is refused and nothing is touched.
  Exec("update DBINFO set IVALUE = 8");
  EXPECT_THROW(Init(), RequirementFailure);
  EXPECT_EQ(Query("select count(*) from INDEXED_DOWNLOADS"), "3");
  EXPECT_EQ(Query("select IVALUE from DBINFO"), "8");

  // No version row: nothing dropped.
  Exec("delete from DBINFO");
  Init();
  EXPECT_EQ(Query("select count(*) from INDEXED_DOWNLOADS"), "3");
  EXPECT_EQ(Query("select IVALUE from DBINFO"), "7");

  // An older version loses its download rows.
  Exec("update DBINFO set IVALUE = 6");
  Init();
  EXPECT_EQ(Query("select count(*) from INDEXED_DOWNLOADS"), "0");
  EXPECT_EQ(Query("select IVALUE from DBINFO"), "7");

  Exec("update DBINFO set IVALUE = -1");
  EXPECT_THROW(Init(), std::out_of_range);
}

TEST_F(DownloadStateTest, TransitionTable) {
  struct Case {
    DownloadStatus from, to;
    bool allowed;
  };
  const Case cases[] = {
      {S::COMPLETED, S::DOWNLOADING, false}, {S::QUEUED, S::QUEUED, false},   {S::NEW, S::NEW, false},
      {S::SUSPENDED, S::DOWNLOADING, false}, {S::FAILED, S::FAILED, true},    {S::DOWNLOADING, S::DOWNLOADING, true},
      {S::COMPLETED, S::REQUEST_SUBMITTED, true}, {S::QUEUED, S::DOWNLOADING, true}, {S::SUSPENDED, S::QUEUED, true},
      {S::FAILED, 8, false},                 {9, S::FAILED, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DownloadState::IsTransitionAllowed(c.from, c.to), c.allowed) << c.from << "->" << c.to;
  }
  for (DownloadStatus to = 0; to < 8; ++to) EXPECT_FALSE(DownloadState::IsTransitionAllowed(S::EXPIRED, to));
  for (DownloadStatus from = 0; from < 8; ++from) EXPECT_FALSE(DownloadState::IsTransitionAllowed(from, S::NEW));
  EXPECT_THROW(DownloadStatusName(8), InvalidDownloadStateStatus);
}

TEST_F(DownloadStateTest, StatusChangesFollowTheTableAndKeepTheirError) {
  Init();
  DownloadState state(settings);
  const DownloadRequestTarget indexed(5, 1, MakeRef("http://h/f"), std::nullopt, std::nullopt);
  EXPECT_FALSE(state.GetState(indexed));
  const std::int64_t before = CurrentLocalTimePoint();
  state.SetQueued(indexed);
  auto record = state.GetState(indexed);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->status, S::QUEUED);
  EXPECT_EQ(record->retryCount, 0U);
  EXPECT_FALSE(record->error);
  EXPECT_GE(record->time, before);
  EXPECT_EQ(Query("select coalesce(HashAlgorithm, 'N') || coalesce(HashValue, 'N') || coalesce(Size, 'N') || "
                  "coalesce(ErrorCode, 'N') from INDEXED_DOWNLOADS"),
            "NNNN");

  state.SetDownloading(indexed);
  state.SetCompleted(indexed);
  Exec("update INDEXED_DOWNLOADS set LastUpdate = 1234");
  EXPECT_THROW(state.SetDownloading(indexed), InvalidDownloadStateChange);
  EXPECT_EQ(Query("select Status || ',' || LastUpdate from INDEXED_DOWNLOADS"), "3,1234");
  try {
    state.SetNew(indexed);
    ADD_FAILURE();
  } catch (const InvalidDownloadStateChange& e) {
    EXPECT_EQ(std::string(e.what()), "Invalid download state change (COMPLETED -> NEW)");
  }

  state.SetFailed(indexed, DownloadError(DownloadError::ActiveDownloadsNoSpace, MakeRef("full")));
  EXPECT_TRUE(state.HasFailedForLackOfSpace(indexed));
  state.IncrementRetryCount(indexed);  // a retry keeps the error
  EXPECT_TRUE(state.HasFailedForLackOfSpace(indexed));
  EXPECT_EQ(state.GetState(indexed)->retryCount, 1U);
  bool flag = false;
  EXPECT_FALSE(state.GetIndexedHash(5, 1, &flag));
  EXPECT_TRUE(flag);
  state.SetFailed(indexed, DownloadError(DownloadError::Generic, MakeRef("")));
  EXPECT_EQ(Query("select ErrorCode || '[' || ErrorString || ']' from INDEXED_DOWNLOADS"), "3[]");
  state.SetQueued(indexed);
  EXPECT_FALSE(state.HasFailedForLackOfSpace(indexed));
  EXPECT_EQ(Query("select coalesce(ErrorCode, 'N') || coalesce(ErrorString, 'N') from INDEXED_DOWNLOADS"), "NN");

  // Text without code reads as no error.
  Exec("update INDEXED_DOWNLOADS set Status = 4, ErrorCode = NULL, ErrorString = 'x'");
  EXPECT_FALSE(state.GetState(indexed)->error);

  state.ExhaustRetries(indexed);
  EXPECT_EQ(Query("select RetryCount from INDEXED_DOWNLOADS"), "4294967295");
  state.ResetRetryCount(indexed);
  EXPECT_EQ(Query("select RetryCount from INDEXED_DOWNLOADS"), "0");

  // Times are whole seconds.
  DownloadStateRecord at;
  at.status = S::FAILED;
  at.time = 1'999'999;
  state.ChangeState(indexed, at);
  EXPECT_EQ(state.GetState(indexed)->time, 1'000'000);
}

TEST_F(DownloadStateTest, DynamicRowsAndIndexedValues) {
  Init();
  DownloadState state(settings);
  const DownloadRequestTarget a(1, sha1, 10, MakeRef("http://h/x"));
  const DownloadRequestTarget b(2, sha1, 10, MakeRef("http://h/x"));
  state.SetQueued(a);
  state.SetQueued(b);
  EXPECT_EQ(Query("select HashAlgorithm || ' ' || cast(HashValue as TEXT) || ' ' || typeof(HashValue) || ' ' || CRC "
                  "from DYNAMIC_DOWNLOADS where ActionID = 1"),
            "sha1 " + sha1.ToNarrowHexString() + " blob " + std::to_string(DownloadHashCRC(sha1)));
  state.IncrementRetryCount(a);  // every row with that hash
  EXPECT_EQ(Query("select sum(RetryCount) from DYNAMIC_DOWNLOADS"), "2");
  EXPECT_EQ(state.GetDynamicDownloadsForCRC(DownloadHashCRC(sha1)).size(), 2U);

  const DownloadRequestTarget indexed(3, 1, MakeRef("u"), std::nullopt, std::nullopt);
  state.SetNew(indexed);
  EXPECT_FALSE(state.GetIndexedSize(3, 1));
  EXPECT_FALSE(state.GetIndexedHash(3, 1));
  state.SetIndexedHash(3, 1, sha256);
  state.SetIndexedSize(3, 1, 1ULL << 40);
  state.SetIndexedContentLength(3, 1, 7);
  EXPECT_EQ(state.GetIndexedHash(3, 1), sha256);
  EXPECT_EQ(state.GetIndexedSize(3, 1), 1ULL << 40);
  EXPECT_EQ(state.GetIndexedContentLength(3, 1), 7U);
  EXPECT_FALSE(state.GetIndexedSize(3, 9));
}

TEST_F(DownloadStateTest, CleanUpAndLookUps) {
  Init();
  DownloadState state(settings);
  const DownloadRequestTarget expiredIndexed(12, 3, MakeRef("http://h/a"), sha256, 10);
  const DownloadRequestTarget failedIndexed(12, 4, MakeRef("http://h/b"), std::nullopt, std::nullopt);
  const DownloadRequestTarget expiredDynamic(13, sha256, 10, MakeRef("http://h/a"));
  const DownloadRequestTarget emptyDynamic(14, sha1, 0, MakeRef("http://h/c"));
  state.SetExpired(expiredIndexed);
  state.SetFailed(failedIndexed, DownloadError());
  state.SetExpired(expiredDynamic);
  state.SetExpired(emptyDynamic);
  state.SetQueued(DownloadRequestTarget(12));
  EXPECT_EQ(state.GetActionIDs().size(), 3U);

  // The progress file of another action's expired download of the same file.
  const DownloadRequestTarget same(99, 1, MakeRef("http://h/a"), sha256, 10);
  EXPECT_TRUE(state.FindExpiredProgressFile(same).IsEmpty());  // no file on disk yet
  const FileLocation progress = FileLocation::Child(settings.GetActiveDownloadsDirectory(), MakeRef("indexed_12_3"));
  testsupport::WriteFileBytes(std::string(AsStringView(progress.ToText().Ref())), "part");
  EXPECT_EQ(state.FindExpiredProgressFile(same), progress);
  const DownloadRequestTarget ownAction(12, 9, MakeRef("http://h/a"), sha256, 10);
  EXPECT_TRUE(state.FindExpiredProgressFile(ownAction).IsEmpty());

  Exec("update INDEXED_DOWNLOADS set LastUpdate = 999999999 where DownloadIndex = 3");
  Exec("update INDEXED_DOWNLOADS set LastUpdate = 999999999 where DownloadIndex = 4");
  Exec("update DYNAMIC_DOWNLOADS set LastUpdate = 999999999");
  Exec("update URL_REQUESTS set LastUpdate = 1000000000");
  std::vector<FileLocation> files;
  state.DeleteOutdated(1'000'000'000'000'000, &files);
  ASSERT_EQ(files.size(), 2U);
  EXPECT_EQ(files[0], progress);
  EXPECT_EQ(files[1].GetName().Text().Ref(), MakeRef("dynamic_" + sha256.ToNarrowHexString()));
  EXPECT_EQ(Query("select count(*) from INDEXED_DOWNLOADS") + Query("select count(*) from DYNAMIC_DOWNLOADS") +
                Query("select count(*) from URL_REQUESTS"),
            "001");

  // Being downloaded: hash and size clauses must match NULL for NULL.
  const DownloadRequestTarget bare(20, 1, MakeRef("http://h/d"), std::nullopt, std::nullopt);
  const DownloadRequestTarget hashed(21, 1, MakeRef("http://h/d"), sha1, std::nullopt);
  state.SetQueued(hashed);
  state.SetDownloading(hashed);
  EXPECT_FALSE(state.IsBeingDownloaded(bare));
  EXPECT_TRUE(state.IsBeingDownloaded(DownloadRequestTarget(22, 5, MakeRef("http://h/d"), sha1, std::nullopt)));
  EXPECT_FALSE(state.IsBeingDownloaded(DownloadRequestTarget(21)));

  // Replacing an action's indexed downloads.
  for (std::uint32_t i = 1; i <= 3; ++i) state.SetQueued(DownloadRequestTarget(30, i, MakeRef("u"), std::nullopt, 1));
  state.ReplaceIndexedDownloads(30, {DownloadRequestTarget(30, 1, MakeRef("u"), std::nullopt, 1),
                                     DownloadRequestTarget(30, 2, MakeRef("u"), std::nullopt, 1)});
  bool flag = false;
  EXPECT_EQ(state.GetIndexedDownloads(30, &flag).size(), 2U);
  EXPECT_FALSE(flag);
  EXPECT_EQ(Query("select group_concat(Status || RetryCount) from INDEXED_DOWNLOADS where ActionID = 30"), "00,00");
  EXPECT_TRUE(state.GetIndexedDownloads(31, &flag).empty());

  state.DeleteAll();
  EXPECT_TRUE(state.GetActionIDs().empty());
}

TEST_F(DownloadStateTest, RetryRule) {
  Init();
  settings.retryLimit = 3;
  settings.retryInterval = 600'000'000;
  DownloadState state(settings);
  const std::int64_t now = CurrentLocalTimePoint() / 1'000'000;
  struct Row {
    std::uint32_t status, retries;
    std::int64_t lastUpdate;
    bool due;
  };
  const Row rows[] = {
      {S::NEW, 99, now, true},
      {S::FAILED, 3, now - 10'000, false},        // at the limit
      {S::FAILED, 2, now - 600, true},            // exactly the interval
      {S::FAILED, 2, now - 590, false},           // too early
      {S::FAILED, 2, now + 5'000, true},          // clock set back
      {S::QUEUED, 0, now - 10'000, false},
      {S::FAILED, 4294967295U, now - 10'000, false},
  };
  std::uint32_t index = 1;
  for (const auto& r : rows) {
    Exec("insert into INDEXED_DOWNLOADS (ActionID, DownloadIndex, URL, Status, LastUpdate, RetryCount) values (1, " +
         std::to_string(index++) + ", 'u', " + std::to_string(r.status) + ", " + std::to_string(r.lastUpdate) + ", " +
         std::to_string(r.retries) + ")");
  }
  std::set<std::uint32_t> due;
  for (const auto& t : state.GetDownloadsDueForRetry()) due.insert(*t.DownloadIndex());
  EXPECT_EQ(due, (std::set<std::uint32_t>{1, 3, 5}));
  settings.retryLimit = 0;
  EXPECT_EQ(state.GetDownloadsDueForRetry().size(), 1U);
}

TEST_F(DownloadStateTest, MultiRowQueries) {
  Init();
  DownloadState state(settings);
  const std::int64_t now = CurrentLocalTimePoint() / 1'000'000;
  for (int i = 0; i < 25; ++i) {
    state.SetQueued(DownloadRequestTarget(7, sha1, 10, MakeRef("http://h/" + std::to_string(i))));
  }
  EXPECT_EQ(state.GetDynamicDownloadsForAction(7).size(), 20U);
  EXPECT_EQ(state.GetDynamicDownloadsForHash(sha1).size(), 25U);
  EXPECT_EQ(state.GetDynamicDownloadsForCRC(DownloadHashCRC(sha1)).size(), 25U);
  Exec("update DYNAMIC_DOWNLOADS set LastUpdate = " + std::to_string(now - 604'790) + " where URL = 'http://h/0'");
  Exec("update DYNAMIC_DOWNLOADS set LastUpdate = " + std::to_string(now - 604'801) + " where URL = 'http://h/1'");
  // (The boundary second itself depends on the clock ticking between the test and the query.)
  EXPECT_EQ(state.GetDynamicDownloadsForHash(sha1).size(), 24U);

  // Lack of space: only a FAILED row of kind 2 of the given hashes counts.
  const DownloadRequestTarget one(7, sha1, 10, MakeRef("http://h/3"));
  state.SetFailed(DownloadRequestTarget(7, sha1, 10, MakeRef("http://h/2")), DownloadError());
  EXPECT_FALSE(state.DynamicDownloadFailedForLackOfSpace(7, {sha256, sha1}, std::nullopt));
  state.SetFailed(one, DownloadError(DownloadError::ActiveDownloadsNoSpace, MakeRef("full")));
  EXPECT_TRUE(state.DynamicDownloadFailedForLackOfSpace(7, {sha256, sha1}, std::nullopt));
  EXPECT_TRUE(state.DynamicDownloadFailedForLackOfSpace(std::nullopt, {sha1}, CopiedUString<UTF8>(MakeRef("http://h/3"))));
  EXPECT_FALSE(state.DynamicDownloadFailedForLackOfSpace(8, {sha1}, std::nullopt));
  EXPECT_FALSE(state.DynamicDownloadFailedForLackOfSpace(7, {}, std::nullopt));
  // Text that would change the statement if it were pasted into it is only a value.
  EXPECT_FALSE(state.DynamicDownloadFailedForLackOfSpace(
      std::nullopt, {sha1}, CopiedUString<UTF8>(MakeRef("x' or 1=1 or URL='"))));
  bool flag = false;
  EXPECT_EQ(state.GetDynamicDownloadsForHash(sha1, &flag).size(), 24U);
  EXPECT_TRUE(flag);

  // Unfinished downloads of an action.
  state.SetCompleted(DownloadRequestTarget(40)) ;
  const DownloadRequestTarget failed(40, 1, MakeRef("u1"), std::nullopt, std::nullopt);
  const DownloadRequestTarget suspended(40, 2, MakeRef("u2"), std::nullopt, std::nullopt);
  state.SetFailed(failed, DownloadError());
  state.SetQueued(suspended);
  state.SetSuspended(suspended);
  const DownloadRequestTargetSet unfinished = state.GetUnfinishedDownloadsForAction(40);
  ASSERT_EQ(unfinished.size(), 1U);
  EXPECT_EQ(*unfinished.begin(), failed);
  const DownloadRequestTargetList sus = state.GetSuspendedDownloads();
  ASSERT_EQ(sus.size(), 1U);
  EXPECT_EQ(sus[0], suspended);

  // A stored value outside 32 bits fails the whole query.
  Exec("update DYNAMIC_DOWNLOADS set ActionID = 4294967296 where URL = 'http://h/5'");
  EXPECT_THROW(state.GetDynamicDownloadsForHash(sha1), std::out_of_range);
}

}  // namespace
