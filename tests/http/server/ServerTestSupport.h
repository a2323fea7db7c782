#pragma once
// A server on 127.0.0.1 (port chosen by the system) running on a thread of
// its own, a blocking HTTP/1.1 client with generous time-outs, and a log sink
// that records lines and lets a test wait for one.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "foundation/errors/LogSeam.h"
#include "http/server/ContentTypeLookup.h"
#include "http/server/HTTPPlugIn.h"
#include "http/server/HTTPServer.h"
#include "platform/threads/Event.h"
#include "platform/net/HTTPServerConfiguration.h"
#include "platform/net/ListeningSocket.h"
#include "support/TestSupport.h"

namespace servertest {

constexpr auto Deadline = std::chrono::seconds(20);

// Looks every 10 ms until the condition holds, for the deadline at most;
// whether it came to hold. For state the test can only look at, not wait
// on (what a shared limit counts).
template <class Condition>
bool Eventually(Condition condition, std::chrono::milliseconds within = Deadline) {
  const auto until = std::chrono::steady_clock::now() + within;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// The first problem of a metrics text under a strict reading of the text
// exposition format; empty when there is none.
std::string CheckExposition(const std::string& text);

class RecordingSink : public LogSink {
 public:
  bool IsEnabled(UStringRef<UTF8>) override { return true; }
  void Dispatch(UStringRef<UTF8> category, UStringRef<UTF8> message, bool) override {
    std::lock_guard<std::mutex> guard(mutex_);
    lines_.push_back(std::string(AsStringView(category)) + "|" + std::string(AsStringView(message)));
    changed_.notify_all();
  }
  // Waits until a line of the category contains the text.
  bool WaitFor(const std::string& category, const std::string& text) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, Deadline, [&] { return HasLocked(category, text); });
  }
  bool Has(const std::string& category, const std::string& text) {
    std::lock_guard<std::mutex> guard(mutex_);
    return HasLocked(category, text);
  }
  // The lines of the category that contain the text.
  std::size_t Count(const std::string& category, const std::string& text) {
    std::lock_guard<std::mutex> guard(mutex_);
    std::size_t n = 0;
    for (const std::string& line : lines_) n += Matches(line, category, text) ? 1 : 0;
    return n;
  }

 private:
  static bool Matches(const std::string& line, const std::string& category, const std::string& text) {
    return line.rfind(category + "|", 0) == 0 && line.find(text) != std::string::npos;
  }
  bool HasLocked(const std::string& category, const std::string& text) const {
    for (const std::string& line : lines_) {
      if (Matches(line, category, text)) return true;
    }
    return false;
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
};

class ScopedLogCapture {
 public:
  ScopedLogCapture() : sink_(std::make_shared<RecordingSink>()), previous_(InstallLogSink(sink_)) {}
  ~ScopedLogCapture() { InstallLogSink(previous_); }
  RecordingSink& Log() { return *sink_; }

 private:
  std::shared_ptr<RecordingSink> sink_;
  std::shared_ptr<LogSink> previous_;
};

// ".txt" → text/plain; nothing else is known.
class TextTypes : public ContentTypeLookup {
 public:
  CopiedUString<UTF8> Lookup(const FileLocation& location) const override {
    const std::string_view path = AsStringView(location.Text().Ref());
    return CopiedUString<UTF8>(MakeRef(path.size() > 4 && path.substr(path.size() - 4) == ".txt" ? "text/plain" : ""));
  }
};

struct Response {
  int status = 0;
  std::string head;
  std::map<std::string, std::vector<std::string>> headers;  // lower-case names
  std::string body;

  std::string Header(const std::string& lowerName) const {
    const auto found = headers.find(lowerName);
    return found == headers.end() || found->second.empty() ? std::string() : found->second.front();
  }
  bool HasHeader(const std::string& lowerName) const { return headers.count(lowerName) != 0; }
};

class Client {
 public:
  // `from` binds the client's end to another loopback address first;
  // `receiveBuffer` (bytes, 0: the system's) bounds the window the client
  // offers, as one that reads nothing keeps it.
  explicit Client(unsigned short port, const char* from = nullptr, int receiveBuffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval timeout{20, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    // Before the connect: the window's scale is agreed in the handshake.
    if (receiveBuffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    if (from != nullptr) {
      sockaddr_in local{};
      local.sin_family = AF_INET;
      ::inet_pton(AF_INET, from, &local.sin_addr);
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) throw std::runtime_error("bind failed");
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      throw std::runtime_error("connect failed");
    }
  }
  ~Client() { Close(); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int Descriptor() const { return fd_; }

  // How long each read waits for the server (20 s unless set).
  void SetReadWait(std::chrono::seconds wait) {
    timeval timeout{static_cast<time_t>(wait.count()), 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  }
  void Send(const std::string& bytes) {
    std::size_t at = 0;
    while (at < bytes.size()) {
      const ssize_t n = ::send(fd_, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
      if (n <= 0) throw std::runtime_error("send failed");
      at += static_cast<std::size_t>(n);
    }
  }

  // One response; status 0 when the connection ended before a whole head.
  Response Read(bool headOnly = false) {
    Response r;
    std::size_t end;
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill()) return r;
    }
    r.head = buffer_.substr(0, end + 2);
    buffer_.erase(0, end + 4);
    r.status = std::atoi(r.head.substr(9, 3).c_str());
    std::size_t line = r.head.find("\r\n") + 2;
    while (line < r.head.size()) {
      const std::size_t next = r.head.find("\r\n", line);
      const std::string text = r.head.substr(line, next - line);
      const std::size_t colon = text.find(':');
      std::string name = text.substr(0, colon);
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string value = text.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      r.headers[name].push_back(value);
      line = next + 2;
    }
    if (headOnly) return r;
    const std::size_t length = std::stoull(r.Header("content-length").empty() ? "0" : r.Header("content-length"));
    while (buffer_.size() < length) {
      if (!Fill()) break;
    }
    r.body = buffer_.substr(0, length);
    buffer_.erase(0, std::min(length, buffer_.size()));
    return r;
  }

  Response Get(const std::string& target, const std::string& extraHeaders = "") {
    Send("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extraHeaders + "\r\n");
    return Read();
  }

  // Ends the sending side: the server reads the end after what was sent.
  void EndSending() { ::shutdown(fd_, SHUT_WR); }

  // Every response until the server closes the connection, by status.
  std::vector<int> ReadAllStatuses() {
    std::vector<int> statuses;
    for (Response r = Read(); r.status != 0; r = Read()) statuses.push_back(r.status);
    return statuses;
  }

  // True when the server closed the connection (the next read finds the end).
  bool ServerClosed() {
    while (buffer_.empty()) {
      char c;
      const ssize_t n = ::recv(fd_, &c, 1, 0);
      if (n == 0) return true;
      if (n < 0) return errno == ECONNRESET;
      buffer_.push_back(c);
    }
    return false;
  }

 private:
  bool Fill() {
    char chunk[16384];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  int fd_ = -1;
  std::string buffer_;
};

// A server with a scratch root folder; derived fixtures register plug-ins
// and change the configuration before Start.
class ServerFixture : public ::testing::Test {
 protected:
  ServerFixture() {
    configuration_.BindAddressList = CopiedUString<UTF8>(MakeRef("127.0.0.1"));
    configuration_.PortNumber = 0;
    configuration_.ServerRootPath = FileLocation(MakeRef(scratch_ / "root"));
    configuration_.HttpLogDirectoryPath.reset();
    ::mkdir((scratch_ / "root").c_str(), 0755);
  }
  ~ServerFixture() override { Stop(); }

  // `tls` (taken over) makes the port speak TLS.
  template <class Server = HTTPServer>
  void Start(SSL_CTX* tls = nullptr) {
    // As in the relay: a peer that hangs up during a file answer (sendfile)
    // must not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    listeners_.emplace_back(IPAddress(MakeRef("127.0.0.1")), configuration_);
    server_ = std::make_unique<Server>(configuration_, plugIns_, stop_, &types_, &listeners_);
    server_->SetPeerJudge(peerJudge_);
    if (tls) server_->SetTLSContext(tls);
    port_ = listeners_.front().LocalPort();
    thread_ = std::thread([this] { server_->Run(); });
  }
  // Stops the server; a later Start runs a new one on a new port.
  void Stop() {
    if (!thread_.joinable()) return;
    stop_.Signal();
    thread_.join();
    server_.reset();
    listeners_.clear();
    stop_.Reset();
  }
  void WriteFile(const std::string& relative, const std::string& bytes) {
    testsupport::WriteFileBytes(scratch_ / ("root/" + relative), bytes);
  }

  testsupport::ScratchDirectory scratch_;
  HTTPServerConfiguration configuration_;
  HTTPPlugInTable plugIns_;
  TextTypes types_;
  Event stop_;
  std::vector<ListeningSocket> listeners_;
  std::unique_ptr<HTTPServer> server_;
  // Who is of the tree for the limits requests share; null: nobody.
  const PeerJudge* peerJudge_ = nullptr;
  std::thread thread_;
  unsigned short port_ = 0;
};

// Takes every peer for the tree's own: for plug-ins that serve only the
// parent or the relays below, whose senders are the tree's by the time a
// limit is asked.
class EveryoneIsTree : public PeerJudge {
 public:
  PeerRank Rank(const IPAddress&) const override { return PeerRank::Own; }
};
// One for the whole test process: it outlives every server.
inline const PeerJudge& TreeJudge() {
  static const EveryoneIsTree judge;
  return judge;
}

// Takes a request that carries "x-test-dmz-stream" for one that came on a
// stream of a DMZ tunnel, as the relay's server marks those (whatever
// address it keeps for them): for the plug-ins that must never take such a
// request for their parent's.
class TunnelMarkingServer : public HTTPServer {
 public:
  using HTTPServer::HTTPServer;

 protected:
  void OnRequest(HTTPRequestParameters& request) override {
    if (request.headers.Find(MakeRef("x-test-dmz-stream")) != nullptr) request.throughDMZTunnel = true;
  }
};

}  // namespace servertest
