#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>

#include "mailbox/MailboxDatabase.h"
#include "mailbox/MailboxTestSupport.h"
#include "support/TestSupport.h"

namespace relay_mailbox_database_test {

namespace {

// Runs SQL on the database file with a connection of the test's own.
std::vector<std::string> Query(const std::string& file, const std::string& sql) {
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  std::vector<std::string> rows;
  char* error = nullptr;
  sqlite3_exec(
      db, sql.c_str(),
      [](void* out, int columns, char** values, char**) {
        std::string row;
        for (int i = 0; i < columns; ++i) row += (i ? "|" : "") + std::string(values[i] ? values[i] : "NULL");
        static_cast<std::vector<std::string>*>(out)->push_back(row);
        return 0;
      },
      &rows, &error);
  if (error) {
    ADD_FAILURE() << error;
    sqlite3_free(error);
  }
  sqlite3_close(db);
  return rows;
}

class MailboxDatabaseFile : public ::testing::Test {
 protected:
  std::string Dir() const { return scratch_ / "www/mailbox"; }
  std::string File() const { return Dir() + "/Mailboxes.db"; }
  FileLocation Location() const { return FileLocation(MakeRef(Dir())); }

  testsupport::ScratchDirectory scratch_;
  mailboxtest::LogCapture log_;
};

MailboxResponse OneComputer(std::uint64_t id, std::int32_t algorithm) {
  MailboxResponse response;
  response.actionSiteEpoch = 1'500'000;
  MailboxFileInfo info;
  info.fileID = 3;
  info.sha1 = HashValueFromHex(MakeRef("00112233445566778899aabbccddeeff00112233"), 64);
  info.attributes = {{"Type", "FILE"}};
  response.files.emplace(3, info);
  ComputerMailbox computer;
  computer.computerID = id;
  computer.version = ManyVersion{2, 7};
  computer.timestamp = 1'234'567'000'000;
  computer.signature = {5, 6};
  computer.signatureAlgorithm = algorithm;
  computer.certificate = 4294967295u;
  computer.files = {{3, {1}}};
  response.computers.push_back(computer);
  return response;
}

TEST_F(MailboxDatabaseFile, ANewFileGetsTheCurrentSchemaAndVersion) {
  RelayMailboxDatabase database(Location());
  std::string schema;
  for (const std::string& row : Query(File(), "select sql from sqlite_master where sql is not null order by type desc, name"))
    schema += row + ";";
  EXPECT_EQ(schema, RelayMailboxDatabase::CreationScript);
  EXPECT_EQ(std::string(RelayMailboxDatabase::CreationScript).size(), 793u);
  EXPECT_EQ(Query(File(), "select Value from DBINFO where Name = 'VERSION'"), std::vector<std::string>{"5"});
  EXPECT_TRUE(log_.Log().Has("debug: Initializing empty mailbox database"));
  EXPECT_FALSE(log_.Log().Has("critical"));
}

TEST_F(MailboxDatabaseFile, StartUpBringsEveryLayoutToTheCurrentOne) {
  const std::string v3Layout =
      "CREATE TABLE ACTIONSITE_EPOCH(    ActionSiteEpoch integer not null);"
      "CREATE TABLE COMPUTERS(    ComputerID  integer not null,    Version     blob not null,    Timestamp   integer not "
      "null,    Signature   blob,    Certificate integer not null,    primary key ( ComputerID ));"
      "CREATE TABLE COMPUTER_FILES(    ComputerID integer not null,    FileID integer not null,    EncryptedData blob,    "
      "primary key ( ComputerID, FileID ));"
      "CREATE TABLE FILES(    FileID     integer not null,    SHA1       text not null,    Attributes blob not null,    "
      "primary key ( FileID ));"
      "CREATE INDEX IX_COMPUTER_FILES on COMPUTER_FILES ( FileID );"
      "CREATE INDEX IX_FILE_SHA1 on FILES ( SHA1 );"
      "insert into COMPUTERS values (7, x'0102000000', 10, x'aa', 3);"
      "insert into COMPUTER_FILES values (7, 1, NULL);";
  std::string current = RelayMailboxDatabase::CreationScript;
  std::string oneBlankMore = current;
  oneBlankMore.insert(oneBlankMore.find("ActionSiteEpoch integer"), " ");
  struct Case {
    const char* name;
    std::string setup;
    bool keepsRows;        // computer 7 survives
    const char* critical;  // a critical line expected, or nullptr for none
  };
  const Case cases[] = {
      {"version-3 layout", v3Layout, true, "Upgrading mailbox database schema"},
      {"current schema, version 7", current + "insert into DBINFO values ('VERSION', 7);"
                                              "insert into COMPUTERS values (7, x'00', 0, NULL, 0, 672);",
       true, nullptr},
      {"one blank more", oneBlankMore, false, "Deleting and re-initializing mailbox database"},
      {"foreign with DBINFO but no VERSION", "CREATE TABLE DBINFO(Name text, Value integer);CREATE TABLE X(a);", false,
       "Error upgrading mailbox database: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(Dir());
    std::filesystem::create_directories(Dir());
    Query(File(), c.setup);
    mailboxtest::LogCapture log;
    RelayMailboxDatabase database(Location());
    EXPECT_EQ(Query(File(), "select Value from DBINFO where Name = 'VERSION'"), std::vector<std::string>{"5"});
    std::string schema;
    for (const std::string& row :
         Query(File(), "select sql from sqlite_master where sql is not null order by type desc, name"))
      schema += row + ";";
    EXPECT_EQ(schema, current);
    EXPECT_EQ(database.HasComputer(7), c.keepsRows);
    if (c.critical) {
      EXPECT_TRUE(log.Log().Has(std::string("critical: ") + c.critical));
    } else {
      EXPECT_FALSE(log.Log().Has("critical"));
    }
  }
  // Rows from before the algorithm column read back as SHA-1.
  std::filesystem::remove_all(Dir());
  std::filesystem::create_directories(Dir());
  Query(File(), v3Layout);
  RelayMailboxDatabase upgraded(Location());
  const MailboxResponse read = upgraded.ReadMailbox(7);
  ASSERT_EQ(read.computers.size(), 1u);
  EXPECT_EQ(read.computers[0].signatureAlgorithm, 64);
  EXPECT_EQ(read.computers[0].version, (ManyVersion{2}));
  EXPECT_EQ(read.computers[0].timestamp, 10'000'000);
  EXPECT_EQ(read.version, 1);
}

TEST_F(MailboxDatabaseFile, StoresAndReadsMailboxes) {
  RelayMailboxDatabase database(Location());
  EXPECT_FALSE(database.ReadActionSiteEpoch());
  const MailboxResponse none = database.ReadMailboxes({1, 2});
  EXPECT_EQ(none.version, 1);
  EXPECT_TRUE(none.computers.empty());

  database.StoreMailboxes(OneComputer(9, 672));
  // Stored in whole seconds: 1,500,000 microseconds become 1 second.
  EXPECT_EQ(database.ReadActionSiteEpoch(), MailboxEpoch(1'000'000));
  const MailboxResponse read = database.ReadMailboxes({9, 10});
  EXPECT_EQ(read.version, 2);
  ASSERT_EQ(read.computers.size(), 1u);
  const ComputerMailbox& c = read.computers[0];
  EXPECT_EQ(c.version, (ManyVersion{2, 7}));
  EXPECT_EQ(c.timestamp, 1'234'567'000'000);
  EXPECT_EQ(c.signature, (MailboxBytes{5, 6}));
  EXPECT_EQ(c.certificate, 4294967295u);
  ASSERT_EQ(c.files.size(), 1u);
  EXPECT_EQ(c.files[0].encryptedData, MailboxBytes{1});
  ASSERT_EQ(read.files.count(3), 1u);
  EXPECT_EQ(read.files.at(3).attributes, (std::vector<MailboxAttribute>{{"Type", "FILE"}}));
  EXPECT_EQ(read.files.at(3).sha1.ToNarrowHexString(), "00112233445566778899aabbccddeeff00112233");

  // A response without epoch keeps the stored one.
  MailboxResponse noEpoch = OneComputer(9, 64);
  noEpoch.actionSiteEpoch.reset();
  database.StoreMailboxes(noEpoch);
  EXPECT_EQ(database.ReadActionSiteEpoch(), MailboxEpoch(1'000'000));
  EXPECT_EQ(database.ReadMailbox(9).version, 1);

  EXPECT_TRUE(database.HasFile(HashValueFromHex(MakeRef("00112233445566778899aabbccddeeff00112233"), 64)));
  // Only SHA-1 digests are stored, so the same bytes as SHA-256 are not a match.
  EXPECT_FALSE(database.HasFile(HashValueFromHex(MakeRef("00112233445566778899aabbccddeeff00112233"), 672)));
  EXPECT_EQ(database.FindComputerWithFile(read.files.at(3).sha1), std::optional<std::uint64_t>(9));
  EXPECT_EQ(database.FindComputerWithCertificate(4294967295u), std::optional<std::uint64_t>(9));
  EXPECT_FALSE(database.FindComputerWithCertificate(1));

  // A file named by a SHA-256 digest is passed on as one.
  MailboxResponse sha256 = OneComputer(10, 672);
  sha256.files.at(3).sha1 = HashValueFromHex(MakeRef(std::string(64, 'c')), 672);
  database.StoreMailboxes(sha256);
  EXPECT_EQ(database.ReadMailbox(10).files.at(3).sha1.GetAlgorithm(), 672);
  EXPECT_EQ(database.ReadMailbox(10).files.at(3).sha1.ToNarrowHexString(), std::string(64, 'c'));
  database.DeleteComputers({10});

  // The last computer naming a file takes the file's row with it.
  database.DeleteComputers({9});
  EXPECT_FALSE(database.HasFile(read.files.at(3).sha1));
  EXPECT_TRUE(database.ListComputers().empty());
}

TEST_F(MailboxDatabaseFile, PlaceholdersRequestsAndClear) {
  RelayMailboxDatabase database(Location());
  database.StoreMailboxes(OneComputer(9, 672));
  database.AddComputers({5, 9});
  // The placeholder has algorithm 0, so its response is version 2.
  const MailboxResponse placeholder = database.ReadMailbox(5);
  ASSERT_EQ(placeholder.computers.size(), 1u);
  EXPECT_EQ(placeholder.computers[0].signatureAlgorithm, 0);
  EXPECT_EQ(placeholder.version, 2);
  // A known computer keeps its row.
  EXPECT_EQ(database.GetComputerVersion(9), (ManyVersion{2, 7}));
  EXPECT_EQ(database.GetComputerVersion(77), ManyVersion());

  std::vector<MailboxVersionEntry> pending = {{3, ManyVersion{1}}};
  const MailboxRequest request = database.MakeMailboxRequest({9, 3}, pending);
  EXPECT_TRUE(pending.empty());
  ASSERT_EQ(request.mailboxVersions.size(), 2u);
  EXPECT_EQ(request.mailboxVersions[0].computerID, 3u);
  EXPECT_EQ(request.mailboxVersions[0].version, ManyVersion());
  EXPECT_EQ(request.mailboxVersions[1].version, (ManyVersion{2, 7}));
  EXPECT_EQ(request.clientVersions.size(), 1u);
  EXPECT_EQ(request.actionSiteEpoch, MailboxEpoch(1'000'000));

  database.Clear();
  EXPECT_TRUE(database.ListComputers().empty());
  EXPECT_FALSE(database.ReadActionSiteEpoch());
  EXPECT_TRUE(Query(File(), "select * from DBINFO").empty());
  // The next start writes the version again.
  RelayMailboxDatabase again(Location());
  EXPECT_EQ(Query(File(), "select Value from DBINFO"), std::vector<std::string>{"5"});
}

TEST_F(MailboxDatabaseFile, OutOfRangeColumnsAreRefused) {
  RelayMailboxDatabase database(Location());
  Query(File(), "insert into COMPUTERS values (1, x'00', 0, NULL, -1, 64);"
                "insert into COMPUTERS values (2, x'00', 0, NULL, 0, 4294967296);"
                "insert into COMPUTERS values (3, x'81', 0, NULL, 0, 64);");
  EXPECT_THROW((void)database.ReadMailbox(1), std::out_of_range);
  EXPECT_THROW((void)database.ReadMailbox(2), std::out_of_range);
  EXPECT_THROW((void)database.ReadMailbox(3), RequiredValueWouldOverflow);
}

}  // namespace

}  // namespace relay_mailbox_database_test
