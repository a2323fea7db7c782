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
//   bench_fairness_load churn PORT CLIENTS SECONDS [option...]
//       CLIENTS honest slow clients, each at an address of its own, send for
//       SECONDS one request after another, each on a new connection: the
//       head (and the body) paced as below, then the answer awaited. After an
//       answer 200 the client closes and asks again at once; after anything
//       else (another status, the relay closing first, no connection) it
//       pauses, then asks again. A request the end of the run cuts counts as
//       unfinished. The options of `load` (but --close and --one-address),
//       and:
//     --head-seconds MIN:MAX   the head goes a byte at a time, its bytes
//                              spread evenly over a time drawn for each
//                              request between MIN and MAX seconds (default:
//                              at once)
//     --body-rate BYTES        the body goes at BYTES a second, a tenth of a
//                              second's worth at a time (default: at once)
//     --retry SECONDS          the pause after a request not answered 200
//                              (default 0.5)
//
// Output of `load`: "key value" lines: requests (answered 2xx in the
// measured part), failed (another status or a broken connection), statuses
// (STATUS:COUNT, 0 for a broken connection), seconds, per_second,
// cpu_seconds, proc_cpu_seconds (the same from /proc/PID/stat, in ticks: a
// check), cpu_us (the relay's CPU time per answered request, in
// microseconds). Of `churn`: answered (200), refused (another status),
// closed (the relay closed the connection before it answered),
// unconnected, unfinished, statuses (as for load), answer_ms_median (from
// the connection to its answer 200).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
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
#include <random>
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
  // churn only: the head's time (none: at once), the body's pace (0: at
  // once), the pause after a request not answered 200.
  double headMin = 0;
  double headMax = 0;
  double bodyRate = 0;
  double retry = 0.5;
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

// --- churn: honest slow clients on new connections -----------------------

using Clock = std::chrono::steady_clock;

Clock::duration Seconds(double seconds) {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

struct ChurnTally {
  std::mutex lock;
  std::uint64_t answered = 0, refused = 0, closed = 0, unconnected = 0, unfinished = 0;
  std::map<int, std::uint64_t> statuses;
  std::vector<double> answerMilliseconds;
};

// How one request ended.
enum class Ending { Answered, Refused, Closed, Unfinished };

// Waits until `due` for the connection to become readable (an answer, or
// the relay closing it): true when it did.
bool ReadableBefore(int fd, Clock::time_point due) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(due - Clock::now()).count();
    pollfd p{fd, POLLIN | POLLRDHUP, 0};
    const int n = ::poll(&p, 1, static_cast<int>(std::max<long long>(left, 0)));
    if (n > 0) return true;
    if (n == 0 && Clock::now() >= due) return false;
  }
}

// Sends `bytes` in pieces of `piece` bytes, the i-th at begin + i * every,
// watching the connection between them. Returns whether everything went
// before the connection became readable (the relay answered early or
// closed) and before `end`; `cut` says the end came first.
bool Paced(int fd, const std::string& bytes, std::size_t piece, Clock::duration every, Clock::time_point end,
           bool& cut) {
  const Clock::time_point begin = Clock::now();
  for (std::size_t at = 0, i = 0; at < bytes.size(); at += piece, ++i) {
    const Clock::time_point due = begin + every * static_cast<long>(i);
    if (due >= end) {
      cut = !ReadableBefore(fd, end);
      return false;
    }
    if (i > 0 && ReadableBefore(fd, due)) return false;
    if (!SendAll(fd, bytes.substr(at, piece))) return false;
  }
  return true;
}

// One request on a new connection: its head, its body, then whatever
// comes first, the answer or the close (an answer or a close that comes
// while the request is still going out stops it). `status` is the
// answer's, 0 for none.
Ending ChurnRequest(const LoadOptions& o, int fd, const std::string& head, const std::string& body,
                    std::mt19937& random, Clock::time_point end, int& status) {
  bool cut = false;
  const double headSeconds = std::uniform_real_distribution<double>(o.headMin, o.headMax)(random);
  const bool headSent = o.headMax > 0
                            ? Paced(fd, head, 1, Seconds(headSeconds / static_cast<double>(head.size())), end, cut)
                            : SendAll(fd, head);
  if (headSent && !body.empty()) {
    const std::size_t piece = o.bodyRate > 0 ? std::max<std::size_t>(static_cast<std::size_t>(o.bodyRate / 10), 1)
                                             : body.size();
    Paced(fd, body, piece, Seconds(0.1), end, cut);
  }
  if (cut || !ReadableBefore(fd, end)) return Ending::Unfinished;
  // Whatever came: the answer (late, or early and whole), or the close.
  timeval timeout{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  const Answer answer = AnswerReader(fd).Read();
  status = answer.status;
  if (answer.status == 0) return Ending::Closed;
  return answer.status == 200 ? Ending::Answered : Ending::Refused;
}

void ChurnClient(const LoadOptions& o, std::size_t k, Clock::time_point end, ChurnTally& tally) {
  std::mt19937 random(static_cast<std::uint32_t>(k + 1));
  const std::string request = RequestOf(o, k);
  const std::size_t headEnd = request.find("\r\n\r\n") + 4;
  const std::string head = request.substr(0, headEnd), body = request.substr(headEnd);
  const std::uint32_t from = o.from + static_cast<std::uint32_t>(k);
  std::uint64_t answered = 0, refused = 0, closed = 0, unconnected = 0, unfinished = 0;
  std::map<int, std::uint64_t> statuses;
  std::vector<double> milliseconds;
  while (Clock::now() < end) {
    const Clock::time_point began = Clock::now();
    const int fd = Connect(o.port, from);
    if (fd < 0) {
      ++unconnected;
    } else {
      int status = 0;
      const Ending ending = ChurnRequest(o, fd, head, body, random, end, status);
      ::close(fd);
      if (ending == Ending::Unfinished) {
        ++unfinished;
        break;
      }
      ++statuses[status];
      if (ending == Ending::Answered) {
        ++answered;
        milliseconds.push_back(std::chrono::duration<double, std::milli>(Clock::now() - began).count());
        continue;
      }
      ++(ending == Ending::Refused ? refused : closed);
    }
    std::this_thread::sleep_until(std::min(end, Clock::now() + Seconds(o.retry)));
  }
  std::lock_guard<std::mutex> hold(tally.lock);
  tally.answered += answered;
  tally.refused += refused;
  tally.closed += closed;
  tally.unconnected += unconnected;
  tally.unfinished += unfinished;
  for (const auto& [status, count] : statuses) tally.statuses[status] += count;
  tally.answerMilliseconds.insert(tally.answerMilliseconds.end(), milliseconds.begin(), milliseconds.end());
}

int Churn(const LoadOptions& o) {
  ChurnTally tally;
  const Clock::time_point end = Clock::now() + Seconds(o.seconds);
  std::vector<std::thread> clients;
  for (std::size_t k = 0; k < o.clients; ++k) clients.emplace_back([&, k] { ChurnClient(o, k, end, tally); });
  for (std::thread& t : clients) t.join();
  std::string statuses;
  for (const auto& [status, count] : tally.statuses)
    statuses += (statuses.empty() ? "" : " ") + std::to_string(status) + ":" + std::to_string(count);
  std::vector<double>& ms = tally.answerMilliseconds;
  std::sort(ms.begin(), ms.end());
  std::printf("clients %zu\nanswered %llu\nrefused %llu\nclosed %llu\nunconnected %llu\nunfinished %llu\n",
              o.clients, static_cast<unsigned long long>(tally.answered),
              static_cast<unsigned long long>(tally.refused), static_cast<unsigned long long>(tally.closed),
              static_cast<unsigned long long>(tally.unconnected), static_cast<unsigned long long>(tally.unfinished));
  std::printf("statuses %s\nanswer_ms_median %.0f\n", statuses.empty() ? "none" : statuses.c_str(),
              ms.empty() ? 0.0 : ms[ms.size() / 2]);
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
               "                            [--one-address] [--close]\n"
               "       bench_fairness_load churn PORT CLIENTS SECONDS [--path P] [--post] [--header H]...\n"
               "                            [--body TEXT] [--deflate] [--first-id N] [--from ADDRESS]\n"
               "                            [--head-seconds MIN:MAX] [--body-rate BYTES] [--retry SECONDS]\n");
  std::exit(2);
}

// The options from args[first] on; those of `churn` only when `churn`.
void ReadOptions(const std::vector<std::string>& args, std::size_t first, bool churn, LoadOptions& o) {
  for (std::size_t i = first; i < args.size(); ++i) {
    const std::string& a = args[i];
    const bool more = i + 1 < args.size();
    if (a == "--post") {
      o.post = true;
    } else if (a == "--deflate") {
      o.deflate = true;
    } else if (a == "--one-address" && !churn) {
      o.oneAddress = true;
    } else if (a == "--close" && !churn) {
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
    } else if (a == "--head-seconds" && more && churn) {
      const std::string& range = args[++i];
      o.headMin = std::atof(range.c_str());
      const std::size_t colon = range.find(':');
      o.headMax = colon == std::string::npos ? o.headMin : std::atof(range.c_str() + colon + 1);
      if (o.headMin < 0 || o.headMax < o.headMin) Usage();
    } else if (a == "--body-rate" && more && churn) {
      o.bodyRate = std::atof(args[++i].c_str());
    } else if (a == "--retry" && more && churn) {
      o.retry = std::atof(args[++i].c_str());
    } else {
      Usage();
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 5 && args[0] == "register")
    return Register(std::atoi(args[1].c_str()), AddressNumber(args[2]), std::strtoul(args[3].c_str(), nullptr, 10),
                    std::strtoull(args[4].c_str(), nullptr, 10));
  LoadOptions o;
  if (args.size() >= 4 && args[0] == "churn") {
    o.port = std::atoi(args[1].c_str());
    o.clients = std::strtoul(args[2].c_str(), nullptr, 10);
    o.seconds = std::atof(args[3].c_str());
    if (o.clients == 0 || o.clients > 10000 || o.seconds <= 0) Usage();
    ReadOptions(args, 4, true, o);
    return Churn(o);
  }
  if (args.size() < 6 || args[0] != "load") Usage();
  o.port = std::atoi(args[1].c_str());
  o.pid = std::atoi(args[2].c_str());
  o.clients = std::strtoul(args[3].c_str(), nullptr, 10);
  o.warmup = std::atof(args[4].c_str());
  o.seconds = std::atof(args[5].c_str());
  if (o.clients == 0 || o.clients > 10000 || o.seconds <= 0) Usage();
  ReadOptions(args, 6, false, o);
  return Load(o);
}
