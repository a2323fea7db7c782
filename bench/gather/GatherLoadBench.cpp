// bench_gather_load: the gather side of the relay under two kinds of load,
// everything in this process against an in-process stand-in parent.
//
//   bench_gather_load herd REQUESTS [PARENT_DELAY_MS]
//       REQUESTS clients (1,000) ask the gather-mirror plug-in, served by the
//       HTTP server core on a loopback port, for one committed site at the
//       same moment. The parent answers the version question after
//       PARENT_DELAY_MS (300), so the requests overlap the question in
//       flight. Counts the version questions the parent received.
//   bench_gather_load queue SITES [ROOT_DELAY_MS] [PASS_DELAY_MS]
//       SITES site gathers (500) are queued at once; the gather loop runs
//       with PASS_DELAY_MS (10) between passes against a root that answers
//       every gather after ROOT_DELAY_MS (2,000). Samples the process's
//       threads and resident memory until the queue is drained and every
//       gather has ended.
//
// Output: "key value" lines.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../tools/parent/StandInParent.h"
#include "BenchLoad.h"
#include "gather/GatherOptions.h"
#include "gather/GatherState.h"
#include "gather/MirrorLayout.h"
#include "gather/URLToGatherIDMap.h"
#include "gather/loop/GatherMain.h"
#include "gather/plugins/VLTGatherMirrorPlugIn.h"
#include "http/client/HTTPRequester.h"
#include "http/server/HTTPPlugIn.h"
#include "http/server/HTTPServer.h"
#include "platform/net/HTTPServerConfiguration.h"
#include "platform/net/ListeningSocket.h"
#include "platform/threads/Event.h"
#include "settings/ConfigurationFiles.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* Site = "http://127.0.0.1:52311/cgi-bin/vxgather/CustomSite_bench";
constexpr const char* VersionPath = "/cgi-bin/zodudiveve/vltgathermirror.exe/-siteversion";
constexpr const char* GatherPath = "/cgi-bin/zodudiveve/VLTGatherMirror.exe";

double Seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// A private VLT_ROOT, set before anything reads a setting; removed when the
// run ends.
class BenchRoot {
 public:
  BenchRoot() {
    char pattern[] = "/tmp/vlt-bench-gather.XXXXXX";
    path_ = ::mkdtemp(pattern);
    ::setenv("VLT_ROOT", path_.c_str(), 1);
    std::filesystem::create_directories(path_ + "/var/opt/VLTRelay");
    std::filesystem::create_directories(path_ + "/storage");
    ResetConfigFilesForTesting();
  }
  ~BenchRoot() { std::filesystem::remove_all(path_); }
  const std::string& Path() const { return path_; }

  // The relay settings: the stand-in as parent (for the version questions
  // and the gathers) and the gather storage in the root.
  void Configure(const standin::StandInParent& parent, const std::string& extraSettings) const {
    const std::string client = "Software\\Veltro\\KeystoneClient\\Settings\\Client\\";
    std::ofstream config(path_ + "/var/opt/VLTRelay/vltrelay.config");
    config << "[Software\\Veltro\\Keystone Server\\GlobalOptions]\nStoragePath = " << path_ << "/storage\n"
           << "[" << client << "__Relay_Control_Server1]\nvalue = " << parent.URL("") << "\n"
           << "[" << client << "_VLTGather_Comm_ParentRelayURL]\nvalue = " << parent.URL(GatherPath) << "\n"
           << extraSettings;
    config.close();
    ResetConfigFilesForTesting();
  }

 private:
  std::string path_;
};

// The status of one GET on a fresh connection; 0 when it broke.
int Get(int fd, const std::string& target) {
  const std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  for (std::size_t at = 0; at < request.size();) {
    const ssize_t n = ::send(fd, request.data() + at, request.size() - at, MSG_NOSIGNAL);
    if (n <= 0) return 0;
    at += static_cast<std::size_t>(n);
  }
  std::string answer;
  char chunk[8192];
  for (ssize_t n; (n = ::recv(fd, chunk, sizeof chunk, 0)) > 0;) answer.append(chunk, static_cast<std::size_t>(n));
  return answer.size() > 12 ? std::atoi(answer.c_str() + 9) : 0;
}

std::size_t CountRequests(standin::StandInParent& parent, const std::string& path) {
  std::size_t n = 0;
  for (const standin::RecordedRequest& r : parent.Requests()) n += r.path == path;
  return n;
}

int RunHerd(std::size_t requests, int parentDelayMs) {
  const BenchRoot root;
  standin::StandInParent parent;
  parent.Answer(VersionPath, {.headers = {{"x-vlt-siteversion", "7"}}, .delay = std::chrono::milliseconds(parentDelayMs)});
  root.Configure(parent, "");
  GatherOptionsManager options;
  URLToGatherIDMap map(GetMirrorInboxFolder());
  GatherState state(GetMirrorInboxFolder(), options, map);
  HTTPRequester requester;
  state.SetParentRequester(&requester);
  // The site is held at version 7, the version the parent is expected to hold.
  const std::uint32_t id = map.GetOrCreateID(MakeRef(Site));
  const FileLocation location = GetSiteMirrorDirectory(GetMirrorSitesFolder(), id, 7, nullptr);
  const std::string folder = location.ToPathString().CStr();
  std::filesystem::create_directories(folder);
  std::ofstream(folder + "/" + MirrorNames::SiteDirList) << "listing\n";
  {
    std::lock_guard<std::mutex> hold(state.Mutex());
    state.FindOrAddSiteStatus(id).Commit(7, ManyVersion(), ExpectedVersion(), location);
  }

  HTTPServerConfiguration configuration;
  configuration.BindAddressList = CopiedUString<UTF8>(MakeRef("127.0.0.1"));
  configuration.PortNumber = 0;
  configuration.ServerRootPath = FileLocation(MakeRef(root.Path()));
  configuration.HttpLogDirectoryPath.reset();
  HTTPPlugInTable plugIns;
  plugIns.Register(std::make_unique<VLTGatherMirrorPlugIn>(options, state, requester, MakeRef("11.0.7.61")));
  Event stop;
  std::vector<ListeningSocket> listeners;
  listeners.emplace_back(IPAddress(MakeRef("127.0.0.1")), configuration);
  HTTPServer server(configuration, plugIns, stop, nullptr, &listeners);
  const int port = listeners.front().LocalPort();
  std::thread serving([&] { server.Run(); });

  std::string target = std::string(GatherPath) + "?url=";
  for (const char c : std::string(Site)) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    const auto byte = static_cast<unsigned char>(c);
    if (std::isalnum(byte) || c == '.' || c == '-' || c == '_') {
      target += c;
    } else {
      target += '%';
      target += kHex[byte >> 4];
      target += kHex[byte & 15];
    }
  }
  std::atomic<std::size_t> answered{0};
  std::atomic<std::size_t> failed{0};
  BenchBarrier go(requests + 1);
  std::vector<std::thread> clients;
  clients.reserve(requests);
  for (std::size_t i = 0; i < requests; ++i) {
    clients.emplace_back([&] {
      const int fd = ConnectLoopback(port);
      go.Arrive();
      const int status = fd < 0 ? 0 : Get(fd, target);
      if (fd >= 0) ::close(fd);
      ++(status == 200 ? answered : failed);
    });
  }
  const auto start = Clock::now();
  go.Arrive();
  for (std::thread& client : clients) client.join();
  const double seconds = Seconds(start);
  stop.Signal();
  serving.join();
  std::printf("requests %zu\nanswered_200 %zu\nfailed %zu\nseconds %.3f\nparent_version_queries %zu\n", requests,
              answered.load(), failed.load(), seconds, CountRequests(parent, VersionPath));
  return failed == 0 ? 0 : 1;
}

// Threads and resident kilobytes of this process.
std::pair<long, long> ThreadsAndMemory() {
  std::ifstream status("/proc/self/status");
  long threads = 0;
  long rss = 0;
  std::string key;
  while (status >> key) {
    if (key == "Threads:") status >> threads;
    if (key == "VmRSS:") status >> rss;
  }
  return {threads, rss};
}

int RunQueue(std::size_t sites, int rootDelayMs, int passDelayMs) {
  const BenchRoot root;
  standin::StandInParent parent;
  parent.SetThreadLimit(static_cast<std::int32_t>(sites + 16));
  // Every gather gets "not yet available" from a slow root.
  parent.AnswerEverything({.status = 404,
                           .headers = {{"x-vlt-gather-mirror-status", "19"}},
                           .body = "not yet",
                           .delay = std::chrono::milliseconds(rootDelayMs)});
  const std::string client = "Software\\Veltro\\KeystoneClient\\Settings\\Client\\";
  const std::string delays = "[" + client + "_VLTGather_Mirror_InactiveLoopDelayMilliseconds]\nvalue = " +
                             std::to_string(passDelayMs) + "\n[" + client +
                             "_VLTGather_Mirror_ActiveLoopDelayMilliseconds]\nvalue = " + std::to_string(passDelayMs) +
                             "\n";
  root.Configure(parent, delays);
  const auto [threadsBefore, rssBefore] = ThreadsAndMemory();
  GatherOptionsManager options;
  URLToGatherIDMap map(GetMirrorInboxFolder());
  GatherState state(GetMirrorInboxFolder(), options, map);
  HTTPRequester requester;
  state.SetParentRequester(&requester);
  for (std::size_t i = 0; i < sites; ++i) {
    const std::string url = "http://127.0.0.1:52311/cgi-bin/vxgather/CustomSite_queued" + std::to_string(i);
    state.QueueSiteGatherRequest(MakeRef(url), ExpectedVersion(), 0, false, nullptr);
  }
  Event stop;
  GatherMainLoop::Work work = GatherMainLoop::SiteGatherWork(options, stop, state, requester);
  // No connectivity test: it would ask the internet.
  work.connectivityTest = [] { return true; };
  std::atomic<std::size_t> started{0};
  std::atomic<std::size_t> running{0};
  std::atomic<std::size_t> mostRunning{0};
  auto gather = std::move(work.runSiteGather);
  work.runSiteGather = [&, gather](std::shared_ptr<SiteGatherParams> params) {
    ++started;
    const std::size_t now = ++running;
    for (std::size_t seen = mostRunning; now > seen && !mostRunning.compare_exchange_weak(seen, now);) {
    }
    gather(std::move(params));
    --running;
  };
  GatherMainLoop loop(options, stop, state, std::move(work));
  const auto start = Clock::now();
  loop.Start();
  long mostThreads = 0;
  long mostRss = 0;
  // Sampled every 50 ms until every queued gather has started and ended.
  while (started < sites || running > 0) {
    const auto [threads, rss] = ThreadsAndMemory();
    mostThreads = std::max(mostThreads, threads);
    mostRss = std::max(mostRss, rss);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (Seconds(start) > 600) break;
  }
  const double seconds = Seconds(start);
  stop.Signal();
  loop.Join();
  const auto [threadsAfter, rssAfter] = ThreadsAndMemory();
  std::printf("sites %zu\nroot_delay_ms %d\npass_delay_ms %d\nseconds %.3f\ngathers_started %zu\n"
              "most_gathers_at_once %zu\nthreads_before %ld\nmost_threads %ld\nthreads_after %ld\n"
              "rss_kb_before %ld\nmost_rss_kb %ld\nrss_kb_after %ld\nroot_requests %zu\n",
              sites, rootDelayMs, passDelayMs, seconds, started.load(), mostRunning.load(), threadsBefore,
              mostThreads, threadsAfter, rssBefore, mostRss, rssAfter, parent.Requests().size());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "herd") return RunHerd(argc > 2 ? std::stoul(argv[2]) : 1000, argc > 3 ? std::atoi(argv[3]) : 300);
  if (mode == "queue") {
    return RunQueue(argc > 2 ? std::stoul(argv[2]) : 500, argc > 3 ? std::atoi(argv[3]) : 2000,
                    argc > 4 ? std::atoi(argv[4]) : 10);
  }
  std::fprintf(stderr, "usage: bench_gather_load herd [REQUESTS [PARENT_DELAY_MS]]\n"
                       "       bench_gather_load queue [SITES [ROOT_DELAY_MS [PASS_DELAY_MS]]]\n");
  return 2;
}
