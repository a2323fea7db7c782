#pragma once
// One HTTP/1.1 exchange with a server on a loopback address, in plain text or over
// TLS (the server's certificate is not checked; an optional client
// certificate is presented), read to the end of the connection. Blocking,
// with a 30-second receive limit so a silent server fails the test instead of
// hanging it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <thread>
#include <string>
#include <string_view>
#include <utility>

namespace relaytest {

struct HTTPAnswer {
  bool received = false;  // a status line came back
  int status = 0;
  std::string head;  // status line and headers, without the blank line
  std::string body;

  // The first value of a header (name matched exactly as sent), or "".
  std::string Header(const std::string& name) const {
    const std::string key = "\r\n" + name + ": ";
    const std::size_t at = head.find(key);
    if (at == std::string::npos) return std::string();
    const std::size_t begin = at + key.size();
    const std::size_t end = head.find("\r\n", begin);
    return head.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
  }
};

// Where a request of a test goes: a port on 127.0.0.1 (this machine), or
// on another loopback address (a relay of a tree, a machine of its own).
struct Endpoint {
  Endpoint(int port_) : port(port_) {}  // NOLINT: a bare port is on 127.0.0.1
  Endpoint(std::string address_, int port_) : address(std::move(address_)), port(port_) {}
  std::string address = "127.0.0.1";
  int port = 0;
};

// The socket address of a loopback address text and port: IPv4
// ("127.0.0.5") or IPv6 ("fd00:5:6:7::3", inside a network namespace of the
// test's own); its length, 0 when the text is neither.
inline socklen_t LoopbackSocketAddress(const std::string& address, int port, sockaddr_storage& out) {
  out = sockaddr_storage{};
  auto* in = reinterpret_cast<sockaddr_in*>(&out);
  if (::inet_pton(AF_INET, address.c_str(), &in->sin_addr) == 1) {
    in->sin_family = AF_INET;
    in->sin_port = htons(static_cast<std::uint16_t>(port));
    return sizeof(sockaddr_in);
  }
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&out);
  if (::inet_pton(AF_INET6, address.c_str(), &in6->sin6_addr) == 1) {
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(static_cast<std::uint16_t>(port));
    return sizeof(sockaddr_in6);
  }
  return 0;
}

// A connected socket to the endpoint, or -1. `source`: the local address
// to connect from ("127.0.1.2" plays a client on another machine); the port
// is picked at the connect, so the bind takes none of the ports the tests
// hold for servers on other addresses.
inline int ConnectLoopback(const Endpoint& to, const char* source = nullptr) {
  sockaddr_storage address;
  const socklen_t length = LoopbackSocketAddress(to.address, to.port, address);
  if (length == 0) return -1;
  const int fd = ::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (source != nullptr) {
    sockaddr_storage local;
    const socklen_t localLength = LoopbackSocketAddress(source, 0, local);
    const int on = 1;
    (void)::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof on);
    if (localLength == 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&local), localLength) != 0) {
      ::close(fd);
      return -1;
    }
  }
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
    ::close(fd);
    return -1;
  }
  timeval limit{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return fd;
}

// A non-blocking socket listening on the loopback address and port, with
// address reuse (a port several addresses share, or one held for a server
// by ReservedLoopbackPort), or -1.
inline int ListenLoopback(const std::string& address, int port, int backlog) {
  sockaddr_storage in;
  const socklen_t length = LoopbackSocketAddress(address, port, in);
  if (length == 0) return -1;
  const int fd = ::socket(in.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&in), length) != 0 || ::listen(fd, backlog) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Whether a client limited to TLS 1.2 completes a handshake with the port.
inline bool ServesTLS12(const Endpoint& port) {
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> client(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  SSL_CTX_set_max_proto_version(client.get(), TLS1_2_VERSION);
  const int fd = ConnectLoopback(port);
  if (fd < 0) return false;
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(client.get()), SSL_free);
  SSL_set_fd(ssl.get(), fd);
  const bool served = SSL_connect(ssl.get()) == 1;
  ERR_clear_error();
  ::close(fd);
  return served;
}

inline bool AcceptsConnections(const Endpoint& port) {
  const int fd = ConnectLoopback(port);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

inline HTTPAnswer ParseAnswer(const std::string& raw) {
  HTTPAnswer answer;
  const std::size_t end = raw.find("\r\n\r\n");
  if (raw.rfind("HTTP/1.", 0) != 0 || end == std::string::npos) return answer;
  answer.received = true;
  answer.head = raw.substr(0, end);
  answer.body = raw.substr(end + 4);
  answer.status = std::atoi(raw.c_str() + 9);
  return answer;
}

// Sends the bytes a piece every `interval`, as a sender on a slow link does
// (the pieces keep to a schedule, whatever each send takes). False when the
// connection ended first.
inline bool SendPaced(int fd, const std::string& bytes, std::size_t piece, std::chrono::milliseconds interval) {
  auto next = std::chrono::steady_clock::now();
  for (std::size_t at = 0; at < bytes.size(); at += piece) {
    std::this_thread::sleep_until(next);
    next += interval;
    const std::string_view part = std::string_view(bytes).substr(at, piece);
    for (std::size_t sent = 0; sent < part.size();) {
      const ssize_t n = ::send(fd, part.data() + sent, part.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<std::size_t>(n);
    }
  }
  return true;
}

// What the server sent on the connection until it closed it, or until the
// receive limit.
inline std::string ReadToClose(int fd) {
  std::string raw;
  char buffer[16384];
  for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) raw.append(buffer, static_cast<std::size_t>(n));
  return raw;
}

// The exchange on a connected socket, which it closes.
inline HTTPAnswer ExchangeOn(int fd, const std::string& request, bool tls, const std::string& certificateFile = "",
                             const std::string& keyFile = "") {
  if (fd < 0) return HTTPAnswer();
  std::string raw;
  if (!tls) {
    (void)!::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    raw = ReadToClose(fd);
  } else {
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    SSL_CTX_set_verify(context.get(), SSL_VERIFY_NONE, nullptr);
    if (!certificateFile.empty()) {
      SSL_CTX_use_certificate_file(context.get(), certificateFile.c_str(), SSL_FILETYPE_PEM);
      SSL_CTX_use_PrivateKey_file(context.get(), keyFile.c_str(), SSL_FILETYPE_PEM);
    }
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(context.get()), SSL_free);
    SSL_set_fd(ssl.get(), fd);
    if (SSL_connect(ssl.get()) == 1) {
      SSL_write(ssl.get(), request.data(), static_cast<int>(request.size()));
      char buffer[16384];
      for (int n; (n = SSL_read(ssl.get(), buffer, sizeof buffer)) > 0;) raw.append(buffer, static_cast<std::size_t>(n));
    }
    ERR_clear_error();
  }
  ::close(fd);
  return ParseAnswer(raw);
}

// `request` is sent as is (it should ask for "Connection: close").
inline HTTPAnswer Exchange(const Endpoint& port, const std::string& request, bool tls,
                           const std::string& certificateFile = "",
                           const std::string& keyFile = "", const char* source = nullptr) {
  return ExchangeOn(ConnectLoopback(port, source), request, tls, certificateFile, keyFile);
}

inline std::string GetRequest(const std::string& target, const std::string& extraHeaders = "") {
  return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extraHeaders + "Connection: close\r\n\r\n";
}

// POST "/notify" with the body and the extra header lines given, from
// `source` (127.0.0.1 when null).
inline HTTPAnswer PostNotify(const Endpoint& port, const std::string& body, const std::string& headers,
                             const char* source = nullptr) {
  return Exchange(port,
                  "POST /notify HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Length: " +
                      std::to_string(body.size()) + "\r\n" + headers + "\r\n" + body,
                  false, "", "", source);
}

// Registers computer `id` through the relay from `source` (as a relay with
// `relay`; below the relay `parentID` when not 0, as a child relay passes
// up its computers' registrations); the answer, whose
// "x-veltro-clientregister-status" says whether the parent took it.
inline HTTPAnswer RegisterThrough(const Endpoint& port, const std::string& id, const char* source, bool relay,
                                  std::uint64_t parentID = 0) {
  const std::string target = "/ClientRegister?RequestType=RegisterMe&Body=" + id +
                             "&SequenceNumber=1&ClientVersion=11.0.1" +
                             (relay ? "&IsRelay=1&RelayVersion=11.0.1" : "") +
                             (parentID != 0 ? "&ParentID=" + std::to_string(parentID) : "");
  return Exchange(port, GetRequest(target), false, "", "", source);
}

}  // namespace relaytest
