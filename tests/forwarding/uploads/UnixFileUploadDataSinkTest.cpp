#include "forwarding/uploads/UnixFileUploadDataSink.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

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

TEST(UnixFileUploadDataSink, AbandonedWriteFreesItsSpace) {
  testsupport::ScratchDirectory dir;
  struct statvfs before {}, during {}, after {};
  const std::string chunk(1 << 20, 'x');
  {
    UnixPlatform::UnixFileUploadDataSink sink;
    sink.SetTarget(At(dir / "a"));
    ::statvfs(dir.Path().c_str(), &before);
    sink.Begin();
    for (int i = 0; i < 64; ++i) Write(sink, chunk);
    ::fsync(0);
    ::statvfs(dir.Path().c_str(), &during);
  }
  ::statvfs(dir.Path().c_str(), &after);
  EXPECT_EQ(Entries(dir.Path()), 0u);
  // The 64 MiB were held while open and are free again (other writers on
  // the machine move the figures a little).
  const double mb = static_cast<double>(before.f_frsize) / 1048576.0;
  EXPECT_GT((static_cast<double>(before.f_bfree) - static_cast<double>(during.f_bfree)) * mb, 32.0);
  EXPECT_LT((static_cast<double>(before.f_bfree) - static_cast<double>(after.f_bfree)) * mb, 32.0);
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
