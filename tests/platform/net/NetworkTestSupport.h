#pragma once
// Helpers of the socket tests: certificates made on the spot, a TLS server
// context, a blocking loopback client that speaks plain TCP or TLS (with the
// custom CA marker extension when asked), and a log sink that records lines.
#include <openssl/types.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "foundation/errors/LogSeam.h"
#include "platform/net/OpenFileLimit.h"

namespace nettest {

struct OpenSSLDeleter {
  void operator()(EVP_PKEY* p) const;
  void operator()(X509* p) const;
  void operator()(SSL_CTX* p) const;
  void operator()(SSL* p) const;
};
using KeyPtr = std::unique_ptr<EVP_PKEY, OpenSSLDeleter>;
using CertificatePtr = std::unique_ptr<X509, OpenSSLDeleter>;
using ContextPtr = std::unique_ptr<SSL_CTX, OpenSSLDeleter>;
using SSLPtr = std::unique_ptr<SSL, OpenSSLDeleter>;

// A fresh P-256 key and a self-signed certificate for it, valid for a day.
struct Identity {
  KeyPtr key;
  CertificatePtr certificate;
};
Identity MakeSelfSignedIdentity(const std::string& commonName);

// A TLS server context over the identity.
ContextPtr MakeServerContext(const Identity& identity);

// A blocking TCP client of a loopback port.
class LoopbackClient {
 public:
  // Connects to 127.0.0.1 (or ::1) on the port; throws std::runtime_error on failure.
  LoopbackClient(unsigned short port, bool ipv6 = false);
  ~LoopbackClient();
  LoopbackClient(const LoopbackClient&) = delete;
  LoopbackClient& operator=(const LoopbackClient&) = delete;

  int Descriptor() const { return fd_; }
  // Plain bytes, all of them.
  void SendPlain(const std::string& bytes);
  // Reads plain bytes until `count` arrived or the peer closed.
  std::string ReceivePlain(std::size_t count);

  struct TLSOptions {
    // The marker extension's data; none sends no extension.
    std::optional<std::string> customCAMarker;
    // A certificate to present when the server asks; null presents none.
    const Identity* clientIdentity = nullptr;
    // TLS1_2_VERSION to stay below TLS 1.3; 0 for the library's highest.
    int maxVersion = 0;
  };
  // The client side of the handshake. False when it failed; the library's
  // reason (for an alert, SSL_R_TLSV1_ALERT_...) is then in FailureReason().
  bool Handshake(const TLSOptions& options);
  int FailureReason() const { return failureReason_; }
  SSL* TLSObject() const { return ssl_.get(); }

  void SendTLS(const std::string& bytes);
  // Reads application data until `count` arrived or the connection ended.
  std::string ReceiveTLS(std::size_t count);
  // Sends the close notify.
  void CloseNotify();
  // Ends the TCP connection without a close notify.
  void CloseDescriptor();

 private:
  int fd_ = -1;
  ContextPtr context_;
  SSLPtr ssl_;
  std::string marker_;
  int failureReason_ = 0;
};

// Records every line it is handed; every category is enabled. `onLine` runs
// for each line with the lock released.
class CapturedLog : public LogSink {
 public:
  struct Line {
    std::string category;
    std::string message;
  };

  bool IsEnabled(UStringRef<UTF8>) override { return true; }
  void Dispatch(UStringRef<UTF8> category, UStringRef<UTF8> message, bool timing) override;

  std::vector<Line> Lines();
  std::vector<std::string> Messages(const std::string& category);
  std::function<void(const Line&)> onLine;

 private:
  std::mutex mutex_;
  std::vector<Line> lines_;
};

// Installs a CapturedLog for the scope and restores the previous sink.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  CapturedLog& Log() { return *log_; }

 private:
  std::shared_ptr<CapturedLog> log_;
  std::shared_ptr<LogSink> previous_;
};

// The room of transfers start-up gives a relay with few descriptors, for
// the scope; the sizing of a relay not sized at all afterwards.
struct SizedTransfers {
  explicit SizedTransfers(std::uint64_t transfers) {
    ConnectionSizing sizing;
    sizing.bounds.transfers = transfers;
    PublishConnectionSizing(sizing);
  }
  ~SizedTransfers() {
    ConnectionSizing unsized;
    unsized.bounds.transfers = TransfersFor(2048);
    PublishConnectionSizing(unsized);
  }
  SizedTransfers(const SizedTransfers&) = delete;
  SizedTransfers& operator=(const SizedTransfers&) = delete;
};

}  // namespace nettest
