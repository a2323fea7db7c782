/*
 * Ages files on disk, runs a cleanup task directly on the test's thread, then checks which files
 * survive and which debug lines were logged. Two tests cover the partial upload folders, where
 * name, depth and age decide; the last covers the configured transient tree, which is cleaned
 * recursively. The fixture supplies a root holding both the folders and the settings, so a setting
 * has to be written before the task runs.
 */
#include "forwarding/uploads/UploadCleanup.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "forwarding/uploads/UploadTestSupport.h"

namespace {

using uploadtest::AgeFile;
using uploadtest::Exists;

class UploadCleanupTest : public ::testing::Test {
 protected:
  std::string Make(const std::string& relative, double hoursOld) {
    const std::string path = root_.Path(relative);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    testsupport::WriteFileBytes(path, "x");
    AgeFile(path, hoursOld);
    return path;
  }
  // Matches the whole line, so a wrong count or folder in the message fails the test.
  bool Logged(relaytest::CapturedLog& log, const std::string& line) {
    for (const std::string& l : log.Lines())
      if (l == "debug: " + line) return true;
    return false;
  }

  uploadtest::UploadRoot root_;
  PostFileOptionsManager options_;
};

TEST_F(UploadCleanupTest, OldPartialUploadsGoOthersStay) {
  // 73 and 71 hours bracket the default limit. The 500-hour files are well past it, so only a
  // missing underscore or the subfolder can spare them.
  const std::string old = Make("up/BufferDir/Temp/_old", 73);
  const std::string young = Make("up/BufferDir/Temp/_young", 71);
  const std::string plain = Make("up/BufferDir/Temp/old-without-underscore", 500);
  const std::string deeper = Make("up/BufferDir/Temp/sub/_deep", 500);
  const std::string console = Make("www/Temp/_console", 100);
  relaytest::CapturedLog log;
  PostFileCleanupTask(options_);
  EXPECT_FALSE(Exists(old));
  EXPECT_FALSE(Exists(console));
  EXPECT_TRUE(Exists(young));
  EXPECT_TRUE(Exists(plain));
  EXPECT_TRUE(Exists(deeper));
  EXPECT_TRUE(Logged(log, "PostFileCleanup : Deleted 1 files from folder '" + root_.Path("up/BufferDir/Temp") + "'"));
  EXPECT_TRUE(Logged(log, "PostFileCleanup : Deleted 1 files from folder '" + root_.Path("www/Temp") + "'"));
  PostFileCleanupTask(options_);
  EXPECT_TRUE(Logged(log, "PostFileCleanup : No files to delete in the folder '" + root_.Path("www/Temp") + "'"));
}

TEST_F(UploadCleanupTest, AgeLimitNeverBelowADay) {
  root_.Set("UploadManager", "CleanupHours", "12");
  // 24 h * 3600 s * 1000000 = 86400000000 microseconds: the 12 configured hours are raised to a
  // day, which is why the 13-hour file stays.
  EXPECT_EQ(PartialUploadAgeLimit(), 86400000000LL);
  const std::string recent = Make("up/BufferDir/Temp/_13h", 13);
  const std::string old = Make("up/BufferDir/Temp/_25h", 25);
  PostFileCleanupTask(options_);
  EXPECT_TRUE(Exists(recent));
  EXPECT_FALSE(Exists(old));
}

TEST_F(UploadCleanupTest, TransientTreeLosesOldFilesKeepsDirectoriesAndNeverFollowsLinks) {
  root_.Set("UploadManager", "TransientDirectory", root_.Path("transient"));
  const std::string deep = Make("transient/inbox/deep/x", 80);
  const std::string fresh = Make("transient/inbox/y", 1);
  // Planted links: to a directory and to a file outside the tree.
  const std::string outsideDir = root_.Path("elsewhere");
  // At 1000 hours both link targets are old enough to delete, so they survive only if links aren't
  // followed.
  const std::string outsideFile = Make("elsewhere/precious", 1000);
  const std::string outsideLone = Make("lonely", 1000);
  std::filesystem::create_directory_symlink(outsideDir, root_.Path("transient/inbox/link"));
  std::filesystem::create_symlink(outsideLone, root_.Path("transient/filelink"));
  relaytest::CapturedLog log;
  PostFileTransientCleanup(options_);
  EXPECT_FALSE(Exists(deep));
  EXPECT_TRUE(Exists(fresh));
  EXPECT_TRUE(std::filesystem::is_directory(root_.Path("transient/inbox/deep")));
  EXPECT_TRUE(Exists(outsideFile));
  EXPECT_TRUE(Exists(outsideLone));
  // The count of 1 is `deep` alone; neither link adds to it.
  EXPECT_TRUE(Logged(log, "PostFileTransientCleanup : Deleted 1 files from folder '" + root_.Path("transient") + "'"));
}

}  // namespace
