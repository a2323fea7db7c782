#pragma once
// Child relays whose machines take their parent's connections and complete
// the TLS handshake, and then never answer: relays that hang after the
// handshake, as a network cut or a stuck process leaves them. Each listens
// on a loopback address of its own at one port (the port a parent posts its
// children's news to); one thread carries them all, non-blocking, and reads
// whatever their parent sends without ever writing a byte of an answer.
//
//   SilentChildren silent(addresses, childPort, pki + "/client.pem", pki + "/client.key");
//   ... the parent posts news to every child ...
//   EventuallyTrue([&] { return silent.Heard() >= addresses.size(); });
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace relaytest {

class SilentChildren {
 public:
  // The certificate is the one the deployment issued its relays: the parent
  // checks it before it sends its news.
  SilentChildren(const std::vector<std::string>& addresses, int port, const std::string& certificateFile,
                 const std::string& keyFile)
      : context_(SSL_CTX_new(TLS_server_method()), SSL_CTX_free) {
    if (SSL_CTX_use_certificate_chain_file(context_.get(), certificateFile.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(context_.get(), keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
      ERR_clear_error();
      return;
    }
    for (const std::string& address : addresses) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      const int on = 1;
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
      sockaddr_in in{};
      in.sin_family = AF_INET;
      in.sin_port = htons(static_cast<std::uint16_t>(port));
      ::inet_pton(AF_INET, address.c_str(), &in.sin_addr);
      if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&in), sizeof in) != 0 || ::listen(fd, 64) != 0) {
        if (fd >= 0) ::close(fd);
        break;
      }
      listeners_.push_back(fd);
    }
    if (listeners_.size() == addresses.size()) thread_ = std::thread([this] { Run(); });
  }
  ~SilentChildren() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
    for (Connection& c : connections_) {
      SSL_free(c.ssl);
      ::close(c.fd);
    }
    for (const int fd : listeners_) ::close(fd);
  }
  SilentChildren(const SilentChildren&) = delete;
  SilentChildren& operator=(const SilentChildren&) = delete;

  // Every child listens.
  bool Listening() const { return thread_.joinable(); }
  // The connections on which bytes of a request came after the handshake:
  // news that waits for an answer that never comes.
  std::size_t Heard() const { return heard_.load(); }

 private:
  struct Connection {
    int fd;
    SSL* ssl;
    bool handshaken = false;
    bool heard = false;
    short events = POLLIN;
  };

  void Run() {
    std::vector<pollfd> polled;
    while (!stopping_) {
      polled.clear();
      for (const int fd : listeners_) polled.push_back(pollfd{fd, POLLIN, 0});
      for (const Connection& c : connections_) polled.push_back(pollfd{c.fd, c.events, 0});
      if (::poll(polled.data(), polled.size(), 100) <= 0) continue;
      for (std::size_t i = 0; i < listeners_.size(); ++i) {
        if (polled[i].revents == 0) continue;
        for (int fd; (fd = ::accept4(listeners_[i], nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK)) >= 0;) {
          SSL* ssl = SSL_new(context_.get());
          SSL_set_fd(ssl, fd);
          SSL_set_accept_state(ssl);
          connections_.push_back(Connection{fd, ssl});
        }
      }
      // Connections accepted in this pass have no entry in this poll.
      const std::size_t polledConnections = polled.size() - listeners_.size();
      for (std::size_t i = polledConnections; i-- > 0;) {
        if (polled[listeners_.size() + i].revents != 0 && !Serve(connections_[i])) {
          SSL_free(connections_[i].ssl);
          ::close(connections_[i].fd);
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
    }
  }

  bool Waits(Connection& c, int result) {
    const int error = SSL_get_error(c.ssl, result);
    ERR_clear_error();
    if (error == SSL_ERROR_WANT_READ) c.events = POLLIN;
    if (error == SSL_ERROR_WANT_WRITE) c.events = POLLOUT;
    return error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE;
  }

  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context_;
  std::vector<int> listeners_;
  std::vector<Connection> connections_;  // the thread's own
  std::atomic<std::size_t> heard_{0};
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace relaytest
