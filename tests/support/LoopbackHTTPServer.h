#pragma once
// A small HTTP/1.1 server on 127.0.0.1 and a port the system picks, for tests
// of HTTP clients. A thread accepts connections and answers each request with
// what the test's handler returns; connections stay open for further requests
// unless the request or the answer says "Connection: close". Request bodies
// are read by Content-Length and kept up to a limit (their full size and a
// checksum are always recorded), so large uploads do not fill memory.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

struct RecordedRequest {
  std::string method;
  std::string target;
  std::string head;  // request line and header lines as received
  std::map<std::string, std::string> headers;  // names lower-cased
  std::uint64_t bodySize = 0;
  std::uint64_t bodySum = 0;  // sum of the body bytes, to compare uploads
  std::string body;           // the first bytes of the body (up to the keep limit)
  int connection = 0;         // ordinal of the connection it came on
  bool tls = false;           // it came over TLS
};

struct ScriptedResponse {
  std::string head;  // status line and headers, without the final empty line
  std::string body;
  // When set, the body is this many bytes of the generator's output and
  // "Content-Length" is added; used for large downloads.
  std::uint64_t generatedBodySize = 0;
  bool closeAfter = false;
  // Sends nothing and closes the connection.
  bool dropConnection = false;
  // After the answer, everything the client sends until it closes the
  // connection is appended here (bytes a client writes back on its socket).
  // The server's end waits for that close: it does not cut the capture
  // short, so a test that reads the capture once the server is gone sees
  // all the client sent (a client that never closes is cut off after
  // CaptureDeadline).
  std::string* captureAfter = nullptr;
  // Waits for this flag before answering (a stalled server).
  std::atomic<bool>* holdUntil = nullptr;
  // Answers this long after the request came whole: a peer that is slow to
  // answer (a busy machine, a slow link), however its client waits.
  std::chrono::milliseconds answerAfter{0};
  // After the answer the connection waits for the client's next request;
  // once this flag is set while it waits, the server ends it as an HTTP
  // server ends a kept-alive connection idle past its read time-out: a TLS
  // close notify, the end of its sending side, the close. A request that
  // comes first is served as usual.
  std::atomic<bool>* closeIdleWhen = nullptr;
  // With closeIdleWhen, over TLS: the close notify goes as that flag is set,
  // and the TCP end only once this one is set too (or the client has
  // closed): a server whose TLS layer ends before its socket does.
  std::atomic<bool>* tcpEndWhen = nullptr;
  // Sends the status line and headers without the empty line that ends the
  // head, then ends the connection cleanly (a TLS close notify, then the
  // TCP end): an answer cut off within its head.
  bool cutInHead = false;
};

class LoopbackHTTPServer {
 public:
  using Handler = std::function<ScriptedResponse(const RecordedRequest&)>;
  // Decides, from the head alone, whether to answer before the body (a
  // server refusing an upload early); the body is then left unread until
  // the client closes the connection.
  using EarlyHandler = std::function<bool(const RecordedRequest&)>;
  void SetEarlyAnswer(EarlyHandler early) { early_ = std::move(early); }

  explicit LoopbackHTTPServer(Handler handler, std::size_t keepBodyBytes = 1 << 20);
  // Speaks TLS (certificate and key in PEM files) to clients that open with a
  // TLS handshake and plain HTTP to the others, on the same port. An
  // optional OCSP response (DER file) is stapled when the client asks.
  LoopbackHTTPServer(Handler handler, const std::string& certificateFile, const std::string& keyFile,
                     const std::string& stapledResponseFile = "");
  ~LoopbackHTTPServer();
  LoopbackHTTPServer(const LoopbackHTTPServer&) = delete;
  LoopbackHTTPServer& operator=(const LoopbackHTTPServer&) = delete;

  // How long the server's end waits for capturing clients to close: far
  // beyond a loopback's delivery, and short of hanging the test run.
  static constexpr std::chrono::seconds CaptureDeadline{30};

  int Port() const { return port_; }
  std::string URL(const std::string& path = "/") const;
  std::string HTTPSURL(const std::string& path = "/") const;
  std::vector<RecordedRequest> Requests();
  int Connections() const { return connections_.load(); }

  // "HTTP/1.1 <status> <reason>" with Content-Length and the body.
  static ScriptedResponse Answer(int status, const std::string& reason, const std::string& body,
                                 const std::string& extraHeaders = "");

 private:
  void AcceptLoop();
  void Serve(int fd, int ordinal);
  void Start();

  void* tlsContext_ = nullptr;  // SSL_CTX
  std::string stapled_;

  Handler handler_;
  EarlyHandler early_;
  std::size_t keepBodyBytes_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::mutex mutex_;
  std::vector<RecordedRequest> requests_;
  std::vector<int> openFds_;
  std::vector<int> capturingFds_;  // open connections that read until the client closes
  std::condition_variable connectionEnded_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

}  // namespace testsupport
