#include "relay/SystemService.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "ProcessSupport.h"
#include "support/TestSupport.h"

namespace {

using namespace relaytest;

TEST(SystemService, OnlyAnArgumentThatIsExactlyNoServiceKeepsTheForeground) {
  struct Case {
    std::vector<std::string> arguments;
    bool foreground;
  };
  const Case cases[] = {
      {{"VLTRelay"}, false},
      {{"VLTRelay", "-noservice"}, true},
      {{"VLTRelay", "-v", "-noservice", "x"}, true},
      {{"-noservice"}, true},  // the program name counts too
      {{"VLTRelay", "-noservicex"}, false},
      {{"VLTRelay", "-NOSERVICE"}, false},
      {{"VLTRelay", "--noservice"}, false},
      {{"VLTRelay", "-noservice "}, false},
  };
  for (const Case& c : cases) {
    std::vector<std::string> copies = c.arguments;
    std::vector<char*> argv;
    for (std::string& a : copies) argv.push_back(a.data());
    EXPECT_EQ(HasNoServiceArgument(static_cast<int>(argv.size()), argv.data()), c.foreground) << copies.back();
  }
}

// The probe runs the real service shell around a run function that reports
// into a file and waits for the stop event.
class ServiceProbe : public ::testing::Test {
 protected:
  pid_t Start(std::vector<std::string> arguments, std::map<std::string, std::optional<std::string>> environment = {},
              int inherited = -1) {
    environment["VLT_PROBE_REPORT"] = report_;
    ProcessOptions options{std::move(arguments), std::move(environment), output_, inherited, std::nullopt};
    return StartProcess(VLT_SERVICE_PROBE, options);
  }
  // Whether the report holds the text (a whole line, or the start of one).
  bool Reported(const std::string& text) {
    return EventuallyTrue([&] { return Contains("\n" + ReadIfThere(report_), "\n" + text); });
  }
  pid_t ReportedPid() {
    if (!Reported("pid ")) return -1;
    const std::string text = ReadIfThere(report_);
    return static_cast<pid_t>(std::stol(text.substr(text.find("pid ") + 4)));
  }

  testsupport::ScratchDirectory dir_;
  const std::string report_ = dir_ / "report";
  const std::string output_ = dir_ / "output";
};

TEST_F(ServiceProbe, InTheForegroundTermStopsItOnceWithTheCriticalLineAndExitStatusZero) {
#ifdef __SANITIZE_THREAD__
  // ThreadSanitizer runs a signal handler late, at the receiving thread's
  // next library call; of the three signals sent here back to back, the stop
  // then sometimes never reaches the handler (about one run in three: nothing
  // pending in the kernel, nothing written to the signal pipe). The ordinary
  // build delivers it every time.
  GTEST_SKIP() << "ThreadSanitizer sometimes never runs the handler of the last of three quick signals";
#endif
  const pid_t pid = Start({"-noservice"});
  ASSERT_EQ(ReportedPid(), pid) << "stays the same process";
  // Neither of these may end the process.
  ::kill(pid, SIGPIPE);
  ::kill(pid, SIGALRM);
  ::kill(pid, SIGTERM);
  EXPECT_EQ(WaitForExit(pid), 0);
  EXPECT_TRUE(Contains(ReadIfThere(report_), "stopped\n"));
  EXPECT_EQ(Occurrences(ReadIfThere(output_), "VLT Relay received stop request"), 1u);
}

TEST_F(ServiceProbe, HangUpIsIgnoredWithOneLineEachTime) {
  const pid_t pid = Start({"-noservice"});
  ASSERT_EQ(ReportedPid(), pid);
  for (std::size_t sent = 1; sent <= 2; ++sent) {
    ::kill(pid, SIGHUP);
    EXPECT_TRUE(EventuallyTrue([&] {
      return Occurrences(ReadIfThere(output_), "VLT Relay ignored SIGHUP (SIGTERM stops it)") == sent;
    })) << ReadIfThere(output_);
  }
  EXPECT_FALSE(Contains(ReadIfThere(report_), "stopped"));
  EXPECT_EQ(SignalAndWaitForExit(pid, SIGTERM), 0);
  EXPECT_TRUE(Contains(ReadIfThere(report_), "stopped\n"));
}

TEST_F(ServiceProbe, InterruptStopsItTooAndFinishedChildrenAreReaped) {
  const pid_t pid = Start({"-noservice"}, {{"VLT_PROBE_CHILD", "1"}});
  ASSERT_TRUE(Reported("pid "));
  EXPECT_TRUE(Reported("reaped")) << ReadIfThere(report_);
  ::kill(pid, SIGINT);
  EXPECT_EQ(WaitForExit(pid), 0);
  EXPECT_TRUE(Contains(ReadIfThere(output_), "VLT Relay received stop request"));
}

TEST_F(ServiceProbe, WithoutNoServiceItDetachesIntoADaemonOnNullStreamsAtTheRoot) {
  // A descriptor the daemon must not inherit.
  const std::string marker = dir_ / "inherited";
  const int inherited = ::open(marker.c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(inherited, 0);
  const pid_t invoker = Start({"-service"}, {}, inherited);
  ::close(inherited);
  EXPECT_EQ(WaitForExit(invoker), 0);

  const pid_t daemon = ReportedPid();
  ASSERT_GT(daemon, 0);
  EXPECT_NE(daemon, invoker);
  const std::string proc = "/proc/" + std::to_string(daemon);
  EXPECT_EQ(std::filesystem::read_symlink(proc + "/cwd").string(), "/");
  EXPECT_NE(::getsid(daemon), ::getsid(0)) << "a session of its own";
  EXPECT_NE(::getsid(daemon), daemon) << "not a session leader, so it never gets a terminal again";
  std::set<std::string> targets;
  for (const auto& entry : std::filesystem::directory_iterator(proc + "/fd")) {
    const std::string fd = entry.path().filename().string();
    const std::string target = std::filesystem::read_symlink(entry.path()).string();
    if (fd == "0" || fd == "1" || fd == "2") {
      EXPECT_EQ(target, "/dev/null") << fd;
    } else {
      targets.insert(target);
    }
  }
  EXPECT_EQ(targets.count(marker), 0u) << "inherited descriptors are closed";
  for (const std::string& target : targets) EXPECT_EQ(target.rfind("pipe:", 0), 0u) << target;

  ::kill(daemon, SIGTERM);
  EXPECT_TRUE(Reported("stopped"));
  // Ended: gone, or a zombie of whichever process adopted it.
  EXPECT_TRUE(EventuallyTrue([&] {
    const std::string stat = ReadIfThere(proc + "/stat");
    return stat.empty() || Contains(stat, ") Z ");
  }));
}

}  // namespace
