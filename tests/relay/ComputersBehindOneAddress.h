#pragma once
// Computers behind one address (an office NAT, a VPN concentrator) as a
// relay meets them: each on a kept-alive connection of its own, registering,
// posting a report, asking "mailbox-request" and downloading a megabyte of a
// site the relay serves, one of the four in each round.
//
//   WriteCrowdSite(relayStorage);                       // before the relay starts
//   KeptAlive computer(relay.Address(), "127.0.0.5");
//   const HTTPAnswer answer = computer.Ask(CrowdRequest(7, round));
//   if (!CrowdAnswered(7, round, answer)) ... computer.Ending() ...
//
// On a slow shared link their downloads are read a little at a time
// (PacedDownloads, below).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "HTTPExchange.h"
#include "support/TestSupport.h"

namespace relaytest {

// One computer's kept-alive connection: a request, then its whole answer
// (framed by its length, or chunked), and the next request on it. Each wait
// for the relay's bytes lasts at most the receive limit.
class KeptAlive {
 public:
  KeptAlive(const Endpoint& to, const char* from, std::chrono::seconds receiveLimit = std::chrono::seconds(30))
      : fd_(ConnectLoopback(to, from)), receiveLimit_(receiveLimit) {
    const timeval limit{static_cast<time_t>(receiveLimit.count()), 0};
    if (fd_ >= 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  ~KeptAlive() {
    if (fd_ >= 0) ::close(fd_);
  }
  KeptAlive(const KeptAlive&) = delete;
  KeptAlive& operator=(const KeptAlive&) = delete;

  void Send(const std::string& bytes) {
    for (std::size_t at = 0; fd_ >= 0 && at < bytes.size();) {
      const ssize_t n = ::send(fd_, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
      if (n <= 0) return;
      at += static_cast<std::size_t>(n);
    }
  }

  // The request a piece every `interval`, as a client on a slow link sends
  // it; false when the connection ended first (Ending says how).
  bool SendPaced(const std::string& bytes, std::size_t piece, std::chrono::milliseconds interval) {
    if (fd_ < 0) {
      ending_ = "no connection";
      return false;
    }
    if (relaytest::SendPaced(fd_, bytes, piece, interval)) return true;
    ending_ = "closed while it sent its request";
    return false;
  }

  // The next answer; not received when the connection ended without a
  // whole one (Ending says how).
  HTTPAnswer Read() {
    HTTPAnswer answer;
    std::size_t end;
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill()) return answer;
    }
    answer = ParseAnswer(buffer_.substr(0, end + 4));
    buffer_.erase(0, end + 4);
    answer.received = false;
    const std::string length = answer.Header("Content-Length");
    if (!length.empty()) {
      const std::size_t size = std::strtoull(length.c_str(), nullptr, 10);
      while (buffer_.size() < size) {
        if (!Fill()) return answer;
      }
      answer.body = buffer_.substr(0, size);
      buffer_.erase(0, size);
    } else if (answer.Header("Transfer-Encoding") == "chunked") {
      for (;;) {
        std::size_t line;
        while ((line = buffer_.find("\r\n")) == std::string::npos) {
          if (!Fill()) return answer;
        }
        const std::size_t size = std::strtoull(buffer_.c_str(), nullptr, 16);
        while (buffer_.size() < line + 2 + size + 2) {
          if (!Fill()) return answer;
        }
        answer.body += buffer_.substr(line + 2, size);
        buffer_.erase(0, line + 2 + size + 2);
        if (size == 0) break;
      }
    }
    answer.received = true;
    return answer;
  }

  HTTPAnswer Ask(const std::string& request) {
    Send(request);
    return Read();
  }

  // Whether the relay has answered or closed the connection by now (no
  // wait).
  bool Readable() const {
    if (fd_ < 0 || !buffer_.empty()) return true;
    pollfd entry{fd_, POLLIN, 0};
    return ::poll(&entry, 1, 0) == 1;
  }

  // How the last Read ended without a whole answer: "no connection", "closed
  // unanswered", "closed in the middle of its answer", "no answer within N s"
  // ("" when it did not).
  const std::string& Ending() const { return ending_; }

 private:
  bool Fill() {
    if (fd_ < 0) {
      ending_ = "no connection";
      return false;
    }
    char chunk[65536];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n > 0) {
      buffer_.append(chunk, static_cast<std::size_t>(n));
      return true;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      ending_ = "no answer within " + std::to_string(receiveLimit_.count()) + " s";
    } else {
      ending_ = buffer_.empty() ? "closed unanswered" : "closed in the middle of its answer";
    }
    return false;
  }

  int fd_;
  std::chrono::seconds receiveLimit_;
  std::string buffer_;
  std::string ending_;
};

// How an ask ended when it was not answered as it should be: the status
// line of the answer, or how the connection ended without one.
inline std::string HowEnded(const HTTPAnswer& answer, const KeptAlive& connection) {
  if (!answer.received) return connection.Ending();
  return answer.head.substr(0, answer.head.find("\r\n"));
}

// The megabyte a computer downloads, and the page an idle connection asks
// for, under the relay's web root.
inline constexpr std::size_t CrowdDownloadBytes = 1u << 20;
// A download longer than the relay's socket takes at once (its send buffer
// grows to 4 MiB at most) beside a small receive window: a reader that
// takes a little at a time keeps the answer waiting on it to the end.
inline constexpr std::size_t CrowdLongDownloadBytes = 8u << 20;
inline constexpr char CrowdLongDownload[] = "/vxsites/site/long.bin";
inline void WriteCrowdSite(const std::string& relayStorage) {
  const std::string site = relayStorage + "/wwwrootvlt/vxsites/site";
  std::filesystem::create_directories(site);
  testsupport::WriteFileBytes(site + "/large.bin", std::string(CrowdDownloadBytes, 'd'));
  testsupport::WriteFileBytes(site + "/long.bin", std::string(CrowdLongDownloadBytes, 'l'));
  testsupport::WriteFileBytes(site + "/small.txt", "small");
}

inline const std::string CrowdMailboxBody =
    R"({"version":1,"actionSiteEpoch":null,"mailboxVersions":[],"clientVersions":[]})";

inline std::string CrowdPost(const std::string& target, const std::string& body) {
  return "POST " + target + " HTTP/1.1\r\nHost: relay\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         body;
}

// What one computer does in round `round`: each kind once in four rounds, a
// quarter of the computers at each kind in every round. A computer registers
// with Body 5000 + its number, the ID a stand-in parent gives it.
inline std::string CrowdRequest(std::size_t computer, std::size_t round) {
  switch ((computer + round) % 4) {
    case 0:
      return "GET /ClientRegister?RequestType=RegisterMe&Body=" + std::to_string(5000 + computer) +
             "&SequenceNumber=1&ClientVersion=11.0.1 HTTP/1.1\r\nHost: relay\r\n\r\n";
    case 1:
      return CrowdPost("/PostResults", "report of computer " + std::to_string(computer));
    case 2:
      return CrowdPost("/mailbox-request", CrowdMailboxBody);
    default:
      return "GET /vxsites/site/large.bin HTTP/1.1\r\nHost: relay\r\n\r\n";
  }
}

// The kind of CrowdRequest(computer, round), for a failure message.
inline const char* CrowdRequestKind(std::size_t computer, std::size_t round) {
  static const char* const kinds[] = {"registration", "report", "mailbox-request", "download"};
  return kinds[(computer + round) % 4];
}

inline bool CrowdAnswered(std::size_t computer, std::size_t round, const HTTPAnswer& answer) {
  if (!answer.received || answer.status != 200) return false;
  switch ((computer + round) % 4) {
    case 0:
      return answer.Header("x-veltro-clientregister-status") == "Success";
    case 3:
      return answer.body.size() == CrowdDownloadBytes;
    default:
      return true;
  }
}

// Downloads of computers behind one address on a slow shared link: each on a
// connection of its own that offers a small receive window and takes a piece
// of its answer every so often, as the link delivers it. The pace may stop
// (a mobile computer handed over to another network) and give way to reading
// as fast as the relay sends, to each answer's end. One thread reads them
// all; how each answer began and ended is kept for a failure message.
//
//   PacedDownloads office(relay.Address(), "127.0.0.5", CrowdLongDownload, 100, 4096, 2048, milliseconds(1500));
//   Within(seconds(30), [&] { return office.LeastPieces() >= 3; });
//   ... office.Pause(); ... office.ReadFreely(); ... office.Whole() ...
class PacedDownloads {
 public:
  PacedDownloads(const Endpoint& to, const char* from, const std::string& target, std::size_t count, int window,
                 std::size_t piece, std::chrono::milliseconds interval)
      : target_(target), from_(from), piece_(piece), interval_(interval) {
    const std::string request = "GET " + target + " HTTP/1.1\r\nHost: relay\r\nConnection: close\r\n\r\n";
    downloads_.resize(count);
    for (Download& d : downloads_) {
      d.fd = Connect(to, from, window);
      if (d.fd < 0) {
        d.ending = "not connected";
        continue;
      }
      for (std::size_t at = 0; at < request.size();) {
        const ssize_t n = ::send(d.fd, request.data() + at, request.size() - at, MSG_NOSIGNAL);
        if (n <= 0) break;
        at += static_cast<std::size_t>(n);
      }
      // Each computer starts its download once the one before has its
      // answer under way (or was turned away): a connection whose request
      // is not in yet counts in its address's part, and a hundred at once
      // would fill it before any download began.
      pollfd answer{d.fd, POLLIN, 0};
      (void)::poll(&answer, 1, 10000);
    }
    thread_ = std::thread([this] { Run(); });
  }
  ~PacedDownloads() {
    {
      std::lock_guard<std::mutex> hold(lock_);
      mode_ = Mode::Stopping;
    }
    changed_.notify_all();
    thread_.join();
    for (const Download& d : downloads_)
      if (d.fd >= 0) ::close(d.fd);
  }
  PacedDownloads(const PacedDownloads&) = delete;
  PacedDownloads& operator=(const PacedDownloads&) = delete;

  // Stops taking bytes, until ReadFreely.
  void Pause() { Set(Mode::Paused); }
  // Takes what the relay sends as fast as it comes, to each answer's end.
  void ReadFreely() { Set(Mode::Free); }

  // Answers begun with 200.
  std::size_t Begun() const {
    std::lock_guard<std::mutex> hold(lock_);
    return static_cast<std::size_t>(
        std::count_if(downloads_.begin(), downloads_.end(), [](const Download& d) { return d.status == 200; }));
  }
  // The fewest pieces a download has taken (its answer's head came with the
  // first): 0 while one has not begun, or when one was turned away.
  std::size_t LeastPieces() const {
    std::lock_guard<std::mutex> hold(lock_);
    std::size_t least = downloads_.empty() ? 0 : downloads_.front().pieces;
    for (const Download& d : downloads_) least = std::min(least, d.pieces);
    return least;
  }
  // Answers read whole, to the length they declared.
  std::size_t Whole() const {
    std::lock_guard<std::mutex> hold(lock_);
    return static_cast<std::size_t>(
        std::count_if(downloads_.begin(), downloads_.end(), [](const Download& d) { return d.whole; }));
  }
  // Connections that ended before their answer was whole.
  std::size_t EndedEarly() const {
    std::lock_guard<std::mutex> hold(lock_);
    return static_cast<std::size_t>(std::count_if(downloads_.begin(), downloads_.end(), [](const Download& d) {
      return !d.whole && !d.ending.empty();
    }));
  }

  // "100 downloads of /x from 127.0.0.5: 100 begun with 200, 0 read whole,
  // 2 ended early (reset after 12288 of 8388608 bytes: 2), the fewest body
  // bytes taken 12288".
  std::string Describe() const {
    std::lock_guard<std::mutex> hold(lock_);
    std::size_t begun = 0;
    std::size_t whole = 0;
    std::size_t early = 0;
    std::size_t least = 0;
    std::map<std::string, std::size_t> endings;
    for (std::size_t i = 0; i < downloads_.size(); ++i) {
      const Download& d = downloads_[i];
      begun += d.status == 200;
      whole += d.whole;
      least = i == 0 ? d.bodyRead : std::min(least, d.bodyRead);
      if (d.whole || d.ending.empty()) continue;
      ++early;
      ++endings[d.ending];
    }
    std::string text = std::to_string(downloads_.size()) + (downloads_.size() == 1 ? " download" : " downloads") +
                       " of " + target_ + " from " + from_ + ": " + std::to_string(begun) + " begun with 200, " +
                       std::to_string(whole) + " read whole, " + std::to_string(early) + " ended early";
    std::string listed;
    for (const auto& [ending, n] : endings) listed += (listed.empty() ? "" : ", ") + ending + ": " + std::to_string(n);
    if (!listed.empty()) text += " (" + listed + ")";
    return text + ", the fewest body bytes taken " + std::to_string(least);
  }

 private:
  enum class Mode { Paced, Paused, Free, Stopping };
  struct Download {
    int fd = -1;
    std::string head;
    int status = 0;
    std::size_t length = 0;
    std::size_t bodyRead = 0;
    std::size_t pieces = 0;
    bool whole = false;
    // How it ended ("" while open).
    std::string ending;
  };

  static int Connect(const Endpoint& to, const char* from, int window) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    // Before the connect: the window offered in the handshake follows it.
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
    const int on = 1;
    (void)::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof on);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(static_cast<std::uint16_t>(to.port));
    if (::inet_pton(AF_INET, from, &local.sin_addr) != 1 ||
        ::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
        ::inet_pton(AF_INET, to.address.c_str(), &remote.sin_addr) != 1 ||
        ::connect(fd, reinterpret_cast<const sockaddr*>(&remote), sizeof remote) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  void Set(Mode mode) {
    {
      std::lock_guard<std::mutex> hold(lock_);
      mode_ = mode;
    }
    changed_.notify_all();
  }

  void Run() {
    auto next = std::chrono::steady_clock::now();
    std::vector<char> buffer(1u << 16);
    for (;;) {
      Mode mode;
      {
        std::unique_lock<std::mutex> hold(lock_);
        if (mode_ == Mode::Paced) {
          // A piece every interval, kept to the schedule whatever the reads
          // took.
          changed_.wait_until(hold, next, [&] { return mode_ != Mode::Paced; });
          if (mode_ == Mode::Paced) next += interval_;
        } else if (mode_ == Mode::Paused) {
          changed_.wait(hold, [&] { return mode_ != Mode::Paused; });
        }
        mode = mode_;
      }
      if (mode == Mode::Stopping) return;
      if (mode == Mode::Paced) {
        for (Download& d : downloads_) Take(d, buffer, piece_);
        continue;
      }
      if (mode != Mode::Free) continue;
      std::vector<pollfd> open;
      for (const Download& d : downloads_)
        if (d.ending.empty()) open.push_back(pollfd{d.fd, POLLIN, 0});
      if (open.empty()) {
        // All ended: nothing to read until the downloads end.
        std::unique_lock<std::mutex> hold(lock_);
        changed_.wait(hold, [&] { return mode_ != Mode::Free; });
        continue;
      }
      if (::poll(open.data(), open.size(), 100) <= 0) continue;
      for (Download& d : downloads_)
        if (d.ending.empty()) Take(d, buffer, buffer.size() * 16);
    }
  }

  // Takes up to `most` bytes of the download that are there now.
  void Take(Download& d, std::vector<char>& buffer, std::size_t most) {
    std::size_t taken = 0;
    while (d.ending.empty() && taken < most) {
      const ssize_t n = ::recv(d.fd, buffer.data(), std::min(buffer.size(), most - taken), MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      std::lock_guard<std::mutex> hold(lock_);
      if (n <= 0) {
        const std::string how = n == 0 ? "closed" : "reset";
        d.ending = d.status == 0 ? how + " unanswered"
                                 : how + " after " + std::to_string(d.bodyRead) + " of " + std::to_string(d.length) +
                                       " bytes";
        return;
      }
      if (taken == 0) ++d.pieces;
      taken += static_cast<std::size_t>(n);
      if (d.status != 0) {
        d.bodyRead += static_cast<std::size_t>(n);
      } else {
        d.head.append(buffer.data(), static_cast<std::size_t>(n));
        const std::size_t end = d.head.find("\r\n\r\n");
        if (end == std::string::npos) continue;
        const HTTPAnswer answer = ParseAnswer(d.head);
        d.status = answer.received ? answer.status : -1;
        d.length = std::strtoull(answer.Header("Content-Length").c_str(), nullptr, 10);
        d.bodyRead = d.head.size() - end - 4;
      }
      if (d.status == 200 && d.bodyRead == d.length) {
        d.whole = true;
        d.ending = "whole";
      }
    }
  }

  const std::string target_;
  const std::string from_;
  const std::size_t piece_;
  const std::chrono::milliseconds interval_;
  std::thread thread_;
  mutable std::mutex lock_;
  std::condition_variable changed_;
  Mode mode_ = Mode::Paced;
  // The thread's own, but for what the accessors read under lock_.
  std::vector<Download> downloads_;
};

}  // namespace relaytest
