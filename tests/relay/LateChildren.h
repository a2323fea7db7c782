#pragma once
// Child relays whose machines take their parent's connections and complete
// the TLS handshake, and then answer each request only a while after it
// came, as a child on a slow or busy link does, or never: a relay that hangs
// after the handshake, as a network cut or a stuck process leaves it. Each
// listens on a loopback address of its own at one port (the port a parent
// posts its children's news to): 127.0.0.0/8, or an IPv6 address inside a
// network namespace of the test's own (OwnNetworkNamespace); the listener
// of one address answers for every computer registered from it (an office's
// relays behind one address). One thread carries them all, non-blocking,
// reads whatever their parent sends and keeps each child's request bodies in
// the order they came. A child may go down for a while and come back, as a
// relay that restarts (SetDown). The test may hold every answer until it
// lets them go (HoldAnswers), so that a parent's POST ends before then only
// where the parent itself gives it up. Children may also stand for machines
// that register as relays and never complete a handshake (SetHandshakeHold):
// their listener takes each connection, reads what comes (the ClientHello),
// sends nothing and closes it after a while. Beside them, a slow link
// (SlowLink) puts a real child relay on a link whose round trip the test sets.
//
//   LateChildren silent(addresses, childPort, pki + "/client.pem", pki + "/client.key");
//   LateChildren late(addresses, childPort, pki + "/client.pem", pki + "/client.key", std::chrono::seconds(7));
//   ... the parent posts news to every child ...
//   EventuallyTrue([&] { return silent.Heard() >= addresses.size(); });
//   late.Of(3).bodies;   // the bodies the fourth child was sent, in order
//   late.SetDown(3, true);   // the fourth child restarts: down until
//   late.SetDown(3, false);  // it is up again
//   late.HoldAnswers(true);  // no child answers until
//   late.HoldAnswers(false); // the test lets them
//   late.SetHandshakeHold(std::chrono::seconds(8));  // from now on no handshake completes
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "HTTPExchange.h"
#include "RelayProcess.h"
#include "notifications/NotificationTestSupport.h"

namespace relaytest {

class LateChildren {
 public:
  // What one child was sent and how its requests ended.
  struct Record {
    // Each whole request's body, in the order they came, and when it is
    // answered (when it came, for children that never answer).
    std::vector<std::string> bodies;
    std::vector<std::chrono::steady_clock::time_point> due;
    std::size_t answered = 0;
    // Requests whose connection the parent closed before their answer.
    std::size_t cut = 0;
    // Requests the child had not answered when it went down: they went
    // with it, as a relay that restarts loses the news it was taking in,
    // and their parent, with no answer, sends their news again. Each body,
    // whether it was lost so.
    std::size_t lost = 0;
    std::vector<bool> lostBody;
    // Connections taken and closed before the handshake while it was down.
    std::size_t refused = 0;
    // Connections whose handshake the child held (SetHandshakeHold): all it
    // took, and those it holds now.
    std::size_t handshakes = 0;
    std::size_t holding = 0;

    // The requests that have ended, the first ones: a parent posts a child
    // one request at a time.
    std::size_t Ended() const { return answered + cut + lost; }
  };

  // The certificate is the one the deployment issued its relays: the parent
  // checks it before it sends its news. Without `answerAfter` the children
  // never answer.
  LateChildren(const std::vector<std::string>& addresses, int port, const std::string& certificateFile,
               const std::string& keyFile, std::optional<std::chrono::milliseconds> answerAfter = std::nullopt)
      : context_(SSL_CTX_new(TLS_server_method()), SSL_CTX_free), answerAfter_(answerAfter),
        records_(addresses.size()), down_(addresses.size(), false) {
    if (SSL_CTX_use_certificate_chain_file(context_.get(), certificateFile.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(context_.get(), keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
      ERR_clear_error();
      return;
    }
    for (const std::string& address : addresses) {
      const int fd = ListenLoopback(address, port, 64);
      if (fd < 0) break;
      listeners_.push_back(fd);
    }
    if (listeners_.size() == addresses.size()) thread_ = std::thread([this] { Run(); });
  }
  ~LateChildren() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
    for (Connection& c : connections_) {
      if (c.ssl != nullptr) SSL_free(c.ssl);
      ::close(c.fd);
    }
    for (const int fd : listeners_) ::close(fd);
  }
  LateChildren(const LateChildren&) = delete;
  LateChildren& operator=(const LateChildren&) = delete;

  // Every child listens.
  bool Listening() const { return thread_.joinable(); }
  // How many children there are, one per address.
  std::size_t Count() const { return records_.size(); }
  // The connections on which bytes of a request came after the handshake.
  std::size_t Heard() const { return heard_.load(); }
  // What the child at the `child`th address was sent so far.
  Record Of(std::size_t child) const {
    std::lock_guard<std::mutex> hold(lock_);
    return records_.at(child);
  }
  // Whole requests that wait for their answer, at all children.
  std::size_t Waiting() const {
    std::lock_guard<std::mutex> hold(lock_);
    std::size_t waiting = 0;
    for (const Record& r : records_) waiting += r.bodies.size() - r.Ended();
    return waiting;
  }
  // Requests answered, at all children.
  std::size_t Answered() const {
    std::lock_guard<std::mutex> hold(lock_);
    std::size_t answered = 0;
    for (const Record& r : records_) answered += r.answered;
    return answered;
  }
  // Requests that ended, at all children: answered, cut by the parent, or
  // lost going down.
  std::size_t Ended() const {
    std::lock_guard<std::mutex> hold(lock_);
    std::size_t ended = 0;
    for (const Record& r : records_) ended += r.Ended();
    return ended;
  }
  // Handshakes held now, at all children.
  std::size_t Holding() const {
    std::lock_guard<std::mutex> hold(lock_);
    std::size_t holding = 0;
    for (const Record& r : records_) holding += r.holding;
    return holding;
  }
  // How long until the next answer is due, at any child (none: no request
  // waits for one, or the children never answer). A parent posts a child
  // one request at a time: a child's waiting request is the first that has
  // not ended.
  std::optional<std::chrono::milliseconds> NextAnswerIn() const {
    std::lock_guard<std::mutex> hold(lock_);
    if (!answerAfter_ || answersHeld_) return std::nullopt;
    std::optional<Clock::time_point> next;
    for (const Record& r : records_) {
      if (r.Ended() >= r.due.size()) continue;
      const Clock::time_point due = r.due[r.Ended()];
      next = std::min(next.value_or(due), due);
    }
    if (!next) return std::nullopt;
    return std::chrono::duration_cast<std::chrono::milliseconds>(*next - Clock::now());
  }
  // The children answer the requests that come from now on after `after`
  // (those waiting keep their time): children whose load or link changes.
  void SetAnswerAfter(std::chrono::milliseconds after) {
    std::lock_guard<std::mutex> hold(lock_);
    if (answerAfter_) answerAfter_ = after;
  }
  // How long after a request comes the children answer it (0: never).
  std::chrono::milliseconds AnswerAfter() const {
    std::lock_guard<std::mutex> hold(lock_);
    return answerAfter_.value_or(std::chrono::milliseconds::zero());
  }
  // While held, no child answers; let go, each answer goes when it is due,
  // those that fell due meanwhile at once. So a request the parent sent
  // while they were held ends before the release only where the parent
  // gave it up (Record::cut), never by the child's answer.
  void HoldAnswers(bool held) {
    std::lock_guard<std::mutex> hold(lock_);
    answersHeld_ = held;
  }
  // From now on the children complete no handshake: each connection, those
  // open now too, is held for `hold` (whatever the parent sends is read,
  // nothing is sent) and then closed, as a machine that claims to be a
  // relay and serves no TLS; the parent's requests waiting on the
  // connections open now are cut. Without `hold`, connections are served
  // again from the next one on.
  void SetHandshakeHold(std::optional<std::chrono::milliseconds> hold) {
    std::lock_guard<std::mutex> guard(lock_);
    handshakeHold_ = hold;
  }
  // The child at the `child`th address goes down, as a relay that restarts:
  // its connections close, the requests it had not answered are lost, and
  // each connection that comes while it is down is taken and closed before
  // the handshake (its machine is up, its relay not yet). Up again, it
  // serves as before.
  void SetDown(std::size_t child, bool down) {
    std::lock_guard<std::mutex> hold(lock_);
    down_.at(child) = down;
  }

 private:
  using Clock = std::chrono::steady_clock;

  // A whole request waiting for its answer, and its body's place in the
  // child's record.
  struct Owed {
    Clock::time_point at;
    std::size_t body;
  };

  struct Connection {
    int fd;
    SSL* ssl;
    std::size_t child;
    bool handshaken = false;
    bool heard = false;
    short events = POLLIN;
    std::string received{};  // bytes of a request not whole yet
    // When each whole request is answered (never, at children that never
    // answer: it waits until the parent closes the connection, and is cut).
    std::deque<Owed> owed{};
    std::string sending{};  // answers not yet taken by the connection
    // A connection whose handshake is held: closed then, never served.
    std::optional<Clock::time_point> closeAt{};
  };

  void Run() {
    std::vector<pollfd> polled;
    while (!stopping_) {
      // The connections of a child that went down go with it; those it
      // served before it began to hold its handshakes are closed.
      std::vector<bool> down = Down();
      const std::optional<std::chrono::milliseconds> handshakeHold = HandshakeHold();
      for (std::size_t i = connections_.size(); i-- > 0;) {
        Connection& c = connections_[i];
        if (down[c.child]) {
          GoDown(c);
        } else if (handshakeHold && !c.closeAt) {
          End(c);
        } else {
          continue;
        }
        connections_.erase(connections_.begin() + static_cast<std::ptrdiff_t>(i));
      }
      polled.clear();
      Clock::time_point next = Clock::now() + std::chrono::milliseconds(100);
      const bool held = AnswersHeld();
      for (const int fd : listeners_) polled.push_back(pollfd{fd, POLLIN, 0});
      for (const Connection& c : connections_) {
        polled.push_back(pollfd{c.fd, c.events, 0});
        if (!c.owed.empty() && !held) next = std::min(next, c.owed.front().at);
        if (c.closeAt) next = std::min(next, *c.closeAt);
      }
      const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count();
      ::poll(polled.data(), polled.size(), static_cast<int>(std::max<long long>(wait, 0)));
      // As the children are now: one that came back while the poll waited
      // takes the connections that came after.
      down = Down();
      for (std::size_t i = 0; i < listeners_.size(); ++i) {
        if (polled[i].revents == 0) continue;
        for (int fd; (fd = ::accept4(listeners_[i], nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK)) >= 0;) {
          if (down[i]) {
            ::close(fd);
            std::lock_guard<std::mutex> hold(lock_);
            ++records_[i].refused;
            continue;
          }
          if (handshakeHold) {
            Connection c{fd, nullptr, i};
            c.closeAt = Clock::now() + *handshakeHold;
            connections_.push_back(std::move(c));
            std::lock_guard<std::mutex> hold(lock_);
            ++records_[i].handshakes;
            ++records_[i].holding;
            continue;
          }
          SSL* ssl = SSL_new(context_.get());
          SSL_set_fd(ssl, fd);
          SSL_set_accept_state(ssl);
          connections_.push_back(Connection{fd, ssl, i});
        }
      }
      // Connections accepted in this pass have no entry in this poll.
      const std::size_t polledConnections = polled.size() - listeners_.size();
      for (std::size_t i = polledConnections; i-- > 0;) {
        Connection& c = connections_[i];
        const bool ready = polled[listeners_.size() + i].revents != 0;
        if ((ready && !Serve(c)) || !Answer(c)) {
          End(c);
          connections_.erase(connections_.begin() + static_cast<std::ptrdiff_t>(i));
        }
      }
    }
  }

  std::vector<bool> Down() const {
    std::lock_guard<std::mutex> hold(lock_);
    return down_;
  }
  std::optional<std::chrono::milliseconds> HandshakeHold() const {
    std::lock_guard<std::mutex> hold(lock_);
    return handshakeHold_;
  }
  bool AnswersHeld() const {
    std::lock_guard<std::mutex> hold(lock_);
    return answersHeld_;
  }

  // Takes the handshake and reads; false once the parent gave up.
  bool Serve(Connection& c) {
    if (c.closeAt) return Discard(c);
    if (!c.handshaken) {
      const int done = SSL_do_handshake(c.ssl);
      if (done != 1) return Waits(c, done);
      c.handshaken = true;
    }
    char buffer[16384];
    for (;;) {
      const int n = SSL_read(c.ssl, buffer, sizeof buffer);
      if (n <= 0) return Waits(c, n);
      if (!c.heard) {
        c.heard = true;
        ++heard_;
      }
      c.received.append(buffer, static_cast<std::size_t>(n));
      TakeRequests(c);
    }
  }

  // Keeps the body of each whole request the connection holds, and owes
  // each its answer.
  void TakeRequests(Connection& c) {
    for (;;) {
      const std::size_t end = c.received.find("\r\n\r\n");
      if (end == std::string::npos) return;
      HTTPAnswer request;  // its head, for the header's lookup
      request.head = c.received.substr(0, end);
      const std::size_t length = std::strtoull(request.Header("Content-Length").c_str(), nullptr, 10);
      if (c.received.size() < end + 4 + length) return;
      {
        std::lock_guard<std::mutex> hold(lock_);
        const Clock::time_point now = Clock::now();
        Record& record = records_[c.child];
        record.bodies.push_back(c.received.substr(end + 4, length));
        record.lostBody.push_back(false);
        record.due.push_back(now + answerAfter_.value_or(std::chrono::milliseconds::zero()));
        c.owed.push_back(Owed{answerAfter_ ? record.due.back() : Clock::time_point::max(), record.bodies.size() - 1});
      }
      c.received.erase(0, end + 4 + length);
    }
  }

  // Reads and drops what the parent sends on a connection whose handshake
  // is held; false once the parent gave up.
  static bool Discard(Connection& c) {
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::recv(c.fd, buffer, sizeof buffer, 0);
      if (n > 0) continue;
      return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
  }

  // Sends the answers that are due; false when the connection failed, or
  // its held handshake is over.
  bool Answer(Connection& c) {
    const Clock::time_point now = Clock::now();
    if (c.closeAt) return now < *c.closeAt;
    if (AnswersHeld()) return true;
    while (!c.owed.empty() && c.owed.front().at <= now) {
      c.owed.pop_front();
      c.sending += "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
      std::lock_guard<std::mutex> hold(lock_);
      ++records_[c.child].answered;
    }
    if (c.sending.empty() || !c.handshaken) return true;
    const int n = SSL_write(c.ssl, c.sending.data(), static_cast<int>(c.sending.size()));
    if (n > 0) {
      c.sending.erase(0, static_cast<std::size_t>(n));
      c.events = POLLIN;
      return true;
    }
    return Waits(c, n);
  }

  bool Waits(Connection& c, int result) {
    const int error = SSL_get_error(c.ssl, result);
    ERR_clear_error();
    if (error == SSL_ERROR_WANT_READ) c.events = POLLIN;
    if (error == SSL_ERROR_WANT_WRITE) c.events = POLLOUT;
    return error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE;
  }

  // The parent closed the connection (or the child ends it): what it
  // still waited for is cut.
  void End(Connection& c) {
    {
      std::lock_guard<std::mutex> hold(lock_);
      records_[c.child].cut += c.owed.size();
      if (c.closeAt) --records_[c.child].holding;
    }
    if (c.ssl != nullptr) SSL_free(c.ssl);
    ::close(c.fd);
  }

  // The child went down: what the connection still waited for is lost.
  void GoDown(Connection& c) {
    {
      std::lock_guard<std::mutex> hold(lock_);
      Record& record = records_[c.child];
      for (const Owed& owed : c.owed) record.lostBody[owed.body] = true;
      record.lost += c.owed.size();
      if (c.closeAt) --record.holding;
    }
    if (c.ssl != nullptr) SSL_free(c.ssl);
    ::close(c.fd);
  }

  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context_;
  std::optional<std::chrono::milliseconds> answerAfter_;  // lock_
  std::vector<int> listeners_;
  std::vector<Connection> connections_;  // the thread's own
  mutable std::mutex lock_;
  std::vector<Record> records_;  // lock_
  std::vector<bool> down_;       // lock_
  bool answersHeld_ = false;     // lock_
  std::optional<std::chrono::milliseconds> handshakeHold_;  // lock_
  std::atomic<std::size_t> heard_{0};
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// A slow link in front of a relay: takes connections on an address and port
// and passes each on to the relay's own port on that address, from the
// address of the one link's far end (the relay's parent), every chunk in
// either direction `delay` after it came, as a link with a long round trip
// (a satellite hop, a congested VPN) carries them. Runs on a thread of its
// own until it is destroyed.
class SlowLink {
 public:
  SlowLink(const std::string& address, int port, int relayPort, const std::string& from,
           std::chrono::milliseconds delay)
      : address_(address), relayPort_(relayPort), from_(from), delay_(delay.count()) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    const int on = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    const sockaddr_in in = Address(port);
    if (::bind(listener_, reinterpret_cast<const sockaddr*>(&in), sizeof in) != 0 || ::listen(listener_, 16) != 0) {
      ::close(listener_);
      listener_ = -1;
      return;
    }
    thread_ = std::thread([this] { Run(); });
  }
  ~SlowLink() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
    for (const Link& link : links_) {
      ::close(link.ends[0]);
      ::close(link.ends[1]);
    }
    if (listener_ >= 0) ::close(listener_);
  }
  SlowLink(const SlowLink&) = delete;
  SlowLink& operator=(const SlowLink&) = delete;

  bool Listening() const { return listener_ >= 0; }
  // The delay of the chunks that come from now on, either way; those on
  // their way keep theirs (a link whose round trip grows for a while).
  void SetDelay(std::chrono::milliseconds delay) { delay_ = delay.count(); }
  // The connections it carries, as of its last pass: one stays until both
  // ends have closed it and all it held has been passed on.
  std::size_t Connections() const { return connections_.load(); }

 private:
  using Clock = std::chrono::steady_clock;
  // Bytes on their way; empty: the sender's end of the stream.
  struct Chunk {
    Clock::time_point due;
    std::string bytes;
  };
  // ends[0] the connecting side, ends[1] the relay; way[i] what ends[i] sent.
  struct Link {
    int ends[2];
    std::deque<Chunk> way[2];
    bool ended[2] = {false, false};
    bool broken = false;
  };

  sockaddr_in Address(int port, const std::string& address = "") const {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, (address.empty() ? address_ : address).c_str(), &in.sin_addr);
    return in;
  }

  void Run() {
    while (!stopping_) {
      std::vector<pollfd> sockets{{listener_, POLLIN, 0}};
      for (const Link& link : links_)
        for (int side = 0; side < 2; ++side) sockets.push_back({link.ended[side] ? -1 : link.ends[side], POLLIN, 0});
      ::poll(sockets.data(), sockets.size(), 10);
      // Links accepted now are appended and have no entry in this poll.
      const std::size_t polled = links_.size();
      if (sockets[0].revents != 0) Accept();
      const Clock::time_point now = Clock::now();
      for (std::size_t i = 0; i < links_.size(); ++i) {
        Link& link = links_[i];
        for (int side = 0; side < 2; ++side) {
          if (i >= polled || sockets[1 + 2 * i + side].revents == 0) continue;
          char buffer[65536];
          const ssize_t n = ::recv(link.ends[side], buffer, sizeof buffer, 0);
          if (n < 0) {
            link.broken = true;
            continue;
          }
          link.way[side].push_back(
              {now + std::chrono::milliseconds(delay_.load()), std::string(buffer, static_cast<std::size_t>(n))});
          if (n == 0) link.ended[side] = true;
        }
        for (int side = 0; side < 2; ++side) {
          std::deque<Chunk>& way = link.way[side];
          while (!way.empty() && way.front().due <= now) {
            const std::string& bytes = way.front().bytes;
            if (bytes.empty()) {
              ::shutdown(link.ends[1 - side], SHUT_WR);
            } else if (::send(link.ends[1 - side], bytes.data(), bytes.size(), MSG_NOSIGNAL) !=
                       static_cast<ssize_t>(bytes.size())) {
              link.broken = true;
            }
            way.pop_front();
          }
        }
      }
      // Links that are over, or broken, close both ends.
      for (std::size_t i = links_.size(); i-- > 0;) {
        Link& link = links_[i];
        const bool over = link.ended[0] && link.ended[1] && link.way[0].empty() && link.way[1].empty();
        if (!over && !link.broken) continue;
        ::close(link.ends[0]);
        ::close(link.ends[1]);
        links_.erase(links_.begin() + static_cast<std::ptrdiff_t>(i));
      }
      connections_ = links_.size();
    }
  }

  void Accept() {
    for (;;) {
      const int accepted = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (accepted < 0) return;
      const int relay = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const sockaddr_in source = Address(0, from_);
      const sockaddr_in to = Address(relayPort_);
      if (relay < 0 || ::bind(relay, reinterpret_cast<const sockaddr*>(&source), sizeof source) != 0 ||
          ::connect(relay, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
        ::close(accepted);
        if (relay >= 0) ::close(relay);
        continue;
      }
      Link link{};
      link.ends[0] = accepted;
      link.ends[1] = relay;
      links_.push_back(std::move(link));
    }
  }

  std::string address_;
  int relayPort_;
  std::string from_;
  std::atomic<std::chrono::milliseconds::rep> delay_;
  std::atomic<std::size_t> connections_{0};
  int listener_ = -1;
  std::vector<Link> links_;  // the link's thread's own
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// The loopback addresses of `count` children a test plays, from 127.0.4.1
// on (at most 254).
inline std::vector<std::string> LateChildAddresses(std::size_t count) {
  std::vector<std::string> addresses;
  for (std::size_t n = 0; n < count; ++n) addresses.push_back("127.0.4." + std::to_string(1 + n));
  return addresses;
}

// The forwarded commands each child was sent, in the order they came, each
// body read once.
class ChildrenHeard {
 public:
  explicit ChildrenHeard(const LateChildren& children) : children_(children), heard_(children.Count()) {}

  const std::vector<std::uint32_t>& Of(std::size_t child) {
    Reading& reading = heard_[child];
    Read(reading, children_.Of(child));
    return reading.commands;
  }
  // How many children heard the command.
  std::size_t Hearing(std::uint32_t command) {
    std::size_t count = 0;
    for (std::size_t n = 0; n < heard_.size(); ++n) count += Heard(n, command);
    return count;
  }
  // Whether the child heard the command.
  bool Heard(std::size_t child, std::uint32_t command) {
    const std::vector<std::uint32_t>& commands = Of(child);
    return std::find(commands.begin(), commands.end(), command) != commands.end();
  }
  // The children that wait for a place for news of the command, which
  // their parent was given for each of them: it has not sent them the
  // command yet, and no request to them waits for its answer, so none of
  // them holds a place among its transfers.
  std::vector<std::size_t> Queued(std::uint32_t command) {
    std::vector<std::size_t> queued;
    for (std::size_t n = 0; n < heard_.size(); ++n) {
      const LateChildren::Record record = children_.Of(n);
      Read(heard_[n], record);
      const std::vector<std::uint32_t>& commands = heard_[n].commands;
      if (record.bodies.size() == record.Ended() &&
          std::find(commands.begin(), commands.end(), command) == commands.end())
        queued.push_back(n);
    }
    return queued;
  }

 private:
  struct Reading {
    std::size_t bodies = 0;  // read so far
    std::vector<std::uint32_t> commands;
    // Where the commands of the last body read begin.
    std::size_t lastBodyFrom = 0;
  };
  static void Read(Reading& reading, const LateChildren::Record& record) {
    // A body lost as the child went down was not heard. Only the newest
    // body can be lost after it was read (it was waiting for its answer).
    if (reading.bodies > 0 && record.lostBody[reading.bodies - 1]) reading.commands.resize(reading.lastBodyFrom);
    for (; reading.bodies < record.bodies.size(); ++reading.bodies) {
      reading.lastBodyFrom = reading.commands.size();
      if (record.lostBody[reading.bodies]) continue;
      try {
        for (const ForwardedClientMessage& m : notifytest::Inflated(record.bodies[reading.bodies]).forwarded)
          reading.commands.push_back(m.message.command);
      } catch (...) {
        reading.commands.push_back(0);  // not a notification
      }
    }
  }
  const LateChildren& children_;
  std::vector<Reading> heard_;
};

// A parent's news passing `command` to each of `computers`, as notification
// JSON: a forwarded message for each, which the parent sends to the child
// relay the computer is registered through (to the child itself when it is
// one).
inline std::string ForwardedTo(const std::vector<std::uint64_t>& computers, std::uint32_t command) {
  std::string json = R"({"forwarded":[)";
  for (std::size_t n = 0; n < computers.size(); ++n) {
    json += (n == 0 ? "" : ",") + std::string(R"({"command":)") + std::to_string(command) + R"(,"dest":)" +
            std::to_string(computers[n]) + "}";
  }
  return json + "]}";
}

// Settings of a relay whose children the test plays: it posts their news by
// HTTPS to `childPort` at each child's address (no persistent connections),
// and writes debug lines, which tell of each delivery that failed.
inline std::string PostingToChildren(int childPort) {
  return AnotherRelay::Setting("VLTRelay", "Log", "Verbose", "1") +
         AnotherRelay::Setting("VLTRelay", "PersistentConnection", "Enabled", "0") +
         AnotherRelay::Setting("Keystone Server", "ClientRegister", "PingRequestPort", std::to_string(childPort));
}

// Registers a relay's children at it as relays, each from its own address,
// with IDs from `firstID` on, ten at a time: how many the relay's parent
// took.
inline std::size_t RegisterChildren(const Endpoint& relay, const std::vector<std::string>& addresses,
                                    std::uint64_t firstID) {
  std::vector<std::thread> threads;
  std::atomic<std::size_t> registered{0};
  for (std::size_t t = 0; t < 10; ++t) {
    threads.emplace_back([&, t] {
      for (std::size_t n = t; n < addresses.size(); n += 10) {
        const HTTPAnswer answer = RegisterThrough(relay, std::to_string(firstID + n), addresses[n].c_str(), true);
        if (answer.Header("x-veltro-clientregister-status") == "Success") ++registered;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  return registered.load();
}

}  // namespace relaytest
