// A three-level tree under steady load: an in-process stand-in root, relay A
// below it and relay B below A (each the real VLTRelay in its own VLT_ROOT on
// a loopback address and port of its own, as on a machine of its own, its
// connections leaving from that address), and clients on another address
// registered at B; each relay's own agent registers at it from 127.0.0.1.
// For the whole run, one round every ROUND_MS milliseconds:
//   - one of 200 clients registers at B (forwarded through A to the root);
//   - a client posts a report to B (forwarded through A to the root);
//   - the root sends A a notification for a registered client (A posts it to
//     B, B sends the client a datagram);
//   - every fifth round, a new download the root holds is asked of B, which
//     fetches it through A; asked again each round until B serves it.
// Each relay holds the client's certificate files (the relays post to each
// other over HTTPS), and so does the root. Every SAMPLE seconds the resident set size and the open descriptors of
// both relays are printed. At the end, after the tree has had a minute to
// deliver what is still under way, it prints what was sent and what arrived.
//
//   bench_tree_soak WORK_DIR RELAY_BINARY PKI_DIR SECONDS [SAMPLE_SECONDS] [ROUND_MS]
//
// Lines: "pid A <n> B <n>", "sample <t> <relay> rss_kib <n> fds <n>" and
// "sent|arrived <kind> <n>". WORK_DIR/root-requests.log holds the root's
// download requests (the bytes and the availability questions) with their
// arrival times, connections and ranges.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "StandInParent.h"
#include "StandInRoot.h"
#include "crypto/digests/HashAlgorithms.h"
#include "crypto/digests/HashValue.h"
#include "crypto/CryptoTestSupport.h"
#include "deployment/DeploymentMaker.h"
#include "deployment/SitePublisher.h"
#include "downloads/cache/DownloadRequestTarget.h"
#include "downloads/upstream/DownloadRequestList.h"
#include "relay/HTTPExchange.h"
#include "relay/ProcessSupport.h"
#include "settings/ConfigurationFiles.h"
#include "sites/archives/ZlibFilters.h"

namespace {

using relaytest::Exchange;
using relaytest::GetRequest;
using relaytest::HTTPAnswer;

constexpr char kSite[] = "http://127.0.0.1:52311/cgi-bin/vxgather/actionsite";
constexpr char kRegistrationPath[] = "/cgi-bin/zodudiveve/clientregister.exe";
constexpr char kReportPath[] = "/cgi-bin/zodudiveve/PostResults.exe";
// The machines: 127.0.0.1 is each relay's own, as in the relay tests.
constexpr char kRootAddress[] = "127.0.0.100";
constexpr char kRelayAAddress[] = "127.0.0.2";
constexpr char kRelayBAddress[] = "127.0.0.3";
constexpr char kClientAddress[] = "127.0.1.2";
constexpr std::uint64_t kRelayA = 7101, kRelayB = 7102, kFirstClient = 100000, kClients = 200;

std::string Text(const CopiedUString<UTF8>& t) { return std::string(AsStringView(t.Ref())); }

void WriteFile(const std::string& path, const std::string& bytes) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

std::string Setting(const std::string& application, const std::string& module, const std::string& variable,
                    const std::string& value) {
  return "[Software\\Veltro\\KeystoneClient\\Settings\\Client\\_" + application + "_" + module + "_" + variable +
         "]\nvalue = " + value + "\n";
}

// A relay process in its own root; parent settings as in the three-level
// tree test.
struct Relay {
  std::string name, root, address;
  int port = 0;
  pid_t pid = -1;

  std::string Base() const { return "http://" + address + ":" + std::to_string(port); }
  relaytest::Endpoint At() const { return relaytest::Endpoint(address, port); }

  void Start(const std::string& binary, const std::string& pki, const std::string& parentBase,
             const std::string& parentGatherURL, std::uint64_t id, int childPort, int udpPort) {
    const std::string storage = root + "/var/opt/VLTRelay";
    std::filesystem::create_directories(root + "/var/log");
    std::filesystem::create_directories(storage);
    deployment::MastheadOptions masthead;
    masthead.pkiDirectory = pki;
    deployment::WriteMasthead(masthead, root + "/actionsite.afxm");
    // The client's certificate, CA and key: the relay's HTTPS identity.
    const std::string keys = root + "/client/KeyStorage";
    std::filesystem::create_directories(keys);
    std::filesystem::copy_file(pki + "/client.pem", keys + "/__ClientCertificate.crt");
    std::filesystem::copy_file(pki + "/actionsite.pem", keys + "/__ClientCACertificate.crt");
    std::filesystem::copy_file(pki + "/client.key", keys + "/__ClientKey.pvk");
    std::filesystem::permissions(keys + "/__ClientKey.pvk", std::filesystem::perms::owner_read |
                                                               std::filesystem::perms::owner_write);
    WriteFile(storage + "/vltrelay.config",
              "[Software\\Veltro\\Keystone Server\\GlobalOptions]\nStoragePath = " + storage +
                  "\n[Software\\Veltro\\KeystoneClient\\GlobalOptions]\nStoragePath = " + root +
                  "/client\nComputerId = " + std::to_string(id) + "\n" +
                  "[Software\\Veltro\\KeystoneClient\\Settings\\Client\\__Relay_Control_Server1]\nvalue = " +
                  parentBase + "/\n" + Setting("VLTRelay", "HTTPServer", "PortNumber", std::to_string(port)) +
                  Setting("VLTRelay", "HTTPServer", "BindAddressList", address) +
                  Setting("VLTRelay", "Log", "Verbose", std::getenv("SOAK_VERBOSE") ? "1" : "0") +
                  Setting("VLTGather", "Comm", "ParentRelayURL", parentGatherURL) +
                  Setting("VLTGather", "Use", "Https", "0") +
                  Setting("VLTGather", "Download", "CheckInternetFlag", "0") +
                  Setting("VLTGather", "Download", "RetryMinutes", "0") +
                  Setting("VLTGather", "Mirror", "InactiveLoopDelayMilliseconds", "100") +
                  Setting("VLTGather", "Mirror", "ActiveLoopDelayMilliseconds", "100") +
                  Setting("Keystone Server", "ClientRegister", "ParentRelayURL", parentBase + kRegistrationPath) +
                  Setting("Keystone Server", "ClientRegister", "PingRequestPort", std::to_string(childPort)) +
                  Setting("Keystone Server", "ClientRegister", "UDPMessagePort", std::to_string(udpPort)) +
                  Setting("Keystone Server", "ClientRegister", "BatchDelay", "0") +
                  Setting("VLTRelay", "PostResults", "ParentRelayURL", parentBase + kReportPath) +
                  Setting("VLTRelay", "PostResults", "ResultTimeLimit", "1") +
                  Setting("VLTRelay", "PersistentConnection", "Enabled", "0") +
                  Setting("VLTRelay", "PersistentConnection", "OpenParent", "0"));
    relaytest::ProcessOptions options;
    options.arguments = {"-noservice"};
    options.environment["VLT_ROOT"] = root;
    options.environment["VLT_LIBPATH"] = root + "/modules";
    options.environment["VLTClientActionMastheadPath"] = root + "/actionsite.afxm";
    options.outputFile = root + "/output";
    options.environment["LD_PRELOAD"] = std::string(VLT_SOURCE_ADDRESS_PRELOAD);
    options.environment["VLT_TEST_SOURCE_ADDRESS"] = address;
    pid = relaytest::StartProcess(binary, options);
    if (!relaytest::EventuallyTrue([&] { return relaytest::ListensOn(pid, port); }))
      throw std::runtime_error(name + " did not start; see " + root + "/var/log/VLTRelay.log");
  }

  int Stop() {
    if (pid <= 0) return -3;
    const int status = relaytest::SignalAndWaitForExit(pid, SIGTERM);
    pid = -1;
    return status;
  }

  // VmRSS in KiB and the number of open descriptors.
  std::pair<long, long> Sample() const {
    long rss = -1;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
      if (line.rfind("VmRSS:", 0) == 0) rss = std::strtol(line.c_str() + 6, nullptr, 10);
    long fds = 0;
    std::error_code error;
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error);
         !error && it != std::filesystem::directory_iterator(); it.increment(error))
      ++fds;
    return {rss, fds};
  }
};

int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&in), sizeof in);
  socklen_t length = sizeof in;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&in), &length);
  ::close(fd);
  return ntohs(in.sin_port);
}

// The clients' UDP socket on their address: counts the datagrams by the
// notification's first argument (the round that sent it).
class Clients {
 public:
  Clients() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in in{};
    in.sin_family = AF_INET;
    ::inet_pton(AF_INET, kClientAddress, &in.sin_addr);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&in), sizeof in) != 0) throw std::runtime_error("no UDP socket");
    socklen_t length = sizeof in;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&in), &length);
    port_ = ntohs(in.sin_port);
    thread_ = std::thread([this] { Receive(); });
  }
  ~Clients() {
    done_ = true;
    thread_.join();
    ::close(fd_);
  }
  int Port() const { return port_; }
  std::size_t Distinct() {
    std::lock_guard<std::mutex> hold(mutex_);
    return rounds_.size();
  }

 private:
  void Receive() {
    while (!done_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 200) != 1) continue;
      std::uint8_t data[2048];
      const ssize_t n = ::recv(fd_, data, sizeof data, 0);
      // The command (4 bytes) at 9, then its first argument; only the
      // notifications this bench sends (command 12) count.
      if (n < 17 || data[9] != 0 || data[10] != 0 || data[11] != 0 || data[12] != 12) continue;
      const std::uint32_t round = std::uint32_t{data[13]} << 24 | std::uint32_t{data[14]} << 16 |
                                  std::uint32_t{data[15]} << 8 | data[16];
      std::lock_guard<std::mutex> hold(mutex_);
      rounds_.insert(round);
    }
  }
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> done_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::set<std::uint32_t> rounds_;
};

struct Download {
  std::string bytes;
  DownloadRequestTarget target;
  bool served = false;
};

// A download of `bytes` under an action ID, by its SHA-256.
Download MakeDownload(std::uint32_t actionID, std::string bytes) {
  OpenSSLHashReceiver sha256(DigestNID::SHA256);
  sha256.ReceiveAll(bytes);
  DownloadRequestTarget target(actionID, sha256.GetHashValue(), bytes.size(),
                               MakeRef("http://nowhere.invalid/" + std::to_string(actionID)));
  return Download{std::move(bytes), std::move(target)};
}

std::string MirrorPath(const DownloadRequestTarget& target) {
  return "/vxmirror/downloads/sha256/" + Text(target.FirstHash().ToHexString());
}

std::string Bytes(std::size_t n, std::uint32_t seed) {
  std::string s(n, ' ');
  std::uint32_t x = seed * 2654435761u + 1;
  for (char& c : s) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

// The report markers ("soak report N") in a body the root received: the
// relays pack reports into result archives ("PRFILE:" + 8-byte length +
// section), behind a checksum ("##SN001\0" + CRC) or compressed ("##SC001\0"
// + CRC + zlib), nested; the masthead names no encryption certificate, so
// nothing is enveloped.
void CollectReportMarkers(const std::string& body, std::set<std::string>& markers, int depth = 0) {
  if (depth > 8) return;
  if (body.compare(0, 8, std::string("##SN001\0", 8)) == 0) {
    CollectReportMarkers(body.substr(12), markers, depth + 1);
  } else if (body.compare(0, 8, std::string("##SC001\0", 8)) == 0) {
    std::string inner;
    try {
      inner = ZlibDecompressText(ByteRange(body.substr(12)), 64 << 20);
    } catch (...) {
      return;
    }
    CollectReportMarkers(inner, markers, depth + 1);
  } else if (body.compare(0, 7, "PRFILE:") == 0) {
    for (std::size_t at = 0; at + 15 <= body.size() && body.compare(at, 7, "PRFILE:") == 0;) {
      std::uint64_t length = 0;
      for (std::size_t i = 0; i < 8; ++i) length = length << 8 | static_cast<std::uint8_t>(body[at + 7 + i]);
      if (length > body.size() - at - 15) return;
      CollectReportMarkers(body.substr(at + 15, length), markers, depth + 1);
      at += 15 + length;
    }
  } else {
    for (std::size_t at = body.find("soak report "); at != std::string::npos; at = body.find("soak report ", at + 1))
      markers.insert(body.substr(at, body.find(';', at) - at));
  }
}

HTTPAnswer Post(const relaytest::Endpoint& port, const std::string& target, const std::string& body,
                const char* source = nullptr) {
  return Exchange(port,
                  "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Length: " +
                      std::to_string(body.size()) + "\r\n\r\n" + body,
                  false, "", "", source);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::cerr << "usage: bench_tree_soak WORK_DIR RELAY_BINARY PKI_DIR SECONDS [SAMPLE_SECONDS] [ROUND_MS]\n";
    return 2;
  }
  const std::string work = argv[1], binary = argv[2], pki = argv[3];
  const long seconds = std::atol(argv[4]);
  const long sampleSeconds = argc > 5 ? std::atol(argv[5]) : 10;
  const long roundMilliseconds = argc > 6 ? std::atol(argv[6]) : 500;
  signal(SIGPIPE, SIG_IGN);
  ::setenv("VLT_ROOT", (work + "/root").c_str(), 1);
  std::filesystem::create_directories(work + "/root");
  ResetConfigFilesForTesting();
  testsupport::EnsureCryptoSetUp();

  // The root's request log for downloads: when each byte fetch and each
  // availability question arrived, on which connection, with which range, so
  // a file fetched more than once can be traced to its cause. Handed to the
  // root before it serves.
  std::mutex logMutex;
  std::ofstream requestLog(work + "/root-requests.log");
  const auto logStart = std::chrono::steady_clock::now();
  standin::RequestHooks hooks;
  hooks.onRequest = [&](const standin::RecordedRequest& r) {
    const bool fetch = r.path.rfind("/vxmirror/downloads/", 0) == 0;
    if (!fetch && r.path != "/DownloadRequest") return;
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - logStart).count();
    std::string what = r.path;
    if (!fetch) {
      what += " asks";
      std::istringstream lines(r.body);
      std::string line;
      std::getline(lines, line);
      while (std::getline(lines, line))
        if (!line.empty()) what += " " + line.substr(0, line.find(','));
    }
    std::lock_guard<std::mutex> hold(logMutex);
    requestLog << ms << " " << r.method << " " << what << " conn " << r.connection << " range '"
               << r.Header("Range") << "'" << std::endl;
  };
  hooks.keepUploadBodies = false;
  // The root: the action site, and the downloads offered so far.
  standin::StandInParent parent("", pki + "/client.pem", pki + "/client.key", "", 0, kRootAddress, std::move(hooks));
  standin::StandInRoot root(parent, work + "/root/www");
  deployment::SiteSigner signer;
  signer.pkiDirectory = pki;
  deployment::SitePublisher publisher(work + "/root/www", kSite, 1, signer);
  WriteFile(work + "/root/content/v1/readme.txt", "soak\n");
  root.Serve(publisher.Publish(1, work + "/root/content/v1"));
  std::mutex downloadsMutex;
  std::set<std::string> offered;  // mirror paths
  parent.AddResponder([&](const standin::RecordedRequest& r) -> std::optional<standin::ScriptedAnswer> {
    std::lock_guard<std::mutex> hold(downloadsMutex);
    if (r.path == "/DownloadRequest") {
      std::string answer = "0\n", line;
      std::istringstream lines(r.body);
      std::getline(lines, line);
      while (std::getline(lines, line)) {
        if (line.empty()) continue;
        // What the root does not hold is left out of the answer.
        try {
          const DownloadRequestTarget target = ParseDownloadRequestTarget(MakeRef(line));
          if (offered.count(MirrorPath(target)) != 0)
            answer += DownloadResponseLine(MakeDownloadResponse(target, DownloadResponse::Available)) + "\n";
        } catch (...) {
        }
      }
      return standin::ScriptedAnswer{.body = answer};
    }
    return std::nullopt;
  });


  Clients clients;
  Relay a{"A", work + "/a", kRelayAAddress, FreePort()}, b{"B", work + "/b", kRelayBAddress, FreePort()};
  a.Start(binary, pki, parent.URL(), parent.URL(standin::StandInRoot::GatherPath), kRelayA, b.port, 1);
  b.Start(binary, pki, a.Base(), a.Base() + "/cgi-bin/zodudiveve/VLTGatherMirror.exe", kRelayB, 1, clients.Port());
  // For tools that attach to a running relay (a heap profiler).
  std::cout << "pid A " << a.pid << " B " << b.pid << std::endl;
  // Each relay's own agent at its relay: B forwards its agent's to A, which
  // so knows B as a relay below it.
  const auto registerAgent = [&](const Relay& relay, std::uint64_t id) {
    (void)Exchange(relay.At(),
                   GetRequest("/ClientRegister?RequestType=RegisterMe&SequenceNumber=1&ClientVersion=11.0.1&Body=" +
                              std::to_string(id)),
                   false);
  };
  registerAgent(b, kRelayB);
  registerAgent(a, kRelayA);

  std::map<std::string, long> sent;
  std::map<std::string, long> failed;
  std::vector<Download> downloads;
  std::vector<std::uint64_t> registered;
  const auto start = std::chrono::steady_clock::now();
  auto nextSample = start;
  std::uint32_t round = 0;
  const auto sample = [&](long t) {
    for (const Relay* relay : {&a, &b}) {
      const auto [rss, fds] = relay->Sample();
      std::cout << "sample " << t << " " << relay->name << " rss_kib " << rss << " fds " << fds << std::endl;
    }
  };
  const auto askDownloads = [&] {
    for (Download& d : downloads) {
      if (d.served) continue;
      (void)Post(b.At(), "/cgi-bin/DownloadRequest", "0\n" + Text(DownloadRequestTargetToString(d.target)) + "\n",
                 kClientAddress);
      const HTTPAnswer got = Exchange(b.At(), GetRequest(MirrorPath(d.target)), false, "", "", kClientAddress);
      if (got.status == 200) {
        d.served = true;
        if (got.body != d.bytes) ++failed["download_wrong_bytes"];
      }
    }
  };
  while (std::chrono::steady_clock::now() - start < std::chrono::seconds(seconds)) {
    const auto roundStart = std::chrono::steady_clock::now();
    if (roundStart >= nextSample) {
      sample(static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(roundStart - start).count()));
      nextSample += std::chrono::seconds(sampleSeconds);
    }
    ++round;
    // Registration. A steady population: the same clients register again
    // and again.
    const std::uint64_t client = kFirstClient + 1 + round % kClients;
    const HTTPAnswer reg = Exchange(
        b.At(),
        GetRequest("/ClientRegister?RequestType=RegisterMe&SequenceNumber=1&ClientVersion=11.0.1&Body=" +
                   std::to_string(client)),
        false, "", "", kClientAddress);
    ++sent["registration"];
    if (reg.Header("x-veltro-clientregister-status") == "Success") {
      registered.push_back(client);
    } else {
      ++failed["registration_refused"];
    }
    // Report.
    const HTTPAnswer report =
        Post(b.At(), "/PostResults", "soak report " + std::to_string(round) + ";", kClientAddress);
    ++sent["report"];
    if (report.status != 200) ++failed["report_refused"];
    // Notification for a registered client, its round in the first argument.
    if (!registered.empty()) {
      const std::string json = R"({"forwarded":[{"command":12,"arg1":)" + std::to_string(round) +
                               R"(,"arg2":1,"dest":)" + std::to_string(registered.back()) + "}]}";
      const HTTPAnswer notified = relaytest::PostNotify(a.At(), ZlibCompressText(ByteRange(json)),
                                                        "Content-Encoding: deflate\r\n", kRootAddress);
      ++sent["notification"];
      if (notified.status != 200) ++failed["notification_refused"];
    }
    // A new download every fifth round.
    if (round % 5 == 1) {
      Download d = MakeDownload(round, Bytes(64 * 1024, round));
      {
        std::lock_guard<std::mutex> hold(downloadsMutex);
        offered.insert(MirrorPath(d.target));
      }
      // A scripted answer: the root's own answers under "/vxmirror/" (its
      // published sites) come after it.
      parent.Answer(MirrorPath(d.target), {.body = d.bytes});
      downloads.push_back(std::move(d));
      ++sent["download"];
    }
    askDownloads();
    std::this_thread::sleep_until(roundStart + std::chrono::milliseconds(roundMilliseconds));
  }
  sample(seconds);

  // What arrived, given up to a minute for what is still under way.
  std::map<std::string, long> arrived;
  const auto count = [&] {
    long registrations = 0, reports = 0, rootFetches = 0, connectivityTests = 0;
    std::set<std::string> reportsSeen, filesFetched;
    for (const standin::RecordedRequest& r : parent.Requests()) {
      const std::size_t body = r.query.find("Body=");
      if (r.path == kRegistrationPath && body != std::string::npos &&
          std::strtoull(r.query.c_str() + body + 5, nullptr, 10) > kFirstClient)
        ++registrations;
      if (r.path == kReportPath) CollectReportMarkers(r.body, reportsSeen);
      // A's fetches of the downloads' bytes, each file once; A's gather loop
      // also asks the root for the empty "ConnectivityTest" file under the
      // same folder, every minute while the test fails, which is not a
      // download.
      if (r.path.rfind("/vxmirror/downloads/sha256/", 0) == 0) {
        ++rootFetches;
        filesFetched.insert(r.path);
      }
      if (r.path == "/vxmirror/downloads/ConnectivityTest") ++connectivityTests;
    }
    reports = static_cast<long>(reportsSeen.size());
    long served = 0;
    for (const Download& d : downloads) served += d.served ? 1 : 0;
    arrived["registration"] = registrations;
    arrived["report"] = reports;
    arrived["notification"] = static_cast<long>(clients.Distinct());
    arrived["download"] = served;
    arrived["root_download_fetches"] = rootFetches;
    arrived["root_files_fetched_again"] = rootFetches - static_cast<long>(filesFetched.size());
    arrived["root_connectivity_tests"] = connectivityTests;
  };
  for (int i = 0; i < 60; ++i) {
    askDownloads();
    count();
    bool all = true;
    for (const auto& [kind, n] : sent) all = all && arrived[kind] >= n;
    if (all) break;
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  for (const auto& [kind, n] : sent) std::cout << "sent " << kind << " " << n << std::endl;
  for (const auto& [kind, n] : arrived) std::cout << "arrived " << kind << " " << n << std::endl;
  for (const auto& [kind, n] : failed) std::cout << "failed " << kind << " " << n << std::endl;
  const int stoppedB = b.Stop();
  const int stoppedA = a.Stop();
  std::cout << "exit_status B " << stoppedB << " A " << stoppedA << std::endl;
  return 0;
}
