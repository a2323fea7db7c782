#include "platform/files/BufferDirCounter.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>

#include "FileTestHelpers.h"
#include "platform/files/FileOperations.h"
#include "support/TestSupport.h"

namespace {

using filetest::Loc;
using testsupport::WriteFileBytes;

struct Counts {
  std::uint64_t files = 0, directories = 0, bytes = 0, underscore = 0;
};

Counts Count(const std::string& path, Event* stop = nullptr) {
  Counts c;
  CountDirectoryTree(Loc(path), c.files, c.directories, c.bytes, c.underscore, stop);
  return c;
}

class BufferDirCounterTest : public ::testing::Test {
 protected:
  void MakeTree() {
    WriteFileBytes(dir / "a", std::string(10, 'a'));
    WriteFileBytes(dir / "b", std::string(20, 'b'));
    CreateDirectory(Loc(dir / "sub"));
    WriteFileBytes(dir / "sub/_part", std::string(5, 'p'));
  }

  testsupport::ScratchDirectory dir;
};

TEST_F(BufferDirCounterTest, TreeCountsFilesDirectoriesBytesAndUnderscoreFiles) {
  MakeTree();
  const Counts c = Count(dir.Path());
  EXPECT_EQ(c.files, 3u);
  EXPECT_EQ(c.directories, 1u);
  EXPECT_EQ(c.bytes, 35u);
  EXPECT_EQ(c.underscore, 1u);

  const Counts missing = Count(dir / "missing");
  EXPECT_EQ(missing.files + missing.directories + missing.bytes, 0u);
  std::uint64_t underscore = 0;
  CountUnderscoreFiles(Loc(dir.Path()), underscore);
  EXPECT_EQ(underscore, 0u);  // _part lies one level down
  CountUnderscoreFiles(Loc(dir / "sub"), underscore);
  EXPECT_EQ(underscore, 1u);
}

TEST_F(BufferDirCounterTest, LinksAreFollowedButNeverLoop) {
  testsupport::ScratchDirectory other;
  WriteFileBytes(other / "hundred", std::string(100, 'h'));
  CreateDirectory(Loc(other / "d"));
  WriteFileBytes(other / "d/seven", std::string(7, 's'));
  CreateDirectory(Loc(dir / "tree"));
  const std::string tree = dir / "tree";
  ASSERT_EQ(::symlink((other / "hundred").c_str(), (tree + "/file-link").c_str()), 0);
  ASSERT_EQ(::symlink((other / "gone").c_str(), (tree + "/dangling").c_str()), 0);
  ASSERT_EQ(::symlink((other / "d").c_str(), (tree + "/dir-link").c_str()), 0);
  Counts c = Count(tree);
  EXPECT_EQ(c.files, 2u);
  EXPECT_EQ(c.bytes, 107u);
  EXPECT_EQ(c.directories, 1u);

  // A link back to an ancestor (and one to itself) would recurse forever.
  CreateDirectory(Loc(tree + "/deep"));
  ASSERT_EQ(::symlink(tree.c_str(), (tree + "/deep/up").c_str()), 0);
  ASSERT_EQ(::symlink("self", (tree + "/self").c_str()), 0);
  c = Count(tree);
  EXPECT_EQ(c.files, 2u);
  EXPECT_EQ(c.bytes, 107u);
  EXPECT_EQ(c.directories, 2u);
}

TEST_F(BufferDirCounterTest, SignalledStopEndsEachLevelAtItsFirstFile) {
  // Sorted: "a" (a directory holding "x" and a subdirectory "y"), "b.txt", "c".
  CreateDirectory(Loc(dir / "a"));
  CreateDirectory(Loc(dir / "a/b"));
  WriteFileBytes(dir / "a/x", "x");
  CreateDirectory(Loc(dir / "a/y"));
  WriteFileBytes(dir / "b.txt", "b");
  CreateDirectory(Loc(dir / "c"));
  Event stop;
  stop.Signal();
  const Counts c = Count(dir.Path(), &stop);
  EXPECT_EQ(c.files, 0u);
  EXPECT_EQ(c.bytes, 0u);
  EXPECT_EQ(c.directories, 2u);  // "a" and "a/b"; "a/y" and "c" lie after a file
}

TEST_F(BufferDirCounterTest, LimitsAreAFileCountReachedOrBytesExceeded) {
  struct Case {
    int files;
    std::size_t bytesEach;
    bool over;
  };
  const Case cases[] = {{10, 1, true}, {9, 0, false}, {9, 1000 / 9 + 1, true}};
  for (const Case& c : cases) {
    testsupport::ScratchDirectory d;
    for (int i = 0; i < c.files; ++i) WriteFileBytes(d / std::to_string(i), std::string(c.bytesEach, 'x'));
    BufferDirCounter counter;
    SCOPED_TRACE(c.files);
    EXPECT_EQ(counter.RefreshAndTest(Loc(d.Path()), 10, 1000), c.over);
  }
  testsupport::ScratchDirectory exact;
  WriteFileBytes(exact / "all", std::string(1000, 'x'));
  for (int i = 1; i < 9; ++i) WriteFileBytes(exact / std::to_string(i), "");
  BufferDirCounter counter;
  EXPECT_FALSE(counter.RefreshAndTest(Loc(exact.Path()), 10, 1000));  // 9 files, 1,000 bytes
  WriteFileBytes(exact / "1", "x");
  counter.Rescan(Loc(exact.Path()), FileLocation());
  EXPECT_TRUE(counter.IsOverLimit(10, 1000));  // 1,001 bytes
  EXPECT_FALSE(counter.IsSecondaryOverLimit(1, 0));
  counter.CountSecondary(Loc(exact.Path()));
  EXPECT_TRUE(counter.IsSecondaryOverLimit(10, 1000));
}

TEST_F(BufferDirCounterTest, RefreshesAtMostEveryFiveSeconds) {
  std::int64_t now = 1000;
  BufferDirCounter counter([&now] { return now; });
  WriteFileBytes(dir / "one", "1");
  EXPECT_FALSE(counter.RefreshAndTest(Loc(dir.Path()), 100, 100));
  EXPECT_EQ(counter.FileCount(), 1u);

  WriteFileBytes(dir / "two", "2");
  now += BufferDirCounter::RefreshIntervalMicroseconds;  // exactly five seconds: not yet
  (void)counter.RefreshAndTest(Loc(dir.Path()), 100, 100);
  counter.RefreshUnderscoreCount(Loc(dir.Path()), FileLocation());
  EXPECT_EQ(counter.FileCount(), 1u);

  now += 1;
  (void)counter.RefreshAndTest(Loc(dir.Path()), 100, 100);
  EXPECT_EQ(counter.FileCount(), 2u);

  // The underscore refresh shares the timer: it postpones the next walk.
  WriteFileBytes(dir / "_three", "3");
  now += BufferDirCounter::RefreshIntervalMicroseconds + 1;
  counter.RefreshUnderscoreCount(Loc(dir.Path()), FileLocation());
  EXPECT_EQ(counter.UnderscoreFileCount(), 1u);
  (void)counter.RefreshAndTest(Loc(dir.Path()), 100, 100);
  EXPECT_EQ(counter.FileCount(), 2u);
}

TEST_F(BufferDirCounterTest, OnlyOneThreadWalksWhileOthersAnswerAtOnce) {
  std::promise<void> walking;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> calls{0};
  // The clock is read by the elected thread only; its second reading (the
  // due test of the second refresh) holds that thread inside the refresh.
  BufferDirCounter counter([&] {
    const int n = calls++;
    if (n == 1) {
      walking.set_value();
      released.wait();
    }
    return n == 0 ? std::int64_t{0} : 10 * BufferDirCounter::RefreshIntervalMicroseconds;
  });
  (void)counter.RefreshAndTest(Loc(dir.Path()), 100, 1000);  // empty: figures 0
  MakeTree();
  std::thread walker([&] { (void)counter.RefreshAndTest(Loc(dir.Path()), 100, 1000); });
  walking.get_future().wait();
  // The walker holds the refresh: this thread answers from the figures so far.
  EXPECT_FALSE(counter.RefreshAndTest(Loc(dir.Path()), 1, 1000));
  EXPECT_EQ(counter.FileCount(), 0u);
  release.set_value();
  walker.join();
  EXPECT_EQ(counter.FileCount(), 3u);
}

TEST_F(BufferDirCounterTest, SecondDirectoryIsAddedUnlessInsideTheFirst) {
  MakeTree();
  BufferDirCounter counter;
  counter.Rescan(Loc(dir.Path()), Loc(dir / "sub"));
  EXPECT_EQ(counter.FileCount(), 3u);
  counter.Rescan(Loc(dir / "sub"), Loc(dir / "sub"));
  EXPECT_EQ(counter.FileCount(), 2u);
  EXPECT_EQ(counter.UnderscoreFileCount(), 2u);
}

}  // namespace
