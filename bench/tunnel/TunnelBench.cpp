// One DMZ tunnel (a PlumberServer and a Plumber joined by one loopback TCP
// connection) carrying STREAMS concurrent uploads of MIB MiB each (default
// 64 of 16) to a sink that stands for the inner relay's HTTP port and checks
// every byte it receives, next to the same uploads over plain loopback TCP
// connections straight to the sink (the physical limit). Then the round trip
// of one small request, through the tunnel and directly. Prints MB/s (10^6
// bytes per second), the process's CPU seconds, and the ratio tunnel/direct.
// An untimed direct pass warms the upload's pages before either figure.
//
//   bench_tunnel [STREAMS [MIB]]          bench_tunnel 1 256: one stream
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "foundation/errors/LogSeam.h"
#include "http/tunnel/Plumber.h"

namespace {

int Streams = 64;
std::size_t TransferSize = 16u << 20;
constexpr int RoundTrips = 2000;
constexpr std::size_t SmallRequest = 64;

class Silent : public LogSink {
 public:
  bool IsEnabled(UStringRef<UTF8>) override { return false; }
  void Dispatch(UStringRef<UTF8>, UStringRef<UTF8>, bool) override {}
};

int Listen(std::uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 256) != 0) std::abort();
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  port = ntohs(address.sin_port);
  return fd;
}

int Connect(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) std::abort();
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return fd;
}

bool SendAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool ReceiveAll(int fd, char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::recv(fd, data, size, 0);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Every upload: 'S', then a pattern that a lost, doubled or reordered piece
// of any size breaks. The sink compares what arrives with it.
std::string Upload;

void MakeUpload() {
  Upload.resize(TransferSize);
  Upload[0] = 'S';
  for (std::size_t i = 1; i < Upload.size(); ++i) Upload[i] = static_cast<char>((i * 2654435761u) >> 13);
}

// The inner relay's HTTP port: a connection whose first byte is 'S' is a
// sink (all bytes to its end, each compared with Upload, then their
// count as 8 bytes back, or all ones at the first wrong byte); any other is
// an echo of SmallRequest-byte requests.
class Sink {
 public:
  Sink() : listener_(Listen(port_)) {
    thread_ = std::thread([this] {
      for (;;) {
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0 || stopping_) {
          if (fd >= 0) ::close(fd);
          return;
        }
        const int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        workers_.emplace_back([fd] { Serve(fd); });
      }
    });
  }
  ~Sink() {
    stopping_ = true;
    ::close(Connect(port_));
    thread_.join();
    for (std::thread& worker : workers_) worker.join();
    ::close(listener_);
  }
  std::uint16_t Port() const { return port_; }

 private:
  static void Serve(int fd) {
    std::vector<char> buffer(1 << 16);
    ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n > 0 && buffer[0] == 'S') {
      std::uint64_t total = 0;
      bool intact = true;
      while (n > 0) {
        const std::size_t got = static_cast<std::size_t>(n);
        intact = intact && total + got <= Upload.size() && std::memcmp(buffer.data(), Upload.data() + total, got) == 0;
        total += static_cast<std::uint64_t>(n);
        n = ::recv(fd, buffer.data(), buffer.size(), 0);
      }
      if (!intact) total = ~std::uint64_t{0};
      SendAll(fd, reinterpret_cast<const char*>(&total), sizeof total);
    } else if (n > 0) {
      std::size_t have = static_cast<std::size_t>(n);
      for (;;) {
        while (have >= SmallRequest) {
          if (!SendAll(fd, buffer.data(), SmallRequest)) break;
          std::copy(buffer.begin() + SmallRequest, buffer.begin() + static_cast<long>(have), buffer.begin());
          have -= SmallRequest;
        }
        n = ::recv(fd, buffer.data() + have, buffer.size() - have, 0);
        if (n <= 0) break;
        have += static_cast<std::size_t>(n);
      }
    }
    ::close(fd);
  }

  std::uint16_t port_ = 0;
  int listener_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  std::vector<std::thread> workers_;
};

double CPUSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

struct Figures {
  double megabytesPerSecond = 0;
  double cpuSeconds = 0;
  double medianMicroseconds = 0;
  double p99Microseconds = 0;
};

Figures Measure(std::uint16_t port) {
  Figures figures;
  const std::string& payload = Upload;
  std::atomic<int> failures{0};
  const double cpuBefore = CPUSeconds();
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> clients;
  for (int i = 0; i < Streams; ++i)
    clients.emplace_back([&] {
      const int fd = Connect(port);
      std::uint64_t total = 0;
      if (!SendAll(fd, payload.data(), payload.size()) || ::shutdown(fd, SHUT_WR) != 0 ||
          !ReceiveAll(fd, reinterpret_cast<char*>(&total), sizeof total) || total != TransferSize)
        ++failures;
      ::close(fd);
    });
  for (std::thread& client : clients) client.join();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  figures.cpuSeconds = CPUSeconds() - cpuBefore;
  figures.megabytesPerSecond = static_cast<double>(Streams) * TransferSize / seconds / 1e6;
  if (failures != 0) {
    std::fprintf(stderr, "%d transfers failed\n", failures.load());
    std::exit(1);
  }

  const int fd = Connect(port);
  std::vector<double> times;
  char request[SmallRequest] = {'R'};
  char answer[SmallRequest];
  for (int i = 0; i < RoundTrips; ++i) {
    const auto begin = std::chrono::steady_clock::now();
    if (!SendAll(fd, request, sizeof request) || !ReceiveAll(fd, answer, sizeof answer)) std::exit(1);
    times.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - begin).count());
  }
  ::close(fd);
  std::sort(times.begin(), times.end());
  figures.medianMicroseconds = times[times.size() / 2];
  figures.p99Microseconds = times[times.size() * 99 / 100];
  return figures;
}

std::pair<int, int> TcpPair() {
  std::uint16_t port = 0;
  const int listener = Listen(port);
  const int client = Connect(port);
  const int server = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ::close(listener);
  return {client, server};
}

class NoState : public TunnelStatePublisher {
 public:
  void SetTunnelLocalAddress(UStringRef<UTF8>) override {}
  void SetParentRelay(UStringRef<UTF8>) override {}
  void SetServerUp(bool) override {}
};

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) Streams = std::max(1, std::atoi(argv[1]));
  if (argc > 2) TransferSize = static_cast<std::size_t>(std::max(1, std::atoi(argv[2]))) << 20;
  MakeUpload();
  InstallLogSink(std::make_shared<Silent>());
  Sink sink;
  NoState state;
  const TubeTiming timing = TubeTiming::FromPeriod(std::chrono::seconds(60));
  // One untimed pass first: in a virtual machine the kernel's first reads of
  // the upload's pages cost far more than later ones (over twenty times the copy
  // itself here), and whichever figure came first would carry that alone.
  Measure(sink.Port());
  Figures tunnel;
  {
    const auto [innerSide, dmzSide] = TcpPair();
    PlumberServer dmz("127.0.0.1", sink.Port(), 0, timing, state);
    dmz.Start(dmzSide);
    Plumber inner(innerSide, sink.Port(), timing, state);
    tunnel = Measure(dmz.ListenPort());
  }
  const Figures direct = Measure(sink.Port());
  std::printf("%d concurrent transfers of %zu MiB, then %d round trips of %zu bytes\n", Streams, TransferSize >> 20,
              RoundTrips, SmallRequest);
  std::printf("%-26s %12s %12s %8s\n", "", "tunnel", "direct TCP", "ratio");
  std::printf("%-26s %12.0f %12.0f %8.2f\n", "throughput (MB/s)", tunnel.megabytesPerSecond,
              direct.megabytesPerSecond, tunnel.megabytesPerSecond / direct.megabytesPerSecond);
  std::printf("%-26s %12.2f %12.2f %8.2f\n", "CPU during transfers (s)", tunnel.cpuSeconds, direct.cpuSeconds,
              tunnel.cpuSeconds / direct.cpuSeconds);
  std::printf("%-26s %12.1f %12.1f %8.2f\n", "round trip median (us)", tunnel.medianMicroseconds,
              direct.medianMicroseconds, tunnel.medianMicroseconds / direct.medianMicroseconds);
  std::printf("%-26s %12.1f %12.1f %8.2f\n", "round trip p99 (us)", tunnel.p99Microseconds, direct.p99Microseconds,
              tunnel.p99Microseconds / direct.p99Microseconds);
  std::printf("added latency of one small request: %.1f us (median)\n",
              tunnel.medianMicroseconds - direct.medianMicroseconds);
  return 0;
}
