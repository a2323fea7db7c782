#include "platform/locations/WellKnownLocations.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/files/FileTestHelpers.h"
#include "foundation/text/RawByteText.h"
#include "platform/files/FileErrors.h"
#include "platform/files/FileOperations.h"
#include "platform/files/FileStats.h"
#include "platform/files/internal/RetryLoop.h"
#include "support/TestSupport.h"

namespace {

using filetest::Bytes;
using filetest::Loc;
using testsupport::WriteFileBytes;

class WellKnownLocationsTest : public ::testing::Test {
 protected:
  // Failed directory creations are retried with sleeps; these tests do not wait.
  WellKnownLocationsTest() : previousSleep_(UnixPlatform::internal::SetRetrySleepFunction([](std::uint32_t) {})) {
    ReleaseWellKnownLocations();
  }
  ~WellKnownLocationsTest() override {
    ReleaseWellKnownLocations();
    UnixPlatform::internal::SetRetrySleepFunction(previousSleep_);
  }

  UnixPlatform::internal::RetrySleepFunction previousSleep_;

  testsupport::ScratchDirectory dir;
};

TEST_F(WellKnownLocationsTest, BasesMustBeSetBeforeUse) {
  EXPECT_THROW(StorageLocation(), UnsetStorageLocation);
  EXPECT_THROW(GlobalDirectory(), UnsetStorageLocation);
  EXPECT_THROW(ReferenceDirectory(), UnsetLibLocation);
  EXPECT_FALSE(InstallLocation().has_value());
  EXPECT_THROW(ClientUIProgramLocation(), UnsetInstallLocation);

  // A failed first use leaves nothing behind: the next use computes afresh.
  SetStorageLocation(Loc("/first"));
  SetStorageLocation(Loc("/srv/relay"));
  EXPECT_EQ(Bytes(StorageLocation()), "/srv/relay");
  EXPECT_EQ(Bytes(GlobalDirectory()), "/srv/relay/__VLTData/__Global");

  // Derived locations keep the value they were first computed from.
  SetStorageLocation(Loc("/elsewhere"));
  EXPECT_EQ(Bytes(DataDirectory()), "/srv/relay/__VLTData");
}

TEST_F(WellKnownLocationsTest, DerivedTree) {
  SetStorageLocation(Loc("/S"));
  SetLibLocation(Loc("/L"));
  SetInstallLocation(Loc("/opt/product/bin"));
  struct Case {
    FileLocation (*getter)();
    const char* path;
  };
  const Case cases[] = {
      {DataDirectory, "/S/__VLTData"},
      {GlobalDirectory, "/S/__VLTData/__Global"},
      {LogsDirectory, "/S/__VLTData/__Global/Logs"},
      {RelayChainDirectory, "/S/__VLTData/__Global/RelayChain"},
      {OptionsLocation, "/S/__VLTData/__Global/Options"},
      {AddSiteBitmapLocation, "/S/__VLTData/__Global/addsite.bmp"},
      {ActionHistoryDatabaseLocation, "/S/__VLTData/__Global/ActionHistory.db"},
      {PowerHistoryDatabaseLocation, "/S/__VLTData/__Global/PowerHistory.db"},
      {UserSettingsDatabaseLocation, "/S/__VLTData/__Global/UserSettings.db"},
      {UISupportDirectory, "/S/__VLTData/__UISupport"},
      {UICacheDirectory, "/S/__VLTData/__UICache"},
      {UISessionDirectory, "/S/__VLTData/__UISession"},
      {ReferenceDirectory, "/L/Reference"},
      {ClientUIProgramLocation, "/opt/product/XVLTClientUI"},
      {TriggerClientUIProgramLocation, "/opt/product/TriggerClientUI"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(Bytes(c.getter()), c.path);
  }
  EXPECT_EQ(Bytes(ClientUIIconLocation(MakeRef("site"))), "/S/__VLTData/site/_clientui.ico");
}

TEST_F(WellKnownLocationsTest, FirstUseFromManyThreadsAgrees) {
  SetStorageLocation(Loc(dir.Path()));
  std::vector<std::string> seen(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&seen, i] { seen[i] = Bytes(LogsDirectory()); });
  }
  for (std::thread& t : threads) t.join();
  for (const std::string& s : seen) EXPECT_EQ(s, dir.Path() + "/__VLTData/__Global/Logs");
}

TEST_F(WellKnownLocationsTest, StorageDirectoriesAreCreated) {
  CreateDirectory(Loc(dir / "storage"));
  SetStorageLocation(Loc(dir / "storage"));
  EXPECT_TRUE(EnsureStorageDirectories());
  for (const char* sub : {"/__VLTData", "/__VLTData/__Global", "/__VLTData/__Global/Logs",
                          "/__VLTData/__Global/RelayChain"}) {
    EXPECT_TRUE(IsDirectory(Loc(dir / "storage" + sub))) << sub;
  }
  EXPECT_TRUE(EnsureStorageDirectories());  // already there

  ReleaseWellKnownLocations();
  WriteFileBytes(dir / "file", "x");
  SetStorageLocation(Loc(dir / "file"));
  EXPECT_FALSE(EnsureStorageDirectories());
  EXPECT_THROW(EnsureDataDirectory(), FileIOError);
}

TEST_F(WellKnownLocationsTest, DeletionStaysInsideTheDataDirectory) {
  CreateDirectory(Loc(dir / "storage"));
  SetStorageLocation(Loc(dir / "storage"));
  ASSERT_TRUE(EnsureStorageDirectories());
  const std::string data = dir / "storage/__VLTData";
  CreateDirectory(Loc(dir / "outside"));
  WriteFileBytes(dir / "outside/victim", "keep");
  CreateDirectory(Loc(data + "/sub"));
  ASSERT_EQ(::symlink((dir / "outside").c_str(), (data + "/link").c_str()), 0);

  struct Case {
    std::string location;
  };
  const Case refused[] = {
      {dir / "outside"},                    // not inside at all
      {data + "/../../outside"},            // leaves the directory by text
      {data + "/sub/../../../outside"},     // the same through a real subdirectory
      {data + "/link/victim"},              // through a link that leads outside
      // Inside by its text (data/victimdir), but ".." after the link
      // resolves to the link target's parent: dir/victimdir.
      {data + "/link/../victimdir"},
  };
  CreateDirectory(Loc(dir / "victimdir"));
  for (const Case& c : refused) {
    SCOPED_TRACE(c.location);
    DeleteInsideDataDirectory(Loc(c.location));
    EXPECT_TRUE(Exists(Loc(dir / "outside/victim")));
    EXPECT_TRUE(Exists(Loc(dir / "victimdir")));
    EXPECT_TRUE(Exists(Loc(data + "/sub")));
  }

  // A link at the location itself is removed, not followed.
  DeleteInsideDataDirectory(Loc(data + "/link"));
  EXPECT_FALSE(Exists(Loc(data + "/link")));
  EXPECT_TRUE(Exists(Loc(dir / "outside/victim")));

  CreateDirectory(Loc(data + "/sub/inner"));
  WriteFileBytes(data + "/sub/inner/f", "x");
  DeleteInsideDataDirectory(Loc(data + "/sub"));
  EXPECT_FALSE(Exists(Loc(data + "/sub")));
  DeleteInsideDataDirectory(Loc(data + "/sub"));  // nothing there: nothing happens
  EXPECT_TRUE(IsDirectory(Loc(data)));
}

TEST_F(WellKnownLocationsTest, DateStampedNames) {
  SetStorageLocation(Loc("/S"));
  EXPECT_EQ(std::string(AsStringView(DateStampName(2024, 1, 31))), "20240131");
  EXPECT_EQ(std::string(AsStringView(DateStampName(987, 7, 4))), "09870704");
  EXPECT_EQ(Bytes(DailyLogLocation(2024, 3, 5)), "/S/__VLTData/__Global/Logs/20240305.log");
  EXPECT_EQ(Bytes(DailyLogBackupLocation(2024, 3, 5)), "/S/__VLTData/__Global/Logs/20240305.bkg");

  struct Case {
    const char* path;
    bool parsed;
    std::int32_t year, month, day;
  };
  const Case cases[] = {
      {"/x/20240305.log", true, 2024, 3, 5},
      {"/x/20241399.bkg", true, 2024, 13, 99},
      {"/x/log.txt", false, 0, 0, 0},
      {"/x/2024-03-05.log", false, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::int32_t year = 0, month = 0, day = 0;
    EXPECT_EQ(ParseDateStampName(Loc(c.path), year, month, day), c.parsed);
    if (c.parsed) {
      EXPECT_EQ(year, c.year);
      EXPECT_EQ(month, c.month);
      EXPECT_EQ(day, c.day);
    }
  }
}

TEST_F(WellKnownLocationsTest, NamesOfFilesInTheTree) {
  const FileLocation d = Loc("/d");
  EXPECT_EQ(Bytes(LocationWithTmpExtension(d, Loc("/x/state.xml"))), "/d/state.tmp");
  EXPECT_EQ(Bytes(LocationWithDatExtension(d, Loc("/x/state"))), "/d/state.dat");
  EXPECT_EQ(Bytes(OFileLocation(d)), "/d/__ofile.htm");
  EXPECT_EQ(Bytes(DoubleUnderscoreLocation(d, MakeRef("lock"))), "/d/__lock");
  EXPECT_EQ(Bytes(ChildFromFileName(d, FileName::FromRaw(MakeRef<Binary8Bit>("r")))), "/d/r");
  EXPECT_THROW(ChildFromFileName(d, FileName::FromRaw(MakeRef<Binary8Bit>("\xFF"))), UnrepresentableBinaryStringU8);

  struct Separated {
    std::string text, after;
  };
  const Separated separated[] = {
      {"a\\b/c", "b/c"}, {"abc", "abc"}, {"/", ""}, {std::string("a/b\0", 4), "b"}, {std::string("ab\0", 3), "ab"}};
  for (const Separated& c : separated) {
    EXPECT_EQ(std::string(AsStringView(TextAfterFirstSeparator(MakeRef(c.text)))), c.after);
  }

  struct Reserved {
    const char* name;
    bool reserved, skipped;
  };
  const Reserved reserved[] = {
      {"__temp", true, true},      {"__OK_done", false, false}, {"__metadata", true, false},
      {"__Metadata", true, true},  {"file", false, false},      {"_x", false, false},
  };
  for (const Reserved& c : reserved) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsReservedName(FileLocation::Child(d, MakeRef(c.name))), c.reserved);
    EXPECT_EQ(IsSkippedReservedName(FileLocation::Child(d, MakeRef(c.name))), c.skipped);
  }
}

TEST_F(WellKnownLocationsTest, CurrentDirectory) {
  char buffer[4096];
  ASSERT_NE(::getcwd(buffer, sizeof buffer), nullptr);
  EXPECT_EQ(Bytes(CurrentDirectoryLocation()), std::string(buffer));
}

}  // namespace
