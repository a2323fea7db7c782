// bench_notify: one command for every registered client, from the client
// queue's notifier to the wire.
//
//   bench_notify relay CLIENTS default|zero
//       CLIENTS computers registered in a registration list (private
//       VLT_ROOT) at 127.1.x.y; one message queued for all of them and the
//       "ClientNotifier" run on this thread, with the pacing settings at
//       their defaults (BatchCount 100, BatchDelay 1000 ms) or with no pause
//       (BatchDelay 0). A socket on the wildcard address counts what arrives.
//   bench_notify sendto CLIENTS
//       the physical limit: one socket, one 25-byte sendto per address.
//
// Output: "key value" lines: datagrams (received), seconds (until the last
// datagram arrived), per_second, cpu_us_per_datagram (the sending thread's
// CPU time over the datagrams).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "crypto/setup/RandomNumbers.h"
#include "http/server/HTTPHeaderMap.h"
#include "notifications/ClientNotificationQueue.h"
#include "platform/net/SocketSystem.h"
#include "registration/RegistrationRequest.h"
#include "registration/RelayRegistrationList.h"
#include "settings/ConfigurationFiles.h"

namespace {

using Clock = std::chrono::steady_clock;

double ThreadCPUSeconds() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// The sending thread's CPU time in the kernel.
double ThreadSystemSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_THREAD, &usage);
  return static_cast<double>(usage.ru_stime.tv_sec) + static_cast<double>(usage.ru_stime.tv_usec) / 1e6;
}

std::string ClientAddress(std::size_t i) {
  return "127.1." + std::to_string((i >> 8) & 255) + "." + std::to_string(i & 255);
}

// Counts the datagrams arriving at the port on any local address, and when
// the last of them came.
class Counter {
 public:
  Counter() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int buffer = 64 << 20;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(INADDR_ANY);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&in), sizeof in);
    socklen_t length = sizeof in;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&in), &length);
    port_ = ntohs(in.sin_port);
  }
  ~Counter() { ::close(fd_); }
  std::uint16_t Port() const { return port_; }

  // Counts until `expected` arrived or nothing came for `idleMilliseconds`.
  void Run(std::size_t expected, int idleMilliseconds) {
    char data[1024];
    while (count_ < expected) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, idleMilliseconds) != 1) break;
      if (::recv(fd_, data, sizeof data, 0) <= 0) continue;
      ++count_;
      last_ = Clock::now();
    }
  }
  std::size_t Count() const { return count_; }
  Clock::time_point Last() const { return last_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::size_t count_ = 0;
  Clock::time_point last_{};
};

void Report(std::size_t received, double seconds, double cpu, double system) {
  const double perDatagram = received ? 1e6 / static_cast<double>(received) : 0.0;
  std::printf("datagrams %zu\nseconds %.3f\nper_second %.0f\ncpu_us_per_datagram %.2f\nsystem_us_per_datagram %.2f\n",
              received, seconds, seconds > 0 ? static_cast<double>(received) / seconds : 0.0, cpu * perDatagram,
              system * perDatagram);
}

int RunRelay(std::size_t clients, bool pacing) {
  SocketSystem::Initialize();
  char pattern[] = "/tmp/vlt-bench-notify.XXXXXX";
  const std::string root = ::mkdtemp(pattern);
  ::setenv("VLT_ROOT", root.c_str(), 1);
  Counter counter;
  std::filesystem::create_directories(root + "/var/opt/VLTRelay");
  {
    const std::string prefix = "Software\\Veltro\\KeystoneClient\\Settings\\Client\\_Keystone Server_ClientRegister_";
    std::ofstream config(root + "/var/opt/VLTRelay/vltrelay.config");
    config << "[" << prefix << "UDPMessagePort]\nvalue = " << counter.Port() << "\n";
    if (!pacing) config << "[" << prefix << "BatchDelay]\nvalue = 0\n";
  }
  ResetConfigFilesForTesting();

  std::size_t received = 0;
  {
    const std::string database = root + "/registrationlist.db";
    RelayRegistrationList::CreateOrMigrateSchema(FileLocation(MakeRef(database)));
    RelayRegistrationList list(FileLocation(MakeRef(database)), 86'400'000'000LL);
    list.SetComputerID(1);
    std::vector<std::uint64_t> ids;
    for (std::size_t i = 0; i < clients; ++i) {
      const std::uint64_t id = 1000 + i;
      RegistrationRequest r =
          ParseRegistrationRequest(MakeRef("Body=" + std::to_string(id) + "&ClientVersion=11.0.1"), HTTPHeaderMap());
      r.ParentID = 1;
      list.Register(r, IPAddress::ParseText(MakeRef(ClientAddress(i))));
      ids.push_back(id);
    }

    ClientRegisterSettings settings;
    ClientNotificationQueue queue(list, settings, nullptr);
    Event stop;
    ClientMessage refresh;
    refresh.command = 4;
    std::thread receiving([&] { counter.Run(clients, 5000); });
    // A running relay instantiated its random generator long before its
    // first notification (TLS, keys); its one-time set-up, some 9 million
    // instructions, stays out of the figure.
    (void)RandomBytes(1);
    const Clock::time_point start = Clock::now();
    const double cpuStart = ThreadCPUSeconds();
    const double systemStart = ThreadSystemSeconds();
    queue.AddNotificationForComputers(ids, refresh);
    queue.RunClientNotifier(stop);
    const double cpu = ThreadCPUSeconds() - cpuStart;
    const double system = ThreadSystemSeconds() - systemStart;
    receiving.join();
    Report(counter.Count(), std::chrono::duration<double>(counter.Last() - start).count(), cpu, system);
    received = counter.Count();
  }  // the list writes its registrations before the folder goes
  std::filesystem::remove_all(root);
  return received == clients ? 0 : 1;
}

int RunSendTo(std::size_t clients) {
  Counter counter;
  std::thread receiving([&] { counter.Run(clients, 5000); });
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  std::uint8_t datagram[25] = {'V', 'L', 'T', '1', '0'};
  std::vector<sockaddr_in> targets(clients);
  for (std::size_t i = 0; i < clients; ++i) {
    targets[i].sin_family = AF_INET;
    targets[i].sin_port = htons(counter.Port());
    ::inet_pton(AF_INET, ClientAddress(i).c_str(), &targets[i].sin_addr);
  }
  const Clock::time_point start = Clock::now();
  const double cpuStart = ThreadCPUSeconds();
  const double systemStart = ThreadSystemSeconds();
  for (const sockaddr_in& target : targets)
    ::sendto(fd, datagram, sizeof datagram, 0, reinterpret_cast<const sockaddr*>(&target), sizeof target);
  const double cpu = ThreadCPUSeconds() - cpuStart;
  const double system = ThreadSystemSeconds() - systemStart;
  receiving.join();
  ::close(fd);
  Report(counter.Count(), std::chrono::duration<double>(counter.Last() - start).count(), cpu, system);
  return counter.Count() == clients ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  const std::size_t clients = argc > 2 ? std::stoul(argv[2]) : 10000;
  if (mode == "relay" && argc > 3) return RunRelay(clients, std::string(argv[3]) != "zero");
  if (mode == "sendto") return RunSendTo(clients);
  std::fprintf(stderr, "usage: bench_notify relay CLIENTS default|zero | bench_notify sendto CLIENTS\n");
  return 2;
}
