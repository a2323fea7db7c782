/*
 * Runs the operations that create, delete, copy and move files on a scratch tree, then inspects
 * the tree through small helpers built on system calls and the standard library. The base fixture
 * fixes the umask, so the expected permission bits are exact. A derived fixture adds a directory
 * on a second file system, where a rename cannot work and a move has to copy and then delete.
 * Failures are judged by exception type, in places also by error number or reported path, and many
 * tests then check that nothing was lost or left behind.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "FileTestHelpers.h"
#include "platform/files/FileErrors.h"
#include "platform/files/FileLoop.h"
#include "platform/files/FileOperations.h"
#include "platform/files/FileReadingLoop.h"
#include "platform/files/FileRetry.h"
#include "platform/files/FileStats.h"
#include "platform/files/internal/RetryLoop.h"
#include "support/TestSupport.h"

namespace {

using filetest::Loc;
using testsupport::ReadFileBytes;
using testsupport::WriteFileBytes;

// Uses lstat, so a link is described itself and not its target. The mask drops the file type and
// keeps the permission, set-id and sticky bits.
mode_t ModeOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// The inode number stays with a file through a rename, while a copy made beside the original gets
// another one. That tells the two apart.
ino_t InodeOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_ino;
}

// With lstat a dangling link counts as present, which stat would report as missing.
bool There(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// The iterator's order is unspecified, hence the sort. It leaves out just "." and "..", so a
// forgotten temporary file shows up even under a hidden name.
std::vector<std::string> Listing(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Sets the access time along with the modification time, both to whole seconds.
void SetMtime(const std::string& path, time_t seconds) {
  struct timeval tv[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimes(path.c_str(), tv), 0);
}

// Returns the error number carried by an exception of type E. An exception of another type passes
// through to the test, and a call that throws nothing is recorded as a failure and gives -1.
template <class E>
int ErrorNumberOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const E& e) {
    return e.ErrorNumber();
  }
  ADD_FAILURE() << "expected exception not thrown";
  return -1;
}

class FileOperationsTest : public ::testing::Test {
 protected:
  // The umask belongs to the whole process, so the former value is kept and put back in TearDown.
  // Without that, later tests would run under 022.
  void SetUp() override { umask_ = ::umask(022); }
  void TearDown() override { ::umask(umask_); }
  FileLocation At(const std::string& name) const { return Loc(dir / name); }

  testsupport::ScratchDirectory dir;
  mode_t umask_ = 0;
};

TEST_F(FileOperationsTest, UmaskIsReadWithoutChangingIt) {
  EXPECT_EQ(ProcessUmask(), 022u);
  // umask returns the mask it replaces, so this call shows that ProcessUmask left 022 in place.
  EXPECT_EQ(::umask(022), 022u);
}

TEST_F(FileOperationsTest, CreateFileAndDirectory) {
  CreateFile(At("private"), 0600);
  EXPECT_EQ(ModeOf(dir / "private"), 0600u);
  CreateFile(At("plain"));
  // With the umask at 022, a requested 0666 becomes 0644; the 0600 above has no bits that the
  // umask would clear.
  EXPECT_EQ(ModeOf(dir / "plain"), 0644u);
  EXPECT_THROW(CreateFile(At("plain")), FileFoundError);
  ASSERT_EQ(::symlink((dir / "gone").c_str(), (dir / "dangling").c_str()), 0);
  // The link occupies the name although its target is missing. Creation has to fail here and not
  // go through the link to create "gone".
  EXPECT_THROW(CreateFile(At("dangling")), FileFoundError);
  EXPECT_THROW(CreateFile(FileLocation()), EmptyFileLocationError);

  CreateDirectory(At("d"));
  EXPECT_EQ(ModeOf(dir / "d"), 0755u);
  EXPECT_THROW(CreateDirectory(At("d")), DirectoryFoundError);
  // A directory that is already there satisfies the call. A file or a dangling link under the name
  // does not, and both are reported as a file found.
  EXPECT_NO_THROW(ForceDirectoryExistence(At("d")));
  EXPECT_THROW(ForceDirectoryExistence(At("plain")), FileFoundError);
  EXPECT_THROW(ForceDirectoryExistence(At("dangling")), FileFoundError);
}

TEST_F(FileOperationsTest, ForceDirectoryExistenceUncheckedCreatesAncestors) {
  ForceDirectoryExistenceUnchecked(At("a/b/c"));
  for (const char* d : {"a", "a/b", "a/b/c"}) EXPECT_EQ(ModeOf(dir / d), 0755u) << d;
  EXPECT_NO_THROW(ForceDirectoryExistenceUnchecked(At("a/b/c")));

  WriteFileBytes(dir / "f", "x");
  try {
    ForceDirectoryExistenceUnchecked(At("f/b/c"));
    ADD_FAILURE() << "no FileFoundError";
  } catch (const FileFoundError& e) {
    // The error names the ancestor that is in the way, f, and not the full path f/b/c that was
    // asked for.
    EXPECT_EQ(AsStringView(e.LocationText()), dir / "f");
  }
}

TEST_F(FileOperationsTest, ForceNonexistence) {
  EXPECT_NO_THROW(ForceNonexistence(At("missing")));
  WriteFileBytes(dir / "f", "x");
  ForceNonexistence(At("f"));
  EXPECT_FALSE(There(dir / "f"));
  ForceDirectoryExistenceUnchecked(At("full/sub"));
  // ForceNonexistence does not descend: a directory that still holds sub is refused with
  // ENOTEMPTY, while the empty sub is removed below.
  EXPECT_EQ(ErrorNumberOf<FileIOError>([&] { ForceNonexistence(At("full")); }), ENOTEMPTY);
  ForceNonexistence(At("full/sub"));
  EXPECT_FALSE(There(dir / "full/sub"));
}

TEST_F(FileOperationsTest, DeleteRecursiveRemovesLinksWithoutFollowingThem) {
  ForceDirectoryExistenceUnchecked(At("keep"));
  // This file lies outside the tree and can be reached from it through tree/link. Deletion that
  // followed links would destroy it.
  WriteFileBytes(dir / "keep/precious", "x");
  ForceDirectoryExistenceUnchecked(At("tree/sub"));
  WriteFileBytes(dir / "tree/sub/file", "x");
  // A name that is not valid UTF-8 must be deleted like the others, or the tree could not be
  // emptied.
  WriteFileBytes(dir / "tree/\xff", "odd name");
  ASSERT_EQ(::symlink((dir / "keep").c_str(), (dir / "tree/link").c_str()), 0);
  ASSERT_EQ(::symlink((dir / "gone").c_str(), (dir / "tree/dangling").c_str()), 0);

  // Empties the directory but keeps the directory itself, as the listing on the next line needs it
  // to exist.
  DeleteContents(At("tree"));
  EXPECT_TRUE(Listing(dir / "tree").empty());
  DeleteRecursive(At("tree"));
  EXPECT_FALSE(There(dir / "tree"));
  EXPECT_EQ(ReadFileBytes(dir / "keep/precious"), "x");

  EXPECT_THROW(DeleteRecursive(At("keep/precious")), DirectoryNotFoundError);
  EXPECT_THROW(DeleteContents(At("missing")), DirectoryNotFoundError);
  EXPECT_NO_THROW(DeleteRecursiveIfExists(At("missing")));
}

TEST_F(FileOperationsTest, DeleteDirectoryOfALinkRemovesOnlyTheLink) {
  ForceDirectoryExistenceUnchecked(At("real"));
  ASSERT_EQ(::symlink((dir / "real").c_str(), (dir / "link").c_str()), 0);
  DeleteDirectory(At("link"));
  EXPECT_FALSE(There(dir / "link"));
  EXPECT_TRUE(There(dir / "real"));
  WriteFileBytes(dir / "f", "x");
  EXPECT_THROW(DeleteDirectory(At("f")), DirectoryNotFoundError);
  EXPECT_THROW(DeleteFile(At("missing")), FileNotFoundError);
}

TEST_F(FileOperationsTest, MoveFileNeverReplaces) {
  WriteFileBytes(dir / "a", "A");
  WriteFileBytes(dir / "b", "B");
  // A plain rename would replace b without a word, so the refusal has to come from MoveFile. Both
  // files are read afterwards to show that neither was touched.
  EXPECT_THROW(MoveFile(At("a"), At("b")), FileFoundError);
  EXPECT_EQ(ReadFileBytes(dir / "a"), "A");
  EXPECT_EQ(ReadFileBytes(dir / "b"), "B");
  EXPECT_THROW(MoveFile(At("missing"), At("c")), FileNotFoundError);
  MoveFile(At("a"), At("c"));
  EXPECT_FALSE(There(dir / "a"));
  EXPECT_EQ(ReadFileBytes(dir / "c"), "A");
}

TEST_F(FileOperationsTest, ForceMoveFile) {
  WriteFileBytes(dir / "new", "new content");
  WriteFileBytes(dir / "old", "old content");
  // Read before the move, because the name "new" is gone afterwards.
  const ino_t moved = InodeOf(dir / "new");
  ForceMoveFile(At("new"), At("old"));
  // Renamed over the old file in one step, not deleted and copied.
  EXPECT_EQ(InodeOf(dir / "old"), moved);
  EXPECT_EQ(ReadFileBytes(dir / "old"), "new content");
  EXPECT_FALSE(There(dir / "new"));

  ForceDirectoryExistenceUnchecked(At("d"));
  WriteFileBytes(dir / "f", "x");
  // Whichever side the directory is on, the exception names the directory: d as the target here,
  // and d as the source in the next block.
  try {
    ForceMoveFile(At("f"), At("d"));
    ADD_FAILURE();
  } catch (const DirectoryFoundError& e) {
    EXPECT_EQ(AsStringView(e.LocationText()), dir / "d");
  }
  try {
    ForceMoveFile(At("d"), At("f"));
    ADD_FAILURE();
  } catch (const DirectoryFoundError& e) {
    EXPECT_EQ(AsStringView(e.LocationText()), dir / "d");
  }
  ForceDirectoryExistenceUnchecked(At("e"));
  ForceMoveFile(At("d"), At("e"));  // an empty directory is replaced
  EXPECT_FALSE(There(dir / "d"));
  EXPECT_THROW(ForceMoveFile(At("missing"), At("f")), FileNotFoundError);
}

TEST_F(FileOperationsTest, CopiesKeepTheTimeAndLeaveNoTemporaryBehind) {
  WriteFileBytes(dir / "src", std::string(200000, 's'));
  ::chmod((dir / "src").c_str(), 0600);
  // The time is set in seconds and read back in microseconds: 1500000000 becomes 1500000000000000.
  SetMtime(dir / "src", 1500000000);
  CopyFile(At("src"), At("dst"));
  EXPECT_EQ(ReadFileBytes(dir / "dst"), std::string(200000, 's'));
  EXPECT_EQ(ModeOf(dir / "dst"), 0644u);  // the source's permissions are not copied
  EXPECT_EQ(FileStats(At("dst")).GetModificationTime(), 1500000000000000);

  WriteFileBytes(dir / "other", "other");
  // CopyFile refuses an existing target and leaves it whole, still 200000 bytes long. Replacing it
  // takes ForceCopyFile.
  EXPECT_THROW(CopyFile(At("other"), At("dst")), FileExistsError);
  EXPECT_EQ(ReadFileBytes(dir / "dst").size(), 200000u);
  ForceCopyFile(At("other"), At("dst"));
  EXPECT_EQ(ReadFileBytes(dir / "dst"), "other");

  EXPECT_THROW(CopyFile(At("missing"), At("x")), FileNotFoundError);
  EXPECT_THROW(CopyFile(At("other"), At("no/such/dir/x")), FileNotFoundError);
  ForceDirectoryExistenceUnchecked(At("adir"));
  EXPECT_THROW(CopyFile(At("adir"), At("x")), FileNotFoundError);
  // None of the failed copies to x left a file under that name or under a temporary one.
  EXPECT_EQ(Listing(dir.Path()), (std::vector<std::string>{"adir", "dst", "other", "src"}));
}

TEST_F(FileOperationsTest, AFailedCopyLeavesNothingUnderTheFinalName) {
  // A /proc file is a regular file whose end cannot be sought: the copy reads
  // up to the end it finds and then fails on the size it was promised.
  EXPECT_THROW(CopyFile(Loc("/proc/self/status"), At("copy")), FileReadingLoopEndOfFileError);
  EXPECT_TRUE(Listing(dir.Path()).empty());
  WriteFileBytes(dir / "copy", "previous");
  EXPECT_THROW(ForceCopyFile(Loc("/proc/self/status"), At("copy")), FileReadingLoopEndOfFileError);
  // The old content survives a failed forced copy, so the target must not be removed or truncated
  // before the new content is complete.
  EXPECT_EQ(ReadFileBytes(dir / "copy"), "previous");
  EXPECT_EQ(Listing(dir.Path()), (std::vector<std::string>{"copy"}));
}

TEST_F(FileOperationsTest, CopyDirectoryRecursive) {
  ForceDirectoryExistenceUnchecked(At("src/sub"));
  ForceDirectoryExistenceUnchecked(At("elsewhere"));
  WriteFileBytes(dir / "src/a", "a");
  WriteFileBytes(dir / "src/sub/b", "b");
  WriteFileBytes(dir / "target", "t");
  ASSERT_EQ(::symlink((dir / "target").c_str(), (dir / "src/filelink").c_str()), 0);
  ASSERT_EQ(::symlink((dir / "elsewhere").c_str(), (dir / "src/dirlink").c_str()), 0);
  // The missing parent dst is created along the way. A link to a file is followed and becomes a
  // regular file with the target's content, and a link to a directory is left out.
  CopyDirectoryRecursive(At("src"), At("dst/deep"));
  EXPECT_EQ(Listing(dir / "dst/deep"), (std::vector<std::string>{"a", "filelink", "sub"}));
  EXPECT_EQ(ReadFileBytes(dir / "dst/deep/sub/b"), "b");
  EXPECT_EQ(ReadFileBytes(dir / "dst/deep/filelink"), "t");
  struct stat st;
  ASSERT_EQ(::lstat((dir / "dst/deep/filelink").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_THROW(CopyDirectoryRecursive(At("src/a"), At("x")), DirectoryNotFoundError);
}

TEST_F(FileOperationsTest, ModesAndSpace) {
  WriteFileBytes(dir / "f", "x");
  ::chmod((dir / "f").c_str(), 0644);
  // Clearing the write bits turns 0644 into 0444. Setting them again adds 0222 without the umask's
  // 022, which is 0200, and gives back 0644.
  SetReadOnly(At("f"), true);
  EXPECT_EQ(ModeOf(dir / "f"), 0444u);
  SetReadOnly(At("f"), false);
  EXPECT_EQ(ModeOf(dir / "f"), 0644u);  // write bits as far as the umask allows
  // The execute bits 0111 share nothing with the umask 022, so all three are added: 0644 becomes
  // 0755.
  SetExecutable(At("f"), true);
  EXPECT_EQ(ModeOf(dir / "f"), 0755u);
  SetExecutable(At("f"), false);
  EXPECT_EQ(ModeOf(dir / "f"), 0644u);
  SetFileMode(At("f"), 0600);
  EXPECT_EQ(ModeOf(dir / "f"), 0600u);
  EXPECT_THROW(SetFileMode(At("missing"), 0600), FileNotFoundError);

  // Free space on a missing path is answered with -1 and not with an exception, so callers have to
  // test for it.
  EXPECT_EQ(GetFreeSpace(At("missing")), -1);
  EXPECT_GT(GetFreeSpace(Loc(dir.Path())), 0);
}

// Moves between two file systems: the scratch directory and one under
// /dev/shm (a tmpfs on the machines this runs on).
class CrossDeviceMoveTest : public FileOperationsTest {
 protected:
  // The base SetUp runs first so that the umask is saved before a skip can return early. other_ is
  // filled in before the device check, so TearDown removes the new directory even when the test is
  // skipped.
  void SetUp() override {
    FileOperationsTest::SetUp();
    // mkdtemp writes the chosen name over the X's, so it needs a string it may change.
    std::string pattern = "/dev/shm/vlt-test-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) GTEST_SKIP() << "no /dev/shm";
    other_ = pattern;
    struct stat a, b;
    ::stat(dir.Path().c_str(), &a);
    ::stat(other_.c_str(), &b);
    // On a shared file system a rename would succeed, and the copying path these tests are about
    // would not run.
    if (a.st_dev == b.st_dev) GTEST_SKIP() << "/dev/shm is on the same file system";
  }
  void TearDown() override {
    // other_ is still empty when mkdtemp failed, and then there is nothing to remove.
    if (!other_.empty()) std::filesystem::remove_all(other_);
    FileOperationsTest::TearDown();
  }
  FileLocation Other(const std::string& name) const { return Loc(other_ + "/" + name); }
  std::string other_;
};

TEST_F(CrossDeviceMoveTest, RegularFileIsCopiedThenDeleted) {
  WriteFileBytes(dir / "f", "payload");
  SetMtime(dir / "f", 1400000000);
  MoveFile(At("f"), Other("f"));
  EXPECT_FALSE(There(dir / "f"));
  EXPECT_EQ(ReadFileBytes(other_ + "/f"), "payload");
  EXPECT_EQ(FileStats(Other("f")).GetModificationTime(), 1400000000000000);
  // The file stands alone under its final name, with no temporary from the copy beside it.
  EXPECT_EQ(Listing(other_), (std::vector<std::string>{"f"}));
}

TEST_F(CrossDeviceMoveTest, DirectoryTreeIsCopiedThenDeleted) {
  ForceDirectoryExistenceUnchecked(At("d/sub"));
  WriteFileBytes(dir / "d/sub/x", "x");
  MoveFile(At("d"), Other("d"));
  EXPECT_FALSE(There(dir / "d"));
  EXPECT_EQ(ReadFileBytes(other_ + "/d/sub/x"), "x");
}

// Returns the text stored in the link without resolving it. readlink adds no terminating zero, so
// the length has to come from its result.
std::string LinkContents(const std::string& path) {
  char buffer[256];
  const ssize_t n = ::readlink(path.c_str(), buffer, sizeof buffer);
  EXPECT_GE(n, 0) << path << " is no link";
  return n < 0 ? std::string() : std::string(buffer, static_cast<std::size_t>(n));
}

TEST_F(CrossDeviceMoveTest, LinksInsideATreeAreMovedAsLinks) {
  ForceDirectoryExistenceUnchecked(At("d/sub"));
  WriteFileBytes(dir / "d/f", "f");
  WriteFileBytes(dir / "d/sub/x", "x");
  // The targets are relative, so they stay valid in the new place only if their text is carried
  // over unchanged. Reading to-dir/x at the destination below shows that the moved link leads into
  // the moved tree.
  ASSERT_EQ(::symlink("sub", (dir / "d/to-dir").c_str()), 0);
  ASSERT_EQ(::symlink("nowhere", (dir / "d/dangling").c_str()), 0);
  ASSERT_EQ(::symlink("f", (dir / "d/to-file").c_str()), 0);
  ASSERT_EQ(::symlink("../sub", (dir / "d/sub/up").c_str()), 0);

  MoveFile(At("d"), Other("d"));
  EXPECT_FALSE(There(dir / "d"));
  EXPECT_EQ(Listing(other_ + "/d"), (std::vector<std::string>{"dangling", "f", "sub", "to-dir", "to-file"}));
  EXPECT_EQ(LinkContents(other_ + "/d/to-dir"), "sub");
  EXPECT_EQ(LinkContents(other_ + "/d/dangling"), "nowhere");
  EXPECT_EQ(LinkContents(other_ + "/d/to-file"), "f");
  EXPECT_EQ(LinkContents(other_ + "/d/sub/up"), "../sub");
  EXPECT_EQ(ReadFileBytes(other_ + "/d/to-dir/x"), "x");
  EXPECT_EQ(Listing(other_), (std::vector<std::string>{"d"}));
}

TEST_F(CrossDeviceMoveTest, ATreeThatCannotBeMovedWholeStaysWhereItWasAndSaysWhy) {
  // The retries would otherwise wait for real time between attempts. The replaced function is
  // process-wide and is put back after the call.
  const UnixPlatform::internal::RetrySleepFunction previous =
      UnixPlatform::internal::SetRetrySleepFunction([](std::uint32_t) {});
  ForceDirectoryExistenceUnchecked(At("d/sub"));
  WriteFileBytes(dir / "d/a", "a");
  WriteFileBytes(dir / "d/sub/x", "x");
  // A FIFO has no stored content to copy, so one deep in the tree makes the whole move fail,
  // although the regular files around it could be copied.
  ASSERT_EQ(::mkfifo((dir / "d/sub/fifo").c_str(), 0600), 0);

  // Every attempt fails for the FIFO itself; none leaves part of the tree
  // behind for the next attempt to find under the final name.
  EXPECT_EQ(ErrorNumberOf<FileMoveError>([&] { MoveFileWithRetry(At("d"), Other("d")); }), EXDEV);
  UnixPlatform::internal::SetRetrySleepFunction(previous);
  EXPECT_TRUE(Listing(other_).empty());
  EXPECT_EQ(ReadFileBytes(dir / "d/a"), "a");
  EXPECT_EQ(ReadFileBytes(dir / "d/sub/x"), "x");
  EXPECT_TRUE(There(dir / "d/sub/fifo"));
}

TEST_F(CrossDeviceMoveTest, OtherEntriesAreRefusedInsteadOfSilentlyLeftBehind) {
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  // On its own a FIFO is refused with the same EXDEV as inside a tree, and the source stays in
  // place.
  EXPECT_EQ(ErrorNumberOf<FileMoveError>([&] { MoveFile(At("fifo"), Other("fifo")); }), EXDEV);
  EXPECT_TRUE(There(dir / "fifo"));
  EXPECT_FALSE(There(other_ + "/fifo"));
}

TEST_F(CrossDeviceMoveTest, ForceMoveReplacesAcrossFileSystems) {
  WriteFileBytes(dir / "f", "new");
  WriteFileBytes(other_ + "/f", "old");
  // The rename cannot cross file systems, so the old file has to be replaced by a copy. The
  // listing shows one file and no leftover.
  ForceMoveFile(At("f"), Other("f"));
  EXPECT_EQ(ReadFileBytes(other_ + "/f"), "new");
  EXPECT_FALSE(There(dir / "f"));
  EXPECT_EQ(Listing(other_), (std::vector<std::string>{"f"}));
}

}  // namespace
