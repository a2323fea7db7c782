#include "downloads/cache/DownloadCache.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <utime.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "crypto/setup/CurrentTime.h"
#include "crypto/digests/MappedHashes.h"
#include "database/SQLite.h"
#include "downloads/cache/DownloadTestSupport.h"
#include "foundation/errors/LogSeam.h"
#include "platform/threads/Event.h"
#include "platform/files/FileErrors.h"
#include "platform/files/FileLoop.h"
#include "platform/files/FileStats.h"
#include "support/ChildProcesses.h"

using downloadtest::Digest;
using downloadtest::Loc;

namespace {

constexpr std::int64_t kDay = 86'400'000'000;
constexpr std::uint64_t kLimit = 1'073'741'824;

struct Digests {
  OpenSSLHashValue sha1, sha256, sha512;
};
Digests DigestsOf(const std::string& bytes) {
  return {Digest(bytes, DigestNID::SHA1), Digest(bytes, DigestNID::SHA256), Digest(bytes, DigestNID::SHA512)};
}

// The critical lines logged.
class CriticalLines : public LogSink {
 public:
  bool IsEnabled(UStringRef<UTF8> category) override { return AsStringView(category) == "critical"; }
  void Dispatch(UStringRef<UTF8> category, UStringRef<UTF8> message, bool) override {
    std::lock_guard<std::mutex> hold(mutex_);
    lines_.push_back(std::string(AsStringView(category)) + ": " + std::string(AsStringView(message)));
  }
  std::vector<std::string> Taken() {
    std::lock_guard<std::mutex> hold(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

class DownloadCacheTest : public ::testing::Test {
 protected:
  DownloadCacheTest() {
    ForceDirectoryExistenceUnchecked(Folder());
    ForceDirectoryExistenceUnchecked(Loc(scratch / "config"));
    ForceDirectoryExistenceUnchecked(Loc(scratch / "incoming"));
    DownloadCache(Folder(), Database(), kLimit, kDay);  // an empty index database
  }
  ~DownloadCacheTest() override { DownloadCache::crashPoint = nullptr; }

  FileLocation Folder() const { return Loc(scratch / "sha1"); }
  FileLocation Database() const { return Loc(scratch / "config/DownloadCache.db"); }
  std::string InFolder(const std::string& name) const { return scratch / ("sha1/" + name); }

  std::unique_ptr<DownloadCache> Open(std::uint64_t limit = kLimit, std::int64_t minimumAge = kDay) {
    return std::make_unique<DownloadCache>(Folder(), Database(), limit, minimumAge);
  }

  void Exec(const std::string& sql) {
    SQLite::DatabaseHandle db;
    SQLite::OpenDatabase(db, Database(), 5'000'000, 0);
    SQLite::Execute(db.Get(), sql.c_str());
  }
  std::string Query(const std::string& sql) {
    SQLite::DatabaseHandle db;
    SQLite::OpenDatabase(db, Database(), 5'000'000, 0);
    SQLite::StatementHandle st;
    SQLite::Prepare(st, db.Get(), sql.c_str());
    SQLite::ScopedReset cursor(st);
    if (SQLite::Statement::Step(cursor) != SQLite::RowReady) return "none";
    const char* text = SQLite::Statement::ColumnText(st.Get(), 0);
    return text == nullptr ? "NULL" : text;
  }
  // A FILES row for a file with the given content (the size may claim more).
  void InsertRow(const std::string& path, const std::string& content, std::uint64_t size, std::int64_t lastAccessed,
                 bool withSHA512 = true) {
    const Digests d = DigestsOf(content);
    Exec("insert into FILES (Path, SHA1, SHA256, " + std::string(withSHA512 ? "SHA512, " : "") +
         "Size, LastIndexed, LastAccessed) values ('" + path + "', cast('" + d.sha1.ToNarrowHexString() +
         "' as blob), cast('" + d.sha256.ToNarrowHexString() + "' as blob), " +
         (withSHA512 ? "cast('" + d.sha512.ToNarrowHexString() + "' as blob), " : "") + std::to_string(size) +
         ", 0, " + std::to_string(lastAccessed) + ")");
  }
  void SetModificationTime(const std::string& path, time_t seconds) {
    struct utimbuf times = {seconds, seconds};
    ASSERT_EQ(::utime(path.c_str(), &times), 0);
  }

  testsupport::ScratchDirectory scratch;
  Event stop;
};

TEST_F(DownloadCacheTest, DatabaseIsCreatedAndMigrated) {
  Open();
  EXPECT_EQ(Query("PRAGMA user_version"), "3");
  EXPECT_NE(Query("select sql from sqlite_master where name = 'FILES'").find("SHA512       TEXT"), std::string::npos);
  Open();
  EXPECT_EQ(Query("PRAGMA user_version"), "3");

  // Version 2: the same rows with an empty SHA-512 that finds nothing.
  Exec("drop table FILES");
  Exec("CREATE TABLE FILES(Path TEXT NOT NULL, SHA1 TEXT NOT NULL, SHA256 TEXT NOT NULL, Size INTEGER NOT NULL, "
       "LastIndexed INTEGER NOT NULL, LastAccessed INTEGER NOT NULL)");
  Exec("PRAGMA user_version = 2");
  const std::string path = InFolder(DigestsOf("old").sha1.ToNarrowHexString());
  testsupport::WriteFileBytes(path, "old");
  InsertRow(path, "old", 3, 5, false);
  {
    auto cache = Open();
    EXPECT_EQ(Query("PRAGMA user_version"), "3");
    EXPECT_EQ(Query("select '[' || SHA512 || ']' || Size from FILES"), "[]3");
    const auto entries = cache->GetEntries();
    ASSERT_EQ(entries.size(), 1U);
    EXPECT_TRUE(entries[0].sha512.IsEmpty());
    EXPECT_TRUE(cache->HasFile(DigestsOf("old").sha256));
    EXPECT_FALSE(cache->HasFile(DigestsOf("old").sha512));
    EXPECT_FALSE(cache->HasFile(OpenSSLHashValue(DigestNID::SHA512)));  // the shared empty key
    EXPECT_FALSE(cache->GetFile(OpenSSLHashValue(DigestNID::SHA512)));
  }

  // A newer version number is set back to 3 and the table left as it is.
  Exec("PRAGMA user_version = 7");
  Open();
  EXPECT_EQ(Query("PRAGMA user_version"), "3");
  EXPECT_EQ(Query("select count(*) from FILES"), "1");

  // Two rows for one path: the later one wins.
  Exec("delete from FILES");
  InsertRow(path, "first", 5, 1);
  InsertRow(path, "old", 3, 2);
  auto cache = Open();
  EXPECT_FALSE(cache->HasFile(DigestsOf("first").sha1));
  EXPECT_TRUE(cache->HasFile(DigestsOf("old").sha1));
}

TEST_F(DownloadCacheTest, ADamagedIndexIsMovedAsideAndTheFolderIndexedAgain) {
  const std::string file = InFolder(DigestsOf("kept").sha1.ToNarrowHexString());
  testsupport::WriteFileBytes(file, "kept");
  const std::string database = scratch / "config/DownloadCache.db";
  const std::string damaged(4096, '\x5a');
  testsupport::WriteFileBytes(database, damaged);
  auto lines = std::make_shared<CriticalLines>();
  const auto previous = InstallLogSink(lines);
  auto cache = Open();
  InstallLogSink(previous);
  const std::string line = "critical: DownloadCache: the index database could not be read: file is not a database "
                           "(SQLite error 0-26) in " + database + "; it was moved aside to " + database +
                           ".damaged and is rebuilt from the cache folder";
  EXPECT_EQ(lines->Taken(), std::vector<std::string>{line});
  EXPECT_EQ(testsupport::ReadFileBytes(database + ".damaged"), damaged);
  EXPECT_EQ(Query("PRAGMA user_version"), "3");
  EXPECT_TRUE(cache->GetEntries().empty());
  cache->SynchronizeTask(stop);
  EXPECT_TRUE(cache->HasFile(DigestsOf("kept").sha256));
}

TEST_F(DownloadCacheTest, SynchronizationFollowsTheFolder) {
  auto cache = Open();
  const Digests d = DigestsOf("dropped in");
  const std::string path = InFolder("by-hand");
  testsupport::WriteFileBytes(path, "dropped in");
  SetModificationTime(path, 1'000'000);
  const std::int64_t before = CurrentLocalTimePoint();
  cache->SynchronizeTask(stop);
  ASSERT_EQ(cache->GetEntries().size(), 1U);
  const DownloadCacheEntry e = cache->GetEntries()[0];
  EXPECT_EQ(e.sha1, d.sha1);
  EXPECT_EQ(e.sha256, d.sha256);
  EXPECT_EQ(e.sha512, d.sha512);
  EXPECT_EQ(e.size, 10U);
  EXPECT_EQ(e.lastIndexed, 1'000'000'000'000);
  EXPECT_GE(e.lastAccessed, before);
  EXPECT_EQ(cache->GetFile(d.sha512), Loc(path));

  // Rewritten in place: hashed again, the old digests no longer find it.
  testsupport::WriteFileBytes(path, "new content");
  SetModificationTime(path, 2'000'000);
  cache->SynchronizeTask(stop);
  EXPECT_FALSE(cache->HasFile(d.sha1));
  EXPECT_TRUE(cache->HasFile(DigestsOf("new content").sha256));

  // Deleted by hand: gone at once for look-ups, the entry goes with the next run.
  ::unlink(path.c_str());
  EXPECT_FALSE(cache->HasFile(DigestsOf("new content").sha256));
  EXPECT_FALSE(cache->GetFile(DigestsOf("new content").sha256));
  EXPECT_EQ(cache->GetEntries().size(), 1U);
  cache->SynchronizeTask(stop);
  EXPECT_TRUE(cache->GetEntries().empty());

  // A stop request ends the run before anything changes.
  testsupport::WriteFileBytes(path, "x");
  stop.Signal();
  cache->SynchronizeTask(stop);
  EXPECT_TRUE(cache->GetEntries().empty());
}

TEST_F(DownloadCacheTest, CleanupDeletesLeastRecentlyUsedAboveTheLimit) {
  const std::int64_t now = CurrentLocalTimePoint();
  struct Case {
    const char* name;
    std::int64_t ageA, ageB, ageC;
    std::uint64_t size;
    const char* survivors;
  };
  const Case cases[] = {
      {"all two days old", 2 * kDay + 3, 2 * kDay + 2, 2 * kDay + 1, 600'000'000, "C"},
      {"B and C young", 3 * kDay, kDay / 24, kDay / 24 - 1, 600'000'000, "BC"},
      {"exactly at the limit", 3 * kDay, 3 * kDay, 3 * kDay, kLimit / 4, "ABC"},
  };
  for (const auto& c : cases) {
    Exec("delete from FILES");
    std::string expected;
    for (const char* name : {"A", "B", "C"}) {
      const std::string path = InFolder(name);
      testsupport::WriteFileBytes(path, name);
      const std::int64_t age = name[0] == 'A' ? c.ageA : (name[0] == 'B' ? c.ageB : c.ageC);
      InsertRow(path, name, c.size, now - age);
    }
    if (std::string(c.name) == "exactly at the limit") {
      // A fourth quarter makes the total equal to the limit.
      testsupport::WriteFileBytes(InFolder("D"), "D");
      InsertRow(InFolder("D"), "D", kLimit / 4, now - kDay / 2);
    }
    {
      auto cache = Open();
      cache->CleanupTask(stop);
    }
    std::string survivors;
    for (const char* name : {"A", "B", "C"}) {
      if (Exists(Loc(InFolder(name)))) survivors += name;
    }
    EXPECT_EQ(survivors, c.survivors) << c.name;
    EXPECT_EQ(Query("select count(*) from FILES where Path in ('" + InFolder("A") + "','" + InFolder("B") + "','" +
                    InFolder("C") + "')"),
              std::to_string(survivors.size()))
        << c.name;
  }
}

TEST_F(DownloadCacheTest, CleanupSparesAFileServedAfterItTookItsCopy) {
  const std::int64_t now = CurrentLocalTimePoint();
  for (const char* name : {"A", "B"}) {
    testsupport::WriteFileBytes(InFolder(name), name);
    InsertRow(InFolder(name), name, 700'000'000, now - (name[0] == 'A' ? 3 : 2) * kDay);
  }
  static DownloadCache* cache;
  auto owner = Open();
  cache = owner.get();
  DownloadCache::crashPoint = [](const char* step) {
    // A request serves A between the clean-up's copy and its deletions.
    if (std::strcmp(step, "Cleanup:copied") == 0) (void)cache->GetFile(DigestsOf("A").sha256);
  };
  cache->CleanupTask(stop);
  DownloadCache::crashPoint = nullptr;
  EXPECT_TRUE(Exists(Loc(InFolder("A"))));
  EXPECT_FALSE(Exists(Loc(InFolder("B"))));
  EXPECT_TRUE(cache->HasFile(DigestsOf("A").sha1));
}

TEST_F(DownloadCacheTest, GetFileAndAddFile) {
  const std::int64_t now = CurrentLocalTimePoint();
  // One digest, two indexed paths: the first existing one in byte order.
  testsupport::WriteFileBytes(InFolder("p1"), "same");
  testsupport::WriteFileBytes(InFolder("p2"), "same");
  InsertRow(InFolder("p2"), "same", 4, now - kDay);
  InsertRow(InFolder("p1"), "same", 4, now - kDay);
  InsertRow(InFolder("gone"), "gone", 4, now - kDay);
  auto cache = Open();
  EXPECT_FALSE(cache->GetFile(DigestsOf("gone").sha1));
  EXPECT_EQ(cache->GetFile(DigestsOf("same").sha256), Loc(InFolder("p1")));
  for (const auto& e : cache->GetEntries()) {
    if (e.path == Loc(InFolder("p1"))) { EXPECT_GE(e.lastAccessed, now); }
    if (e.path == Loc(InFolder("p2"))) { EXPECT_EQ(e.lastAccessed, now - kDay); }
    if (e.path == Loc(InFolder("gone"))) { EXPECT_EQ(e.lastAccessed, now - kDay); }
  }

  // A verified download moves in under its SHA-1 name, replacing an old file.
  const Digests d = DigestsOf("download");
  const std::string destination = InFolder(d.sha1.ToNarrowHexString());
  testsupport::WriteFileBytes(destination, "stale");
  const std::string source = scratch / "incoming/file";
  testsupport::WriteFileBytes(source, "download");
  MappedHashes hashes;
  hashes.Compute(Loc(source), nullptr);
  cache->AddFile(Loc(source), hashes);
  EXPECT_FALSE(Exists(Loc(source)));
  EXPECT_EQ(testsupport::ReadFileBytes(destination), "download");
  EXPECT_EQ(cache->GetFile(d.sha512), Loc(destination));

  // Without all three digests nothing moves.
  testsupport::WriteFileBytes(source, "other");
  MappedHashes none;
  const OpenSSLHashValue md5 = Digest("other", DigestNID::MD5);
  none.Compute(Loc(source), &md5);
  EXPECT_THROW(cache->AddFile(Loc(source), none), NoSuchMappedHash);
  EXPECT_TRUE(Exists(Loc(source)));
  EXPECT_THROW(cache->AddFile(Loc(scratch / "incoming/missing"), hashes), FileNotFoundError);

  // The commit writes the index; a new cache finds the file again.
  cache->WriteIndex(stop);
  cache.reset();
  auto reopened = Open();
  EXPECT_EQ(reopened->GetFile(d.sha1), Loc(destination));
  EXPECT_EQ(Query("select typeof(SHA1) from FILES limit 1"), "blob");
}

TEST_F(DownloadCacheTest, ExpiredProgressFilesStayWhileTheirFileExists) {
  const FileLocation active = Loc(scratch / "ActiveDownloads");
  ForceDirectoryExistenceUnchecked(active);
  const std::string partial = scratch / "ActiveDownloads/indexed_1_1";
  testsupport::WriteFileBytes(partial, "partial");
  DownloadCache cache(Folder(), Database(), kLimit, kDay, active);
  cache.AddExpiredProgressFile(Loc(partial), stop);
  EXPECT_TRUE(cache.HasFile(DigestsOf("partial").sha1));
  cache.SynchronizeTask(stop);
  EXPECT_TRUE(cache.HasFile(DigestsOf("partial").sha1));
  cache.RemoveFile(Loc(partial));
  EXPECT_FALSE(cache.HasFile(DigestsOf("partial").sha1));
  EXPECT_TRUE(Exists(Loc(partial)));
  EXPECT_THROW(cache.AddExpiredProgressFile(Loc(scratch / "ActiveDownloads/none"), stop), FileNotFoundError);
}

// After a crash, the next start and one synchronization leave index,
// database and folder in agreement: every entry names a file whose content
// has the entry's digests, and every file of the folder has an entry.
void ExpectConsistent(DownloadCache& cache, const FileLocation& folder) {
  std::set<FileLocation> files;
  for (UnixPlatform::FileLoop loop(folder); loop.HasEntry(); loop.Next()) files.insert(loop.GetCurrent().Location());
  std::set<FileLocation> indexed;
  for (const auto& e : cache.GetEntries()) {
    indexed.insert(e.path);
    ASSERT_TRUE(Exists(e.path)) << AsStringView(e.path.ToText().Ref());
    const std::string bytes = testsupport::ReadFileBytes(std::string(AsStringView(e.path.ToText().Ref())));
    EXPECT_EQ(e.sha1, Digest(bytes, DigestNID::SHA1));
    EXPECT_EQ(e.sha256, Digest(bytes, DigestNID::SHA256));
    EXPECT_EQ(e.sha512, Digest(bytes, DigestNID::SHA512));
  }
  EXPECT_EQ(files, indexed);
}

TEST_F(DownloadCacheTest, CrashAtEachStepOfInsertAndCleanupIsRepairedByTheNextStart) {
  static std::string crashAt;
  for (const char* step : {"AddFile:indexed", "AddFile:moved", "Cleanup:copied", "Cleanup:unindexed",
                           "Cleanup:deleted"}) {
    crashAt = step;
    const testsupport::ChildOutcome outcome = testsupport::RunInChild([&](int) {
      DownloadCache::crashPoint = [](const char* at) {
        if (crashAt == at) ::raise(SIGKILL);
      };
      DownloadCache cache(Folder(), Database(), 10, 0);
      Event never;
      for (int round = 0; round < 3; ++round) {
        const std::string content = std::string(step) + std::to_string(round);
        const std::string source = scratch / "incoming/file";
        testsupport::WriteFileBytes(source, content);
        MappedHashes hashes;
        hashes.Compute(Loc(source), nullptr);
        cache.AddFile(Loc(source), hashes);
        cache.WriteIndex(never);
        cache.CleanupTask(never);
        cache.WriteIndex(never);
      }
      return 0;
    });
    EXPECT_EQ(outcome.exitCode, -1) << step << ": the child was to be killed there";
    auto cache = Open(10, 0);
    cache->SynchronizeTask(stop);
    ExpectConsistent(*cache, Folder());
    cache->WriteIndex(stop);
    cache.reset();
    auto again = Open(10, 0);
    ExpectConsistent(*again, Folder());
  }
}

TEST_F(DownloadCacheTest, KilledAtRandomMomentsTheCacheStaysConsistent) {
  testsupport::KillAtRandomMoments(
      12, 8,
      [&](const std::function<void()>& step) {
        DownloadCache cache(Folder(), Database(), 40, 0);
        Event never;
        for (int round = 0;; ++round) {
          const std::string source = scratch / "incoming/file";
          testsupport::WriteFileBytes(source, "content " + std::to_string(round % 7) + std::string(round % 5, 'x'));
          MappedHashes hashes;
          hashes.Compute(Loc(source), nullptr);
          cache.AddFile(Loc(source), hashes);
          if (round % 2 == 0) cache.WriteIndex(never);
          if (round % 3 == 0) cache.CleanupTask(never);
          if (round % 4 == 0) cache.SynchronizeTask(never);
          step();
        }
      },
      [&](int round) {
        auto cache = Open(40, 0);
        cache->SynchronizeTask(stop);
        ExpectConsistent(*cache, Folder());
        (void)round;
      });
}

}  // namespace
