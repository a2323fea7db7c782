// bench_peershare: asks to the peer-sharing tracker over keep-alive
// connections.
//
//   bench_peershare relay CONNECTIONS TOTAL SUBNETS
//       the HTTP server core with the tracker plug-in, its SQLite database
//       (in a private folder) and an in-memory registration list of
//       CONNECTIONS clients spread over SUBNETS subnets. Connection c speaks
//       for client c + 1 and asks TOTAL / CONNECTIONS times, each time for
//       one of ten files in turn. Phases are 0 s long, so every ask after the
//       first of its subnet goes through the tracker's decisions.
//   bench_peershare client PORT CONNECTIONS TOTAL
//       only the clients, against any server on 127.0.0.1:PORT (the nginx peer).
//
// Output: "key value" lines (seconds, answered, failed, per_second, ...).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "../tools/peershare/MemoryRegistrationList.h"
#include "foundation/streams/ByteStreams.h"
#include "http/server/HTTPServer.h"
#include "http/tls/ContentTypeTable.h"
#include "peershare/FileTrackerDatabase.h"
#include "peershare/SkeinNotifier.h"
#include "peershare/SkeinRequestManager.h"
#include "peershare/SkeinTrackerPlugIn.h"
#include "peershare/messages/SkeinMessage.h"
#include "platform/net/HTTPServerConfiguration.h"
#include "platform/net/ListeningSocket.h"
#include "platform/threads/Event.h"

namespace {

constexpr const char* ClientAddress = "127.0.0.2";

struct Tally {
  double seconds = 0;
  std::atomic<std::uint64_t> answered{0};
  std::atomic<std::uint64_t> failed{0};
};

int Dial(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  ::inet_pton(AF_INET, ClientAddress, &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string AskBody(std::uint64_t computer, std::uint64_t file) {
  SkeinMessagePayload ask(SkeinPayloadType::DownloadFile);
  ask.type = SkeinMessageCode::Ask;
  ask.computerID = computer;
  ask.priority = static_cast<std::uint32_t>(computer % 7);
  ask.hash = CopiedUString<UTF8>(MakeRef("0123456789abcdef0123456789abcdef0123456" + std::to_string(file)));
  std::string body;
  StringReceiver out(&body);
  SerializeSkeinFileMessage(out, ask);
  return body;
}

// Sends one POST and reads its answer off the keep-alive connection; the
// status, or 0 when the connection broke.
int Post(int fd, const std::string& body, std::string& pending) {
  const std::string request = "POST /file-request-tracker HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body;
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return 0;
  char chunk[4096];
  std::size_t headEnd;
  while ((headEnd = pending.find("\r\n\r\n")) == std::string::npos) {
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return 0;
    pending.append(chunk, static_cast<std::size_t>(n));
  }
  const std::size_t lengthAt = pending.find("ength: ");
  const std::size_t length = lengthAt < headEnd ? std::stoull(pending.substr(lengthAt + 7)) : 0;
  while (pending.size() < headEnd + 4 + length) {
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return 0;
    pending.append(chunk, static_cast<std::size_t>(n));
  }
  const int status = std::atoi(pending.c_str() + 9);
  pending.erase(0, headEnd + 4 + length);
  return status;
}

void Load(int port, std::size_t connections, std::uint64_t total, Tally& tally) {
  std::latch ready(static_cast<std::ptrdiff_t>(connections) + 1);
  std::vector<std::thread> clients;
  for (std::size_t c = 0; c < connections; ++c) {
    clients.emplace_back([&, c] {
      int fd = Dial(port);
      std::vector<std::string> bodies;
      for (std::uint64_t file = 0; file < 10; ++file) bodies.push_back(AskBody(c + 1, file));
      ready.arrive_and_wait();
      std::string pending;
      for (std::uint64_t n = c; n < total; n += connections) {
        const int status = fd < 0 ? 0 : Post(fd, bodies[(n / connections) % 10], pending);
        if (status == 200) {
          ++tally.answered;
          continue;
        }
        ++tally.failed;
        if (status == 0) {
          if (fd >= 0) ::close(fd);
          pending.clear();
          fd = Dial(port);
        }
      }
      if (fd >= 0) ::close(fd);
    });
  }
  const auto start = std::chrono::steady_clock::now();
  ready.arrive_and_wait();
  for (std::thread& t : clients) t.join();
  tally.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void Report(const Tally& t) {
  std::printf("seconds %.3f\nanswered %llu\nfailed %llu\nper_second %.0f\n", t.seconds,
              static_cast<unsigned long long>(t.answered.load()), static_cast<unsigned long long>(t.failed.load()),
              static_cast<double>(t.answered.load()) / t.seconds);
}

class CountingNotifier : public SkeinNotifier {
 public:
  void NotifySkeinFile(std::uint64_t, UStringRef<UTF8>) override { ++sent; }
  void NotifySkeinSite(std::uint64_t, UStringRef<UTF8>) override { ++sent; }
  std::atomic<std::uint64_t> sent{0};
};

int RunRelay(std::size_t connections, std::uint64_t total, std::size_t subnets) {
  char pattern[] = "/tmp/vlt-bench-peershare.XXXXXX";
  const std::string root = ::mkdtemp(pattern);
  // Settings are read under the private folder, never the machine's.
  ::setenv("VLT_ROOT", root.c_str(), 1);
  peerfixture::MemoryRegistrationList registrations;
  for (std::size_t c = 0; c < connections; ++c) {
    // The connection's own address is where each client registered; the
    // subnet is the one it reported.
    const std::string subnet = "10." + std::to_string(c % subnets) + ".0.0/16";
    registrations.Add(c + 1, ClientAddress, subnet.c_str());
  }
  RelayFileTrackerAccessor tracker(registrations, FileLocation(MakeRef(root + "/SkeinTracker")));
  SkeinRequestManager requests(registrations, tracker);
  CountingNotifier notifier;
  SkeinTrackerOptions options;
  options.phaseLength = [] { return 0u; };
  options.newTimeout = [] { return 600u; };
  options.downloadedTimeout = [] { return 300u; };

  HTTPServerConfiguration configuration;
  configuration.BindAddressList = CopiedUString<UTF8>(MakeRef("127.0.0.1"));
  configuration.PortNumber = 0;
  configuration.ServerRootPath = FileLocation(MakeRef(root));
  configuration.HttpLogDirectoryPath.reset();
  HTTPPlugInTable plugIns;
  auto plugIn = std::make_unique<SkeinTrackerPlugIn>(
      requests, notifier, [](UStringRef<UTF8>) -> std::pair<std::uint32_t, ManyVersion> { throw NoMoreData(); },
      options);
  // Every connection may have its ask in flight at once.
  plugIn->SetThreadLimit(static_cast<std::int32_t>(connections + 16));
  plugIns.Register(std::move(plugIn));
  ContentTypeTable types;
  Event stop;
  std::vector<ListeningSocket> listeners;
  listeners.emplace_back(IPAddress(MakeRef("127.0.0.1")), configuration);
  HTTPServer server(configuration, plugIns, stop, &types, &listeners);
  std::thread serving([&] { server.Run(); });

  Tally tally;
  Load(listeners.front().LocalPort(), connections, total, tally);
  stop.Signal();
  serving.join();
  Report(tally);
  const std::string file = root + "/SkeinTracker/ClientsFileTracker.db";
  std::printf("notifications %llu\ndb_bytes %llu\n", static_cast<unsigned long long>(notifier.sent.load()),
              static_cast<unsigned long long>(std::filesystem::file_size(file)));
  tracker.CleanupTrackerDB();
  std::printf("db_bytes_after_cleanup %llu\n", static_cast<unsigned long long>(std::filesystem::file_size(file)));
  std::filesystem::remove_all(root);
  return tally.failed == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "relay" && argc == 5) return RunRelay(std::stoul(argv[2]), std::stoull(argv[3]), std::stoul(argv[4]));
  if (mode == "client" && argc == 5) {
    Tally tally;
    Load(std::stoi(argv[2]), std::stoul(argv[3]), std::stoull(argv[4]), tally);
    Report(tally);
    return 0;
  }
  std::cerr << "usage: bench_peershare relay CONNECTIONS TOTAL SUBNETS | client PORT CONNECTIONS TOTAL\n";
  return 2;
}
