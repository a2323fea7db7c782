/*
 * Tests temporary files and directories from creation to removal. Unique names are made in a given
 * directory, holder objects delete what they made when they go out of scope, and a move or commit
 * turns temporary content into the final one. A separate clean-up removes files that killed
 * processes could not delete themselves. Scratch directories keep the tests apart, and the last
 * test checks where the default temporary directory lies.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>

#include "platform/files/FileTestHelpers.h"
#include "platform/files/FileErrors.h"
#include "platform/files/FileSinks.h"
#include "platform/files/FileStats.h"
#include "platform/locations/TemporaryLocations.h"
#include "platform/files/internal/RetryLoop.h"
#include "support/ChildProcesses.h"
#include "support/TestSupport.h"

namespace temporary_locations_test {

namespace {

using filetest::Bytes;
using filetest::Loc;

// The mask keeps the permission bits and drops the file type, so the result compares directly with
// values such as 0600.
mode_t ModeOf(const FileLocation& loc) { return FileStats(loc).Target().st_mode & 07777; }

class TemporaryLocationsTest : public ::testing::Test {
 protected:
  testsupport::ScratchDirectory dir;
};

TEST_F(TemporaryLocationsTest, UniqueFilesAndDirectories) {
  const FileLocation file = CreateUniqueFile(Loc(dir.Path()), MakeRef("rep"));
  const std::string path = Bytes(file);
  // The name is the prefix plus six generated characters: "rep" gives a file name of nine.
  ASSERT_EQ(path.size(), (dir / "rep").size() + 6);
  EXPECT_EQ(path.substr(0, (dir / "rep").size()), dir / "rep");
  // Files are open to their owner alone, and so is the directory below, with 0700.
  EXPECT_EQ(ModeOf(file), 0600u);
  EXPECT_TRUE(FileStats(file).IsRegularFile());

  const FileLocation sub = CreateUniqueDirectory(Loc(dir.Path()), MakeRef("temp"));
  EXPECT_EQ(ModeOf(sub), 0700u);
  EXPECT_NE(Bytes(CreateUniqueFile(Loc(dir.Path()), MakeRef("rep"))), path);

  // Near a file: in its directory.
  EXPECT_EQ(Bytes(CreateUniqueFileNear(file, MakeRef("n")).Parent()), dir.Path());
  // When the location is itself a directory, the new file goes into it and not beside it.
  EXPECT_EQ(Bytes(CreateUniqueFileNear(sub, MakeRef("n")).Parent()), Bytes(sub));
  EXPECT_THROW(CreateUniqueFile(FileLocation(), MakeRef("x")), EmptyFileLocationError);
}

TEST_F(TemporaryLocationsTest, OverlongTemplateFailsWithoutTouchingTheDisk) {
  // A single component of 4100 characters is beyond what Linux accepts for a whole path (4096), so
  // creation fails with the same exception as for a missing directory.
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
    // A regular file stands where the directory should go. The move must neither overwrite it nor
    // release temp from deleting its own directory.
    EXPECT_THROW(temp.MoveTo(Loc(dir / "final")), FileFoundError);
  }
  UnixPlatform::internal::SetRetrySleepFunction(previous);
  EXPECT_FALSE(Exists(made));
  EXPECT_EQ(testsupport::ReadFileBytes(dir / "final"), "in the way");
}

TEST_F(TemporaryLocationsTest, ReplacedDestinationIsKept) {
  const std::string moved = dir / "final";
  ASSERT_EQ(::mkdir(moved.c_str(), 0755), 0);
  // The old directory has content of its own. If the new one were merged into it, stale would
  // survive beside inner.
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
      // A copy shares the file with the original. The end of this inner scope drops one holder,
      // and the file has to stay because first still holds it.
      TemporaryFileLocation second = first;
      EXPECT_TRUE(Exists(made));
    }
    EXPECT_TRUE(Exists(made));

    TemporaryFileLocation other(Loc(dir.Path()));
    const FileLocation otherPath = other.Location();
    // Assignment drops the last holder of the old file, which is deleted at once, and joins the
    // holders of first's file.
    other = first;  // lets go of its own file
    EXPECT_FALSE(Exists(otherPath));
    EXPECT_TRUE(Exists(made));
  }
  EXPECT_FALSE(Exists(made));
}

// Returns bare file names, not recursive, as a set, so that comparisons do not depend on the order
// in which the directory is listed.
std::set<std::string> Names(const std::string& directory) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

TEST_F(TemporaryLocationsTest, LeftoversGoAndNothingElse) {
  // Left by killed writers: go.
  for (const char* name : {"veltroAb3dE9", "veltro000000", "veltrozzzzzz"}) testsupport::WriteFileBytes(dir / name, "x");
  // Other names, kinds and places: stay.
  for (const char* name : {"veltroAb3dE", "veltroAb3dE9x", "veltro-b3dE9", "Veltro123456", "tempAb3dE9", "other"}) {
    testsupport::WriteFileBytes(dir / name, "x");
  }
  // A name that fits is not enough. Directories and symbolic links stay, whether the link has a
  // target or dangles, and the search does not go down into subdirectories.
  ASSERT_EQ(::mkdir((dir / "veltroDIR123").c_str(), 0700), 0);
  testsupport::WriteFileBytes(dir / "veltroDIR123/veltroAb3dE9", "below");
  testsupport::WriteFileBytes(dir / "target", "linked");
  ASSERT_EQ(::symlink("target", (dir / "veltroLNK123").c_str()), 0);
  ASSERT_EQ(::symlink("nowhere", (dir / "veltroDNG123").c_str()), 0);
  std::set<std::string> kept = {"veltroAb3dE",  "veltroAb3dE9x", "veltro-b3dE9", "Veltro123456", "tempAb3dE9",
                                "other",        "veltroDIR123",  "target",       "veltroLNK123", "veltroDNG123"};
  // Giving a file to another owner needs root, so this case is added to the expected names only
  // then.
  if (::geteuid() == 0) {
    // Another user's file of the same pattern is not this program's.
    testsupport::WriteFileBytes(dir / "veltroOTHERS", "x");
    ASSERT_EQ(::chown((dir / "veltroOTHERS").c_str(), 65534, 65534), 0);
    kept.insert("veltroOTHERS");
  }

  // The result counts the removed files, here the three matching names. A directory that does not
  // exist gives 0 and no exception.
  EXPECT_EQ(RemoveLeftoverTemporaryFiles(Loc(dir.Path())), 3u);
  EXPECT_EQ(Names(dir.Path()), kept);
  EXPECT_EQ(testsupport::ReadFileBytes(dir / "veltroDIR123/veltroAb3dE9"), "below");
  EXPECT_EQ(testsupport::ReadFileBytes(dir / "target"), "linked");
  EXPECT_EQ(RemoveLeftoverTemporaryFiles(Loc(dir / "missing")), 0u);
}

TEST_F(TemporaryLocationsTest, WhatKilledWritersLeaveIsRemovedAndTheirTargetsAreWhole) {
  const std::string first(64 * 1024, 'a');
  const std::string second(160 * 1024, 'b');
  for (const char* name : {"sunk", "committed"}) testsupport::WriteFileBytes(dir / name, first);
  testsupport::KillAtRandomMoments(
      40, 3,
      [&](const std::function<void()>& step) {
        // The loop runs until the process is killed. Each turn replaces one target through the
        // sink and the other through a TemporaryFile and Commit, so a kill can strike either way
        // of writing. The two contents differ in letter and length, which exposes a cut-short or
        // mixed file.
        for (bool which = false;; which = !which) {
          const std::string& bytes = which ? first : second;
          FileReplacingDataSink sink;
          sink.SetLocations(Loc(dir / "sunk"), Loc(dir.Path()));
          sink.ReceiveAll(std::string_view(bytes));
          TemporaryFile file(Loc(dir.Path()));
          FileWriter writer(file.Path(), 0);
          writer.Receive(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                         reinterpret_cast<const std::uint8_t*>(bytes.data() + bytes.size()));
          file.Commit(Loc(dir / "committed"));
          step();
        }
      },
      [&](int round) {
        for (const char* name : {"sunk", "committed"}) {
          const std::string content = testsupport::ReadFileBytes(dir / name);
          EXPECT_TRUE(content == first || content == second) << "round " << round << ": " << name;
        }
      });
  // What the next start-up does.
  RemoveLeftoverTemporaryFiles(Loc(dir.Path()));
  // Only the two targets may remain, so whatever temporary files the killed writers left must have
  // fitted the pattern that the clean-up looks for.
  EXPECT_EQ(Names(dir.Path()), (std::set<std::string>{"sunk", "committed"}));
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
    // Without an argument the file goes to the default temporary directory, and this first use
    // fixes that directory. VLT_ROOT therefore has to be set before this line.
    TemporaryFileLocation file;
    made = file.Location();
    ::unsetenv("VLT_ROOT");
    EXPECT_EQ(Bytes(made).substr(0, (root / "tmp/veltro").size()), root / "tmp/veltro");
    EXPECT_TRUE(Exists(made));
  }
  EXPECT_FALSE(Exists(made));
  // The variable is already unset, yet the answer is still under root, because the directory
  // chosen on first use is kept.
  EXPECT_EQ(Bytes(GetTemporaryDirectory()), root / "tmp");
}

}  // namespace

}  // namespace temporary_locations_test
