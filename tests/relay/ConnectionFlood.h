#pragma once
// One peer that opens as many connections as it can to a relay, each asking
// for a page and kept alive; and what the kernel tells of a relay process's
// descriptors. At its part of the connections a peer's own idle connection
// that waited longest makes way for its new one, so a flood's connections
// are answered and the older ones closed again: what the peer holds is told
// by the connections still open (Held).
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "HTTPExchange.h"

namespace relaytest {

// Connections from `from` (a loopback address; 127.0.0.1 when null), each
// with a request that keeps it alive: the relay answers those it holds and
// closes the others. At most a listen queue's worth wait for their outcome
// at once, so that no connect waits for room in the queue.
class ConnectionFlood {
 public:
  ConnectionFlood(const Endpoint& to, const char* from, std::size_t count) {
    static const std::string request = "GET /missing HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    std::vector<int> waiting;
    std::size_t opened = 0;
    while (opened < count || !waiting.empty()) {
      while (opened < count && waiting.size() < 64) {
        ++opened;
        const int fd = ConnectLoopback(to, from);
        if (fd < 0) {
          ++closed_;
          continue;
        }
        (void)!::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        waiting.push_back(fd);
      }
      std::vector<pollfd> entries;
      for (const int fd : waiting) entries.push_back(pollfd{fd, POLLIN, 0});
      // A bound far beyond any answer: a hang, not a timing.
      if (::poll(entries.data(), entries.size(), 30000) <= 0) break;
      std::vector<int> still;
      for (const pollfd& entry : entries) {
        if (entry.revents == 0) {
          still.push_back(entry.fd);
          continue;
        }
        char first[16];
        if (::recv(entry.fd, first, sizeof first, 0) > 0) {
          answered_.push_back(entry.fd);
        } else {
          ::close(entry.fd);
          ++closed_;
        }
      }
      waiting.swap(still);
    }
    unanswered_ = waiting.size();
    for (const int fd : waiting) ::close(fd);
  }
  ~ConnectionFlood() {
    for (const int fd : answered_) ::close(fd);
  }
  ConnectionFlood(const ConnectionFlood&) = delete;
  ConnectionFlood& operator=(const ConnectionFlood&) = delete;

  // Answered, whether or not the relay still holds them.
  std::size_t Answered() const { return answered_.size(); }
  // Answered, and held open by the relay now (the rest of an answer is read
  // and dropped on the way; nothing else comes on a kept-alive connection).
  std::size_t Held() {
    std::size_t held = 0;
    for (const int fd : answered_) {
      if (closedByRelay_.count(fd) != 0) continue;
      char rest[4096];
      ssize_t n;
      while ((n = ::recv(fd, rest, sizeof rest, MSG_DONTWAIT)) > 0) {
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        ++held;
      } else {
        closedByRelay_.insert(fd);
      }
    }
    return held;
  }
  // Closed by the relay without an answer (or never connected).
  std::size_t Closed() const { return closed_; }
  // Neither answered nor closed within the bound.
  std::size_t Unanswered() const { return unanswered_; }

 private:
  std::vector<int> answered_;
  std::set<int> closedByRelay_;
  std::size_t closed_ = 0;
  std::size_t unanswered_ = 0;
};

struct ProcessOpenFileLimit {
  std::uint64_t soft = 0;
  std::uint64_t hard = 0;
};

// The limit on open files of a running process ("Max open files" of
// /proc/{pid}/limits); empty when it cannot be read.
inline std::optional<ProcessOpenFileLimit> OpenFileLimitOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Max open files", 0) != 0) continue;
    std::istringstream fields(line.substr(std::string("Max open files").size()));
    ProcessOpenFileLimit limit;
    if (fields >> limit.soft >> limit.hard) return limit;
  }
  return std::nullopt;
}

// The descriptors a running process holds open.
inline std::size_t DescriptorsOf(pid_t pid) {
  std::size_t count = 0;
  std::error_code error;
  for (std::filesystem::directory_iterator entry("/proc/" + std::to_string(pid) + "/fd", error), end;
       !error && entry != end; entry.increment(error)) {
    ++count;
  }
  return count;
}

}  // namespace relaytest
