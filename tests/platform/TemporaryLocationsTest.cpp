#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

#include "FileTestHelpers.h"
#include "platform/FileErrors.h"
#include "platform/FileStats.h"
#include "platform/TemporaryLocations.h"
#include "platform/internal/RetryLoop.h"
#include "support/TestSupport.h"

namespace {

using filetest::Bytes;
using filetest::Loc;

mode_t ModeOf(const FileLocation& loc) { return FileStats(loc).Target().st_mode & 07777; }

class TemporaryLocationsTest : public ::testing::Test {
 protected:
  testsupport::ScratchDirectory dir;
};

TEST_F(TemporaryLocationsTest, UniqueFilesAndDirectories) {
  const FileLocation file = CreateUniqueFile(Loc(dir.Path()), MakeRef("rep"));
  const std::string path = Bytes(file);
  ASSERT_EQ(path.size(), (dir / "rep").size() + 6);
  EXPECT_EQ(path.substr(0, (dir / "rep").size()), dir / "rep");
  EXPECT_EQ(ModeOf(file), 0600u);
  EXPECT_TRUE(FileStats(file).IsRegularFile());

  const FileLocation sub = CreateUniqueDirectory(Loc(dir.Path()), MakeRef("temp"));
  EXPECT_EQ(ModeOf(sub), 0700u);
  EXPECT_NE(Bytes(CreateUniqueFile(Loc(dir.Path()), MakeRef("rep"))), path);

  // Near a file: in its directory.
  EXPECT_EQ(Bytes(CreateUniqueFileNear(file, MakeRef("n")).Parent()), dir.Path());
  EXPECT_EQ(Bytes(CreateUniqueFileNear(sub, MakeRef("n")).Parent()), Bytes(sub));
  EXPECT_THROW(CreateUniqueFile(FileLocation(), MakeRef("x")), EmptyFileLocationError);
}

TEST_F(TemporaryLocationsTest, OverlongTemplateFailsWithoutTouchingTheDisk) {
  const FileLocation deep = Loc(dir / std::string(4100, 'd'));
  EXPECT_THROW(CreateUniqueFile(deep, MakeRef("x")), CreateUniqueFileLocationFailed);
  EXPECT_THROW(CreateUniqueDirectory(Loc(dir / "missing"), MakeRef("x")), CreateUniqueFileLocationFailed);
}

TEST_F(TemporaryLocationsTest, TemporaryDirectoryGoesWithEverythingInItUnlessMoved) {
  FileLocation made;
  {
    TemporaryDirectoryLocation temp(Loc(dir.Path()));
    made = temp.Location();
    testsupport::WriteFileBytes(Bytes(made) + "/inner", "x");
  }
  EXPECT_FALSE(Exists(made));

  // A move that fails for good leaves the directory to be deleted.
  const auto previous = UnixPlatform::internal::SetRetrySleepFunction([](std::uint32_t) {});
  {
    TemporaryDirectoryLocation temp(Loc(dir.Path()));
    made = temp.Location();
    testsupport::WriteFileBytes(dir / "final", "in the way");
    EXPECT_THROW(temp.MoveTo(Loc(dir / "final")), FileFoundError);
  }
  UnixPlatform::internal::SetRetrySleepFunction(previous);
  EXPECT_FALSE(Exists(made));
  EXPECT_EQ(testsupport::ReadFileBytes(dir / "final"), "in the way");
}

TEST_F(TemporaryLocationsTest, ReplacedDestinationIsKept) {
  const std::string moved = dir / "final";
  ASSERT_EQ(::mkdir(moved.c_str(), 0755), 0);
  testsupport::WriteFileBytes(moved + "/stale", "z");
  {
    TemporaryDirectoryLocation temp(Loc(dir.Path()));
    testsupport::WriteFileBytes(Bytes(temp.Location()) + "/inner", "y");
    temp.ReplaceDestination(Loc(moved));
  }
  EXPECT_EQ(testsupport::ReadFileBytes(moved + "/inner"), "y");
  EXPECT_FALSE(Exists(Loc(moved + "/stale")));
}

TEST_F(TemporaryLocationsTest, TemporaryFileGoesWithItsLastHolder) {
  FileLocation made;
  {
    TemporaryFileLocation first(Loc(dir.Path()));
    made = first.Location();
    EXPECT_EQ(Bytes(made).substr(0, (dir / "veltro").size()), dir / "veltro");
    {
      TemporaryFileLocation second = first;
      EXPECT_TRUE(Exists(made));
    }
    EXPECT_TRUE(Exists(made));

    TemporaryFileLocation other(Loc(dir.Path()));
    const FileLocation otherPath = other.Location();
    other = first;  // lets go of its own file
    EXPECT_FALSE(Exists(otherPath));
    EXPECT_TRUE(Exists(made));
  }
  EXPECT_FALSE(Exists(made));
}

}  // namespace

namespace {

TEST(TemporaryDirectory, LivesUnderTheRelayRootWhenOneIsSet) {
  // The directory is fixed on first use in the process; no other test here
  // asks for it.
  testsupport::ScratchDirectory root;
  ::setenv("VLT_ROOT", root.Path().c_str(), 1);
  FileLocation made;
  {
    TemporaryFileLocation file;
    made = file.Location();
    ::unsetenv("VLT_ROOT");
    EXPECT_EQ(Bytes(made).substr(0, (root / "tmp/veltro").size()), root / "tmp/veltro");
    EXPECT_TRUE(Exists(made));
  }
  EXPECT_FALSE(Exists(made));
  EXPECT_EQ(Bytes(GetTemporaryDirectory()), root / "tmp");
}

}  // namespace
