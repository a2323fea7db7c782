#pragma once
// Child relays whose machines take their parent's connections and complete
// the TLS handshake, and then answer each request only a while after it
// came, as a child on a slow or busy link does, or never: a relay that hangs
// after the handshake, as a network cut or a stuck process leaves it. Each
// listens on a loopback address of its own at one port (the port a parent
// posts its children's news to); one thread carries them all, non-blocking,
// reads whatever their parent sends and keeps each child's request bodies in
// the order they came.
//
//   LateChildren silent(addresses, childPort, pki + "/client.pem", pki + "/client.key");
//   LateChildren late(addresses, childPort, pki + "/client.pem", pki + "/client.key", std::chrono::seconds(7));
//   ... the parent posts news to every child ...
//   EventuallyTrue([&] { return silent.Heard() >= addresses.size(); });
//   late.Of(3).bodies;   // the bodies the fourth child was sent, in order
#include <arpa/inet.h>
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
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "HTTPExchange.h"
#include "RelayProcess.h"

namespace relaytest {

class LateChildren {
 public:
  // What one child was sent and how its requests ended.
  struct Record {
    // Each whole request's body, in the order they came.
    std::vector<std::string> bodies;
    std::size_t answered = 0;
    // Requests whose connection the parent closed before their answer.
    std::size_t cut = 0;
  };

  // The certificate is the one the deployment issued its relays: the parent
  // checks it before it sends its news. Without `answerAfter` the children
  // never answer.
  LateChildren(const std::vector<std::string>& addresses, int port, const std::string& certificateFile,
               const std::string& keyFile, std::optional<std::chrono::milliseconds> answerAfter = std::nullopt)
      : context_(SSL_CTX_new(TLS_server_method()), SSL_CTX_free), answerAfter_(answerAfter),
        records_(addresses.size()) {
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
      SSL_free(c.ssl);
      ::close(c.fd);
    }
    for (const int fd : listeners_) ::close(fd);
  }
  LateChildren(const LateChildren&) = delete;
  LateChildren& operator=(const LateChildren&) = delete;

  // Every child listens.
  bool Listening() const { return thread_.joinable(); }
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
    for (const Record& r : records_) waiting += r.bodies.size() - r.answered - r.cut;
    return waiting;
  }

 private:
  using Clock = std::chrono::steady_clock;

  struct Connection {
    int fd;
    SSL* ssl;
    std::size_t child;
    bool handshaken = false;
    bool heard = false;
    short events = POLLIN;
    std::string received{};  // bytes of a request not whole yet
    std::deque<Clock::time_point> owed{};  // when each whole request is answered
    std::string sending{};  // answers not yet taken by the connection
  };

  void Run() {
    std::vector<pollfd> polled;
    while (!stopping_) {
      polled.clear();
      Clock::time_point next = Clock::now() + std::chrono::milliseconds(100);
      for (const int fd : listeners_) polled.push_back(pollfd{fd, POLLIN, 0});
      for (const Connection& c : connections_) {
        polled.push_back(pollfd{c.fd, c.events, 0});
        if (!c.owed.empty()) next = std::min(next, c.owed.front());
      }
      const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count();
      ::poll(polled.data(), polled.size(), static_cast<int>(std::max<long long>(wait, 0)));
      for (std::size_t i = 0; i < listeners_.size(); ++i) {
        if (polled[i].revents == 0) continue;
        for (int fd; (fd = ::accept4(listeners_[i], nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK)) >= 0;) {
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

  // Takes the handshake and reads; false once the parent gave up.
  bool Serve(Connection& c) {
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
        records_[c.child].bodies.push_back(c.received.substr(end + 4, length));
      }
      c.received.erase(0, end + 4 + length);
      if (answerAfter_) c.owed.push_back(Clock::now() + *answerAfter_);
    }
  }

  // Sends the answers that are due; false when the connection failed.
  bool Answer(Connection& c) {
    const Clock::time_point now = Clock::now();
    while (!c.owed.empty() && c.owed.front() <= now) {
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

  // The parent closed the connection: what it still waited for is cut.
  void End(Connection& c) {
    {
      std::lock_guard<std::mutex> hold(lock_);
      records_[c.child].cut += c.owed.size();
    }
    SSL_free(c.ssl);
    ::close(c.fd);
  }

  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context_;
  std::optional<std::chrono::milliseconds> answerAfter_;
  std::vector<int> listeners_;
  std::vector<Connection> connections_;  // the thread's own
  mutable std::mutex lock_;
  std::vector<Record> records_;  // lock_
  std::atomic<std::size_t> heard_{0};
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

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
