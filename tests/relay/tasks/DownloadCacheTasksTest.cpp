#include "relay/tasks/DownloadCacheTasks.h"

#include <gtest/gtest.h>

#include "relay/RelayTestSupport.h"
#include "crypto/CryptoTestSupport.h"
#include "crypto/digests/HashAlgorithms.h"
#include "database/SQLite.h"
#include "downloads/cache/DownloadCache.h"
#include "platform/threads/Event.h"
#include "platform/files/FileOperations.h"
#include "relay/tasks/TaskScheduler.h"

namespace {

using relaytest::RelaySettingSection;

std::int64_t FilesRows(const FileLocation& database) {
  SQLite::DatabaseHandle db;
  SQLite::OpenDatabase(db, database, 5'000'000, 0);
  SQLite::StatementHandle st;
  SQLite::Prepare(st, db.Get(), "select count(*) from FILES");
  SQLite::ScopedReset cursor(st);
  SQLite::Statement::Step(cursor);
  return SQLite::Statement::ColumnInt64(st.Get(), 0);
}

TEST(DownloadCacheTasksTest, SynchronizeAndCommitRunAtTheirSettings) {
  testsupport::EnsureCryptoSetUp();
  relaytest::PrivateRoot root;
  // Both intervals 0: the tasks run back to back; the clean-up keeps its hour.
  root.WriteRelayConfig({
      {RelaySettingSection("VLTGather", "Download", "CacheSynchronizeIntervalSeconds"), {{"value", "0"}}},
      {RelaySettingSection("VLTGather", "Download", "CacheCommitIntervalMinutes"), {{"value", "0"}}},
  });
  const FileLocation folder(MakeRef(root / "sha1"));
  const FileLocation database(MakeRef(root / "DownloadCache.db"));
  ForceDirectoryExistenceUnchecked(folder);
  DownloadCache cache(folder, database, 1 << 20, 0);
  TaskScheduler scheduler;
  ScheduleDownloadCacheTasks(scheduler, cache);
  testsupport::WriteFileBytes(root / "sha1/dropped", "dropped in");
  scheduler.Start();

  OpenSSLHashReceiver sha256(DigestNID::SHA256);
  sha256.ReceiveAll(std::string("dropped in"));
  Event never;
  bool indexedAndCommitted = false;
  for (int i = 0; i < 3000 && !indexedAndCommitted; ++i) {
    // The commit task runs back to back here, so a read may find the
    // database locked for longer than its busy time-out: ask again.
    try {
      indexedAndCommitted = cache.HasFile(sha256.GetHashValue()) && FilesRows(database) == 1;
    } catch (const SQLite::Error&) {
    }
    if (!indexedAndCommitted) (void)never.Wait(10'000);
  }
  scheduler.Stop();
  EXPECT_TRUE(indexedAndCommitted);
}

}  // namespace
