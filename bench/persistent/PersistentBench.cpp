// bench_persistent: clients holding persistent connections to the relay.
//
//   bench_persistent relay CONNECTIONS
//       CONNECTIONS computers registered (private VLT_ROOT), each holding a
//       connection in the client set; the set at rest (resident memory, CPU
//       over one idle second), then one datagram to every computer through
//       the set, as the client notifier sends it.
//   bench_persistent send CONNECTIONS
//       the physical limit: the same connections, one plain send each.
//
// The connections are loopback TCP connections; their far ends live in a
// child process, which accepts them, counts what arrives and says when the
// last byte came.
//
// Output: "key value" lines: connections, rss_mb_at_rest (relay run: the
// process with the set and its connections), cpu_ms_at_rest, seconds (until
// the last byte arrived), bytes (received).
#include <stdlib.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "http/server/HTTPHeaderMap.h"
#include "notifications/ClientMessageDatagram.h"
#include "notifications/persistent/PersistentClientRelayConnections.h"
#include "registration/RegistrationRequest.h"
#include "registration/RelayRegistrationList.h"
#include "settings/ConfigurationFiles.h"

namespace {

using Clock = std::chrono::steady_clock;

double ProcessCPUSeconds() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

double ResidentMegabytes() {
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    if (key == "VmRSS:") {
      double kilobytes = 0;
      status >> kilobytes;
      return kilobytes / 1024.0;
    }
  }
  return 0;
}

// The far ends: accepts `count` connections on `listener`, then reads them
// until `expected` bytes arrived in all, and writes the nanoseconds since the
// epoch of steady_clock at the last byte, and the byte count, to `report`.
[[noreturn]] void RunFarEnds(int listener, std::size_t count, std::size_t expected, int report) {
  const int poller = ::epoll_create1(EPOLL_CLOEXEC);
  for (std::size_t i = 0; i < count; ++i) {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) ::_exit(1);
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.fd = fd;
    ::epoll_ctl(poller, EPOLL_CTL_ADD, fd, &e);
  }
  std::size_t received = 0;
  Clock::time_point last{};
  std::vector<epoll_event> ready(1024);
  char buffer[4096];
  while (received < expected) {
    const int n = ::epoll_wait(poller, ready.data(), static_cast<int>(ready.size()), 30000);
    if (n <= 0) break;
    for (int i = 0; i < n; ++i) {
      const ssize_t got = ::recv(ready[static_cast<std::size_t>(i)].data.fd, buffer, sizeof buffer, MSG_DONTWAIT);
      if (got > 0) {
        received += static_cast<std::size_t>(got);
        last = Clock::now();
      }
    }
  }
  const long long stamp = std::chrono::duration_cast<std::chrono::nanoseconds>(last.time_since_epoch()).count();
  const long long total = static_cast<long long>(received);
  (void)!::write(report, &stamp, sizeof stamp);
  (void)!::write(report, &total, sizeof total);
  ::_exit(0);
}

int Run(bool relay, std::size_t connections) {
  char pattern[] = "/tmp/vlt-bench-persistent.XXXXXX";
  const std::string root = ::mkdtemp(pattern);
  ::setenv("VLT_ROOT", root.c_str(), 1);
  std::filesystem::create_directories(root + "/var/opt/VLTRelay");
  ResetConfigFilesForTesting();

  // The listener for the far ends, before any thread exists (the child
  // process takes it).
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t addressLength = sizeof address;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, 4096) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &addressLength) != 0) {
    std::perror("listen");
    return 1;
  }
  ClientMessage message;
  message.command = 4;
  message.arg1 = 1;
  std::uint8_t datagram[ClientDatagramCapacity];
  std::uint8_t* end = datagram;
  (void)EncodeClientMessage(end, datagram + sizeof datagram, message, 7);
  const std::size_t length = static_cast<std::size_t>(end - datagram);

  int report[2];
  if (::pipe(report) != 0) return 1;
  const pid_t child = ::fork();
  if (child == 0) RunFarEnds(listener, connections, connections * length, report[1]);
  ::close(listener);
  std::vector<int> near(connections);
  for (std::size_t i = 0; i < connections; ++i) {
    near[i] = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(near[i], reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      std::perror("connect");
      return 1;
    }
    const int noDelay = 1;
    ::setsockopt(near[i], IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);
    ::fcntl(near[i], F_SETFL, ::fcntl(near[i], F_GETFL) | O_NONBLOCK);
  }

  int status = 1;
  {
    const std::string database = root + "/registrationlist.db";
    RelayRegistrationList::CreateOrMigrateSchema(FileLocation(MakeRef(database)));
    RelayRegistrationList list(FileLocation(MakeRef(database)), 86'400'000'000LL);
    list.SetComputerID(1);
    PersistentConnectionSettings settings;
    settings.enabled = true;
    settings.numberPerSubnet = PersistentConnectionSettings::LimitCeiling;
    settings.maxNumber = PersistentConnectionSettings::LimitCeiling;
    PersistentClientRelayConnections clients(list, settings);
    std::vector<std::uint64_t> ids;
    for (std::size_t i = 0; i < connections; ++i) {
      const std::uint64_t id = 1000 + i;
      const std::string address = "10." + std::to_string((i >> 16) & 255) + "." + std::to_string((i >> 8) & 255) +
                                  "." + std::to_string(i & 255);
      HTTPHeaderMap headers;
      headers.Add(MakeRef("x-vlt-persistent-address"), MakeRef(address));
      headers.Add(MakeRef("x-vlt-persistent-subnet"), MakeRef(address + "/32"));
      RegistrationRequest r =
          ParseRegistrationRequest(MakeRef("Body=" + std::to_string(id) + "&ClientVersion=11.0.1"), headers);
      r.ParentID = 1;
      const IPAddress peer = IPAddress::ParseText(MakeRef(address));
      list.Register(r, peer);
      ids.push_back(id);
      if (relay) {
        int fd = near[i];
        if (!clients.AddConnection(std::make_shared<HeldConnection>(Socket(fd, nullptr, peer, false)), id)) {
          std::fprintf(stderr, "connection %zu refused\n", i);
          return 1;
        }
      }
    }

    const double cpuBefore = ProcessCPUSeconds();
    std::this_thread::sleep_for(std::chrono::seconds(1));  // the set at rest
    const double cpuAtRest = ProcessCPUSeconds() - cpuBefore;
    const double rss = ResidentMegabytes();

    const Clock::time_point start = Clock::now();
    if (relay) {
      for (std::uint64_t id : ids) (void)clients.Send(datagram, length, 7, id);
    } else {
      for (int fd : near) (void)!::send(fd, datagram, length, MSG_NOSIGNAL);
    }
    long long stamp = 0, count = 0;
    (void)!::read(report[0], &stamp, sizeof stamp);
    (void)!::read(report[0], &count, sizeof count);
    const Clock::time_point last{std::chrono::nanoseconds(stamp)};
    std::printf("connections %zu\nrss_mb_at_rest %.1f\ncpu_ms_at_rest %.2f\nseconds %.4f\nbytes %lld\n", connections,
                rss, cpuAtRest * 1000, std::chrono::duration<double>(last - start).count(), count);
    status = static_cast<std::size_t>(count) == connections * length ? 0 : 1;
  }
  if (!relay)
    for (int fd : near) ::close(fd);
  (void)::waitpid(child, nullptr, 0);
  std::filesystem::remove_all(root);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  const std::size_t connections = argc > 2 ? std::stoul(argv[2]) : 10000;
  // One descriptor per connection in each process, and a few more.
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
  if (mode == "relay" || mode == "send") return Run(mode == "relay", connections);
  std::fprintf(stderr, "usage: bench_persistent relay|send CONNECTIONS\n");
  return 2;
}
