#include "peershare/FileTrackerDatabase.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "PeerShareTestSupport.h"
#include "database/SQLite.h"
#include "support/TestSupport.h"

namespace file_tracker_database_test {

namespace {

using peertest::MemoryRegistrations;
using peertest::Subnet;

const IPSubnet Here = Subnet("10.1.0.0/16");
const IPSubnet There = Subnet("10.2.0.0/16");

class TrackerDatabase : public ::testing::Test {
 protected:
  TrackerDatabase() {
    registrations_.Add(1, "10.1.0.1", "10.1.0.0/16");
    registrations_.Add(2, "10.1.0.2", "10.1.0.0/16");
    registrations_.Add(3, "10.2.0.3", "10.2.0.0/16");
  }
  FileLocation Folder() const { return FileLocation(MakeRef(scratch_ / "SkeinTracker")); }
  std::string File() const { return scratch_ / "SkeinTracker/ClientsFileTracker.db"; }
  std::unique_ptr<RelayFileTrackerAccessor> Open() {
    return std::make_unique<RelayFileTrackerAccessor>(registrations_, Folder(), [this] { return now_; });
  }
  // Runs SQL on a connection of the test's own.
  std::string Query(const std::string& sql) {
    SQLite::DatabaseHandle db;
    SQLite::Open(db, File().c_str());
    std::string out;
    SQLite::Execute(
        db.Get(), sql.c_str(),
        [](void* target, int columns, char** values, char**) {
          auto& text = *static_cast<std::string*>(target);
          for (int i = 0; i < columns; ++i) text += std::string(values[i] ? values[i] : "NULL") + (i + 1 < columns ? "," : ";");
          return 0;
        },
        &out);
    return out;
  }
  void Seed(const std::string& sql) {
    ::mkdir((scratch_ / "SkeinTracker").c_str(), 0700);
    SQLite::DatabaseHandle db;
    SQLite::Open(db, File().c_str());
    SQLite::Execute(db.Get(), sql.c_str());
  }
  static std::string Statuses(const std::vector<FileRequestRecord>& rows) {
    std::string out;
    for (const FileRequestRecord& r : rows) out += std::to_string(r.ComputerID) + ":" + std::to_string(r.DownloadStatus) + " ";
    return out;
  }

  testsupport::ScratchDirectory scratch_;
  MemoryRegistrations registrations_;
  std::int64_t now_ = 1'700'000'000'000'000;
};

TEST_F(TrackerDatabase, NewFileGetsTheCurrentLayout) {
  auto tracker = Open();
  EXPECT_EQ(Query("PRAGMA user_version"), "3;");
  EXPECT_EQ(Query("select group_concat(name) from pragma_table_info('CLIENTS_FILE_TRACKER')"),
            "Hash,ComputerID,Priority,DownloadStatus,LastUpdate,Version,ManyVersion;");
}

TEST_F(TrackerDatabase, OlderLayoutsAreMigratedKeepingTheirRows) {
  struct Case {
    const char* name;
    const char* seed;
    const char* rows;
  };
  const Case cases[] = {
      {"first layout",
       "create table CLIENTS_FILE_TRACKER(Hash TEXT NOT NULL, ComputerID INTEGER NOT NULL, Priority INTEGER NOT NULL, "
       "RequestURL TEXT, DownloadStatus INTEGER NOT NULL, LastUpdate INTEGER NOT NULL, PRIMARY KEY (Hash, "
       "ComputerID)); insert into CLIENTS_FILE_TRACKER values ('h', 1, 5, 'http://x', 2, 77); PRAGMA user_version = 1;",
       "h,1,5,2,77,-1,00;"},
      {"second layout",
       "create table CLIENTS_FILE_TRACKER(Hash TEXT NOT NULL, ComputerID INTEGER NOT NULL, Priority INTEGER NOT NULL, "
       "RequestURL TEXT, DownloadStatus INTEGER NOT NULL, LastUpdate INTEGER NOT NULL, Version INTEGER NOT NULL, "
       "ManyVersion BLOB NOT NULL, PRIMARY KEY (Hash, ComputerID)); insert into CLIENTS_FILE_TRACKER values ('s', 3, "
       "1, NULL, 3, 88, 42, x'0101000000'); PRAGMA user_version = 2;",
       "s,3,1,3,88,42,0101000000;"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(File().c_str());
    Seed(c.seed);
    auto tracker = Open();
    EXPECT_EQ(Query("PRAGMA user_version"), "3;");
    EXPECT_EQ(Query("select Hash, ComputerID, Priority, DownloadStatus, LastUpdate, Version, hex(ManyVersion) from "
                    "CLIENTS_FILE_TRACKER"),
              c.rows);
    EXPECT_EQ(Query("select count(*) from pragma_table_info('CLIENTS_FILE_TRACKER') where name = 'RequestURL'"), "0;");
    EXPECT_EQ(Query("select count(*) from sqlite_master where name = 'CLIENTS_FILE_TRACKER_OLD'"), "0;");
  }
}

TEST_F(TrackerDatabase, AFailedMigrationLeavesTheFileAsItWasAndIsLogged) {
  // Another table, but not the tracker's: the rename fails.
  Seed("create table OTHER(x); insert into OTHER values (1);");
  peertest::ScopedLines log;
  auto tracker = Open();
  EXPECT_TRUE(log.Lines().Has("critical|Failed to initialize the tracker database: "));
  EXPECT_EQ(Query("PRAGMA user_version"), "0;");
  EXPECT_EQ(Query("select name from sqlite_master"), "OTHER;");
  tracker->SetFileStatus(1, 5, MakeRef("h"), -1, ManyVersion(), TrackerDownloadStatus::NEW);
  EXPECT_TRUE(log.Lines().Has("debug|Failed to insert or update file status for Client 1 and File h: "));
}

TEST_F(TrackerDatabase, AFileOfTheCurrentVersionIsLeftAlone) {
  Seed("create table CLIENTS_FILE_TRACKER(Hash TEXT); PRAGMA user_version = 3;");
  auto tracker = Open();
  EXPECT_EQ(Query("select group_concat(name) from pragma_table_info('CLIENTS_FILE_TRACKER')"), "Hash;");
}

TEST_F(TrackerDatabase, RowsAreReadBySubnetHighestStatusFirst) {
  auto tracker = Open();
  tracker->SetFileStatus(1, 5, MakeRef("h"), -1, ManyVersion(), TrackerDownloadStatus::NEW);
  tracker->SetFileStatus(2, 0, MakeRef("h"), 7, ManyVersion{7, 1}, TrackerDownloadStatus::AVAILABLE);
  tracker->SetFileStatus(3, 9, MakeRef("h"), -1, ManyVersion(), TrackerDownloadStatus::FAILED);
  tracker->SetFileStatus(1, 5, MakeRef("other"), -1, ManyVersion(), TrackerDownloadStatus::DOWNLOADED);
  tracker->SetFileStatus(99, 5, MakeRef("h"), -1, ManyVersion(), TrackerDownloadStatus::DOWNLOADED);  // not registered

  const std::vector<FileRequestRecord> here = tracker->GetFileRequests(MakeRef("h"), Here);
  EXPECT_EQ(Statuses(here), "2:3 1:0 ");
  EXPECT_EQ(here[0].Version, 7);
  EXPECT_EQ(here[0].ManyVersion, (ManyVersion{7, 1}));
  EXPECT_EQ(here[1].LastUpdate, now_ / 1000000);
  EXPECT_EQ(Statuses(tracker->GetFileRequests(MakeRef("h"), There)), "3:4 ");

  // A later write replaces the row whatever its status was.
  tracker->SetFileStatus(2, 4, MakeRef("h"), -1, ManyVersion(), TrackerDownloadStatus::NEW);
  EXPECT_EQ(Statuses(tracker->GetFileRequests(MakeRef("h"), Here)), "1:0 2:0 ");
}

TEST_F(TrackerDatabase, PeersRequestingAFileAreTheSubnetsNewAndFailedRows) {
  auto tracker = Open();
  registrations_.Add(4, "10.1.0.4", "10.1.0.0/16");
  registrations_.Expire(4);
  tracker->SetFileStatus(1, 5, MakeRef("h"), -1, ManyVersion(), TrackerDownloadStatus::NEW);
  tracker->SetFileStatus(2, 5, MakeRef("h"), -1, ManyVersion(), TrackerDownloadStatus::AVAILABLE);
  tracker->SetFileStatus(4, 5, MakeRef("h"), -1, ManyVersion(), TrackerDownloadStatus::FAILED);
  tracker->SetFileStatus(3, 5, MakeRef("h"), -1, ManyVersion(), TrackerDownloadStatus::NEW);
  std::string seen;
  for (const SkeinClientInfo& p : tracker->GetPeersRequestingFile(MakeRef("h"), Here)) {
    seen += std::to_string(p.id) + "@" + std::string(AsStringView(p.address.Ref())) + " ";
  }
  // An expired registration still places the row, but has no address.
  EXPECT_EQ(seen, "1@10.1.0.1 4@0.0.0.0 ");
}

TEST_F(TrackerDatabase, ServedFileStatusChangesOnlyFromTheExpectedStatus) {
  auto tracker = Open();
  tracker->SetFileStatus(1, 5, MakeRef("h"), -1, ManyVersion(), TrackerDownloadStatus::NEW);
  tracker->UpdateFileStatusIfCurrent(1, MakeRef("h"), TrackerDownloadStatus::DOWNLOADING, TrackerDownloadStatus::DOWNLOADED);
  EXPECT_TRUE(tracker->HasRequestInStatus(1, MakeRef("h"), TrackerDownloadStatus::NEW));
  now_ += 5'000'000;
  tracker->UpdateFileStatusIfCurrent(1, MakeRef("h"), TrackerDownloadStatus::NEW, TrackerDownloadStatus::DOWNLOADING);
  EXPECT_TRUE(tracker->HasRequestInStatus(1, MakeRef("h"), TrackerDownloadStatus::DOWNLOADING));
  EXPECT_EQ(tracker->GetFileRequests(MakeRef("h"), Here).at(0).LastUpdate, now_ / 1000000);
  EXPECT_FALSE(tracker->IsRequestNewOrDownloaded(1, MakeRef("h")));
  EXPECT_EQ(tracker->GetPriority(1, MakeRef("h"), TrackerDownloadStatus::DOWNLOADING), 5u);
  EXPECT_EQ(tracker->GetPriority(1, MakeRef("h"), TrackerDownloadStatus::NEW), 0u);
}

TEST_F(TrackerDatabase, PassiveRowsAndPeerCacheLists) {
  auto tracker = Open();
  const std::vector<CopiedUString<UTF8>> cached = {CopiedUString<UTF8>(MakeRef("a")), CopiedUString<UTF8>(MakeRef("h"))};
  tracker->InsertCachedFiles(3, 9, cached);
  tracker->SetFileStatus(1, 0, MakeRef("h"), -1, ManyVersion(), TrackerDownloadStatus::NEW);
  tracker->SetFileStatus(2, 0, MakeRef("h"), -1, ManyVersion(), TrackerDownloadStatus::DOWNLOADED);
  EXPECT_EQ(Query("select ComputerID, Priority, DownloadStatus, Version, hex(ManyVersion) from CLIENTS_FILE_TRACKER "
                  "where Hash = 'a'"),
            "3,9,3,-1,00;");
  EXPECT_TRUE(tracker->HasPassiveClientDownload(MakeRef("h")));
  tracker->DeletePassiveClientDownloads(MakeRef("h"));
  EXPECT_FALSE(tracker->HasPassiveClientDownload(MakeRef("h")));
  tracker->DeletePassiveClientRequests(MakeRef("h"));
  EXPECT_EQ(Query("select ComputerID from CLIENTS_FILE_TRACKER where Hash = 'h'"), "3;");
  tracker->DeleteCachedFiles(3, cached);
  tracker->DeleteCachedFiles(3, {});
  EXPECT_EQ(Query("select count(*) from CLIENTS_FILE_TRACKER"), "0;");
}

TEST_F(TrackerDatabase, AComputerKeepsItsNewestRowsUpToTheLimit) {
  RelayFileTrackerAccessor tracker(registrations_, Folder(), [this] { return now_; }, 3);
  const auto hashes = [](std::initializer_list<const char*> names) {
    std::vector<CopiedUString<UTF8>> out;
    for (const char* name : names) out.emplace_back(MakeRef(name));
    return out;
  };
  tracker.InsertCachedFiles(2, 9, hashes({"x", "y", "z"}));
  tracker.InsertCachedFiles(1, 9, hashes({"a", "b"}));
  now_ += 1'000'000;
  tracker.SetFileStatus(1, 5, MakeRef("h"), -1, ManyVersion(), TrackerDownloadStatus::NEW);
  now_ += 1'000'000;
  tracker.SetFileStatus(1, 5, MakeRef("a"), -1, ManyVersion(), TrackerDownloadStatus::NEW);  // written again
  EXPECT_EQ(Query("select group_concat(Hash) from (select Hash from CLIENTS_FILE_TRACKER where ComputerID = 1 "
                  "order by Hash)"),
            "a,b,h;");
  now_ += 1'000'000;
  tracker.InsertCachedFiles(1, 9, hashes({"c", "d"}));
  EXPECT_EQ(Query("select group_concat(Hash) from (select Hash from CLIENTS_FILE_TRACKER where ComputerID = 1 "
                  "order by Hash)"),
            "a,c,d;")
      << "the rows written longest ago go";
  EXPECT_EQ(Query("select count(*) from CLIENTS_FILE_TRACKER where ComputerID = 2"), "3;") << "another computer's stay";
}

TEST_F(TrackerDatabase, AnOutOfRangeValueStopsAListQueryAtItsRow) {
  auto tracker = Open();
  tracker->SetFileStatus(1, 5, MakeRef("h"), -1, ManyVersion(), TrackerDownloadStatus::AVAILABLE);
  tracker->SetFileStatus(2, 5, MakeRef("h"), -1, ManyVersion(), TrackerDownloadStatus::NEW);
  Query("update CLIENTS_FILE_TRACKER set Priority = 4294967296 where ComputerID = 2");
  peertest::ScopedLines log;
  EXPECT_EQ(Statuses(tracker->GetFileRequests(MakeRef("h"), Here)), "1:3 ");
  EXPECT_TRUE(log.Lines().Has("Failed to retrieve peer file requests for File h: SQLite integer value out of range"));
}

TEST_F(TrackerDatabase, CleanupRemovesUnregisteredComputersAndTimedOutRows) {
  auto tracker = Open();
  tracker->SetFileStatus(1, 5, MakeRef("h"), -1, ManyVersion(), TrackerDownloadStatus::NEW);
  tracker->SetFileStatus(1, 5, MakeRef("t"), -1, ManyVersion(), TrackerDownloadStatus::TIMEDOUT);
  tracker->SetFileStatus(2, 5, MakeRef("h"), -1, ManyVersion(), TrackerDownloadStatus::DOWNLOADED);
  tracker->SetFileStatus(3, 5, MakeRef("h"), -1, ManyVersion(), TrackerDownloadStatus::AVAILABLE);
  registrations_.Expire(2);
  registrations_.Remove(3);
  tracker->CleanupTrackerDB();
  EXPECT_EQ(Query("select ComputerID, Hash from CLIENTS_FILE_TRACKER"), "1,h;");

  // Without its file the clean-up does nothing, not even log.
  tracker.reset();
  ::unlink(File().c_str());
  RelayFileTrackerAccessor gone(registrations_, FileLocation(MakeRef(scratch_ / "missing")));
  ::unlink((scratch_ / "missing/ClientsFileTracker.db").c_str());
  peertest::ScopedLines log;
  gone.CleanupTrackerDB();
  EXPECT_FALSE(log.Lines().Has("|"));
}

TEST(TrackerStatusNames, EveryStatusHasItsLogName) {
  const char* names[] = {"NEW", "DOWNLOADING", "DOWNLOADED", "AVAILABLE", "FAILED", "TIMEDOUT", ""};
  for (std::uint32_t s = 0; s < 7; ++s) EXPECT_EQ(AsStringView(TrackerStatusName(s)), names[s]);
}

}  // namespace

}  // namespace file_tracker_database_test
