/*
 * Runs the relay's start-up steps one at a time against real files, settings and process limits,
 * and checks their return values, logged lines and side effects. The steps differ in how they
 * fail: a certificates folder that cannot be made is only logged, while a missing storage
 * directory throws. The header size limit, the environment and the open file limit outlast a
 * single test, so the tests that change them put them back or open them wide again.
 */
#include "relay/startup/StartupSteps.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "relay/RelayTestSupport.h"
#include "http/server/HTTPHeaderMap.h"
#include "settings/ConfigurationFiles.h"
#include "platform/files/FileErrors.h"
#include "relay/ServiceLock.h"
#include "platform/net/OpenFileLimit.h"

namespace {

TEST(StartupSteps, LimitsAreLoggedAsTheLowThirtyTwoBits) {
  EXPECT_EQ(LimitText(1024), "1024");
  // RLIM_INFINITY has all 64 bits set, so its low half is 4294967295. The next value is 2^32 + 5,
  // of which 5 remains.
  EXPECT_EQ(LimitText(RLIM_INFINITY), "4294967295");
  EXPECT_EQ(LimitText(0x100000005ULL), "5");
}

TEST(StartupSteps, BannerNamesVersionBuildPlatformAndTheRunningSystem) {
  EXPECT_EQ(AsStringView(BannerLine(MakeRef("Unknown")).Ref()),
            std::string("Veltro Relay version 11.0.7.61 built for ") + RelayBuildPlatform + " running on Unknown");
  // This text depends on the machine, so only its fixed parts are checked.
  const std::string running(AsStringView(RunningPlatformText().Ref()));
  EXPECT_EQ(running.rfind("sysname:Linux release:", 0), 0u) << running;
  EXPECT_NE(running.find(" arch:"), std::string::npos);
}

TEST(StartupSteps, ConnectivityTestFileIsCreatedOnceInTheDocumentRoot) {
  testsupport::ScratchDirectory dir;
  // Neither www nor root exists yet, so the step has to create the directories as well as the
  // file.
  const std::string root = dir / "www/root";
  CreateConnectivityTestFile(FileLocation(MakeRef(root)));
  struct stat file{};
  ASSERT_EQ(::stat((root + "/ConnectivityTest").c_str(), &file), 0);
  EXPECT_EQ(file.st_size, 0);
  EXPECT_EQ(file.st_mode & 0777, 0644u);

  // Content put into the file shows that a second call neither truncates nor replaces it.
  testsupport::WriteFileBytes(root + "/ConnectivityTest", "kept");
  CreateConnectivityTestFile(FileLocation(MakeRef(root)));
  EXPECT_EQ(testsupport::ReadFileBytes(root + "/ConnectivityTest"), "kept");
}

TEST(StartupSteps, TrustedCertificatesFolderFailureIsLoggedAndNotFatal) {
  relaytest::CapturedLog log;
  testsupport::ScratchDirectory dir;
  // A regular file stands where a parent directory is needed, so creating the folder fails even
  // for a privileged user.
  testsupport::WriteFileBytes(dir / "plain", "x");
  const std::string folder = dir / "plain/TrustedDownloadCerts";
  EXPECT_NO_THROW(CreateTrustedCertificatesFolder(FileLocation(MakeRef(folder))));
  EXPECT_EQ(log.Lines(), std::vector<std::string>{"critical: Error in creating appCaCert path: " + folder});
}

TEST(StartupSteps, AMissingStorageDirectoryIsAFileErrorNotAnotherRunningRelay) {
  testsupport::ScratchDirectory dir;
  EXPECT_THROW(AcquireServiceRunningLock(FileLocation(MakeRef(dir / "missing"))), FileNotFoundError);
}

TEST(StartupSteps, HeaderSizeLimitComesFromTheSettingInKiB) {
  testsupport::ScratchDirectory root;
  ::setenv("VLT_ROOT", root.Path().c_str(), 1);
  // Settings already read are kept, so they must be dropped whenever VLT_ROOT or the file under it
  // changes.
  ResetConfigFilesForTesting();
  ApplyHeaderSizeLimit();
  // With no configuration file the limit is 800 KiB, which is 819,200 bytes.
  EXPECT_EQ(HTTPHeaderSizeLimit(), 800u * 1024u);
  const std::string path = root / "var/opt/VLTRelay/vltrelay.config";
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  testsupport::WriteFileBytes(path,
                              "[Software\\Veltro\\KeystoneClient\\Settings\\Client\\_VLTRelay_HTTPServer_HeadersSizeLimit]\n"
                              "value = 2\n");
  ResetConfigFilesForTesting();
  ApplyHeaderSizeLimit();
  // The setting counts in KiB: 2 * 1024 = 2048 bytes.
  EXPECT_EQ(HTTPHeaderSizeLimit(), 2048u);
  HTTPHeaderMap headers;
  // The value alone fills the 2,048 bytes, and the one-byte name takes the header past them.
  EXPECT_THROW(headers.Add(MakeRef("X"), MakeRef(std::string(2048, 'v'))), ExceptionPL);
  // The limit holds for the whole process, so it is opened to the largest 32-bit value for the
  // tests that follow.
  SetHTTPHeaderSizeLimit(0xFFFFFFFFu);
  ::unsetenv("VLT_ROOT");
  ResetConfigFilesForTesting();
}

// Started with a soft limit of 1,024 and a hard limit far above it, the
// relay raises the soft limit as far as its connections and transfers need
// and keeps its configured bounds; the bounds in force are published, and
// the one lowering, MaxConnectionsPerClient to a quarter of the
// connections, is said once, nothing of the open file limit.
TEST(StartupSteps, TheOpenFileLimitIsRaisedForTheConfiguredConnections) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  // The step can raise the soft limit no further than the hard one, and this test expects 5,339.
  if (saved.rlim_max != RLIM_INFINITY && saved.rlim_max < 8192) GTEST_SKIP() << "the hard limit leaves no room";
  rlimit lowered = saved;
  lowered.rlim_cur = 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  relaytest::CapturedLog log;
  HTTPServerConfiguration configuration;
  FitConnectionsToOpenFileLimit(configuration);
  rlimit raised{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &raised), 0);
  // Put back before the results are checked, so that a failed check does not leave the process
  // with a changed limit.
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_EQ(raised.rlim_cur, 5339u);
  EXPECT_EQ(raised.rlim_max, saved.rlim_max);
  EXPECT_EQ(configuration.MaxConnections, 2048u);
  // A quarter of 2048 connections is 512, below the configured 1024.
  EXPECT_EQ(configuration.MaxConnectionsPerClient, 512u);
  const std::optional<ConnectionSizing> published = PublishedConnectionSizing();
  ASSERT_TRUE(published);
  EXPECT_EQ(published->bounds, (ConnectionBounds{2048, 512, 1024, 512}));
  // Stays false although the bound for each client went down, so the flag does not stand for that
  // lowering.
  EXPECT_FALSE(published->lowered);
  const std::vector<std::string> lines = log.Lines();
  ASSERT_EQ(lines.size(), 1u) << (lines.empty() ? "" : lines.back());
  EXPECT_EQ(lines.front(),
            "critical: MaxConnectionsPerClient lowered from 1024 to 512: one client address holds at most a "
            "quarter of the 2048 connections in force (MaxConnections)");
}

}  // namespace
