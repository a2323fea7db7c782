// bench_mirror_report: the mirror request plug-in's XML download report
// over a download state database of ROWS indexed downloads (20 per action).
//
//   bench_mirror_report DIR [ROWS]
//
// Fills DIR/DownloadState.db (left there for the peers of run.sh), then
// times, in this process: building the action list from the database and
// the cache, and writing the XML report plain and zlib-deflated into a sink
// that only counts. Output: "key value" lines (microseconds, bytes); the
// peak resident size in KiB comes last.
#include <sqlite3.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "crypto/setup/CryptoSetup.h"
#include "downloads/cache/DownloadCache.h"
#include "downloads/cache/DownloadSettingsProvider.h"
#include "downloads/cache/DownloadState.h"
#include "downloads/cache/DownloadStateSchema.h"
#include "gather/plugins/MirrorDownloadStatus.h"
#include "gather/plugins/MirrorRequestReports.h"
#include "http/server/HTTPResponseWriter.h"
#include "sites/archives/ZlibFilters.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::uint32_t kPerAction = 20;

long long Since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
}

class BenchSettings : public DownloadSettingsProvider {
 public:
  explicit BenchSettings(const std::string& dir) : dir_(dir) {}
  FileLocation GetDownloadStateDatabaseLocation() const override { return At("/DownloadState.db"); }
  FileLocation GetDownloadsDirectory() const override { return At("/downloads"); }
  FileLocation GetActiveDownloadsDirectory() const override { return At("/downloads/ActiveDownloads"); }
  FileLocation GetProgressFileLocation(const DownloadRequestTarget&) const override { return At("/none"); }
  std::uint32_t GetRetryLimit() const override { return 5; }
  std::int64_t GetRetryInterval() const override { return 600'000'000; }

 private:
  FileLocation At(const std::string& relative) const { return FileLocation(MakeRef(dir_ + relative)); }
  std::string dir_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_mirror_report DIR [ROWS]\n");
    return 2;
  }
  const std::string dir = std::filesystem::absolute(argv[1]).string();
  const std::uint32_t rows = argc > 2 ? static_cast<std::uint32_t>(std::atoi(argv[2])) : 100000;
  std::filesystem::create_directories(dir + "/downloads/ActiveDownloads");
  std::filesystem::create_directories(dir + "/sha1");
  ::setenv("VLT_LIBPATH", "/nonexistent/vlt-bench-module-directory", 1);
  SetFIPSMode(FIPSMode::Off, false);
  BenchSettings settings(dir);
  InitializeDownloadState(settings);
  {
    DownloadState state(settings);
    sqlite3_exec(state.Connection(), "PRAGMA synchronous=OFF", nullptr, nullptr, nullptr);
    for (std::uint32_t action = 1; action <= rows / kPerAction; ++action) {
      DownloadRequestTargetList targets;
      for (std::uint32_t index = 0; index < kPerAction; ++index) {
        targets.emplace_back(action, index,
                             MakeRef("http://software.example.com/packages/" + std::to_string(action) + "/file" +
                                     std::to_string(index) + ".bin"),
                             std::nullopt, 1'000'000 + index);
      }
      state.ReplaceIndexedDownloads(action, targets);
    }
  }
  DownloadCache cache(FileLocation(MakeRef(dir + "/sha1")), FileLocation(MakeRef(dir + "/DownloadCache.db")),
                      1ULL << 30, 0);

  auto start = Clock::now();
  std::vector<DownloadMirrorAction> actions;
  {
    DownloadState state(settings);
    actions = BuildAllActionDownloadStatus(settings, cache, state);
  }
  const long long build = Since(start);

  DataCounter plain;
  start = Clock::now();
  WriteDownloadReportXML(actions, plain);
  const long long writePlain = Since(start);

  DataCounter deflated;
  start = Clock::now();
  {
    ZlibCompressingDataMaker deflate;
    deflate.SetReceiver(deflated);
    WriteDownloadReportXML(actions, deflate);
  }
  const long long writeDeflated = Since(start);

  std::size_t items = 0;
  for (const DownloadMirrorAction& action : actions) items += action.Downloads.size();
  if (items != rows / kPerAction * kPerAction) {
    std::fprintf(stderr, "bench_mirror_report: %zu rows in the report\n", items);
    return 1;
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("rows %zu\nbuild_action_list_us %lld\nwrite_xml_us %lld\nxml_bytes %llu\nwrite_deflated_us %lld\n"
              "deflated_bytes %llu\npeak_rss_kib %ld\n",
              items, build, writePlain, static_cast<unsigned long long>(plain.Count()), writeDeflated,
              static_cast<unsigned long long>(deflated.Count()), usage.ru_maxrss);
  return 0;
}
