#include "forwarding/uploads/UnixFileUploadDataSink.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/files/FileErrors.h"
#include "support/TestSupport.h"

namespace {

std::size_t Entries(const std::string& directory) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(directory)) ++n;
  return n;
}

FileLocation At(const std::string& path) { return FileLocation(MakeRef(path)); }

void Write(UnixPlatform::UnixFileUploadDataSink& sink, const std::string& bytes) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
  sink.ReceiveRange(p, p + bytes.size());
}

TEST(UnixFileUploadDataSink, FileAppearsOnlyWhenCompleteAndNeverReplacesOne) {
  testsupport::ScratchDirectory dir;
  UnixPlatform::UnixFileUploadDataSink sink;
  sink.SetTarget(At(dir / "0000000000000001"));
  sink.Begin();
  Write(sink, std::string(100000, 'a'));
  EXPECT_EQ(Entries(dir.Path()), 0u);
  sink.End();
  sink.Close();
  EXPECT_EQ(testsupport::ReadFileBytes(dir / "0000000000000001"), std::string(100000, 'a'));
  EXPECT_EQ(std::filesystem::status(dir / "0000000000000001").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  // The name is taken: End refuses and the existing file keeps its bytes.
  sink.Begin();
  Write(sink, "other");
  EXPECT_THROW(sink.End(), FileIOError);
  sink.Close();
  EXPECT_EQ(testsupport::ReadFileBytes(dir / "0000000000000001"), std::string(100000, 'a'));

  // An empty result is an empty file.
  sink.SetTarget(At(dir / "0000000000000002"));
  sink.Begin();
  sink.End();
  EXPECT_EQ(testsupport::ReadFileBytes(dir / "0000000000000002"), "");
  EXPECT_EQ(Entries(dir.Path()), 2u);
}

// The descriptors of this process open on unnamed files in `directory`, with
// the bytes each holds on disk. Looking at the files themselves, not at the
// file system's free space, keeps other writers on the machine out of it.
std::vector<std::uintmax_t> UnnamedFilesIn(const std::string& directory) {
  std::vector<std::uintmax_t> held;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
    if (error || target.rfind(directory + "/", 0) != 0 || target.find("(deleted)") == std::string::npos) continue;
    struct stat status {};
    if (::stat(entry.path().c_str(), &status) == 0) held.push_back(static_cast<std::uintmax_t>(status.st_blocks) * 512u);
  }
  return held;
}

TEST(UnixFileUploadDataSink, AbandonedWriteFreesItsSpace) {
  testsupport::ScratchDirectory dir;
  const std::string chunk(1 << 20, 'x');
  {
    UnixPlatform::UnixFileUploadDataSink sink;
    sink.SetTarget(At(dir / "a"));
    sink.Begin();
    for (int i = 0; i < 64; ++i) Write(sink, chunk);
    // The 64 MiB are held by an unnamed file while the write is open ...
    const std::vector<std::uintmax_t> during = UnnamedFilesIn(dir.Path());
    ASSERT_EQ(during.size(), 1u);
    EXPECT_GE(during.front(), std::uintmax_t{64} << 20);
  }
  // ... and nothing holds them once the sink is gone: no name, no descriptor.
  EXPECT_EQ(Entries(dir.Path()), 0u);
  EXPECT_TRUE(UnnamedFilesIn(dir.Path()).empty());
}

TEST(UnixFileUploadDataSink, MissingDirectoryFailsAtBegin) {
  testsupport::ScratchDirectory dir;
  UnixPlatform::UnixFileUploadDataSink sink;
  sink.SetTarget(At(dir / "none/x"));
  EXPECT_THROW(sink.Begin(), FileIOError);
}

// A writer killed at any moment leaves only whole files under their names.
TEST(UnixFileUploadDataSink, KillAtAnyMomentLeavesOnlyWholeFiles) {
  testsupport::ScratchDirectory dir;
  for (int round = 0; round < 20; ++round) {
    const pid_t child = ::fork();
    if (child == 0) {
      UnixPlatform::UnixFileUploadDataSink sink;
      const std::string block(4096, 'k');
      for (int n = 0;; ++n) {
        sink.SetTarget(At(dir / ("r" + std::to_string(round) + "_" + std::to_string(n))));
        sink.Begin();
        for (int i = 0; i < 64; ++i) Write(sink, block);
        sink.End();
        sink.Close();
      }
    }
    ::usleep(static_cast<useconds_t>(2000 + round * 1500));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
  }
  for (const auto& entry : std::filesystem::directory_iterator(dir.Path()))
    EXPECT_EQ(std::filesystem::file_size(entry.path()), 64u * 4096u) << entry.path();
}

}  // namespace
