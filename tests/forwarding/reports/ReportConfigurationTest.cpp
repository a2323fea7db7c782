#include "forwarding/reports/PostResultsConfiguration.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "forwarding/reports/BackoffTimer.h"
#include "forwarding/reports/ReportDecryptionKeys.h"
#include "forwarding/reports/ReportStorage.h"
#include "forwarding/reports/ReportTestSupport.h"
#include "forwarding/reports/ScopedTimingLog.h"
#include "foundation/errors/LogSeam.h"
#include "settings/WellKnownLocations.h"

using namespace reporttest;

namespace {

std::string Path(const FileLocation& location) { return std::string(AsStringView(location.Text().Ref())); }
std::string Name(const FileLocation& location) { return std::string(AsStringView(location.GetName().Text().Ref())); }

TEST(PostResultsConfiguration, DefaultsFollowTheStoragePath) {
  ReportRoot root;
  PostResultsConfiguration configuration;
  EXPECT_EQ(Path(configuration.GetDataDirectory()), root.DataDirectory());
  EXPECT_EQ(Path(configuration.GetFastDataDirectory()), root.Storage() + "/IngestorData/FastBufferDir");
  EXPECT_EQ(Path(configuration.GetForwardingBufferDirectory()), root.BufferDirectory());
  EXPECT_EQ(Path(configuration.GetTemporaryDirectory()), root.DataDirectory() + "/TemporaryDir");
  EXPECT_EQ(configuration.BufferDirectoryMaxSize(), 3145728u);
  EXPECT_EQ(configuration.BufferDirectoryMaxCount(), 10000u);
  EXPECT_EQ(configuration.BodyReadTimeout(), 300 * OneSecond);
  EXPECT_EQ(configuration.GetPostTimeout(), 600 * OneSecond);
  EXPECT_EQ(configuration.GetResultTimeLimit(), 3 * OneSecond);
  EXPECT_FALSE(configuration.GetCarbonCopyPath());
  EXPECT_FALSE(configuration.NextRawCarbonCopyFile());
  EXPECT_FALSE(configuration.GetEncryptionCertificate());  // no key loaded
}

TEST(PostResultsConfiguration, SettingsAndTheirFallbacks) {
  ReportRoot root({{"Software\\Veltro\\Keystone Server\\PostResults", {{"TimeoutSeconds", "soon"},
                                                                       {"BufferDirectoryMaxCount", "7"}}},
                   ReportRoot::Relay("PostResults", "PostTimeoutSeconds", "0")});
  PostResultsConfiguration configuration;
  EXPECT_EQ(configuration.BodyReadTimeout(), 300 * OneSecond);
  EXPECT_EQ(configuration.BufferDirectoryMaxCount(), 7u);
  EXPECT_EQ(configuration.GetPostTimeout(), 0);

  relaytest::PrivateRoot empty;  // no StoragePath at all
  EXPECT_THROW(PostResultsConfiguration(), MissingRegistrySetting);
}

TEST(PostResultsConfiguration, NumberedFilesContinueAfterTheLargestName) {
  testsupport::ScratchDirectory dir;
  for (const char* name : {"000000000000002a", "00000000000000ff.tmp", "zz", "0000000000000010"})
    testsupport::WriteFileBytes(dir / name, "x");
  NumberedFileDirectory numbered(FileLocation(MakeRef(dir.Path())));
  EXPECT_EQ(Name(numbered.NextFile()), "0000000000000100");
  EXPECT_EQ(Name(numbered.NextFile()), "0000000000000101");
  testsupport::ScratchDirectory empty;
  EXPECT_EQ(Name(NumberedFileDirectory(FileLocation(MakeRef(empty.Path()))).NextFile()), "0000000000000001");
}

TEST(PostResultsConfiguration, TemporaryDirectoriesGoRoundRobin) {
  ReportRoot root;
  PostResultsConfiguration configuration;
  configuration.PrepareTemporaryDirectory();
  const std::string first = Name(configuration.NextTemporaryDirectory());
  for (int i = 1; i < 256; ++i) configuration.NextTemporaryDirectory();
  EXPECT_EQ(Name(configuration.NextTemporaryDirectory()), first);
  struct stat s {};
  EXPECT_EQ(::stat((root.DataDirectory() + "/TemporaryDir/ff").c_str(), &s), 0);
}

TEST(PostResultsConfiguration, AnUnusableCarbonCopyIsLoggedOnce) {
  ReportRoot root;
  testsupport::WriteFileBytes(root.Root() / "file", "not a directory");
  root.Configure({{"Software\\Veltro\\Keystone Server\\PostResults", {{"CarbonCopyPath", root.Root() / "file/copies"}}}});
  relaytest::CapturedLog log;
  PostResultsConfiguration first;
  PostResultsConfiguration second;
  EXPECT_FALSE(second.GetCarbonCopyPath());
  int lines = 0;
  for (const std::string& line : log.Lines()) lines += line.find("A problem occurred enabling carbon copy: ") != std::string::npos;
  EXPECT_EQ(lines, 1);
  ResetCarbonCopyCache();
}

TEST(ReportDecryptionKeys, LoadsWhatItCanAndSeesChanges) {
  ReportRoot root;
  const std::string keys = root.KeysDirectory();
  MakeDirectories(FileLocation(MakeRef(keys)), 0700);
  const testsupport::TestCertificate pair = MakeRSACertificate(root.Root() / "pair");
  testsupport::WriteFileBytes(keys + "/a.pvk",
                              testsupport::ReadFileBytes(pair.key) + testsupport::ReadFileBytes(pair.certificate));
  testsupport::WriteFileBytes(keys + "/b.pvk", "garbage");
  testsupport::WriteFileBytes(keys + "/c.key", "ignored");
  ::chmod((keys + "/a.pvk").c_str(), 0600);
  relaytest::CapturedLog log;
  DecryptionKeyList list;
  LoadDecryptionKeys(list, GetEncryptionKeysDirectory());
  EXPECT_EQ(list.size(), 1u);
  int failures = 0;
  for (const std::string& line : log.Lines())
    failures += line.rfind("critical: Could not load encryption key from " + keys + "/b.pvk: ", 0) == 0;
  EXPECT_EQ(failures, 1);

  // The files above were written within one tick of the file system's
  // clock; an hour back, the rewrite below is sure to carry a later time.
  const auto earlier = std::filesystem::file_time_type::clock::now() - std::chrono::hours(1);
  for (const auto& entry : std::filesystem::directory_iterator(keys))
    std::filesystem::last_write_time(entry.path(), earlier);
  std::filesystem::last_write_time(keys, earlier);
  KeyDirectoryWatcher watcher(GetEncryptionKeysDirectory());
  EXPECT_FALSE(watcher.HasChanged());
  testsupport::WriteFileBytes(keys + "/b.pvk", "still garbage, rewritten in place");
  EXPECT_TRUE(watcher.HasChanged());
  EXPECT_FALSE(watcher.HasChanged());
}

TEST(ReportDecryptionKeys, EachReportSeesTheKeysOfItsMoment) {
  ReportRoot root;
  PostResultsConfiguration configuration;  // makes the empty keys directory
  const std::string keys = root.KeysDirectory();
  EXPECT_TRUE(configuration.GetDecryptionKeys().empty());
  // Times an hour apart, so each change moves the latest time for sure.
  const auto hourAgo = std::filesystem::file_time_type::clock::now() - std::chrono::hours(1);
  const auto now = hourAgo + std::chrono::hours(1);
  std::filesystem::last_write_time(keys, hourAgo);
  EXPECT_TRUE(configuration.GetDecryptionKeys().empty());

  const testsupport::TestCertificate pair = MakeRSACertificate(root.Root() / "pair");
  testsupport::WriteFileBytes(keys + "/a.pvk",
                              testsupport::ReadFileBytes(pair.key) + testsupport::ReadFileBytes(pair.certificate));
  std::filesystem::last_write_time(keys + "/a.pvk", now);
  EXPECT_EQ(configuration.GetDecryptionKeys().size(), 1u);
  EXPECT_EQ(configuration.GetDecryptionKeys().size(), 1u);

  std::filesystem::remove(keys + "/a.pvk");
  std::filesystem::last_write_time(keys, now + std::chrono::hours(1));
  EXPECT_TRUE(configuration.GetDecryptionKeys().empty());
  // A directory that went away is made again, empty.
  std::filesystem::remove_all(keys);
  EXPECT_TRUE(configuration.GetDecryptionKeys().empty());
  EXPECT_TRUE(std::filesystem::is_directory(keys));
}

TEST(BackoffTimer, WaitsGrowWhileFailingAndResetOnSuccess) {
  // Random(x) = x - 1: the largest draw.
  BackoffTimer timer(6 * OneSecond, 3600 * OneSecond, 3 * OneSecond, 0, 0, [](std::int64_t x) { return x - 1; });
  EXPECT_EQ(timer.NextTime(), 3 * OneSecond - (3 * OneSecond / 16 - 1));
  timer.Failed(10 * OneSecond);  // first failure: minimum plus up to half of it
  EXPECT_EQ(timer.NextTime(), 10 * OneSecond + 6 * OneSecond + 3 * OneSecond - 1);
  timer.Failed(19 * OneSecond);  // e = 9 s: between 11.25 s and 15.75 s
  EXPECT_EQ(timer.NextTime(), 19 * OneSecond + 15750000 - 1);
  timer.Failed(5 * OneSecond);  // older than the last event: ignored
  EXPECT_EQ(timer.NextTime(), 19 * OneSecond + 15750000 - 1);
  timer.Succeeded(40 * OneSecond);
  EXPECT_EQ(timer.NextTime(), 43 * OneSecond - (3 * OneSecond / 16 - 1));
  timer.EnsureDelay(100 * OneSecond);
  EXPECT_EQ(timer.NextTime(), 106 * OneSecond - 1);
}

class TimingSink : public LogSink {
 public:
  explicit TimingSink(bool timing) : timing_(timing) {}
  bool IsEnabled(UStringRef<UTF8> category) override { return timing_ || AsStringView(category) != "timing"; }
  void Dispatch(UStringRef<UTF8> category, UStringRef<UTF8> message, bool) override {
    lines.push_back(std::string(AsStringView(category)) + "|" + std::string(AsStringView(message)));
  }
  std::vector<std::string> lines;

 private:
  bool timing_;
};

TEST(ScopedTimingLog, NestsItsLinesAndReportsWholeMilliseconds) {
  for (const bool timing : {true, false}) {
    SCOPED_TRACE(timing);
    auto sink = std::make_shared<TimingSink>(timing);
    auto previous = InstallLogSink(sink);
    ScopedTimingLog::SetElapsedForTesting([] { return TimeInterval(2999); });
    const std::int32_t level = LogNestingLevel();
    {
      ScopedTimingLog a("A");
      {
        ScopedTimingLog b(MakeRef("B"));
        EXPECT_EQ(LogNestingLevel(), level + 2);
        LogMessage("critical") << "inside";
      }
    }
    EXPECT_EQ(LogNestingLevel(), level);
    ScopedTimingLog::SetElapsedForTesting({});
    InstallLogSink(previous);
    if (timing) {
      EXPECT_EQ(sink->lines, (std::vector<std::string>{"timing|Entering A", "timing|  Entering B",
                                                       "critical|    inside", "timing|  Exiting B (2 ms)",
                                                       "timing|Exiting A (2 ms)"}));
    } else {
      EXPECT_EQ(sink->lines, std::vector<std::string>{"critical|    inside"});
    }
  }
}

}  // namespace
