// bench_reports post <port> <count> <clients> <bytes>: <clients> threads,
// each on one keep-alive connection, POST reports of <bytes> bytes until
// <count> were answered; prints "answered <n> ok <n>".
//
// bench_reports statuses <waiting> <posts>: the relay-status map holding
// <waiting> entries (computers of 100 sites each) of one relay below, then
// <posts> posts of another's computer with two sites taken as the plug-in
// takes them under the map's lock; <posts> of the first relay refused past
// the bounds; <posts> of new computers of the second, room made from the
// first. Prints "status_post_us <CPU µs per post> refused_us <...>
// making_room_us <...>" (the lock's part only).
//
// bench_reports <root> up|down: the relay's report path (the report plug-in
// and its forwarder on the HTTP server core) on 127.0.0.1 under the private
// root <root> (used as VLT_ROOT), forwarding to an in-process stand-in parent
// ("up") or to a parent that cannot be reached ("down"). Prints "port <n>"
// once it listens, then every 200 ms "stat <ms> <delivered reports>
// <documents>"; stops on SIGINT or SIGTERM.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "BenchSignals.h"
#include "StandInParent.h"
#include "crypto/setup/CryptoSetup.h"
#include "forwarding/reports/PostResultsPlugIn.h"
#include "forwarding/reports/RelayStatus.h"
#include "http/client/HTTPRequester.h"
#include "http/server/HTTPPlugIn.h"
#include "http/server/HTTPServer.h"
#include "http/tls/ContentTypeTable.h"
#include "platform/files/BufferDirCounter.h"
#include "platform/threads/Event.h"
#include "platform/net/HTTPServerConfiguration.h"
#include "platform/net/ListeningSocket.h"
#include "settings/ConfigurationFiles.h"
#include "settings/ConstDataReader.h"
#include "sites/archives/CompressedFiles.h"

namespace {

std::atomic<std::uint64_t> delivered{0};
std::atomic<std::uint64_t> documents{0};

std::uint64_t ReadLength(const std::string& bytes, std::size_t at) {
  std::uint64_t length = 0;
  for (int i = 0; i < 8; ++i) length = (length << 8) | static_cast<std::uint8_t>(bytes[at + 7 + i]);
  return length;
}

// Reports in one document: "##SN001" + sections of "##SC001" archives.
std::uint64_t CountReports(const std::string& body) {
  std::uint64_t count = 0;
  for (std::size_t at = 12; at + 15 <= body.size();) {
    const std::uint64_t length = ReadLength(body, at);
    const auto* begin = reinterpret_cast<const std::uint8_t*>(body.data() + at + 15);
    try {
      ConstDataReader source(begin, begin + length);
      CompressedFileReader archive(source);
      std::string plain;
      std::uint8_t buffer[8192];
      while (archive.HasData()) {
        ByteCursor cursor(buffer, buffer + sizeof buffer);
        archive.Read(cursor);
        plain.append(reinterpret_cast<char*>(buffer), static_cast<std::size_t>(cursor.Used()));
      }
      for (std::size_t p = 0; p + 15 <= plain.size(); p += 15 + ReadLength(plain, p)) ++count;
    } catch (...) {
    }
    at += 15 + length;
  }
  return count;
}

}  // namespace

// One keep-alive connection posting until the shared count is used up.
void PostLoop(int port, std::atomic<long>& left, std::atomic<long>& ok, std::atomic<long>& answered,
              const std::string& request) {
  int fd = -1;
  std::string buffer;
  auto connect = [&] {
    if (fd >= 0) ::close(fd);
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    buffer.clear();
    return ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  };
  if (!connect()) return;
  while (left.fetch_sub(1) > 0) {
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
      if (!connect()) return;
      continue;
    }
    // The answers carry small bodies announced by Content-Length.
    for (;;) {
      const std::size_t end = buffer.find("\r\n\r\n");
      if (end != std::string::npos) {
        const std::size_t at = buffer.find("Content-Length: ");
        const std::size_t length = at != std::string::npos && at < end ? std::stoul(buffer.substr(at + 16)) : 0;
        if (buffer.size() >= end + 4 + length) {
          answered += 1;
          if (buffer.compare(9, 3, "200") == 0) ok += 1;
          buffer.erase(0, end + 4 + length);
          break;
        }
      }
      char chunk[4096];
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) {
        connect();
        break;
      }
      buffer.append(chunk, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
}

int Post(int argc, char** argv) {
  if (argc < 6) return 2;
  const int port = std::atoi(argv[2]);
  std::atomic<long> left{std::atol(argv[3])}, ok{0}, answered{0};
  const int clients = std::atoi(argv[4]);
  const std::string body(static_cast<std::size_t>(std::atol(argv[5])), 'r');
  const std::string request = "POST /PostResults HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Forwarded-For: 10.0.0.1\r\n"
                              "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i) threads.emplace_back([&] { PostLoop(port, left, ok, answered, request); });
  for (std::thread& thread : threads) thread.join();
  std::cout << "answered " << answered.load() << " ok " << ok.load() << std::endl;
  return 0;
}

int Statuses(int argc, char** argv) {
  if (argc < 4) return 2;
  const std::size_t waiting = static_cast<std::size_t>(std::atol(argv[2]));
  const long posts = std::atol(argv[3]);
  RelayStatusMap map;
  // One relay below (10.0.0.1) holds what waits; another (10.0.0.2) posts.
  const IPAddress heavy(MakeRef("10.0.0.1"));
  const IPAddress newcomer(MakeRef("10.0.0.2"));
  {
    RelayStatusEntries filled;
    for (std::uint64_t computer = 1000; CountRelayStatusEntries(filled) + 101 <= waiting; ++computer)
      for (int site = 0; site < 100; ++site)
        filled[computer].emplace("http://sites.example/site-" + std::to_string(site), 1);
    if (!map.Lock()->Take(std::move(filled), heavy).taken) return 1;
  }
  const auto cpu = [] {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e6 + static_cast<double>(now.tv_nsec) / 1e3;
  };
  // What the lock is held for by the posts `make` makes, `posts` of them:
  // a post is made before the lock and what it frees is freed after it, as
  // the plug-in does, and neither is counted.
  long taken = 0;
  const auto underLock = [&](const IPAddress& poster, auto make) {
    double held = 0;
    for (long i = 0; i < posts; ++i) {
      RelayStatusEntries post = make(i);
      RelayStatusPostOutcome outcome;
      const double start = cpu();
      {
        auto locked = map.Lock();
        outcome = locked->Take(std::move(post), poster);
      }
      held += cpu() - start;
      taken += outcome.taken ? 1 : 0;
    }
    return held / static_cast<double>(posts);
  };
  const auto two = [](std::uint32_t version) {
    return RelayStatusSites{{"http://sites.example/a", version}, {"http://sites.example/b", 1}};
  };
  // The newcomer's computer replaced, within the bounds.
  const double fits =
      underLock(newcomer, [&](long i) { return RelayStatusEntries{{7, two(static_cast<std::uint32_t>(i))}}; });
  const std::size_t before = map.Lock()->Size().entries;
  // The relay holding most posts past the bounds: refused.
  const double refused = underLock(heavy, [&](long i) {
    RelayStatusSites sites;
    for (std::size_t site = 0; site < MaxRelayStatusEntries - before; ++site)
      sites.emplace("http://sites.example/site-" + std::to_string(site), static_cast<std::uint32_t>(i));
    return RelayStatusEntries{{999, std::move(sites)}};
  });
  // The newcomer posts a computer more each time: room is made from the
  // relay holding most, an entry of 100 sites every 33 posts.
  const double makesRoom =
      underLock(newcomer, [&](long i) { return RelayStatusEntries{{static_cast<std::uint64_t>(10 + i), two(1)}}; });
  std::cout << "status_post_us " << fits << " refused_us " << refused << " making_room_us " << makesRoom
            << " waiting " << before << " taken " << taken << std::endl;
  return 0;
}

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "post") return Post(argc, argv);
  if (argc > 1 && std::string(argv[1]) == "statuses") return Statuses(argc, argv);
  if (argc < 3) {
    std::cerr << "usage: bench_reports <root> up|down\n";
    return 2;
  }
  const sigset_t signals = BlockStopSignals();

  const std::string root = argv[1];
  const bool parentUp = std::string(argv[2]) == "up";
  ::setenv("VLT_ROOT", root.c_str(), 1);
  ::setenv("VLT_LIBPATH", "/nonexistent/vlt-bench-module-directory", 1);
  SetFIPSMode(FIPSMode::Off, false);

  standin::RequestHooks hooks;
  hooks.onRequest = [](const standin::RecordedRequest& request) {
    if (request.body.size() < 12) return;
    documents += 1;
    delivered += CountReports(request.body);
  };
  standin::StandInParent parent("", "", "", "", 0, "127.0.0.1", std::move(hooks));
  const std::string parentURL = parentUp ? parent.URL("/cgi-bin/zodudiveve/PostResults.exe")
                                         : std::string("http://127.0.0.1:1/cgi-bin/zodudiveve/PostResults.exe");
  {
    const std::string directory = root + "/var/opt/VLTRelay";
    std::system(("mkdir -p '" + directory + "'").c_str());
    const std::string relay = "Software\\Veltro\\KeystoneClient\\Settings\\Client\\_";
    std::ofstream(directory + "/vltrelay.config")
        << "[Software\\Veltro\\Keystone Server\\GlobalOptions]\nStoragePath = " << root << "/storage\n"
        << "[Software\\Veltro\\Keystone Server\\PostResults]\n"
        << "BufferDirectoryMaxCount = 4294967295\nBufferDirectoryMaxSize = 4294967295\n"
        << "[" << relay << "VLTRelay_PostResults_ParentRelayURL]\nvalue = " << parentURL << "\n"
        << "[" << relay << "HTTPServer_ThreadLimit_PostResults]\nvalue = 1000\n";
    ResetConfigFilesForTesting();
  }

  HTTPServerConfiguration configuration;
  configuration.BindAddressList = CopiedUString<UTF8>(MakeRef("127.0.0.1"));
  configuration.PortNumber = 0;
  configuration.ServerRootPath = FileLocation(MakeRef(root));
  configuration.HttpLogDirectoryPath.reset();
  Event stop;
  Event forwarderStop;
  HTTPRequester requester;
  BufferDirCounter bufferEstimate, fastEstimate;
  std::vector<ListeningSocket> listeners;
  listeners.emplace_back(IPAddress(MakeRef("127.0.0.1")), configuration);
  ContentTypeTable types;
  {
    HTTPPlugInTable plugIns;
    plugIns.Register(std::make_unique<PostResultsPlugIn>(bufferEstimate, fastEstimate, forwarderStop, requester));
    HTTPServer server(configuration, plugIns, stop, &types, &listeners);
    std::cout << "port " << listeners.front().LocalPort() << std::endl;

    const auto start = std::chrono::steady_clock::now();
    std::atomic<bool> done{false};
    std::thread stats([&] {
      while (!done) {
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
        std::cout << "stat " << ms << " " << delivered.load() << " " << documents.load() << std::endl;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      }
    });
    std::thread waiter([&] {
      WaitForStopSignal(signals);
      stop.Signal();
    });
    server.Run();
    waiter.join();
    done = true;
    stats.join();
  }
  return 0;
}
