// The real VLTRelay executable, started in the foreground on a private
// VLT_ROOT with its own configuration and storage directory.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "ProcessSupport.h"
#include "platform/FileWriteLock.h"
#include "support/TestSupport.h"

namespace {

using namespace relaytest;

class RelayEndToEnd : public ::testing::Test {
 protected:
  RelayEndToEnd() {
    std::filesystem::create_directories(root_ / "var/log");
    std::filesystem::create_directories(Storage());
    WriteConfig(true);
  }

  std::string Storage() const { return root_ / "var/opt/VLTRelay"; }
  std::string Log() const { return ReadIfThere(root_ / "var/log/VLTRelay.log"); }

  void WriteConfig(bool withStoragePath) const {
    std::string text = "[Software\\Veltro\\Keystone Server\\GlobalOptions]\n";
    if (withStoragePath) text += "StoragePath = " + Storage() + "\n";
    testsupport::WriteFileBytes(root_ / "var/opt/VLTRelay/vltrelay.config", text);
  }

  // What a run killed in the middle of writing leaves in the temporary
  // directory, beside a file that is not the relay's.
  void LeaveTemporaryFiles() const {
    std::filesystem::create_directories(root_ / "tmp");
    testsupport::WriteFileBytes(root_ / "tmp/veltroAb3dE9", "half a download");
    testsupport::WriteFileBytes(root_ / "tmp/keep.txt", "not ours");
  }

  pid_t StartRelay(bool withMasthead, const std::string& output) {
    ProcessOptions options;
    options.arguments = {"-noservice"};
    options.environment["VLT_ROOT"] = root_.Path();
    options.environment["VLTClientActionMastheadPath"] =
        withMasthead ? std::optional<std::string>(root_ / "actionsite.afxm") : std::nullopt;
    options.outputFile = output;
    return StartProcess(VLT_RELAY_BINARY, options);
  }
  int RunRelay(bool withMasthead = false) { return WaitForExit(StartRelay(withMasthead, Output())); }
  std::string Output() const { return root_ / "output"; }

  // The positions of the lines in the log, in order; npos for a missing one.
  static std::vector<std::size_t> Positions(const std::string& log, const std::vector<std::string>& lines) {
    std::vector<std::size_t> at;
    for (const std::string& line : lines) at.push_back(log.find(line));
    return at;
  }

  testsupport::ScratchDirectory root_;
};

TEST_F(RelayEndToEnd, StartUpLogsItsLinesInOrderAndStopsAtTheMissingMastheadLocation) {
  LeaveTemporaryFiles();
  EXPECT_EQ(RunRelay(), 0);
  const std::string log = Log();
  const std::vector<std::string> lines = {
      " - Veltro Relay version 11.0.7.61 built for ",
      " running on sysname:",
      " - Soft Limit for Max Open Files: ",
      " - Using cURL library - ",
      " - Environment variable VLTClientActionMastheadPath missing.\n",
      " - Unable to determine location of action masthead. Exiting.\n",
  };
  const auto at = Positions(log, lines);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    ASSERT_NE(at[i], std::string::npos) << lines[i] << "\n" << log;
    if (i > 0) {
      EXPECT_LT(at[i - 1], at[i]) << lines[i];
    }
  }
  EXPECT_FALSE(Contains(log, "Error detected during RelayRun()")) << log;

  // Temporary files that a killed run left went once the lock was held;
  // other files of the temporary directory stayed.
  EXPECT_FALSE(std::filesystem::exists(root_ / "tmp/veltroAb3dE9"));
  EXPECT_TRUE(std::filesystem::exists(root_ / "tmp/keep.txt"));

  // The instance lock and the trusted certificates folder are in the storage directory.
  EXPECT_TRUE(std::filesystem::exists(Storage() + "/.VLTServiceRunning.write"));
  EXPECT_TRUE(std::filesystem::exists(Storage() + "/.VLTServiceRunning.read"));
  struct stat folder{};
  ASSERT_EQ(::stat((Storage() + "/TrustedDownloadCerts").c_str(), &folder), 0);
  EXPECT_EQ(folder.st_mode & 0777, 0755u);
}

TEST_F(RelayEndToEnd, WithTheMastheadNamedStartUpGoesOnToTheCryptoLibrary) {
  EXPECT_EQ(RunRelay(true), 0);
  const std::string log = Log();
  EXPECT_TRUE(Contains(log, " - Using cURL library - ")) << log;
  EXPECT_FALSE(Contains(log, "VLTClientActionMastheadPath missing")) << log;
  EXPECT_FALSE(Contains(log, "Unable to determine location of action masthead")) << log;
}

TEST_F(RelayEndToEnd, ASecondInstanceFindsTheLockHeldAndLeavesWithoutTouchingAnything) {
  // This test process plays the running relay.
  FileWriteLock running(FileLocation(MakeRef(Storage() + "/.VLTServiceRunning")), 0);
  ASSERT_TRUE(running.IsHeld());
  LeaveTemporaryFiles();

  EXPECT_EQ(RunRelay(), 0);
  EXPECT_TRUE(Contains(ReadIfThere(Output()), "VLTService is already running.\n"));
  const std::string log = Log();
  EXPECT_TRUE(Contains(log, " - Another instance of VLTRelay is already running! Exiting.\n")) << log;
  EXPECT_FALSE(Contains(log, "Soft Limit for Max Open Files")) << "nothing after the lock runs";
  EXPECT_FALSE(std::filesystem::exists(Storage() + "/TrustedDownloadCerts"));
  EXPECT_TRUE(running.Acquire(0)) << "the running relay's lock is untouched";
  EXPECT_TRUE(std::filesystem::exists(root_ / "tmp/veltroAb3dE9")) << "the running relay's files are untouched";
}

TEST_F(RelayEndToEnd, RelaysStartedTogetherEachEndForOneReasonWithoutWaiting) {
  std::vector<pid_t> relays;
  for (int i = 0; i < 4; ++i) relays.push_back(StartRelay(false, Output()));
  for (pid_t pid : relays) EXPECT_EQ(WaitForExit(pid), 0);
  const std::string log = Log();
  const std::size_t ranOn = Occurrences(log, "Unable to determine location of action masthead. Exiting.");
  const std::size_t leftEarly = Occurrences(log, "Another instance of VLTRelay is already running! Exiting.");
  EXPECT_GE(ranOn, 1u);
  EXPECT_EQ(ranOn + leftEarly, 4u) << log;
  EXPECT_EQ(Occurrences(ReadIfThere(Output()), "VLTService is already running."), leftEarly);
}

TEST_F(RelayEndToEnd, WithoutAStoragePathTheFailureIsLoggedAndNothingIsLocked) {
  WriteConfig(false);
  EXPECT_EQ(RunRelay(), 0);
  const std::string log = Log();
  EXPECT_TRUE(Contains(log, " - Error detected during RelayRun() :Missing configuration setting "
                            "Software\\Veltro\\Keystone Server\\GlobalOptions\\StoragePath\n"))
      << log;
  EXPECT_FALSE(std::filesystem::exists(Storage() + "/.VLTServiceRunning.write"));
}

}  // namespace
