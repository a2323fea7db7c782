// bench_fairness_load: closed-loop HTTP load on a running relay, with the
// relay's own CPU time per answered request, for fairness/against-older.sh.
//
//   bench_fairness_load register PORT FIRST_ADDRESS COUNT FIRST_ID
//       registers COUNT relays through the relay's ClientRegister, the k-th
//       from the loopback address FIRST_ADDRESS + k as computer FIRST_ID + k
//       (IsRelay=1); exits 1 unless every one is answered "Success".
//   bench_fairness_load load PORT PID CLIENTS WARMUP SECONDS [option...]
//       CLIENTS clients, each on a thread and a connection of its own, send
//       one request after another for WARMUP seconds and then for SECONDS
//       more, the measured part. The relay's CPU time (its process CPU
//       clock: utime + stime to the nanosecond, the time of threads that
//       ended too) is read when the measured part begins and once every
//       client has its last answer.
//     --path PATH              the request target (default /)
//     --post                   POST instead of GET
//     --header "NAME: VALUE"   a request header (repeatable)
//     --body TEXT              the body; "{id}" in it becomes the client's ID
//     --deflate                the body deflated (zlib), with its header
//     --first-id N             client k's ID is N + k (default 1)
//     --from ADDRESS           client k comes from ADDRESS + k (default 127.0.1.1)
//     --one-address            every client comes from ADDRESS itself
//     --close                  a new connection per request ("Connection:
//                              close", the relay closes first): each request
//                              pays the accept and the connection's admission
//
// Output: "key value" lines: requests (answered 2xx in the measured part),
// failed (another status or a broken connection), statuses (STATUS:COUNT,
// 0 for a broken connection), seconds, per_second, cpu_seconds,
// proc_cpu_seconds (the same from /proc/PID/stat, in ticks: a check),
// cpu_us (the relay's CPU time per answered request, in microseconds).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <latch>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// The relay's CPU time so far, in clock ticks, as /proc shows it: utime +
// stime, which count the process's ended threads too (a threaded plug-in
// runs each request on a thread of its own).
long long CPUTicks(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  // The command name may hold blanks: the fields are counted after it.
  const std::size_t close = line.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(line.substr(close + 2));
  std::string field;
  long long utime = 0, stime = 0;
  for (int n = 3; fields >> field; ++n) {
    if (n == 14) utime = std::atoll(field.c_str());
    if (n == 15) {
      stime = std::atoll(field.c_str());
      return utime + stime;
    }
  }
  return -1;
}

// The same time to the nanosecond, from the process's CPU clock: a tick is
// 10 ms, more than a hundred requests of one client cost on some roads.
double CPUSeconds(clockid_t clock) {
  timespec now{};
  if (::clock_gettime(clock, &now) != 0) return -1;
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

std::uint32_t AddressNumber(const std::string& text) {
  in_addr address{};
  if (::inet_pton(AF_INET, text.c_str(), &address) != 1) {
    std::fprintf(stderr, "bench_fairness_load: %s is no IPv4 address\n", text.c_str());
    std::exit(2);
  }
  return ntohl(address.s_addr);
}

// A connection to 127.0.0.1:port from `from` (host order); reads give up
// after a minute. The source port is chosen at connect, by the whole
// four-tuple: one address that opens a connection per request does not run
// out of ports. -1 when it cannot be made.
int Connect(int port, std::uint32_t from) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  timeval timeout{60, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  const int on = 1;
  ::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof on);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(from);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool SendAll(int fd, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// One answer read off a connection. `pending` keeps what was read past it
// (a kept-alive connection's next answer cannot have begun yet, but the
// reader does not rely on that).
struct Answer {
  int status = 0;  // 0: the connection broke first
  bool closes = false;
  bool nothing = true;  // not a byte came
  std::string head;  // lower case
};

class AnswerReader {
 public:
  explicit AnswerReader(int fd) : fd_(fd) {}

  Answer Read() {
    Answer answer;
    std::size_t headEnd;
    while ((headEnd = pending_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill()) return answer;
      answer.nothing = false;
    }
    answer.nothing = false;
    answer.head = Lower(pending_.substr(0, headEnd + 2));
    pending_.erase(0, headEnd + 4);
    if (answer.head.compare(0, 5, "http/") != 0) return answer;
    const int status = std::atoi(answer.head.c_str() + answer.head.find(' ') + 1);
    answer.closes = Header(answer.head, "connection") == "close";
    const std::string length = Header(answer.head, "content-length");
    if (Header(answer.head, "transfer-encoding") == "chunked") {
      if (!SkipChunks()) return answer;
    } else if (!length.empty()) {
      if (!Skip(std::strtoull(length.c_str(), nullptr, 10))) return answer;
    } else if (status >= 200 && status != 204 && status != 304) {
      // No length: the body ends with the connection.
      while (Fill()) pending_.clear();
      answer.closes = true;
    }
    answer.status = status;
    return answer;
  }

  // Reads until the peer closes; false when something came first.
  bool AwaitClose() {
    if (!pending_.empty()) return false;
    char chunk[512];
    return ::recv(fd_, chunk, sizeof chunk, 0) == 0;
  }

 private:
  static std::string Header(const std::string& head, const std::string& name) {
    const std::size_t at = head.find("\r\n" + name + ":");
    if (at == std::string::npos) return {};
    std::size_t begin = at + 3 + name.size();
    const std::size_t end = head.find("\r\n", begin);
    while (begin < end && (head[begin] == ' ' || head[begin] == '\t')) ++begin;
    std::size_t last = end;
    while (last > begin && (head[last - 1] == ' ' || head[last - 1] == '\t')) --last;
    return head.substr(begin, last - begin);
  }

  bool Fill() {
    char chunk[16384];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    pending_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  bool Skip(std::uint64_t bytes) {
    while (pending_.size() < bytes) {
      bytes -= pending_.size();
      pending_.clear();
      if (!Fill()) return false;
    }
    pending_.erase(0, bytes);
    return true;
  }

  bool Line(std::string& line) {
    std::size_t end;
    while ((end = pending_.find("\r\n")) == std::string::npos)
      if (!Fill()) return false;
    line = pending_.substr(0, end);
    pending_.erase(0, end + 2);
    return true;
  }

  bool SkipChunks() {
    std::string line;
    for (;;) {
      if (!Line(line)) return false;
      const std::uint64_t size = std::strtoull(line.c_str(), nullptr, 16);
      if (size == 0) break;
      if (!Skip(size + 2)) return false;
    }
    // Trailers, up to the empty line.
    do {
      if (!Line(line)) return false;
    } while (!line.empty());
    return true;
  }

  int fd_;
  std::string pending_;
};

std::string Deflate(const std::string& text) {
  uLongf size = compressBound(static_cast<uLong>(text.size()));
  std::string out(size, '\0');
  if (compress(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(text.data()),
               static_cast<uLong>(text.size())) != Z_OK) {
    std::fprintf(stderr, "bench_fairness_load: the body could not be deflated\n");
    std::exit(1);
  }
  out.resize(size);
  return out;
}

std::string Replace(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
    text.replace(at, from.size(), to);
  return text;
}

struct LoadOptions {
  int port = 0;
  int pid = 0;
  std::size_t clients = 1;
  double warmup = 0.5;
  double seconds = 3;
  std::string path = "/";
  bool post = false;
  std::vector<std::string> headers;
  std::string body;
  bool deflate = false;
  std::uint64_t firstID = 1;
  std::uint32_t from = 0x7f000101;  // 127.0.1.1
  bool oneAddress = false;
  bool close = false;
};

std::string RequestOf(const LoadOptions& o, std::size_t client) {
  std::string request = std::string(o.post ? "POST " : "GET ") + o.path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  if (o.close) request += "Connection: close\r\n";
  for (const std::string& header : o.headers) request += header + "\r\n";
  if (!o.post) return request + "\r\n";
  std::string body = Replace(o.body, "{id}", std::to_string(o.firstID + client));
  if (o.deflate) {
    body = Deflate(body);
    request += "Content-Encoding: deflate\r\n";
  }
  return request + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

enum Phase : int { WarmingUp, Measuring, Stopping };

struct Tally {
  std::mutex lock;
  std::map<int, std::uint64_t> statuses;  // measured part only
};

void Client(const LoadOptions& o, std::size_t k, std::latch& ready, const std::atomic<int>& phase, Tally& tally) {
  const std::string request = RequestOf(o, k);
  const std::uint32_t from = o.oneAddress ? o.from : o.from + static_cast<std::uint32_t>(k);
  std::map<int, std::uint64_t> statuses;
  ready.arrive_and_wait();
  int fd = -1;
  AnswerReader reader(-1);
  while (phase.load(std::memory_order_relaxed) != Stopping) {
    bool reused = fd >= 0;
    const bool counted = phase.load(std::memory_order_relaxed) == Measuring;
    Answer answer;
    for (;;) {
      if (fd < 0) {
        fd = Connect(o.port, from);
        reader = AnswerReader(fd);
      }
      if (fd >= 0 && SendAll(fd, request)) answer = reader.Read();
      // A kept-alive connection the relay closed while it was idle (after a
      // refusal, say) is no answer: sent again on a new one, as an HTTP
      // client does.
      if (!(reused && answer.nothing)) break;
      ::close(fd);
      fd = -1;
      reused = false;
    }
    // A new connection per request: the relay closes it first, so that
    // the wait for the closed connection is on its side, not on this
    // address's ports.
    if (answer.status != 0 && o.close && !reader.AwaitClose()) answer.status = 0;
    if (counted) ++statuses[answer.status];
    if (answer.status == 0 || answer.closes || o.close) {
      if (fd >= 0) ::close(fd);
      fd = -1;
    }
  }
  if (fd >= 0) ::close(fd);
  std::lock_guard<std::mutex> hold(tally.lock);
  for (const auto& [status, count] : statuses) tally.statuses[status] += count;
}

int Load(const LoadOptions& o) {
  std::latch ready(static_cast<std::ptrdiff_t>(o.clients) + 1);
  std::atomic<int> phase{WarmingUp};
  Tally tally;
  std::vector<std::thread> clients;
  for (std::size_t k = 0; k < o.clients; ++k)
    clients.emplace_back([&, k] { Client(o, k, ready, phase, tally); });
  clockid_t relayClock{};
  if (::clock_getcpuclockid(o.pid, &relayClock) != 0) {
    std::fprintf(stderr, "bench_fairness_load: no CPU clock for process %d\n", o.pid);
    return 1;
  }
  ready.arrive_and_wait();
  using Clock = std::chrono::steady_clock;
  std::this_thread::sleep_for(std::chrono::duration<double>(o.warmup));
  const long long ticksBefore = CPUTicks(o.pid);
  const double cpuBefore = CPUSeconds(relayClock);
  const Clock::time_point start = Clock::now();
  phase = Measuring;
  std::this_thread::sleep_until(start +
                                std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.seconds)));
  phase = Stopping;
  for (std::thread& t : clients) t.join();
  const long long ticksAfter = CPUTicks(o.pid);
  const double cpu = CPUSeconds(relayClock) - cpuBefore;
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (ticksBefore < 0 || ticksAfter < 0 || cpuBefore < 0 || cpu < 0) {
    std::fprintf(stderr, "bench_fairness_load: process %d is gone\n", o.pid);
    return 1;
  }
  std::uint64_t answered = 0, failed = 0;
  std::string statuses;
  for (const auto& [status, count] : tally.statuses) {
    (status >= 200 && status < 300 ? answered : failed) += count;
    statuses += (statuses.empty() ? "" : " ") + std::to_string(status) + ":" + std::to_string(count);
  }
  const double ticks = static_cast<double>(ticksAfter - ticksBefore);
  const double tick = 1.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
  std::printf("clients %zu\nrequests %llu\nfailed %llu\nstatuses %s\nseconds %.3f\nper_second %.0f\n", o.clients,
              static_cast<unsigned long long>(answered), static_cast<unsigned long long>(failed),
              statuses.empty() ? "none" : statuses.c_str(), seconds, static_cast<double>(answered) / seconds);
  std::printf("cpu_seconds %.6f\nproc_cpu_seconds %.2f\ncpu_us %.2f\n", cpu, ticks * tick,
              answered ? cpu * 1e6 / static_cast<double>(answered) : 0.0);
  return 0;
}

int Register(int port, std::uint32_t from, std::size_t count, std::uint64_t firstID) {
  for (std::size_t k = 0; k < count; ++k) {
    const std::string id = std::to_string(firstID + k);
    const std::string request = "GET /ClientRegister?RequestType=RegisterMe&Body=" + id +
                                "&SequenceNumber=1&ClientVersion=11.0.1&IsRelay=1&RelayVersion=11.0.1 HTTP/1.1\r\n"
                                "Host: 127.0.0.1\r\nConnection: close\r\n\r\n";
    const int fd = Connect(port, from + static_cast<std::uint32_t>(k));
    Answer answer;
    if (fd >= 0 && SendAll(fd, request)) answer = AnswerReader(fd).Read();
    if (fd >= 0) ::close(fd);
    if (answer.head.find("\r\nx-veltro-clientregister-status: success") == std::string::npos) {
      std::fprintf(stderr, "bench_fairness_load: relay %s was not registered (status %d)\n", id.c_str(),
                   answer.status);
      return 1;
    }
  }
  return 0;
}

[[noreturn]] void Usage() {
  std::fprintf(stderr,
               "usage: bench_fairness_load register PORT FIRST_ADDRESS COUNT FIRST_ID\n"
               "       bench_fairness_load load PORT PID CLIENTS WARMUP SECONDS [--path P] [--post] [--header H]...\n"
               "                            [--body TEXT] [--deflate] [--first-id N] [--from ADDRESS]\n"
               "                            [--one-address] [--close]\n");
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 5 && args[0] == "register")
    return Register(std::atoi(args[1].c_str()), AddressNumber(args[2]), std::strtoul(args[3].c_str(), nullptr, 10),
                    std::strtoull(args[4].c_str(), nullptr, 10));
  if (args.size() < 6 || args[0] != "load") Usage();
  LoadOptions o;
  o.port = std::atoi(args[1].c_str());
  o.pid = std::atoi(args[2].c_str());
  o.clients = std::strtoul(args[3].c_str(), nullptr, 10);
  o.warmup = std::atof(args[4].c_str());
  o.seconds = std::atof(args[5].c_str());
  if (o.clients == 0 || o.clients > 10000 || o.seconds <= 0) Usage();
  for (std::size_t i = 6; i < args.size(); ++i) {
    const std::string& a = args[i];
    const bool more = i + 1 < args.size();
    if (a == "--post") {
      o.post = true;
    } else if (a == "--deflate") {
      o.deflate = true;
    } else if (a == "--one-address") {
      o.oneAddress = true;
    } else if (a == "--close") {
      o.close = true;
    } else if (a == "--path" && more) {
      o.path = args[++i];
    } else if (a == "--header" && more) {
      o.headers.push_back(args[++i]);
    } else if (a == "--body" && more) {
      o.body = args[++i];
    } else if (a == "--first-id" && more) {
      o.firstID = std::strtoull(args[++i].c_str(), nullptr, 10);
    } else if (a == "--from" && more) {
      o.from = AddressNumber(args[++i]);
    } else {
      Usage();
    }
  }
  return Load(o);
}
