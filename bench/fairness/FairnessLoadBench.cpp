// bench_fairness_load: closed-loop HTTP load on a running relay, with the
// relay's own CPU time per answered request, for fairness/against-older.sh;
// and the shapes that hold a relay's shared limits, for fairness/churn.sh,
// slow-site.sh and claimed-relays.sh.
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
//   bench_fairness_load site PORT DOWNLOADS [option...]
//       computers behind one address (--from, default 127.0.1.1) on a slow
//       shared link: DOWNLOADS downloads of --path (/big.bin) at once, each
//       on a connection whose receive window is --window bytes (4096), its
//       answer's head read as it comes, then --read bytes (2048) every
//       --every seconds (1.5). Once every download's answer began (or was
//       refused), the next computer behind the address asks for --small
//       (/small.txt) --settle seconds (5) later, on a new connection, and
//       again every --every seconds, --asks asks (10) in all.
//   bench_fairness_load strangers PORT HOLDERS CONNECTIONS CLIENTS [option...]
//       HOLDERS strangers (the h-th at --from + h, default 127.0.9.1) each
//       keep CONNECTIONS connections asking for --path (/big.bin) --repeat
//       times (1) without waiting, with a receive window of --window (4096),
//       and never read a byte; a connection the relay ended is opened again
//       --pause seconds (0.2) later. --settle seconds (5) after each
//       connection was tried, CLIENTS ordinary clients, the k-th at
//       --clients-from + k (127.0.2.1), ask for --small at once, each once.
//   bench_fairness_load claimed PORT HOLDERS BODIES SECONDS [option...]
//       a child (at --child-from, 127.0.3.1) posts a bulk registration of
//       --child-entries computers (10,000; Body from --first-id on) to --path
//       (BulkClientRegister.exe) --child-posts times (3) alone; then HOLDERS
//       peers (the h-th at --from + h, 127.0.12.1) each keep BODIES bodies
//       arriving to --path for SECONDS: a body declares --declared bytes,
//       sends --burst at once and then --body-rate bytes (1000) a second,
//       and is opened again --pause seconds after it ended. Once each body
//       was held or ended, the child posts again --settle seconds (5) later
//       and every --child-every seconds (20), --child-posts times. A body is
//       held from its first second of trickle on. A 503 "Server too busy"
//       ended it to make room for another address (taken); another 503 is
//       a refusal of the memory it asked for (refused). The child and the
//       holders must be registered as relays first.
//   bench_fairness_load paused PORT [option...]
//       --fill connections from addresses of their own (--fill-from + f,
//       127.0.5.1), each a head that never ends, fill the room; then X (at
//       --from, 127.0.6.1, receive window --window, 65536) downloads --path
//       at --rate bytes a second (65536) for --before seconds (4), and takes
//       nothing for --pause-for seconds (8): --idle-after seconds (2) into
//       the pause X opens --idle kept-alive connections (4), asks --small on
//       each and leaves them idle, and --newcomers-after seconds (4) into it
//       --newcomers clients (3, from --newcomers-from + n, 127.0.4.1) ask for
//       --small. After the pause X reads the rest as fast as it comes.
//
// Output of `load`: "key value" lines: requests (answered 2xx in the
// measured part), failed (another status or a broken connection), statuses
// (STATUS:COUNT, 0 for a broken connection), seconds, per_second,
// cpu_seconds, proc_cpu_seconds (the same from /proc/PID/stat, in ticks: a
// check), cpu_us (the relay's CPU time per answered request, in
// microseconds). Of `churn`: answered (200), refused (another status),
// closed (the relay closed the connection before it answered),
// unconnected, unfinished, statuses (as for load), answer_ms_median (from
// the connection to its answer 200). Of `site`: began (downloads whose
// answer began before the next computer came), held (still open at the
// end), closed and reset (ended by the relay after their answer began),
// unanswered, next (the next computer's first status: 0 closed unanswered,
// -1 no connection, -2 no answer within 10 s), later_answered of
// later_asks. Of `strangers`: held (answers begun and blocked when the
// clients came), cut, refused, clients_answered (and their statuses, as
// next's). Of `claimed`: per holder (holderN_): opened, held_median and
// held_max (bodies held at once, sampled each second), taken, refused, cut,
// other; child_alone_ms and child_ms (each post's time to its answer), with
// their statuses. Of `paused`: finished (the download whole), received of
// length, idle_closed of idle, newcomers_answered.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <condition_variable>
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
// out of ports. A `window` (bytes) is the receive buffer, set before the
// connect so that the window offered to the relay is that small from the
// start: a reader on a slow link. -1 when it cannot be made.
int Connect(int port, std::uint32_t from, int window = 0) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  timeval timeout{60, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  if (window > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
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
  // site, strangers, claimed and paused: what the newcomers ask for, a
  // reader's receive window (0: the system's), its read and the pace of its
  // reads, the time before the newcomers come, and a connection's pause
  // before it opens again after the relay ended it.
  std::string small = "/small.txt";
  int window = 0;
  std::size_t readBytes = 2048;
  double every = 1.5;
  double settle = 5;
  std::size_t asks = 10;
  double pause = 0.2;
  // strangers: the first client's address; the large answer asked this many
  // times over on each connection.
  std::uint32_t clientsFrom = 0x7f000201;  // 127.0.2.1
  std::size_t repeat = 1;
  // claimed: a held body's declared length and its burst, the child's
  // address, its computers, its posts and their pace.
  std::uint64_t declared = 2621440 + 128000;
  std::uint64_t burst = 2621440;
  std::uint32_t childFrom = 0x7f000301;  // 127.0.3.1
  std::size_t childEntries = 10000;
  std::size_t childPosts = 3;
  double childEvery = 20;
  // paused: the download's pace, how long it reads before its pause, the
  // pause, the idle connections and newcomers during it (and when they
  // come), and the connections of other addresses that fill the room.
  double rate = 65536;
  double before = 4;
  double pauseFor = 8;
  std::size_t idle = 4;
  double idleAfter = 2;
  std::size_t newcomers = 3;
  double newcomersAfter = 4;
  std::uint32_t newcomersFrom = 0x7f000401;  // 127.0.4.1
  std::size_t fill = 0;
  std::uint32_t fillFrom = 0x7f000501;  // 127.0.5.1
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

// --- the shapes of a site, strangers and claimed relays -------------------
//
// Each of these holds connections for a while and then looks at what the
// relay did with them: a thread per connection, each waiting on its socket
// or on the run's end (RunEnd), never sleeping past it.

// The end of a run (or of one part of it), told to every thread at once.
class RunEnd {
 public:
  void Now() {
    {
      std::lock_guard<std::mutex> hold(lock_);
      ended_ = true;
    }
    changed_.notify_all();
  }
  bool Ended() const {
    std::lock_guard<std::mutex> hold(lock_);
    return ended_;
  }
  // Waits until `due` or the end: true when the end came.
  bool WaitUntil(Clock::time_point due) {
    std::unique_lock<std::mutex> hold(lock_);
    return changed_.wait_until(hold, due, [&] { return ended_; });
  }

 private:
  mutable std::mutex lock_;
  std::condition_variable changed_;
  bool ended_ = false;
};

// Waits, a bounded time, for `done` to hold, looking every 50 ms: the bench
// waits on what its own threads saw, never on a guess of how long it takes.
template <typename Done>
bool Within(double seconds, Done done) {
  const Clock::time_point due = Clock::now() + Seconds(seconds);
  while (!done()) {
    if (Clock::now() >= due) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// What the relay did with a connection it had taken: still open, or ended
// from its side (closed: a FIN; reset: an RST).
enum class Peer { Open, Closed, Reset };

// Looks, without reading or waiting, whether the relay ended the connection.
// Bytes of an answer never read stay where they are.
Peer PeerOf(int fd) {
  pollfd p{fd, POLLRDHUP, 0};
  if (::poll(&p, 1, 0) <= 0) return Peer::Open;
  if (p.revents & POLLERR) return Peer::Reset;
  int error = 0;
  socklen_t size = sizeof error;
  ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size);
  return error == ECONNRESET ? Peer::Reset : Peer::Closed;
}

// One small ask on a new connection from `from` that asks to be closed
// after its answer: its status; 0 when the relay closed the connection
// first, -1 when no connection was made, -2 when no answer came within
// `timeout` on a connection still open (waiting to be accepted, say).
int Ask(int port, std::uint32_t from, const std::string& path, double timeout) {
  const int fd = Connect(port, from);
  if (fd < 0) return -1;
  timeval wait{static_cast<time_t>(timeout), static_cast<suseconds_t>((timeout - std::floor(timeout)) * 1e6)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  int status = 0;
  if (SendAll(fd, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")) {
    const Answer answer = AnswerReader(fd).Read();
    status = answer.status;
    if (status == 0 && answer.nothing && PeerOf(fd) == Peer::Open) status = -2;
  }
  ::close(fd);
  return status;
}

std::string Statuses(const std::map<int, std::uint64_t>& statuses) {
  std::string text;
  for (const auto& [status, count] : statuses)
    text += (text.empty() ? "" : " ") + std::to_string(status) + ":" + std::to_string(count);
  return text.empty() ? "none" : text;
}

std::string Milliseconds(const std::vector<long long>& times) {
  std::string text;
  for (const long long ms : times) text += (text.empty() ? "" : ",") + std::to_string(ms);
  return text.empty() ? "none" : text;
}

// --- site: computers behind one address on a slow shared link ------------

struct SiteTally {
  std::mutex lock;
  std::size_t settled = 0;  // began, or ended before an answer began
  std::size_t began = 0, held = 0, closed = 0, reset = 0, unanswered = 0, unconnected = 0;
  std::map<int, std::uint64_t> statuses;  // of the downloads' answers
};

// One computer's download: the head as soon as it comes, then `readBytes`
// every `every` seconds off a connection whose receive window is `window`.
void SlowDownload(const LoadOptions& o, RunEnd& end, SiteTally& tally) {
  const int fd = Connect(o.port, o.from, o.window);
  if (fd < 0) {
    std::lock_guard<std::mutex> hold(tally.lock);
    ++tally.unconnected;
    ++tally.settled;
    return;
  }
  std::string head;
  std::vector<char> buffer(std::max<std::size_t>(o.readBytes, 1));
  int status = 0;
  Peer ending = Peer::Open;
  if (SendAll(fd, "GET " + o.path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")) {
    // The head, as it comes, but never more than a read's bytes at a time.
    const Clock::time_point headDue = Clock::now() + Seconds(60);
    while (status == 0 && ending == Peer::Open && !end.Ended() && Clock::now() < headDue) {
      pollfd p{fd, POLLIN | POLLRDHUP, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
      if (n == 0) ending = Peer::Closed;
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) ending = Peer::Reset;
      if (n <= 0) continue;
      head.append(buffer.data(), static_cast<std::size_t>(n));
      if (head.find("\r\n\r\n") != std::string::npos) status = std::atoi(head.c_str() + head.find(' ') + 1);
    }
  } else {
    ending = Peer::Reset;
  }
  {
    std::lock_guard<std::mutex> hold(tally.lock);
    ++tally.settled;
    if (status != 0) {
      ++tally.statuses[status];
      ++tally.began;
    }
  }
  // Then a read every so often, as the slow link lets the bytes through.
  for (Clock::time_point next = Clock::now() + Seconds(o.every); status == 200 && ending == Peer::Open;
       next += Seconds(o.every)) {
    if (end.WaitUntil(next)) break;
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n == 0) ending = Peer::Closed;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) ending = Peer::Reset;
  }
  if (ending == Peer::Open) ending = PeerOf(fd);
  ::close(fd);
  std::lock_guard<std::mutex> hold(tally.lock);
  if (status == 0) ++tally.unanswered;
  else if (ending == Peer::Open) tally.held += status == 200;
  else ++(ending == Peer::Closed ? tally.closed : tally.reset);
}

int Site(const LoadOptions& o) {
  SiteTally tally;
  RunEnd end;
  std::vector<std::thread> downloads;
  for (std::size_t k = 0; k < o.clients; ++k) downloads.emplace_back([&] { SlowDownload(o, end, tally); });
  // Every download's answer begun (or refused) before the next computer comes.
  const bool settled = Within(120, [&] {
    std::lock_guard<std::mutex> hold(tally.lock);
    return tally.settled == o.clients;
  });
  std::size_t began = 0;
  {
    std::lock_guard<std::mutex> hold(tally.lock);
    began = tally.began;
  }
  // The next computer behind the address comes a while after the others
  // began, and asks again every so often: the shape's own pace.
  std::vector<int> asks;
  const Clock::time_point first = Clock::now() + Seconds(o.settle);
  for (std::size_t a = 0; a < o.asks; ++a) {
    std::this_thread::sleep_until(first + Seconds(o.every) * static_cast<long>(a));
    asks.push_back(Ask(o.port, o.from, o.small, 10));
  }
  end.Now();
  for (std::thread& t : downloads) t.join();
  std::map<int, std::uint64_t> askStatuses;
  for (const int status : asks) ++askStatuses[status];
  const auto later = static_cast<std::size_t>(std::count(asks.begin() + (asks.empty() ? 0 : 1), asks.end(), 200));
  std::printf("downloads %zu\nsettled %d\nbegan %zu\nbegan_at_end %zu\nheld %zu\nclosed %zu\nreset %zu\n", o.clients,
              settled ? 1 : 0, began, tally.began, tally.held, tally.closed, tally.reset);
  std::printf("unanswered %zu\nunconnected %zu\nstatuses %s\nnext %d\nlater_answered %zu\nlater_asks %zu\n",
              tally.unanswered, tally.unconnected, Statuses(tally.statuses).c_str(), asks.empty() ? -1 : asks[0],
              later, asks.empty() ? 0 : asks.size() - 1);
  std::printf("ask_statuses %s\n", Statuses(askStatuses).c_str());
  return 0;
}

// --- strangers: large answers asked for and never read ---------------------

struct StrangerTally {
  std::mutex lock;
  std::size_t tried = 0;   // connections whose first try settled
  std::size_t blocked = 0; // open now with an answer begun and unread
  std::uint64_t cut = 0, refused = 0, unconnected = 0;
};

// One of a stranger's connections: it asks for the large answer `repeat`
// times without waiting, reads nothing (a receive window of `window`), and
// opens again `pause` after the relay ended it.
void NeverRead(const LoadOptions& o, std::uint32_t from, RunEnd& end, StrangerTally& tally) {
  std::string requests;
  for (std::size_t r = 0; r < o.repeat; ++r) requests += "GET " + o.path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  bool first = true;
  while (!end.Ended()) {
    const int fd = Connect(o.port, from, o.window);
    bool begun = false;
    if (fd >= 0 && SendAll(fd, requests)) {
      // The answer's first bytes, looked at and left in the socket.
      while (!end.Ended()) {
        pollfd p{fd, POLLIN | POLLRDHUP, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        char start[12] = {};
        begun = ::recv(fd, start, sizeof start, MSG_PEEK) == sizeof start &&
                std::string(start, sizeof start) == "HTTP/1.1 200";
        break;
      }
    }
    {
      std::lock_guard<std::mutex> hold(tally.lock);
      if (first) ++tally.tried;
      first = false;
      if (fd < 0) ++tally.unconnected;
      else if (!begun && !end.Ended()) ++tally.refused;
      if (begun) ++tally.blocked;
    }
    // Then only the connection's end is awaited.
    while (begun && !end.Ended()) {
      pollfd p{fd, POLLRDHUP, 0};
      if (::poll(&p, 1, 100) > 0) break;
    }
    if (begun) {
      std::lock_guard<std::mutex> hold(tally.lock);
      --tally.blocked;
      if (!end.Ended()) ++tally.cut;
    }
    if (fd >= 0) ::close(fd);
    end.WaitUntil(Clock::now() + Seconds(o.pause));
  }
}

int Strangers(const LoadOptions& o, std::size_t holders, std::size_t connections) {
  StrangerTally tally;
  RunEnd end;
  std::vector<std::thread> threads;
  for (std::size_t h = 0; h < holders; ++h)
    for (std::size_t c = 0; c < connections; ++c)
      threads.emplace_back([&, h] { NeverRead(o, o.from + static_cast<std::uint32_t>(h), end, tally); });
  // Every connection tried once: the strangers hold all the relay let them.
  const bool settled = Within(120, [&] {
    std::lock_guard<std::mutex> hold(tally.lock);
    return tally.tried == holders * connections;
  });
  // The clients come a while later: the answers have gone unread by then,
  // as a stranger's do that keeps the room.
  std::this_thread::sleep_for(Seconds(o.settle));
  std::size_t held = 0;
  {
    std::lock_guard<std::mutex> hold(tally.lock);
    held = tally.blocked;
  }
  // The ordinary clients, at once, each at an address of its own.
  std::vector<int> asks(o.clients);
  std::vector<std::thread> clients;
  for (std::size_t k = 0; k < o.clients; ++k)
    clients.emplace_back(
        [&, k] { asks[k] = Ask(o.port, o.clientsFrom + static_cast<std::uint32_t>(k), o.small, 10); });
  for (std::thread& t : clients) t.join();
  std::size_t heldAfter = 0;
  {
    std::lock_guard<std::mutex> hold(tally.lock);
    heldAfter = tally.blocked;
  }
  end.Now();
  for (std::thread& t : threads) t.join();
  std::map<int, std::uint64_t> statuses;
  for (const int status : asks) ++statuses[status];
  std::printf("connections %zu\nsettled %d\nheld %zu\nheld_after %zu\ncut %llu\nrefused %llu\nunconnected %llu\n",
              holders * connections, settled ? 1 : 0, held, heldAfter, static_cast<unsigned long long>(tally.cut),
              static_cast<unsigned long long>(tally.refused), static_cast<unsigned long long>(tally.unconnected));
  std::printf("clients %zu\nclients_answered %lld\nclient_statuses %s\n", o.clients,
              static_cast<long long>(std::count(asks.begin(), asks.end(), 200)), Statuses(statuses).c_str());
  return 0;
}

// --- claimed: relays below that keep bodies arriving, and a child ---------

// How one body ended.
enum class BodyEnd {
  Refused,  // answered 503: a take of the memory for JSON was refused
  Taken,    // answered 503: ended to make room for another address
  Cut,      // closed or reset before an answer
  Other,    // sent whole, then answered, or answered otherwise than 503
  Unfinished,
};

struct HolderTally {
  std::mutex lock;
  std::size_t settled = 0;  // slots whose first body was held or ended
  std::size_t held = 0;   // held now
  std::size_t heldMax = 0;
  std::uint64_t opened = 0, refused = 0, taken = 0, cut = 0, other = 0;
  std::map<int, std::uint64_t> statuses;
  std::vector<std::size_t> samples;  // held, once a second
};

// The status of the answer coming on `fd` (0: the connection ended before
// its head) and the first `most` bytes of its body (fewer where it declares
// fewer), never waiting for the rest: a holder that presses opens its next
// body at once. (The relay's 503 to a body still arriving may hold its last
// byte back while it drops what the client still sends.)
int AnswerOf(int fd, std::string& text, std::size_t most) {
  std::string bytes;
  char chunk[4096];
  std::size_t headEnd;
  while ((headEnd = bytes.find("\r\n\r\n")) == std::string::npos) {
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return 0;
    bytes.append(chunk, static_cast<std::size_t>(n));
  }
  if (bytes.compare(0, 5, "HTTP/") != 0) return 0;
  const std::string head = Lower(bytes.substr(0, headEnd + 2));
  const std::size_t at = head.find("\r\ncontent-length:");
  const std::size_t length =
      std::min<std::size_t>(at == std::string::npos ? 0 : std::strtoull(head.c_str() + at + 17, nullptr, 10), most);
  text = bytes.substr(headEnd + 4);
  while (text.size() < length) {
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) break;
    text.append(chunk, static_cast<std::size_t>(n));
  }
  return std::atoi(bytes.c_str() + bytes.find(' ') + 1);
}

// The text of the relay's 503 for work it ended to make room for another
// address (and for a plug-in whose threads are all taken); a share of the
// memory for JSON that the limit refused is answered with another.
constexpr char MadeWayText[] = "Server too busy";

// Sends `bytes` while the relay says nothing: false when its answer (or its
// close) came first, or the end.
bool SendWhileSilent(int fd, const std::string& bytes, Clock::time_point end) {
  for (std::size_t at = 0; at < bytes.size();) {
    pollfd p{fd, POLLIN | POLLRDHUP | POLLOUT, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    if (left <= 0) return false;
    if (::poll(&p, 1, static_cast<int>(std::min<long long>(left, 100))) <= 0) continue;
    if (p.revents & (POLLIN | POLLRDHUP | POLLHUP | POLLERR)) return false;
    const ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
    if (n > 0) at += static_cast<std::size_t>(n);
  }
  return true;
}

// One body of a relay below that holds the JSON memory: a burst of
// `burst` bytes, then `bodyRate` bytes a second up to `declared`, the
// relay's answer read when it comes; opened again `pause` after it ended.
// `unsettled`: the slot's first body has not been held or ended yet.
BodyEnd HeldBody(const LoadOptions& o, std::uint32_t from, Clock::time_point end, HolderTally& tally, int& status,
                 bool& unsettled) {
  status = 0;
  const int fd = Connect(o.port, from);
  if (fd < 0) return BodyEnd::Cut;
  {
    std::lock_guard<std::mutex> hold(tally.lock);
    ++tally.opened;
  }
  const std::string start = R"({"clientData":[{"headers":[],"query":[],"x":")";
  std::string head = "POST " + o.path +
                     " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
                     std::to_string(o.declared) + "\r\n\r\n";
  const std::string burst = head + start + std::string(o.burst - start.size(), 'x');
  const std::size_t piece = std::max<std::size_t>(static_cast<std::size_t>(o.bodyRate), 1);
  bool held = false;
  if (SendWhileSilent(fd, burst, end)) {
    // Held from its first second of trickle on: the relay took the burst
    // and kept the body.
    std::uint64_t sent = o.burst;
    for (Clock::time_point next = Clock::now() + Seconds(1);
         sent < o.declared && !ReadableBefore(fd, std::min(next, end)) && Clock::now() < end; next += Seconds(1)) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(piece, o.declared - sent));
      if (!SendAll(fd, std::string(n, 'x'))) break;
      sent += n;
      if (!held) {
        held = true;
        std::lock_guard<std::mutex> hold(tally.lock);
        tally.heldMax = std::max(tally.heldMax, ++tally.held);
        tally.settled += unsettled;
        unsettled = false;
      }
    }
  }
  // The answer (or the close) that ended the body, or the one to the whole
  // body; none by the end of the run: unfinished.
  BodyEnd ending = BodyEnd::Unfinished;
  if (ReadableBefore(fd, end)) {
    timeval timeout{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    std::string text;
    status = AnswerOf(fd, text, sizeof MadeWayText - 1);
    ending = status == 503 ? (text.find(MadeWayText) != std::string::npos ? BodyEnd::Taken : BodyEnd::Refused)
             : status == 0 ? BodyEnd::Cut
                           : BodyEnd::Other;
  }
  ::close(fd);
  if (held) {
    std::lock_guard<std::mutex> hold(tally.lock);
    --tally.held;
  }
  return ending;
}

void BodySlot(const LoadOptions& o, std::uint32_t from, Clock::time_point end, HolderTally& tally) {
  bool unsettled = true;
  while (Clock::now() < end) {
    int status = 0;
    const BodyEnd ending = HeldBody(o, from, end, tally, status, unsettled);
    {
      std::lock_guard<std::mutex> hold(tally.lock);
      tally.settled += unsettled;
      unsettled = false;
      if (ending == BodyEnd::Unfinished) break;
      ++tally.statuses[status];
      ++(ending == BodyEnd::Refused ? tally.refused
         : ending == BodyEnd::Taken ? tally.taken
         : ending == BodyEnd::Cut   ? tally.cut
                                    : tally.other);
    }
    std::this_thread::sleep_until(std::min(end, Clock::now() + Seconds(o.pause)));
  }
}

// A bulk registration of `count` computers, as a relay below sends its
// computers' up: each with its hardware information, MAC list and signature.
std::string BulkRegistration(std::size_t count, std::uint64_t firstBody) {
  std::string text = R"({"clientData":[)";
  for (std::size_t i = 0; i < count; ++i) {
    text += std::string(i ? "," : "") +
            R"({"headers":[{"first":"x-veltro-zorezazo-register-hardware-info","second":")" + std::string(120, 'h') +
            R"("},{"first":"x-veltro-zorezazo-register-mac-list","second":"00-11-22-33-44-55"},)" +
            R"({"first":"x-veltro-zorezazo-register-signature","second":")" + std::string(344, 'S') +
            R"("}],"query":[{"first":"AdapterInfo","second":"00-11-22-33-44-55_10.1.0.0/16_10.1.0.1_0"},)" +
            R"({"first":"Body","second":")" + std::to_string(firstBody + i) +
            R"("},{"first":"ClientVersion","second":"11.0.1.44"},{"first":"ParentID","second":"4711"},)" +
            R"({"first":"RequestType","second":"RegisterMe60"},{"first":"SequenceNumber","second":"17"}]})";
  }
  return text + "]}";
}

// The child's bulk registration, once, on a new connection: its status (0:
// closed unanswered, -1: no connection) and the time to its answer.
int PostOnce(const LoadOptions& o, const std::string& body, long long& milliseconds) {
  const Clock::time_point began = Clock::now();
  const int fd = Connect(o.port, o.childFrom);
  milliseconds = 0;
  if (fd < 0) return -1;
  timeval timeout{180, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  int status = 0;
  if (SendAll(fd, "POST " + o.path +
                      " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Type: application/json\r\n"
                      "Content-Length: " +
                      std::to_string(body.size()) + "\r\n\r\n" + body))
    status = AnswerReader(fd).Read().status;
  ::close(fd);
  milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began).count();
  return status;
}

int Claimed(const LoadOptions& o, std::size_t holders, std::size_t bodies) {
  const std::string child = BulkRegistration(o.childEntries, o.firstID);
  // The child alone first: the time its registration takes on this relay
  // and this machine as they are.
  std::vector<long long> aloneTimes, times;
  std::map<int, std::uint64_t> aloneStatuses, statuses;
  for (std::size_t p = 0; p < o.childPosts; ++p) {
    long long ms = 0;
    ++aloneStatuses[PostOnce(o, child, ms)];
    aloneTimes.push_back(ms);
  }
  const Clock::time_point end = Clock::now() + Seconds(o.seconds);
  std::vector<HolderTally> tallies(holders);
  std::vector<std::thread> threads;
  for (std::size_t h = 0; h < holders; ++h)
    for (std::size_t b = 0; b < bodies; ++b)
      threads.emplace_back([&, h] { BodySlot(o, o.from + static_cast<std::uint32_t>(h), end, tallies[h]); });
  // What each holder holds, once a second, for the whole run.
  std::thread sampler([&] {
    for (Clock::time_point next = Clock::now() + Seconds(1); next < end; next += Seconds(1)) {
      std::this_thread::sleep_until(next);
      for (HolderTally& t : tallies) {
        std::lock_guard<std::mutex> hold(t.lock);
        t.samples.push_back(t.held);
      }
    }
  });
  // Every body tried once before the child comes, then the child's posts
  // `childEvery` apart, the first `settle` after.
  const bool settled = Within(60, [&] {
    for (HolderTally& t : tallies) {
      std::lock_guard<std::mutex> hold(t.lock);
      if (t.settled < bodies) return false;
    }
    return true;
  });
  const Clock::time_point first = Clock::now() + Seconds(o.settle);
  for (std::size_t p = 0; p < o.childPosts; ++p) {
    std::this_thread::sleep_until(first + Seconds(o.childEvery) * static_cast<long>(p));
    long long ms = 0;
    ++statuses[PostOnce(o, child, ms)];
    times.push_back(ms);
  }
  const bool outlasted = Clock::now() >= end;
  for (std::thread& t : threads) t.join();
  sampler.join();
  std::printf("holders %zu\nbodies %zu\nsettled %d\nchild_outlasted %d\n", holders, bodies, settled ? 1 : 0,
              outlasted ? 1 : 0);
  for (std::size_t h = 0; h < holders; ++h) {
    HolderTally& t = tallies[h];
    std::vector<std::size_t> samples = t.samples;
    std::sort(samples.begin(), samples.end());
    const std::string n = "holder" + std::to_string(h + 1) + "_";
    std::printf("%sopened %llu\n%sheld_median %zu\n%sheld_max %zu\n%srefused %llu\n%staken %llu\n%scut %llu\n",
                n.c_str(), static_cast<unsigned long long>(t.opened), n.c_str(),
                samples.empty() ? 0 : samples[samples.size() / 2], n.c_str(), t.heldMax, n.c_str(),
                static_cast<unsigned long long>(t.refused), n.c_str(), static_cast<unsigned long long>(t.taken),
                n.c_str(), static_cast<unsigned long long>(t.cut));
    std::printf("%sother %llu\n%sstatuses %s\n", n.c_str(), static_cast<unsigned long long>(t.other), n.c_str(),
                Statuses(t.statuses).c_str());
  }
  std::printf("child_bytes %zu\nchild_alone_ms %s\nchild_alone_statuses %s\nchild_ms %s\nchild_statuses %s\n",
              child.size(), Milliseconds(aloneTimes).c_str(), Statuses(aloneStatuses).c_str(),
              Milliseconds(times).c_str(), Statuses(statuses).c_str());
  return 0;
}

// --- paused: a download that pauses beside its address's idle connections -

// Connections of other addresses that fill the room: each a request head
// that never ends, opened again when the relay ends it.
void UnfinishedHead(const LoadOptions& o, std::uint32_t from, RunEnd& end, std::atomic<std::size_t>& open) {
  while (!end.Ended()) {
    const int fd = Connect(o.port, from);
    if (fd >= 0 && SendAll(fd, "GET " + o.small + " HTTP/1.1\r\nHost: 127.0.0.1\r\n")) {
      ++open;
      while (!end.Ended()) {
        pollfd p{fd, POLLIN | POLLRDHUP, 0};
        if (::poll(&p, 1, 100) > 0) break;
      }
      --open;
    }
    if (fd >= 0) ::close(fd);
    end.WaitUntil(Clock::now() + Seconds(o.pause));
  }
}

int Paused(const LoadOptions& o) {
  RunEnd end;
  std::atomic<std::size_t> filling{0};
  std::vector<std::thread> fillers;
  for (std::size_t f = 0; f < o.fill; ++f)
    fillers.emplace_back([&, f] { UnfinishedHead(o, o.fillFrom + static_cast<std::uint32_t>(f), end, filling); });
  const bool filled = Within(30, [&] { return filling.load() == o.fill; });
  // The download: `rate` bytes a second, an eighth of a second's worth at a
  // time, for `before` seconds; then nothing for `pauseFor` seconds; then
  // the rest as fast as it comes.
  std::uint64_t length = 0, received = 0;
  bool finished = false;
  int status = 0;
  std::vector<int> idle;
  std::vector<int> newcomers;
  const int fd = Connect(o.port, o.from);
  if (fd >= 0 && SendAll(fd, "GET " + o.path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")) {
    std::string head;
    char buffer[65536];
    const auto take = [&](std::size_t most) {
      const ssize_t n = ::recv(fd, buffer, std::min(most, sizeof buffer), 0);
      if (n <= 0) return false;
      if (status == 0) {
        head.append(buffer, static_cast<std::size_t>(n));
        const std::size_t headEnd = head.find("\r\n\r\n");
        if (headEnd == std::string::npos) return true;
        status = std::atoi(head.c_str() + head.find(' ') + 1);
        const std::string lower = Lower(head.substr(0, headEnd));
        const std::size_t at = lower.find("content-length:");
        length = at == std::string::npos ? 0 : std::strtoull(lower.c_str() + at + 15, nullptr, 10);
        received = head.size() - headEnd - 4;
        return true;
      }
      received += static_cast<std::uint64_t>(n);
      return true;
    };
    const std::size_t piece = std::max<std::size_t>(static_cast<std::size_t>(o.rate / 8), 1);
    const Clock::time_point began = Clock::now();
    bool alive = true;
    for (Clock::time_point next = began; alive && next < began + Seconds(o.before); next += Seconds(0.125)) {
      std::this_thread::sleep_until(next);
      alive = take(piece);
    }
    // The pause: the address's other computers open idle kept-alive
    // connections a while into it, and the newcomers come after them.
    const Clock::time_point paused = Clock::now();
    std::this_thread::sleep_until(paused + Seconds(o.idleAfter));
    for (std::size_t i = 0; i < o.idle; ++i) {
      const int c = Connect(o.port, o.from);
      if (c >= 0 && SendAll(c, "GET " + o.small + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n") &&
          AnswerReader(c).Read().status == 200)
        idle.push_back(c);
      else if (c >= 0)
        ::close(c);
    }
    std::this_thread::sleep_until(paused + Seconds(o.newcomersAfter));
    std::vector<std::thread> asking;
    newcomers.resize(o.newcomers);
    for (std::size_t n = 0; n < o.newcomers; ++n)
      asking.emplace_back(
          [&, n] { newcomers[n] = Ask(o.port, o.newcomersFrom + static_cast<std::uint32_t>(n), o.small, 10); });
    for (std::thread& t : asking) t.join();
    std::this_thread::sleep_until(paused + Seconds(o.pauseFor));
    while (alive && (length == 0 || received < length)) alive = take(sizeof buffer);
    finished = status == 200 && length != 0 && received >= length;
  }
  std::size_t idleClosed = 0;
  for (const int c : idle) {
    idleClosed += PeerOf(c) != Peer::Open;
    ::close(c);
  }
  if (fd >= 0) ::close(fd);
  end.Now();
  for (std::thread& t : fillers) t.join();
  std::map<int, std::uint64_t> statuses;
  for (const int s : newcomers) ++statuses[s];
  std::printf("filled %d\nfillers %zu\nstatus %d\nlength %llu\nreceived %llu\nfinished %d\n", filled ? 1 : 0,
              o.fill, status, static_cast<unsigned long long>(length), static_cast<unsigned long long>(received),
              finished ? 1 : 0);
  std::printf("idle %zu\nidle_closed %zu\nnewcomers %zu\nnewcomers_answered %lld\nnewcomer_statuses %s\n", idle.size(),
              idleClosed, o.newcomers, static_cast<long long>(std::count(newcomers.begin(), newcomers.end(), 200)),
              Statuses(statuses).c_str());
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
               "                            [--head-seconds MIN:MAX] [--body-rate BYTES] [--retry SECONDS]\n"
               "       bench_fairness_load site PORT DOWNLOADS [--from A] [--path P] [--small P] [--window B]\n"
               "                            [--read B] [--every S] [--settle S] [--asks N]\n"
               "       bench_fairness_load strangers PORT HOLDERS CONNECTIONS CLIENTS [--from A] [--clients-from A]\n"
               "                            [--path P] [--repeat N] [--small P] [--window B] [--pause S]\n"
               "       bench_fairness_load claimed PORT HOLDERS BODIES SECONDS [--from A] [--path P] [--declared B]\n"
               "                            [--burst B] [--body-rate B] [--pause S] [--settle S] [--child-from A]\n"
               "                            [--child-entries N] [--child-posts N] [--child-every S] [--first-id N]\n"
               "       bench_fairness_load paused PORT [--from A] [--path P] [--small P] [--window B] [--rate B]\n"
               "                            [--before S] [--pause-for S] [--idle N] [--idle-after S] [--newcomers N]\n"
               "                            [--newcomers-after S] [--newcomers-from A] [--fill N] [--fill-from A]\n"
               "                            [--pause S]\n");
  std::exit(2);
}

// Which options a mode takes: load's, churn's, or those of the modes that
// hold connections (site, strangers, claimed, paused).
enum class Options { Load, Churn, Holding };

// The options from args[first] on, those of `kind`.
void ReadOptions(const std::vector<std::string>& args, std::size_t first, Options kind, LoadOptions& o) {
  const bool churn = kind == Options::Churn, load = kind == Options::Load, holding = kind == Options::Holding;
  const auto number = [&](std::size_t i) { return std::strtoull(args[i].c_str(), nullptr, 10); };
  for (std::size_t i = first; i < args.size(); ++i) {
    const std::string& a = args[i];
    const bool more = i + 1 < args.size();
    if (a == "--post" && !holding) {
      o.post = true;
    } else if (a == "--deflate" && !holding) {
      o.deflate = true;
    } else if (a == "--one-address" && load) {
      o.oneAddress = true;
    } else if (a == "--close" && load) {
      o.close = true;
    } else if (a == "--path" && more) {
      o.path = args[++i];
    } else if (a == "--header" && more && !holding) {
      o.headers.push_back(args[++i]);
    } else if (a == "--body" && more && !holding) {
      o.body = args[++i];
    } else if (a == "--first-id" && more) {
      o.firstID = number(++i);
    } else if (a == "--from" && more) {
      o.from = AddressNumber(args[++i]);
    } else if (a == "--head-seconds" && more && churn) {
      const std::string& range = args[++i];
      o.headMin = std::atof(range.c_str());
      const std::size_t colon = range.find(':');
      o.headMax = colon == std::string::npos ? o.headMin : std::atof(range.c_str() + colon + 1);
      if (o.headMin < 0 || o.headMax < o.headMin) Usage();
    } else if (a == "--body-rate" && more && !load) {
      o.bodyRate = std::atof(args[++i].c_str());
    } else if (a == "--retry" && more && churn) {
      o.retry = std::atof(args[++i].c_str());
    } else if (!holding || !more) {
      Usage();
    } else if (a == "--small") {
      o.small = args[++i];
    } else if (a == "--window") {
      o.window = static_cast<int>(std::min<unsigned long long>(number(++i), 1u << 30));
    } else if (a == "--read") {
      o.readBytes = std::min<std::size_t>(number(++i), 1u << 20);
    } else if (a == "--every") {
      o.every = std::atof(args[++i].c_str());
    } else if (a == "--settle") {
      o.settle = std::atof(args[++i].c_str());
    } else if (a == "--asks") {
      o.asks = number(++i);
    } else if (a == "--pause") {
      o.pause = std::atof(args[++i].c_str());
    } else if (a == "--clients-from") {
      o.clientsFrom = AddressNumber(args[++i]);
    } else if (a == "--repeat") {
      o.repeat = number(++i);
    } else if (a == "--declared") {
      o.declared = number(++i);
    } else if (a == "--burst") {
      o.burst = number(++i);
    } else if (a == "--child-from") {
      o.childFrom = AddressNumber(args[++i]);
    } else if (a == "--child-entries") {
      o.childEntries = number(++i);
    } else if (a == "--child-posts") {
      o.childPosts = number(++i);
    } else if (a == "--child-every") {
      o.childEvery = std::atof(args[++i].c_str());
    } else if (a == "--rate") {
      o.rate = std::atof(args[++i].c_str());
    } else if (a == "--before") {
      o.before = std::atof(args[++i].c_str());
    } else if (a == "--pause-for") {
      o.pauseFor = std::atof(args[++i].c_str());
    } else if (a == "--idle") {
      o.idle = number(++i);
    } else if (a == "--idle-after") {
      o.idleAfter = std::atof(args[++i].c_str());
    } else if (a == "--newcomers") {
      o.newcomers = number(++i);
    } else if (a == "--newcomers-after") {
      o.newcomersAfter = std::atof(args[++i].c_str());
    } else if (a == "--newcomers-from") {
      o.newcomersFrom = AddressNumber(args[++i]);
    } else if (a == "--fill") {
      o.fill = number(++i);
    } else if (a == "--fill-from") {
      o.fillFrom = AddressNumber(args[++i]);
    } else {
      Usage();
    }
  }
}

// A count from the command line, within 1 and `most`.
std::size_t Count(const std::string& text, std::size_t most) {
  const unsigned long long n = std::strtoull(text.c_str(), nullptr, 10);
  if (n == 0 || n > most) Usage();
  return static_cast<std::size_t>(n);
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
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
    ReadOptions(args, 4, Options::Churn, o);
    return Churn(o);
  }
  if (args.size() >= 3 && args[0] == "site") {
    o.port = std::atoi(args[1].c_str());
    o.clients = Count(args[2], 10000);
    o.path = "/big.bin";
    o.window = 4096;
    ReadOptions(args, 3, Options::Holding, o);
    if (o.every <= 0 || o.asks > 1000) Usage();
    return Site(o);
  }
  if (args.size() >= 5 && args[0] == "strangers") {
    o.port = std::atoi(args[1].c_str());
    const std::size_t holders = Count(args[2], 100), connections = Count(args[3], 2000);
    o.clients = std::strtoul(args[4].c_str(), nullptr, 10);
    o.from = 0x7f000901;  // 127.0.9.1
    o.path = "/big.bin";
    o.window = 4096;
    ReadOptions(args, 5, Options::Holding, o);
    if (o.clients > 1000 || holders * connections > 10000 || o.repeat == 0 || o.repeat > 64) Usage();
    return Strangers(o, holders, connections);
  }
  if (args.size() >= 5 && args[0] == "claimed") {
    o.port = std::atoi(args[1].c_str());
    const std::size_t holders = Count(args[2], 16), bodies = Count(args[3], 1000);
    o.seconds = std::atof(args[4].c_str());
    o.from = 0x7f000c01;  // 127.0.12.1
    o.path = "/cgi-bin/zodudiveve/BulkClientRegister.exe";
    o.bodyRate = 1000;
    o.firstID = 30000;
    ReadOptions(args, 5, Options::Holding, o);
    if (o.seconds <= 0 || o.burst < 64 || o.burst > (64u << 20) || o.declared < o.burst ||
        o.declared > (1ull << 30) || o.bodyRate < 1 || o.childEntries > 100000 || o.childPosts > 100)
      Usage();
    return Claimed(o, holders, bodies);
  }
  if (args.size() >= 2 && args[0] == "paused") {
    o.port = std::atoi(args[1].c_str());
    o.from = 0x7f000601;  // 127.0.6.1
    o.path = "/big.bin";
    o.window = 65536;
    ReadOptions(args, 2, Options::Holding, o);
    if (o.rate < 8 || o.idle > 1000 || o.newcomers > 1000 || o.fill > 10000) Usage();
    return Paused(o);
  }
  if (args.size() < 6 || args[0] != "load") Usage();
  o.port = std::atoi(args[1].c_str());
  o.pid = std::atoi(args[2].c_str());
  o.clients = std::strtoul(args[3].c_str(), nullptr, 10);
  o.warmup = std::atof(args[4].c_str());
  o.seconds = std::atof(args[5].c_str());
  if (o.clients == 0 || o.clients > 10000 || o.seconds <= 0) Usage();
  ReadOptions(args, 6, Options::Load, o);
  return Load(o);
}
