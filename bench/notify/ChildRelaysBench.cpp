// bench_child_relays: a running relay's child relays, played here, and its
// parent's news for them, for notify/children.sh.
//
//   bench_child_relays RELAY_PORT CHILD_PORT FIRST_ADDRESS COUNT CERTIFICATE KEY [option...]
//       COUNT child relays, the k-th a TLS server at FIRST_ADDRESS + k, all at
//       CHILD_PORT (where the relay posts its children's news), with the
//       certificate and key the deployment issued its relays. Each takes the
//       relay's POSTs to "/notify" on as many connections as the relay opens,
//       keeps each body and answers 200, on the connection kept alive. The
//       relay must have them registered already. Meanwhile the parent (from
//       --parent) posts the relay one news for every child, every --every
//       seconds for --seconds seconds: a forwarded command 7 whose arg1 is
//       the news' number (1, 2, ...), which the relay passes to every child
//       relay registered below it. The children go on --drain seconds more,
//       then the figures are printed.
//     --delay SECONDS       a child answers a POST that long after its body
//                           came (default 0: at once)
//     --stop-after SECONDS  the children answer at once until that long after
//                           the first news, and from then on take the
//                           handshake and the request and never answer
//     --live                one more child, at FIRST_ADDRESS + COUNT, that
//                           answers at once throughout (not counted with the
//                           others: its figures are the live_ ones)
//     --seconds S           (default 60)   --every S (default 1)
//     --drain S             (default 30)   --parent ADDRESS (default 127.0.0.1)
//     --log FILE            the relay's log, whose lines "not delivered" are
//                           counted at the end of the drain, before the
//                           children go (their going fails what is in flight)
//
// Output: "key value" lines: news (sent and answered 200 by the relay),
// news_refused (answered otherwise), bodies_min, bodies_max, bodies (the
// POST bodies a child got: fewest, most, in all), repeats (copies of news a
// child had got before), repeats_min, repeats_max (per child),
// out_of_order (news that came after a later one had come), missing (news
// a child never got), missing_max (per child), latency_median_ms,
// latency_max_ms (from the parent's post to a child's first copy, over
// every child and news), live_latency_median_ms, live_latency_max_ms,
// live_missing, live_repeats (the live child's), live_known_latency_median_ms,
// live_known_latency_max_ms (over the news posted after the live child's
// first body came: once the relay has heard it answer), not_delivered (with
// --log), connections (TLS
// connections the relay opened), unreadable (requests that were not a POST
// with a body of a known length), and one "child ADDRESS bodies repeats
// missing" line per child.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

Clock::duration Seconds(double seconds) {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

double Milliseconds(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

std::uint32_t AddressNumber(const std::string& text) {
  in_addr address{};
  if (::inet_pton(AF_INET, text.c_str(), &address) != 1) {
    std::fprintf(stderr, "bench_child_relays: %s is no IPv4 address\n", text.c_str());
    std::exit(2);
  }
  return ntohl(address.s_addr);
}

std::string AddressText(std::uint32_t address) {
  in_addr in{};
  in.s_addr = htonl(address);
  char text[INET_ADDRSTRLEN];
  ::inet_ntop(AF_INET, &in, text, sizeof text);
  return text;
}

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// The value of a header in a lower-case head; empty when absent.
std::string Header(const std::string& head, const std::string& name) {
  const std::size_t at = head.find("\r\n" + name + ":");
  if (at == std::string::npos) return {};
  std::size_t begin = at + 3 + name.size();
  const std::size_t end = head.find("\r\n", begin);
  while (begin < end && head[begin] == ' ') ++begin;
  return head.substr(begin, end - begin);
}

// The zlib stream inflated; the bytes as they are when they are none.
std::string Inflated(const std::string& bytes) {
  z_stream stream{};
  if (inflateInit(&stream) != Z_OK) return bytes;
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  stream.avail_in = static_cast<uInt>(bytes.size());
  std::string out;
  int result = Z_OK;
  while (result == Z_OK) {
    char chunk[65536];
    stream.next_out = reinterpret_cast<Bytef*>(chunk);
    stream.avail_out = sizeof chunk;
    result = inflate(&stream, Z_NO_FLUSH);
    out.append(chunk, sizeof chunk - stream.avail_out);
    if (result == Z_BUF_ERROR && stream.avail_in == 0) break;
  }
  inflateEnd(&stream);
  return result == Z_STREAM_END ? out : bytes;
}

// The news' numbers in a notification body: the arg1 of each forwarded
// command (only the bench's news carry one).
std::vector<std::uint32_t> NewsNumbers(const std::string& json) {
  std::vector<std::uint32_t> numbers;
  const std::string key = "\"arg1\"";
  for (std::size_t at = json.find(key); at != std::string::npos; at = json.find(key, at + 1)) {
    std::size_t digits = at + key.size();
    while (digits < json.size() && (json[digits] == ':' || json[digits] == ' ')) ++digits;
    numbers.push_back(static_cast<std::uint32_t>(std::strtoul(json.c_str() + digits, nullptr, 10)));
  }
  return numbers;
}

struct Body {
  Clock::time_point came;
  std::vector<std::uint32_t> news;
};

struct Options {
  int relayPort = 0;
  int childPort = 0;
  std::uint32_t first = 0;
  std::size_t count = 0;
  std::string certificate, key;
  double delay = 0;
  double stopAfter = -1;  // < 0: never
  bool live = false;
  double seconds = 60;
  double every = 1;
  double drain = 30;
  std::uint32_t parent = 0x7f000001;
  std::string log;
};

// The children: one thread carries every listener and connection,
// non-blocking. A connection reads a request (head, then the body its
// Content-Length declares), keeps the body, and answers at its time.
class Children {
 public:
  explicit Children(const Options& o) : o_(o), context_(SSL_CTX_new(TLS_server_method()), SSL_CTX_free) {
    if (SSL_CTX_use_certificate_chain_file(context_.get(), o.certificate.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(context_.get(), o.key.c_str(), SSL_FILETYPE_PEM) != 1) {
      std::fprintf(stderr, "bench_child_relays: cannot use %s and %s\n", o.certificate.c_str(), o.key.c_str());
      std::exit(1);
    }
    const std::size_t all = o.count + (o.live ? 1 : 0);
    bodies_.resize(all);
    for (std::size_t k = 0; k < all; ++k) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      const int on = 1;
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
      sockaddr_in in{};
      in.sin_family = AF_INET;
      in.sin_port = htons(static_cast<std::uint16_t>(o.childPort));
      in.sin_addr.s_addr = htonl(o.first + static_cast<std::uint32_t>(k));
      if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&in), sizeof in) != 0 || ::listen(fd, 128) != 0) {
        std::fprintf(stderr, "bench_child_relays: cannot listen at %s:%d: %s\n",
                     AddressText(o.first + static_cast<std::uint32_t>(k)).c_str(), o.childPort, std::strerror(errno));
        std::exit(3);
      }
      listeners_.push_back(fd);
    }
  }
  ~Children() {
    Stop();
    for (Connection& c : connections_) {
      SSL_free(c.ssl);
      ::close(c.fd);
    }
    for (const int fd : listeners_) ::close(fd);
  }
  Children(const Children&) = delete;
  Children& operator=(const Children&) = delete;

  void Start(Clock::time_point firstNews) {
    firstNews_ = firstNews;
    thread_ = std::thread([this] { Run(); });
  }
  void Stop() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // After Stop.
  const std::vector<std::vector<Body>>& Bodies() const { return bodies_; }
  std::size_t Connections() const { return accepted_; }
  std::size_t Unreadable() const { return unreadable_; }

 private:
  struct Connection {
    int fd = -1;
    SSL* ssl = nullptr;
    std::size_t child = 0;
    bool handshaken = false;
    std::string in;
    // A request read and not answered yet: answered at `due`, or never.
    bool waiting = false;
    bool never = false;
    bool closeAfter = false;
    Clock::time_point due;
    std::string out;
    short events = POLLIN;
  };

  bool Live(std::size_t child) const { return o_.live && child == o_.count; }

  void Run() {
    std::vector<pollfd> polled;
    while (!stopping_) {
      polled.clear();
      for (const int fd : listeners_) polled.push_back(pollfd{fd, POLLIN, 0});
      Clock::time_point next = Clock::now() + std::chrono::milliseconds(100);
      for (const Connection& c : connections_) {
        polled.push_back(pollfd{c.fd, static_cast<short>(c.out.empty() ? c.events : POLLOUT), 0});
        if (c.waiting && !c.never) next = std::min(next, c.due);
      }
      const auto wait = std::chrono::ceil<std::chrono::milliseconds>(next - Clock::now()).count();
      ::poll(polled.data(), polled.size(), static_cast<int>(std::max<long long>(wait, 0)));
      for (std::size_t i = 0; i < listeners_.size(); ++i) {
        if (polled[i].revents == 0) continue;
        for (int fd; (fd = ::accept4(listeners_[i], nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK)) >= 0;) {
          SSL* ssl = SSL_new(context_.get());
          SSL_set_fd(ssl, fd);
          SSL_set_accept_state(ssl);
          Connection c;
          c.fd = fd;
          c.ssl = ssl;
          c.child = i;
          connections_.push_back(std::move(c));
          ++accepted_;
        }
      }
      // Connections accepted in this pass have no entry in this poll.
      const std::size_t polledConnections = polled.size() - listeners_.size();
      const Clock::time_point now = Clock::now();
      for (std::size_t i = connections_.size(); i-- > 0;) {
        Connection& c = connections_[i];
        const bool ready = i < polledConnections && polled[listeners_.size() + i].revents != 0;
        if (!Serve(c, ready, now)) {
          SSL_free(c.ssl);
          ::close(c.fd);
          connections_.erase(connections_.begin() + static_cast<std::ptrdiff_t>(i));
        }
      }
    }
  }

  // False once the connection is over.
  bool Serve(Connection& c, bool ready, Clock::time_point now) {
    if (!c.handshaken) {
      if (!ready) return true;
      const int done = SSL_do_handshake(c.ssl);
      if (done != 1) return Waits(c, done);
      c.handshaken = true;
    }
    if (c.waiting && !c.never && now >= c.due) {
      c.waiting = false;
      c.out = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n";
      c.out += c.closeAfter ? "Connection: close\r\n\r\n" : "\r\n";
    }
    if (!c.out.empty()) {
      const int n = SSL_write(c.ssl, c.out.data(), static_cast<int>(c.out.size()));
      if (n <= 0) return Waits(c, n);
      c.out.erase(0, static_cast<std::size_t>(n));
      if (c.out.empty() && c.closeAfter) return false;
      // A request that came whole while this one waited for its answer.
      if (c.out.empty() && !Request(c, now)) return false;
    }
    if (!ready) return true;
    char buffer[16384];
    for (;;) {
      const int n = SSL_read(c.ssl, buffer, sizeof buffer);
      if (n <= 0) return Waits(c, n);
      c.in.append(buffer, static_cast<std::size_t>(n));
      if (!c.waiting && !Request(c, now)) return false;
    }
  }

  // Takes a whole request off the connection's bytes when one is there:
  // keeps its body and sets its answer. False for one it cannot read.
  bool Request(Connection& c, Clock::time_point now) {
    const std::size_t headEnd = c.in.find("\r\n\r\n");
    if (headEnd == std::string::npos) return true;
    const std::string head = Lower(c.in.substr(0, headEnd + 2));
    const std::string length = Header(head, "content-length");
    if (head.compare(0, 5, "post ") != 0 || length.empty()) {
      ++unreadable_;
      return false;
    }
    const std::size_t size = std::strtoull(length.c_str(), nullptr, 10);
    if (c.in.size() < headEnd + 4 + size) return true;
    const std::string body = c.in.substr(headEnd + 4, size);
    c.in.erase(0, headEnd + 4 + size);
    bodies_[c.child].push_back(Body{now, NewsNumbers(Inflated(body))});
    c.waiting = true;
    c.closeAfter = Header(head, "connection") == "close";
    const bool silent = !Live(c.child) && o_.stopAfter >= 0 && now >= firstNews_ + Seconds(o_.stopAfter);
    c.never = silent;
    c.due = now + (Live(c.child) ? Clock::duration::zero() : Seconds(o_.delay));
    return true;
  }

  bool Waits(Connection& c, int result) {
    const int error = SSL_get_error(c.ssl, result);
    ERR_clear_error();
    if (error == SSL_ERROR_WANT_READ) c.events = POLLIN;
    if (error == SSL_ERROR_WANT_WRITE) c.events = POLLOUT;
    return error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE;
  }

  const Options& o_;
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context_;
  std::vector<int> listeners_;
  std::vector<Connection> connections_;  // the thread's own
  std::vector<std::vector<Body>> bodies_;  // the thread's own until Stop
  std::size_t accepted_ = 0, unreadable_ = 0;
  Clock::time_point firstNews_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// The parent's POST of news number `n` to the relay's "/notify"; the
// status of the answer, 0 for none.
int PostNews(const Options& o, std::uint32_t n) {
  const std::string json = R"({"forwarded":[{"command":7,"arg1":)" + std::to_string(n) + "}]}";
  uLongf size = compressBound(static_cast<uLong>(json.size()));
  std::string deflated(size, '\0');
  compress(reinterpret_cast<Bytef*>(deflated.data()), &size, reinterpret_cast<const Bytef*>(json.data()),
           static_cast<uLong>(json.size()));
  deflated.resize(size);
  const std::string request = "POST /notify HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                              "Content-Type: application/json\r\nContent-Encoding: deflate\r\nContent-Length: " +
                              std::to_string(deflated.size()) + "\r\n\r\n" + deflated;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval timeout{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(o.parent);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(o.relayPort));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int status = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 &&
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    char answer[1024];
    const ssize_t n = ::recv(fd, answer, sizeof answer - 1, 0);
    if (n > 12 && std::strncmp(answer, "HTTP/1.", 7) == 0) status = std::atoi(answer + 9);
  }
  ::close(fd);
  return status;
}

// One child's figures over its bodies.
struct ChildFigures {
  std::size_t bodies = 0, repeats = 0, outOfOrder = 0, missing = 0;
  std::vector<double> latencies;
};

ChildFigures Figure(const std::vector<Body>& bodies, const std::map<std::uint32_t, Clock::time_point>& sent) {
  ChildFigures f;
  f.bodies = bodies.size();
  std::set<std::uint32_t> got;
  std::uint32_t latest = 0;
  for (const Body& body : bodies) {
    std::uint32_t highest = latest;
    for (const std::uint32_t n : body.news) {
      if (!got.insert(n).second) {
        ++f.repeats;
        continue;
      }
      if (n < latest) ++f.outOfOrder;
      highest = std::max(highest, n);
      const auto at = sent.find(n);
      if (at != sent.end()) f.latencies.push_back(Milliseconds(body.came - at->second));
    }
    latest = highest;
  }
  for (const auto& [n, when] : sent)
    if (!got.contains(n)) ++f.missing;
  return f;
}

double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

double Highest(const std::vector<double>& values) {
  return values.empty() ? 0 : *std::max_element(values.begin(), values.end());
}

// The lines of the file that hold `text`.
std::size_t Lines(const std::string& file, const std::string& text) {
  std::ifstream in(file);
  std::size_t count = 0;
  for (std::string line; std::getline(in, line);)
    if (line.find(text) != std::string::npos) ++count;
  return count;
}

[[noreturn]] void Usage() {
  std::fprintf(stderr,
               "usage: bench_child_relays RELAY_PORT CHILD_PORT FIRST_ADDRESS COUNT CERTIFICATE KEY\n"
               "           [--delay S] [--stop-after S] [--live] [--seconds S] [--every S] [--drain S]\n"
               "           [--parent ADDRESS] [--log FILE]\n");
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() < 6) Usage();
  Options o;
  o.relayPort = std::atoi(args[0].c_str());
  o.childPort = std::atoi(args[1].c_str());
  o.first = AddressNumber(args[2]);
  o.count = std::strtoul(args[3].c_str(), nullptr, 10);
  o.certificate = args[4];
  o.key = args[5];
  for (std::size_t i = 6; i < args.size(); ++i) {
    const std::string& a = args[i];
    const bool more = i + 1 < args.size();
    if (a == "--live") {
      o.live = true;
    } else if (a == "--delay" && more) {
      o.delay = std::atof(args[++i].c_str());
    } else if (a == "--stop-after" && more) {
      o.stopAfter = std::atof(args[++i].c_str());
    } else if (a == "--seconds" && more) {
      o.seconds = std::atof(args[++i].c_str());
    } else if (a == "--every" && more) {
      o.every = std::atof(args[++i].c_str());
    } else if (a == "--drain" && more) {
      o.drain = std::atof(args[++i].c_str());
    } else if (a == "--parent" && more) {
      o.parent = AddressNumber(args[++i]);
    } else if (a == "--log" && more) {
      o.log = args[++i];
    } else {
      Usage();
    }
  }
  if (o.count == 0 || o.count > 60000 || o.every <= 0 || o.seconds <= 0) Usage();
  std::signal(SIGPIPE, SIG_IGN);

  Children children(o);
  const Clock::time_point start = Clock::now();
  children.Start(start);
  std::map<std::uint32_t, Clock::time_point> sent;
  std::size_t refused = 0;
  for (std::uint32_t n = 1;; ++n) {
    const Clock::time_point due = start + Seconds(o.every * (n - 1));
    if (due >= start + Seconds(o.seconds)) break;
    std::this_thread::sleep_until(due);
    const Clock::time_point posted = Clock::now();
    if (PostNews(o, n) == 200) {
      sent[n] = posted;
    } else {
      ++refused;
    }
  }
  std::this_thread::sleep_until(start + Seconds(o.seconds + o.drain));
  const std::size_t notDelivered = o.log.empty() ? 0 : Lines(o.log, "not delivered");
  children.Stop();

  const auto& bodies = children.Bodies();
  std::size_t bodiesMin = SIZE_MAX, bodiesMax = 0, bodiesAll = 0, repeats = 0, repeatsMin = SIZE_MAX,
              repeatsMax = 0, outOfOrder = 0, missing = 0, missingMax = 0;
  std::vector<double> latencies;
  std::string lines;
  for (std::size_t k = 0; k < o.count; ++k) {
    const ChildFigures f = Figure(bodies[k], sent);
    bodiesMin = std::min(bodiesMin, f.bodies);
    bodiesMax = std::max(bodiesMax, f.bodies);
    bodiesAll += f.bodies;
    repeats += f.repeats;
    repeatsMin = std::min(repeatsMin, f.repeats);
    repeatsMax = std::max(repeatsMax, f.repeats);
    outOfOrder += f.outOfOrder;
    missing += f.missing;
    missingMax = std::max(missingMax, f.missing);
    latencies.insert(latencies.end(), f.latencies.begin(), f.latencies.end());
    lines += "child " + AddressText(o.first + static_cast<std::uint32_t>(k)) + " " + std::to_string(f.bodies) + " " +
             std::to_string(f.repeats) + " " + std::to_string(f.missing) + "\n";
  }
  std::printf("news %zu\nnews_refused %zu\n", sent.size(), refused);
  std::printf("bodies_min %zu\nbodies_max %zu\nbodies %zu\n", bodiesMin, bodiesMax, bodiesAll);
  std::printf("repeats %zu\nrepeats_min %zu\nrepeats_max %zu\nout_of_order %zu\nmissing %zu\nmissing_max %zu\n",
              repeats, repeatsMin, repeatsMax, outOfOrder, missing, missingMax);
  std::printf("latency_median_ms %.0f\nlatency_max_ms %.0f\n", Median(latencies), Highest(latencies));
  if (o.live) {
    const ChildFigures live = Figure(bodies[o.count], sent);
    std::printf("live_latency_median_ms %.0f\nlive_latency_max_ms %.0f\nlive_missing %zu\nlive_repeats %zu\n",
                Median(live.latencies), Highest(live.latencies), live.missing, live.repeats);
    // A child not heard from yet waits its turn as any other does: the
    // news after its first body says how a child known to answer at once
    // fares.
    std::map<std::uint32_t, Clock::time_point> afterFirst;
    if (!bodies[o.count].empty()) {
      for (const auto& [n, when] : sent)
        if (when >= bodies[o.count].front().came) afterFirst.emplace(n, when);
    }
    const ChildFigures known = Figure(bodies[o.count], afterFirst);
    std::printf("live_known_latency_median_ms %.0f\nlive_known_latency_max_ms %.0f\n", Median(known.latencies),
                Highest(known.latencies));
  }
  if (!o.log.empty()) std::printf("not_delivered %zu\n", notDelivered);
  std::printf("connections %zu\nunreadable %zu\n%s", children.Connections(), children.Unreadable(), lines.c_str());
  return 0;
}
