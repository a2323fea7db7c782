#pragma once
// A stranger that means to hold a relay's JSON budget: bulk registrations
// that declare far more than they send, and then send nothing.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "HTTPExchange.h"

namespace relaytest {

// A connection's end on this machine as /proc/net/tcp names it; empty when
// it cannot be read.
inline std::string SocketKey(int fd) {
  sockaddr_in local{};
  socklen_t length = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) return std::string();
  char key[32];
  std::snprintf(key, sizeof key, "%08X:%04X", static_cast<unsigned>(local.sin_addr.s_addr),
                static_cast<unsigned>(ntohs(local.sin_port)));
  return key;
}

// The ends of this machine's open connections that still have bytes on
// their way to the relay: unsent at this end, or unread at the relay's
// (both ends being on this machine, /proc/net/tcp lists both).
inline std::set<std::string> UnsettledSocketKeys() {
  std::set<std::string> keys;
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, localAddress, remoteAddress, state, queues;
    fields >> slot >> localAddress >> remoteAddress >> state >> queues;
    if (state != "01") continue;
    const std::size_t colon = queues.find(':');
    if (std::stoul(queues.substr(0, colon), nullptr, 16) != 0) keys.insert(localAddress);
    if (std::stoul(queues.substr(colon + 1), nullptr, 16) != 0) keys.insert(remoteAddress);
  }
  return keys;
}

// Whether the relay has read every byte sent on the connection, or ended
// it. (A relay's own unsent bytes to this end, or this end's unread ones,
// do not count.)
inline bool SocketSettled(int fd) {
  const std::string key = SocketKey(fd);
  return key.empty() || UnsettledSocketKeys().count(key) == 0;
}

// A bulk registration that declares far more than it sends: its head, then
// `sent` bytes of the start of a document, and then nothing, as a sender
// that means to hold the relay's JSON budget.
class HeldPost {
 public:
  HeldPost(const Endpoint& to, const char* source, std::uint64_t declared, std::size_t sent) {
    fd_ = ConnectLoopback(to, source);
    if (fd_ < 0) return;
    std::string bytes = "POST /cgi-bin/zodudiveve/BulkClientRegister.exe HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                        "Content-Length: " +
                        std::to_string(declared) + "\r\n\r\n{\"clientData\":[{\"headers\":[],\"query\":[],\"x\":\"";
    bytes.append(sent, 'x');
    for (std::size_t at = 0; at < bytes.size();) {
      const ssize_t n = ::send(fd_, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
      if (n <= 0) break;
      at += static_cast<std::size_t>(n);
    }
  }
  ~HeldPost() {
    if (fd_ >= 0) ::close(fd_);
  }

  // Whether the relay has read every byte sent, or ended the connection.
  bool Settled() const { return fd_ < 0 || SocketSettled(fd_); }
  HeldPost(const HeldPost&) = delete;
  HeldPost& operator=(const HeldPost&) = delete;

 private:
  int fd_ = -1;
};

// Waits (30 s at most) until the relay has read what each post sent.
inline void WaitUntilSettled(const std::vector<std::unique_ptr<HeldPost>>& held) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (const auto& post : held)
    while (!post->Settled() && std::chrono::steady_clock::now() < until) ::usleep(20000);
}

}  // namespace relaytest
