/*
 * Serves scripted HTTP/1.1 answers on a loopback port and records the requests, so that tests can
 * see what a client sent and how it copes with slow, cut or dropped replies. One thread accepts
 * connections and starts a worker for each; the worker reads requests, passes them to the handler
 * and acts out the ScriptedResponse it gets back. The same port takes plain and TLS clients if a
 * certificate was given. The mutex guards the recorded requests and the lists of open and
 * capturing descriptors, which the destructor uses to wake blocked workers before joining them.
 */
#include "support/LoopbackHTTPServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <cctype>
#include <cstring>
#include <stdexcept>

namespace testsupport {
namespace {

// Continues after partial sends. MSG_NOSIGNAL turns a connection closed by the client into an
// error return, where SIGPIPE would end the test process.
bool SendAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

std::string Lower(std::string s) {
  // tolower is defined only for values of unsigned char and EOF, so a plain char with its high bit
  // set must not reach it directly.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

}  // namespace

LoopbackHTTPServer::LoopbackHTTPServer(Handler handler, std::size_t keepBodyBytes)
    : handler_(std::move(handler)), keepBodyBytes_(keepBodyBytes) {
  // Comes last, as the accepting thread may call the handler as soon as a client connects.
  Start();
}

namespace {

// Gives the handshake the OCSP response stored in the server, or goes on without one if none was
// loaded. OpenSSL takes ownership of the buffer it is handed and frees it, so it needs a copy from
// OPENSSL_malloc and not the string's own memory.
int StapleCallback(SSL* ssl, void* data) {
  const std::string& der = *static_cast<const std::string*>(data);
  if (der.empty()) return SSL_TLSEXT_ERR_NOACK;
  auto* copy = static_cast<unsigned char*>(OPENSSL_malloc(der.size()));
  std::memcpy(copy, der.data(), der.size());
  SSL_set_tlsext_status_ocsp_resp(ssl, copy, static_cast<long>(der.size()));
  return SSL_TLSEXT_ERR_OK;
}

}  // namespace

LoopbackHTTPServer::LoopbackHTTPServer(Handler handler, const std::string& certificateFile,
                                       const std::string& keyFile, const std::string& stapledResponseFile)
    : handler_(std::move(handler)), keepBodyBytes_(1 << 20) {
  SSL_CTX* context = SSL_CTX_new(TLS_server_method());
  if (context == nullptr || SSL_CTX_use_certificate_chain_file(context, certificateFile.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(context, keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
    // The destructor does not run for an object whose constructor throws, so the context is freed
    // here.
    if (context != nullptr) SSL_CTX_free(context);
    throw std::runtime_error("loopback server cannot load its certificate");
  }
  if (!stapledResponseFile.empty()) {
    std::ifstream in(stapledResponseFile, std::ios::binary);
    stapled_.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  SSL_CTX_set_tlsext_status_cb(context, StapleCallback);
  // OpenSSL keeps the address of the member, which therefore has to stay in place as long as the
  // context is used.
  SSL_CTX_set_tlsext_status_arg(context, &stapled_);
  tlsContext_ = context;
  Start();
}

void LoopbackHTTPServer::Start() {
  // The port in the zeroed address is 0, so the system picks a free one and getsockname reads it
  // back. Servers in tests running side by side thus do not compete for a port.
  listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  // One server may stand for hundreds of peers that connect at once (child
  // relays each on a machine of their own): a short backlog would drop
  // their connections, which the system tries again only a second later.
  if (listenFd_ < 0 || bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      listen(listenFd_, SOMAXCONN) != 0 || getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("loopback server cannot listen");
  }
  port_ = ntohs(address.sin_port);
  // Started after the port is stored and the socket listens, so a client can connect as soon as
  // the constructor returns; until it is accepted, it waits in the backlog.
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

LoopbackHTTPServer::~LoopbackHTTPServer() {
  // Set before the shutdown, because the failing accept makes the loop look at this flag to tell
  // the end from a passing error.
  stopping_ = true;
  shutdown(listenFd_, SHUT_RDWR);
  acceptor_.join();  // no connection comes in after the sweep below
  {
    // The wait below releases the mutex while it sleeps, which lets the workers take their
    // descriptors off the lists.
    std::unique_lock<std::mutex> lock(mutex_);
    for (int fd : openFds_) {
      if (std::find(capturingFds_.begin(), capturingFds_.end(), fd) == capturingFds_.end()) shutdown(fd, SHUT_RDWR);
    }
    // A capture ends with the client's close. Bytes the client sent just
    // before closing may not have reached this end yet (on a busy machine
    // loopback delivery lags the sender): shutting the connection down now
    // would end the read before them and lose them.
    connectionEnded_.wait_for(lock, CaptureDeadline, [this] { return capturingFds_.empty(); });
    // Captures still running after the deadline are cut off, so a client that does not close
    // cannot block the join below for ever.
    for (int fd : capturingFds_) shutdown(fd, SHUT_RDWR);
  }
  // Joined without the mutex, as each worker takes it on its way out. The TLS context goes last,
  // when no worker uses it any more.
  for (std::thread& t : workers_) t.join();
  close(listenFd_);
  if (tlsContext_ != nullptr) SSL_CTX_free(static_cast<SSL_CTX*>(tlsContext_));
}

std::string LoopbackHTTPServer::HTTPSURL(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + path;
}

std::string LoopbackHTTPServer::URL(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<RecordedRequest> LoopbackHTTPServer::Requests() {
  // Returns a copy, so the caller can look through it while workers go on recording.
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

// Builds a head without its final line break, because Serve adds the blank line itself. Status
// 200, reason "OK", body "hi" and the extra header "X: 1\r\n" give "HTTP/1.1 200
// OK\r\nContent-Length: 2\r\nX: 1". Breaks at the end of extraHeaders are stripped, as they would
// end the head too early.
ScriptedResponse LoopbackHTTPServer::Answer(int status, const std::string& reason, const std::string& body,
                                            const std::string& extraHeaders) {
  ScriptedResponse r;
  r.head = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n" + extraHeaders;
  while (!r.head.empty() && (r.head.back() == '\n' || r.head.back() == '\r')) r.head.pop_back();
  r.body = body;
  return r;
}

void LoopbackHTTPServer::AcceptLoop() {
  while (!stopping_) {
    const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stopping_) return;
      continue;
    }
    const int ordinal = ++connections_;
    // Listing the descriptor before its worker starts means that the worker's removal at the end
    // always finds it.
    std::lock_guard<std::mutex> lock(mutex_);
    openFds_.push_back(fd);
    workers_.emplace_back([this, fd, ordinal] { Serve(fd, ordinal); });
  }
}

// Handles one connection from the first byte to the close, with one pass of the loop per request.
// Bytes that arrive beyond the current request stay in pending for the next one. Each way out goes
// through done, which takes the descriptor off the lists and closes it.
void LoopbackHTTPServer::Serve(int fd, int ordinal) {
  std::string pending;
  std::vector<char> buffer(256 * 1024);
  SSL* ssl = nullptr;
  // A client that opens with a TLS handshake record (0x16) gets TLS, when
  // the server has a certificate; otherwise the connection is closed.
  char first = 0;
  // MSG_PEEK leaves the byte in the socket, as the TLS handshake or the HTTP parser has to read it
  // again.
  if (recv(fd, &first, 1, MSG_PEEK) == 1 && first == 0x16) {
    if (tlsContext_ == nullptr) goto done;
    ssl = SSL_new(static_cast<SSL_CTX*>(tlsContext_));
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) != 1) {
      ERR_clear_error();
      goto done;
    }
  }
  {
  // The enclosing block ends before done, so the jumps above do not enter the scope of these
  // initialised lambdas, which C++ forbids.
  auto receive = [&]() -> bool {
    const int n = ssl != nullptr ? SSL_read(ssl, buffer.data(), static_cast<int>(buffer.size()))
                                 : static_cast<int>(recv(fd, buffer.data(), buffer.size(), 0));
    if (n <= 0) return false;
    pending.append(buffer.data(), static_cast<std::size_t>(n));
    return true;
  };
  auto sendAll = [&](const char* data, std::size_t size) -> bool {
    if (ssl == nullptr) return SendAll(fd, data, size);
    while (size > 0) {
      // SSL_write takes its length as an int, so large bodies go out in pieces of at most 1 MiB.
      const int n = SSL_write(ssl, data, static_cast<int>(std::min<std::size_t>(size, 1 << 20)));
      if (n <= 0) return false;
      data += n;
      size -= static_cast<std::size_t>(n);
    }
    return true;
  };
  for (;;) {
    std::size_t headEnd;
    while ((headEnd = pending.find("\r\n\r\n")) == std::string::npos) {
      if (!receive()) goto done;
    }
    {
      RecordedRequest request;
      request.connection = ordinal;
      request.tls = ssl != nullptr;
      // The line break of the last header is kept, so the loop below finds one at the end of each
      // line. For "GET / HTTP/1.1\r\nHost: a\r\n\r\n" headEnd is 23: the head gets 25 bytes, and
      // 27 leave pending.
      request.head = pending.substr(0, headEnd + 2);
      pending.erase(0, headEnd + 4);
      const std::size_t lineEnd = request.head.find("\r\n");
      const std::string requestLine = request.head.substr(0, lineEnd);
      // In "GET /a HTTP/1.1" the blanks are at 3 and 6, so the method is "GET" and the target is
      // the 2 bytes from 4, "/a".
      const std::size_t sp1 = requestLine.find(' ');
      const std::size_t sp2 = requestLine.find(' ', sp1 + 1);
      request.method = requestLine.substr(0, sp1);
      request.target = requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
      std::size_t pos = lineEnd + 2;
      while (pos < request.head.size()) {
        const std::size_t next = request.head.find("\r\n", pos);
        const std::string line = request.head.substr(pos, next - pos);
        pos = next + 2;
        const std::size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::size_t v = colon + 1;
        while (v < line.size() && line[v] == ' ') ++v;
        // Names are stored in lower case, so the lookups below do not depend on the client's
        // spelling. If a header is repeated, the last value stays.
        request.headers[Lower(line.substr(0, colon))] = line.substr(v);
      }
      // Without a Content-Length the request has no body, and the next byte belongs to the next
      // request.
      std::uint64_t remaining = 0;
      if (auto it = request.headers.find("content-length"); it != request.headers.end()) {
        remaining = std::stoull(it->second);
      }
      // Answers from the head alone, before the body has been read. The request is therefore
      // recorded with an empty body and a size of 0.
      if (early_ && early_(request)) {
        {
          std::lock_guard<std::mutex> lock(mutex_);
          requests_.push_back(request);
        }
        const ScriptedResponse response = handler_(request);
        const std::string head = response.head + "\r\n\r\n";
        if (!sendAll(head.data(), head.size()) || !sendAll(response.body.data(), response.body.size())) goto done;
        // Like a server that stops reading: the body is left unread until
        // the client gives up the connection.
        while (!stopping_) {
          pollfd p{fd, POLLRDHUP, 0};
          // Polls in slices of 50 ms, so that a server being destroyed is noticed even if the
          // client stays connected.
          if (poll(&p, 1, 50) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) break;
        }
        goto done;
      }
      while (remaining > 0) {
        if (pending.empty() && !receive()) goto done;
        // Takes no more than the body still needs: with 10 bytes remaining and 25 pending, 15 stay
        // for the next request.
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, pending.size()));
        // The sum and the size cover the whole body, while the text kept stops at keepBodyBytes_.
        // A test can so check a large upload without the server holding it.
        for (std::size_t i = 0; i < n; ++i) request.bodySum += static_cast<unsigned char>(pending[i]);
        if (request.body.size() < keepBodyBytes_) {
          request.body.append(pending, 0, std::min(n, keepBodyBytes_ - request.body.size()));
        }
        request.bodySize += n;
        remaining -= n;
        pending.erase(0, n);
      }
      {
        // Recorded before any answer is sent, so a client that has its answer will find its
        // request in Requests().
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.push_back(request);
      }
      ScriptedResponse response = handler_(request);
      if (response.captureAfter != nullptr) {
        // Entered before the answer goes out, so that a destructor running meanwhile waits for
        // this connection instead of shutting it down with the others.
        std::lock_guard<std::mutex> lock(mutex_);
        capturingFds_.push_back(fd);
      }
      if (response.holdUntil != nullptr) {
        // A client that gives up meanwhile ends the connection: there is
        // nobody left to answer (and a closed socket would make the wait
        // spin).
        while (!response.holdUntil->load() && !stopping_) {
          pollfd p{fd, POLLRDHUP, 0};
          if (poll(&p, 1, 20) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) goto done;
        }
      }
      if (response.answerAfter.count() > 0) {
        const auto due = std::chrono::steady_clock::now() + response.answerAfter;
        while (std::chrono::steady_clock::now() < due && !stopping_) poll(nullptr, 0, 20);
      }
      if (response.dropConnection) goto done;
      if (response.cutInHead) {
        // Ends with one line break instead of the blank line, so the client sees the connection
        // finish inside the head. For TLS the closing alert is sent first, which makes it an
        // orderly end and not a truncation.
        const std::string cut = response.head + "\r\n";
        (void)sendAll(cut.data(), cut.size());
        if (ssl != nullptr) (void)SSL_shutdown(ssl);
        shutdown(fd, SHUT_WR);
        goto done;
      }
      std::string head = response.head;
      // A generated body announces its own length here, so the scripted head must not already
      // carry one.
      if (response.generatedBodySize != 0) head += "\r\nContent-Length: " + std::to_string(response.generatedBodySize);
      head += "\r\n\r\n";
      if (!sendAll(head.data(), head.size())) goto done;
      // The answer to HEAD has the same head, including the length, but no body; sending one would
      // be taken for the start of the next answer.
      if (request.method != "HEAD") {
        if (!sendAll(response.body.data(), response.body.size())) goto done;
        std::uint64_t left = response.generatedBodySize;
        std::vector<char> block(256 * 1024);
        // The block's size is a multiple of 256, so the pattern runs on across blocks: the byte at
        // offset k is k * 7 modulo 256, for example 24 at offset 40. A client's copy can be
        // checked without keeping the original.
        for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 7);
        while (left > 0) {
          const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size()));
          if (!sendAll(block.data(), n)) goto done;
          left -= n;
        }
      }
      if (response.captureAfter != nullptr) {
        // Bytes that came along with the request already belong to the capture. From here on the
        // data is taken raw, without looking for requests, until the client closes.
        response.captureAfter->append(pending);
        pending.clear();
        while (receive()) {
          response.captureAfter->append(pending);
          pending.clear();
        }
        goto done;
      }
      const auto connectionHeader = request.headers.find("connection");
      if (response.closeAfter ||
          (connectionHeader != request.headers.end() && Lower(connectionHeader->second) == "close")) {
        goto done;
      }
      // Bytes already read, or decrypted inside the TLS object, would not show up in poll, so the
      // connection counts as idle only when both are empty.
      if (response.closeIdleWhen != nullptr && pending.empty() && (ssl == nullptr || SSL_pending(ssl) == 0)) {
        while (!stopping_ && !response.closeIdleWhen->load()) {
          pollfd p{fd, POLLIN | POLLRDHUP, 0};
          // Any event ends the wait, whether it is a new request or the client leaving. If the
          // flag is not set by then, the loop goes back to reading, which handles both.
          if (poll(&p, 1, 20) > 0) break;
        }
        if (response.closeIdleWhen->load()) {
          if (ssl != nullptr) (void)SSL_shutdown(ssl);
          // Lets a test hold the connection between the TLS closing alert and the end of the TCP
          // stream.
          if (response.tcpEndWhen != nullptr) {
            while (!stopping_ && !response.tcpEndWhen->load()) {
              pollfd p{fd, POLLRDHUP, 0};
              if (poll(&p, 1, 20) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) break;
            }
          }
          shutdown(fd, SHUT_WR);
          goto done;
        }
      }
    }
  }
  }
done:
  if (ssl != nullptr) SSL_free(ssl);
  shutdown(fd, SHUT_RDWR);
  // Held through the close: once closed, the number can be given to a new connection, and a stale
  // entry would make the destructor shut down the wrong one.
  std::lock_guard<std::mutex> lock(mutex_);
  openFds_.erase(std::remove(openFds_.begin(), openFds_.end(), fd), openFds_.end());
  capturingFds_.erase(std::remove(capturingFds_.begin(), capturingFds_.end(), fd), capturingFds_.end());
  close(fd);
  // Wakes the destructor, which may be waiting for the last capture to finish.
  connectionEnded_.notify_all();
}

}  // namespace testsupport
