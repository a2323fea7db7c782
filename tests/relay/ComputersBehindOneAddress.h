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
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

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
inline void WriteCrowdSite(const std::string& relayStorage) {
  const std::string site = relayStorage + "/wwwrootvlt/vxsites/site";
  std::filesystem::create_directories(site);
  testsupport::WriteFileBytes(site + "/large.bin", std::string(CrowdDownloadBytes, 'd'));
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

}  // namespace relaytest
