// The two inbox files survive a process killed at any moment while it
// writes them: after the kill each is the old or the new complete file.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <random>
#include <string>

#include "foundation/errors/LogSeam.h"
#include "gather/GatherOptions.h"
#include "gather/GatherState.h"
#include "gather/GatherTestSupport.h"
#include "gather/URLToGatherIDMap.h"

namespace {

class CountingSink : public LogSink {
 public:
  bool IsEnabled(UStringRef<UTF8>) override { return true; }
  void Dispatch(UStringRef<UTF8>, UStringRef<UTF8> message, bool) override {
    if (AsStringView(message).find("corrupted") != std::string_view::npos) ++corrupted;
  }
  int corrupted = 0;
};

class CrashSafetyTest : public GatherRoot {};

// Adds sites and saves both files for ever, writing one byte to `ready`
// after each round.
[[noreturn]] void WriteForEver(const FileLocation& inbox, int ready, int round) {
  GatherOptionsManager options;
  URLToGatherIDMap map(inbox);
  GatherState state(inbox, options, map);
  for (int i = 0;; ++i) {
    const std::string url = "http://parent/site_" + std::to_string(round) + "_" + std::to_string(i);
    const std::uint32_t id = map.GetOrCreateID(MakeRef(url));
    {
      std::lock_guard<std::mutex> hold(state.Mutex());
      SiteStatus& record = state.FindOrAddSiteStatus(id);
      record.committedVersion = static_cast<std::uint32_t>(i);
      record.errorMessage = CopiedUString<UTF8>(MakeRef(std::string(200, 'e')));
      state.Save();
    }
    if (::write(ready, "x", 1) != 1) ::_exit(1);
  }
}

TEST_F(CrashSafetyTest, KilledWritersLeaveWholeFiles) {
  const FileLocation inbox = GetMirrorInboxFolder();
  std::mt19937 random(46);
  std::size_t lastPairs = 0;
  std::size_t lastSites = 0;
  for (int round = 0; round < 24; ++round) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(fds[0]);
      WriteForEver(inbox, fds[1], round);
    }
    ::close(fds[1]);
    // Let the writer finish a few rounds, then kill it wherever it is.
    const int rounds = 1 + static_cast<int>(random() % 4);
    char byte;
    for (int i = 0; i < rounds; ++i) ASSERT_EQ(::read(fds[0], &byte, 1), 1);
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ::close(fds[0]);

    // A damaged map file would start over from an empty map with NextID 1.
    URLToGatherIDMap map(inbox);
    const std::size_t pairs = map.GetAll().size();
    EXPECT_GE(pairs, lastPairs + static_cast<std::size_t>(rounds)) << "round " << round;
    EXPECT_EQ(map.NextID(), pairs + 1) << "round " << round;
    lastPairs = pairs;

    auto sink = std::make_shared<CountingSink>();
    auto previous = InstallLogSink(sink);
    {
      GatherOptionsManager options;
      GatherState state(inbox, options, map);
      std::lock_guard<std::mutex> hold(state.Mutex());
      // The state is saved after the map, so a killed writer may leave its
      // newest site out; every site it reported done is in both files.
      const std::size_t sites = state.SitesUnderLock().size();
      EXPECT_GE(sites, lastSites + static_cast<std::size_t>(rounds)) << "round " << round;
      EXPECT_LE(sites, pairs) << "round " << round;
      lastSites = sites;
    }
    InstallLogSink(previous);
    EXPECT_EQ(sink->corrupted, 0) << "round " << round;
  }
}

}  // namespace
