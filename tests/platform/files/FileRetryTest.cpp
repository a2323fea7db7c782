/*
 * Exercises the file retry functions on a scratch directory and checks the three things a caller
 * can observe: the exception, the log entries and the waits between attempts. The fixture swaps
 * the process-wide sleep function for a recorder, so the long schedules run without waiting.
 * Recorder and hook are globals because the sleep function is a plain function pointer and cannot
 * carry state.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "FileTestHelpers.h"
#include "platform/files/FileErrors.h"
#include "platform/files/FileRetry.h"
#include "platform/files/internal/RetryLoop.h"
#include "support/TestSupport.h"

namespace file_retry_test {

namespace {

using filetest::Loc;

class RecordingLog : public FileRetryLog {
 public:
  void RetrySucceeded(UStringRef<UTF8> op, const FileLocation&, const FileLocation* second,
                      std::int32_t n) const override {
    // An entry reads outcome, operation, attempt count, then "+2nd" when a second location was
    // passed, for example "ok MoveFile 3 +2nd".
    calls.push_back("ok " + std::string(AsStringView(op)) + " " + std::to_string(n) + (second ? " +2nd" : ""));
  }
  void RetryFailed(UStringRef<UTF8> op, const FileLocation&, const FileLocation* second,
                   std::int32_t n) const override {
    calls.push_back("failed " + std::string(AsStringView(op)) + " " + std::to_string(n) + (second ? " +2nd" : ""));
  }
  // Mutable because the log interface's callbacks are const.
  mutable std::vector<std::string> calls;
};

// The retry loop's sleeps are recorded instead of slept; a test may hook an
// action to a sleep to change the disk between two attempts.
std::vector<std::uint32_t> g_sleeps;
std::function<void()> g_onSleep;
void RecordSleep(std::uint32_t ms) {
  // Recorded before the hook runs, so inside the hook g_sleeps.size() already counts the current
  // sleep.
  g_sleeps.push_back(ms);
  if (g_onSleep) g_onSleep();
}

class FileRetryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = UnixPlatform::internal::SetRetrySleepFunction(&RecordSleep);
    g_sleeps.clear();
    g_onSleep = nullptr;
  }
  void TearDown() override {
    UnixPlatform::internal::SetRetrySleepFunction(previous_);
    // Test hooks capture the fixture by reference, so the global must not keep one beyond the
    // test.
    g_onSleep = nullptr;
  }
  testsupport::ScratchDirectory dir;
  RecordingLog log;

 private:
  UnixPlatform::internal::RetrySleepFunction previous_ = nullptr;
};

TEST_F(FileRetryTest, FirstAttemptSuccessIsNotLogged) {
  testsupport::WriteFileBytes(dir / "a", "x");
  MoveFileWithRetry(Loc(dir / "a"), Loc(dir / "b"), log);
  EXPECT_TRUE(log.calls.empty());
  EXPECT_TRUE(g_sleeps.empty());
}

TEST_F(FileRetryTest, SuccessOnTheThirdAttemptIsReported) {
  g_onSleep = [&] {
    // The source appears during the second sleep: attempts 1 and 2 fail, attempt 3 finds it.
    if (g_sleeps.size() == 2) testsupport::WriteFileBytes(dir / "a", "late");
  };
  MoveFileWithRetry(Loc(dir / "a"), Loc(dir / "b"), log);
  EXPECT_EQ(log.calls, (std::vector<std::string>{"ok MoveFile 3 +2nd"}));
  EXPECT_EQ(g_sleeps, (std::vector<std::uint32_t>{40, 80}));
  EXPECT_EQ(testsupport::ReadFileBytes(dir / "b"), "late");
}

TEST_F(FileRetryTest, GivesUpAfterNineAttempts) {
  EXPECT_THROW(MoveFileWithRetry(Loc(dir / "missing"), Loc(dir / "b"), log), FileNotFoundError);
  EXPECT_EQ(log.calls, (std::vector<std::string>{"failed MoveFile 9 +2nd"}));
  // Nine attempts have eight gaps, doubling from 40 up to 40 * 128 = 5120; no sleep follows the
  // last failure.
  EXPECT_EQ(g_sleeps, (std::vector<std::uint32_t>{40, 80, 160, 320, 640, 1280, 2560, 5120}));
}

TEST_F(FileRetryTest, EmptyLocationIsNeverRetried) {
  // An empty location raises its own error without a sleep or a log entry, unlike a missing file.
  EXPECT_THROW(DeleteFileWithRetry(FileLocation(), log), EmptyFileLocationError);
  EXPECT_THROW(DeleteRecursiveWithRetry(FileLocation(), log), EmptyFileLocationError);
  EXPECT_TRUE(g_sleeps.empty());
  EXPECT_TRUE(log.calls.empty());
}

TEST_F(FileRetryTest, DeletingWhatIsNotThereReturnsAtOnce) {
  EXPECT_NO_THROW(DeleteRecursiveWithRetry(Loc(dir / "missing"), log));
  EXPECT_NO_THROW(DeleteContentsWithRetry(Loc(dir / "missing"), log));
  EXPECT_TRUE(g_sleeps.empty());
}

TEST_F(FileRetryTest, SetModificationTimeRetriesOnItsOwnSchedule) {
  testsupport::WriteFileBytes(dir / "f", "x");
  FileStats st(Loc(dir / "f"));
  // The stats are taken while the file exists, so the failure comes from setting the time and not
  // from the constructor.
  ASSERT_EQ(::unlink((dir / "f").c_str()), 0);
  EXPECT_THROW(SetModificationTimeWithRetry(st, 0, log), FileNotFoundError);
  EXPECT_EQ(log.calls, (std::vector<std::string>{"failed SetModificationTime 8"}));
  // Eight attempts, seven sleeps, starting at 16; the log entry has no "+2nd" because one location
  // is involved.
  EXPECT_EQ(g_sleeps, (std::vector<std::uint32_t>{16, 32, 64, 128, 256, 512, 1024}));
}

}  // namespace

}  // namespace file_retry_test
