#include "logging/LogFile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "encoding/DateTime.h"
#include "support/ChildProcesses.h"
#include "support/TestSupport.h"

namespace {

namespace fs = std::filesystem;

// Every fixed path goes under a private root for the test.
class LogFileTest : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("VLT_ROOT", root_.Path().c_str(), 1); }
  void TearDown() override { ::unsetenv("VLT_ROOT"); }

  std::string LogPath() const { return root_.Path() + "/var/log/VLTRelay.log"; }
  std::string Numbered(int n) const { return LogPath() + "_" + std::to_string(n); }
  std::string Read(const std::string& path) const { return testsupport::ReadFileBytes(path); }
  void Put(const std::string& path, const std::string& bytes, long mtime = 0) const {
    testsupport::WriteFileBytes(path, bytes);
    if (mtime != 0) {
      struct timeval times[2] = {{mtime, 0}, {mtime, 0}};
      ASSERT_EQ(::utimes(path.c_str(), times), 0);
    }
  }
  // A log file in the private root with the given limits.
  std::unique_ptr<LogFileStatusUpdater> MakeLog(std::uint32_t sizeLimit, std::int32_t rotationLimit) {
    fs::create_directories(root_.Path() + "/var/log");
    auto log = std::make_unique<LogFileStatusUpdater>(MakeRef(""), 0, 10);
    log->SetPath(MakeRef(DefaultLogFilePath));
    log->SetSizeLimit(sizeLimit);
    log->SetRotationLimit(rotationLimit);
    return log;
  }
  static void Write(LogFileStatusUpdater& log, const std::string& text) { log.WriteLine(MakeRef(text)); }

  testsupport::ScratchDirectory root_;
};

// Strips the date-time stamp of each line ("{t} - {m}\n") after checking it
// reads back as a date-time, and returns the messages.
std::vector<std::string> Messages(const std::string& content) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < content.size()) {
    const std::size_t end = content.find('\n', start);
    EXPECT_NE(end, std::string::npos) << "unterminated line";
    if (end == std::string::npos) break;
    const std::string line = content.substr(start, end - start);
    const std::size_t dash = line.find(" - ");
    EXPECT_EQ(dash, 31u) << line;
    if (dash == std::string::npos) break;
    EXPECT_NO_THROW(DateTime::Parse(MakeRef(line.substr(0, dash)))) << line;
    out.push_back(line.substr(dash + 3));
    start = end + 1;
  }
  return out;
}

TEST_F(LogFileTest, LinesAreStampedAndAppendedUnderTheRoot) {
  fs::create_directories(root_.Path() + "/var/log");
  Put(LogPath(), "");
  auto log = MakeLog(0, 10);
  EXPECT_EQ(AsStringView(log->Path().Ref()), LogPath());
  Write(*log, "Logging (42) - first");
  log->WriteLines({CopiedUString<UTF8>(MakeRef("second")), CopiedUString<UTF8>(MakeRef(""))});
  log->WriteStatus(MakeRef("status"));
  const std::string content = Read(LogPath());
  ASSERT_EQ(content.rfind("STATUS:", 0), std::string::npos);
  const std::size_t statusAt = content.find("STATUS:");
  ASSERT_NE(statusAt, std::string::npos);
  EXPECT_EQ(Messages(content.substr(0, statusAt)), (std::vector<std::string>{"Logging (42) - first", "second", ""}));
  EXPECT_EQ(Messages(content.substr(statusAt + 7)), std::vector<std::string>{"status"});
}

TEST_F(LogFileTest, TwoWritersOfOneFileKeepEachOthersLines) {
  // As when a second relay process logs why it leaves into the running one's file.
  auto running = MakeLog(0, 10);
  auto second = MakeLog(0, 10);
  Write(*running, "one");
  Write(*second, "two");
  Write(*running, "three");
  EXPECT_EQ(Messages(Read(LogPath())), (std::vector<std::string>{"one", "two", "three"}));
}

TEST_F(LogFileTest, TheLineReachingTheLimitEndsTheFileAndTheNumbersCycle) {
  auto log = MakeLog(40, 2);  // a stamped line is 31 + 3 + 6 + 1 = 41 bytes
  Write(*log, "line-0");
  EXPECT_EQ(Messages(Read(Numbered(0))), std::vector<std::string>{"line-0"});
  EXPECT_EQ(Read(LogPath()), "");
  Write(*log, "line-1");
  Write(*log, "line-2");  // with a rotation limit of 2 the cycle is back at _0
  EXPECT_EQ(Messages(Read(Numbered(1))), std::vector<std::string>{"line-1"});
  EXPECT_EQ(Messages(Read(Numbered(0))), std::vector<std::string>{"line-2"});
  EXPECT_FALSE(fs::exists(Numbered(2)));

  // A batch rolls over in the middle just the same.
  auto batch = MakeLog(60, 10);
  batch->WriteLines({CopiedUString<UTF8>(MakeRef("a")), CopiedUString<UTF8>(MakeRef("b")),
                     CopiedUString<UTF8>(MakeRef("c"))});
  // The new object's first roll-over takes the lowest free number: _2.
  EXPECT_EQ(Messages(Read(Numbered(2))), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(Messages(Read(LogPath())), std::vector<std::string>{"c"});
}

TEST_F(LogFileTest, ASizeLimitOfZeroNeverRollsOver) {
  auto log = MakeLog(0, 10);
  for (int i = 0; i < 50; ++i) Write(*log, std::string(100, 'x'));
  EXPECT_EQ(Messages(Read(LogPath())).size(), 50u);
  EXPECT_FALSE(fs::exists(Numbered(0)));
}

TEST_F(LogFileTest, TheFirstRollOverContinuesTheCycleOfEarlierRuns) {
  fs::create_directories(root_.Path() + "/var/log");
  // _0 to _9 all present, _4 the oldest (and _7 as old: the lower number wins).
  for (int n = 0; n < 10; ++n) Put(Numbered(n), "old " + std::to_string(n), n == 4 || n == 7 ? 1000000 : 2000000);
  auto log = MakeLog(1, 10);  // every line rolls over
  for (const char* text : {"to-4", "to-5", "to-6", "to-7", "to-8", "to-9", "to-0"}) Write(*log, text);
  for (int n : {4, 5, 6, 7, 8, 9, 0}) {
    EXPECT_EQ(Messages(Read(Numbered(n))), std::vector<std::string>{"to-" + std::to_string(n)});
  }
  EXPECT_EQ(Read(Numbered(1)), "old 1");
}

TEST_F(LogFileTest, TheFirstRollOverTellsFilesOfOneSecondApartByTheirNanoseconds) {
  fs::create_directories(root_.Path() + "/var/log");
  // Rolled within one second, in the order 2, 3, 4, 0, 1 (what a restart
  // after several quick roll-overs finds); and, for a clock too coarse to
  // tell some of them apart, runs of equal times in that order.
  struct Case {
    std::vector<long> nanoseconds;  // of _0 to _4
    int replaced;
  };
  const Case cases[] = {
      {{400, 500, 100, 200, 300}, 2},
      {{400, 500, 100, 100, 300}, 2},
      {{100, 500, 300, 300, 100}, 4},  // the run 4, 0 wraps round
      {{100, 100, 100, 100, 100}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.replaced);
    for (int n = 0; n < 5; ++n) {
      Put(Numbered(n), "old " + std::to_string(n));
      const struct timespec times[2] = {{1700000000, c.nanoseconds[n]}, {1700000000, c.nanoseconds[n]}};
      ASSERT_EQ(::utimensat(AT_FDCWD, Numbered(n).c_str(), times, 0), 0);
    }
    auto log = MakeLog(1, 5);  // one line past the limit
    Write(*log, "new");
    for (int n = 0; n < 5; ++n) {
      if (n == c.replaced) {
        EXPECT_EQ(Messages(Read(Numbered(n))), std::vector<std::string>{"new"});
      } else {
        EXPECT_EQ(Read(Numbered(n)), "old " + std::to_string(n));
      }
    }
  }
}

TEST_F(LogFileTest, RestartsAfterAKillReplaceTheOldestRolledFile) {
  constexpr int kRotation = 8;
  // The first line of each rolled file, as (round, line): which lines the
  // file holds.
  using Key = std::pair<int, int>;
  const auto rolled = [&] {
    std::set<Key> keys;
    for (int n = 0; n < kRotation; ++n) {
      if (!fs::exists(Numbered(n))) continue;
      const std::string content = Read(Numbered(n));
      int round = 0, line = 0;
      const std::size_t at = content.find(" - L");
      if (at != std::string::npos && std::sscanf(content.c_str() + at, " - L%d:%d", &round, &line) == 2) {
        keys.insert({round, line});
      }
    }
    return keys;
  };
  fs::create_directories(root_.Path() + "/var/log");
  int round = 0;
  std::set<Key> before = rolled();
  testsupport::KillAtRandomMoments(
      60, 9,
      [&](const std::function<void()>& step) {
        // A new process, as after a restart: about three lines to a file.
        LogFileStatusUpdater log(MakeRef(DefaultLogFilePath), 100, kRotation);
        for (int line = 0;; ++line) {
          log.WriteLine(MakeRef("L" + std::to_string(round) + ":" + std::to_string(line)));
          step();
        }
      },
      [&](int r) {
        const std::set<Key> after = rolled();
        // Whatever was replaced must be older than whatever stayed.
        std::optional<Key> newestGone, oldestKept;
        for (const Key& k : before) {
          if (after.count(k) == 0) {
            newestGone = std::max(newestGone.value_or(k), k);
          } else {
            oldestKept = std::min(oldestKept.value_or(k), k);
          }
        }
        if (newestGone && oldestKept) {
          EXPECT_LT(*newestGone, *oldestKept) << "round " << r << ": a newer rolled file was replaced";
        }
        before = after;
        round = r + 1;
      });
}

TEST_F(LogFileTest, TheFirstRollOverPrefersAFreeNumberToAnOldFile) {
  fs::create_directories(root_.Path() + "/var/log");
  for (int n : {0, 1, 2, 4}) Put(Numbered(n), "old", n == 4 ? 1000000 : 2000000);
  auto log = MakeLog(1, 10);
  Write(*log, "to-3");
  Write(*log, "to-4");
  EXPECT_EQ(Messages(Read(Numbered(3))), std::vector<std::string>{"to-3"});
  EXPECT_EQ(Messages(Read(Numbered(4))), std::vector<std::string>{"to-4"});
}

TEST_F(LogFileTest, ARotationLimitOfOneAlwaysReplacesTheSameFile) {
  auto log = MakeLog(1, 1);
  log->SetRotationLimit(0);  // ignored
  Write(*log, "a");
  Write(*log, "b");
  EXPECT_EQ(Messages(Read(Numbered(0))), std::vector<std::string>{"b"});
  EXPECT_FALSE(fs::exists(Numbered(1)));
}

TEST_F(LogFileTest, AnExistingFilePastTheLimitIsAppendedToAndRolledOverAtOnce) {
  fs::create_directories(root_.Path() + "/var/log");
  Put(LogPath(), std::string(500, 'o'));
  auto log = MakeLog(100, 10);
  Write(*log, "next");
  const std::string rolled = Read(Numbered(0));
  EXPECT_EQ(rolled.substr(0, 500), std::string(500, 'o'));
  EXPECT_EQ(Messages(rolled.substr(500)), std::vector<std::string>{"next"});
  EXPECT_EQ(Read(LogPath()), "");
}

TEST_F(LogFileTest, WithoutAFileLinesGoToStandardErrorUntilTheFileCanBeOpened) {
  LogFileStatusUpdater none(MakeRef(""), 0, 10);
  testing::internal::CaptureStderr();
  Write(none, "x");
  EXPECT_EQ(Messages(testing::internal::GetCapturedStderr()), std::vector<std::string>{"x"});
  EXPECT_FALSE(none.IsOpen());

  // The directory is missing at first; the open is tried again later.
  LogFileStatusUpdater log(MakeRef(DefaultLogFilePath), 0, 10);
  log.SetRetryInterval(0);
  EXPECT_FALSE(log.IsOpen());
  testing::internal::CaptureStderr();
  Write(log, "to stderr");
  EXPECT_EQ(Messages(testing::internal::GetCapturedStderr()), std::vector<std::string>{"to stderr"});
  fs::create_directories(root_.Path() + "/var/log");
  Write(log, "to the file");
  EXPECT_TRUE(log.IsOpen());
  EXPECT_EQ(Messages(Read(LogPath())), std::vector<std::string>{"to the file"});
}

TEST_F(LogFileTest, ALogFileThatDisappearsIsReopenedOnRequest) {
  auto log = MakeLog(0, 10);
  Write(*log, "before");
  fs::rename(LogPath(), LogPath() + ".moved");
  log->RequestReopen();
  EXPECT_TRUE(log->ReopenRequested());
  Write(*log, "after");
  EXPECT_FALSE(log->ReopenRequested());
  EXPECT_EQ(Messages(Read(LogPath())), std::vector<std::string>{"after"});
  EXPECT_EQ(Messages(Read(LogPath() + ".moved")), std::vector<std::string>{"before"});
}

}  // namespace
