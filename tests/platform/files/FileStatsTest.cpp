/*
 * Pins down how file stats classify paths: missing, link to a directory, dangling link and plain
 * file. Query reports a system error number and leaves a usable object, while the constructor
 * throws for the same path. The time tests show that fractions of a second are dropped both on
 * reading and on setting.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>

#include "FileTestHelpers.h"
#include "platform/files/FileErrors.h"
#include "platform/files/FileStats.h"
#include "support/TestSupport.h"

namespace {

using filetest::Loc;

class FileStatsTest : public ::testing::Test {
 protected:
  testsupport::ScratchDirectory dir;
};

TEST_F(FileStatsTest, MissingPath) {
  const FileLocation missing = Loc(dir / "missing");
  FileStats st;
  EXPECT_EQ(FileStats::Query(st, missing), ENOENT);
  EXPECT_EQ(st.RawKind(), FileStats::kNothing);
  EXPECT_FALSE(Exists(missing));
  EXPECT_THROW(FileStats{missing}, FileNotFoundError);
  // Exists answers false for a missing path, but asking whether it is a directory is an error.
  EXPECT_THROW(IsDirectory(missing), InvalidStats);
  EXPECT_THROW(st.GetKind(), FileItemError);
}

TEST_F(FileStatsTest, LinkToDirectoryCountsAsDirectory) {
  ASSERT_EQ(::mkdir((dir / "d").c_str(), 0755), 0);
  ASSERT_EQ(::symlink((dir / "d").c_str(), (dir / "link").c_str()), 0);
  const FileStats st(Loc(dir / "link"));
  EXPECT_EQ(st.GetKind(), FileStats::kLink);
  EXPECT_TRUE(st.IsDirectory());
  // Link() describes the link itself, whereas IsDirectory follows it to the target.
  EXPECT_TRUE(S_ISLNK(st.Link().st_mode));
  EXPECT_TRUE(IsDirectory(Loc(dir / "link")));
}

TEST_F(FileStatsTest, DanglingLinkExistsButIsNothingElse) {
  ASSERT_EQ(::symlink((dir / "gone").c_str(), (dir / "dangling").c_str()), 0);
  const FileLocation loc = Loc(dir / "dangling");
  FileStats st;
  const std::int32_t err = FileStats::Query(st, loc);
  EXPECT_EQ(st.RawKind(), FileStats::kDanglingLink);
  EXPECT_TRUE(Exists(loc));
  // A dangling link gives a plain false here, unlike a missing path, which throws.
  EXPECT_FALSE(IsDirectory(loc));
  EXPECT_THROW(FileStats{loc}, FileNotFoundError);
  // The last argument decides whether a dangling link is acceptable: with true the saved error is
  // ignored, with false it is raised.
  EXPECT_NO_THROW(FileStats::RaiseFor(st, err, true));
  EXPECT_THROW(FileStats::RaiseFor(st, err, false), FileNotFoundError);
}

TEST_F(FileStatsTest, TimesAreWholeSeconds) {
  testsupport::WriteFileBytes(dir / "f", "x");
  // utimes takes the access time first, then the modification time, each as seconds and
  // microseconds.
  struct timeval tv[2] = {{1600000000, 500000}, {1700000000, 900000}};
  ASSERT_EQ(::utimes((dir / "f").c_str(), tv), 0);
  FileStats st(Loc(dir / "f"));
  // Times are in microseconds but cut to the second: 1700000000.9 s gives 1700000000 * 1000000,
  // not the next second.
  EXPECT_EQ(st.GetModificationTime(), 1700000000000000);
  EXPECT_EQ(st.GetAccessTime(), 1600000000000000);

  FileStats::SetModificationTime(st, 1700000000999999);
  const FileStats again(Loc(dir / "f"));
  EXPECT_EQ(again.Target().st_mtim.tv_sec, 1700000000);
  EXPECT_EQ(again.Target().st_mtim.tv_nsec, 0);
  EXPECT_EQ(again.Target().st_atim.tv_sec, 1600000000);
  // Setting the modification time also rewrites the access time, which loses its half second.
  EXPECT_EQ(again.Target().st_atim.tv_nsec, 0);

  FileStats nothing;
  EXPECT_THROW(FileStats::SetModificationTime(nothing, 0), InvalidStats);
}

TEST_F(FileStatsTest, EqualityNeedsSomethingThere) {
  testsupport::WriteFileBytes(dir / "f", "x");
  EXPECT_TRUE(FileStats(Loc(dir / "f")) == FileStats(Loc(dir / "f")));
  // Two empty objects compare unequal although neither holds anything.
  EXPECT_FALSE(FileStats() == FileStats());
}

}  // namespace
