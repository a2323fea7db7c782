// The real VLTRelay as an operator meets it: a damaged database file at
// start, and signals sent by a terminal or a supervisor.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <optional>
#include <random>
#include <string>

#include "RelayProcess.h"

namespace operator_end_to_end_test {

using namespace relaytest;

class OperatorEndToEnd : public RelayProcessTest {
 protected:
  OperatorEndToEnd() {
    InstallClientCertificates();
    WriteMasthead();
    WriteConfig("");
  }

  // A file's worth of bytes that are no database.
  static std::string RandomBytes() {
    std::mt19937 generator(68);
    std::string bytes(8192, '\0');
    for (char& c : bytes) c = static_cast<char>(generator() & 0xFFu);
    return bytes;
  }

  // The exit status of a relay that ends by itself; none when it still runs
  // after the polling bound.
  static std::optional<int> ExitStatusOnItsOwn(pid_t pid) {
    int status = 0;
    if (!EventuallyTrue([&] { return ::waitpid(pid, &status, WNOHANG) == pid; })) {
      ::kill(pid, SIGKILL);
      (void)WaitForExit(pid);
      return std::nullopt;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
};

TEST_F(OperatorEndToEnd, ADamagedDatabaseIsNamedAndOnlyAnIndexIsRebuilt) {
  constexpr const char* Stops = " - Error detected during RelayRun() :file is not a database (SQLite error 0-26) in ";
  struct Case {
    const char* file;  // under the storage folder
    bool servesOn;
    const char* line;  // followed by the file's path
  };
  const Case cases[] = {
      {"ClientRegisterData/registrationlist.db", false, Stops},
      {"Mirror Server/config/DownloadState.db", false, Stops},
      {"Mirror Server/config/DownloadPlugins.db", false, Stops},
      {"wwwrootvlt/mailbox/Mailboxes.db", false, Stops},
      // Indexes of what the relay holds elsewhere: it serves on.
      {"Mirror Server/config/DownloadCache.db", true,
       " - DownloadCache: the index database could not be read: file is not a database (SQLite error 0-26) in "},
      {"SkeinTracker/ClientsFileTracker.db", true,
       " - Failed to initialize the tracker database: file is not a database (SQLite error 0-26) in "},
  };
  // A first run makes every database.
  Start();
  ASSERT_EQ(Stop(), 0);
  const std::string damaged = RandomBytes();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string path = Storage() + "/" + c.file;
    ASSERT_TRUE(std::filesystem::is_regular_file(path));
    testsupport::WriteFileBytes(path, damaged);
    std::filesystem::remove(root_ / "var/log/VLTRelay.log");
    const std::string line = c.line + path;
    if (c.servesOn) {
      Start();
      EXPECT_TRUE(EventuallyLogged(line)) << Log();
      EXPECT_EQ(Stop(), 0);
      EXPECT_EQ(Occurrences(Log(), line), 1u) << Log();
      EXPECT_FALSE(Contains(Log(), "Error detected during RelayRun()")) << Log();
    } else {
      EXPECT_EQ(ExitStatusOnItsOwn(StartProcess(VLT_RELAY_BINARY, RelayOptions())), 1);
      EXPECT_TRUE(Contains(Log(), line + "\n")) << Log();
      EXPECT_FALSE(Contains(Log(), "VLT Relay shutting down")) << Log();
      EXPECT_EQ(testsupport::ReadFileBytes(path), damaged) << "left as it was for the operator";
      std::filesystem::remove(path);  // the next case starts from sound files
    }
  }
  // The damaged index was moved aside, and a new one took its place.
  const std::string cache = Storage() + "/Mirror Server/config/DownloadCache.db";
  EXPECT_EQ(testsupport::ReadFileBytes(cache + ".damaged"), damaged);
  EXPECT_EQ(testsupport::ReadFileBytes(cache).rfind("SQLite format 3", 0), 0u);
}

TEST_F(OperatorEndToEnd, HangUpLeavesTheRelayServingAndTermStillShutsItDown) {
  Start();
  ::kill(pid_, SIGHUP);
  EXPECT_TRUE(EventuallyLogged(" - VLT Relay ignored SIGHUP (SIGTERM stops it)\n")) << Log();
  EXPECT_TRUE(ListensOn(pid_, port_));
  EXPECT_EQ(Stop(), 0);
  EXPECT_TRUE(Contains(Log(), "VLT Relay shutting down")) << Log();
}

}  // namespace operator_end_to_end_test
