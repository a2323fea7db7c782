// The real VLTRelay under hostile and careless clients at once: request
// shapes and ranges, metrics, header floods, TLS connections left half-open,
// readers that stop reading, connections reset mid-request, and a plug-in at
// its thread limit. Afterwards it still answers every kind of request and
// stops cleanly. In the ThreadSanitizer tree (`make tsan`) any data race the
// mix provokes ends the relay with the tool's exit status, so the clean stop
// is the check there.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "HTTPExchange.h"
#include "ProcessSupport.h"
#include "RelayProcess.h"
#include "RelayTestSupport.h"
#include "StandInParent.h"
#include "support/TestSupport.h"

namespace {

using namespace relaytest;

constexpr char kParentPath[] = "/cgi-bin/zodudiveve/PostResults.exe";
constexpr std::size_t kLargeFileSize = 4 * 1024 * 1024;

class RelayChurn : public RelayProcessTest {
 protected:
  RelayChurn() {
    InstallClientCertificates();
    WriteMasthead();
    std::filesystem::create_directories(root_ / "var/opt/VLTRelay/wwwrootvlt/vxsites/site");
    testsupport::WriteFileBytes(root_ / "var/opt/VLTRelay/wwwrootvlt/vxsites/site/large.bin",
                                std::string(kLargeFileSize, 'x'));
    // Two report threads at once, so the churn meets the thread limit.
    WriteConfig(Setting("VLTRelay", "PostResults", "ParentRelayURL", parent_.URL(kParentPath)) +
                "[" + RelaySettingSection("HTTPServer", "ThreadLimit", "PostResults") + "]\nvalue = 2\n");
  }

  static std::string Report(std::size_t n) {
    const std::string body = "report " + std::to_string(n);
    return "POST /PostResults HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
  }

  // A connection that ends with a reset instead of an orderly close.
  void ResetAfter(const std::string& sent) const {
    const int fd = ConnectLoopback(port_);
    if (fd < 0) return;
    if (!sent.empty()) (void)!::send(fd, sent.data(), sent.size(), MSG_NOSIGNAL);
    const linger abort{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    ::close(fd);
  }

  // A TLS client that sends part of its hello, or finishes the handshake and
  // then half of a request, and goes away.
  void HalfOpenTLS(bool handshake) const {
    const int fd = ConnectLoopback(port_);
    if (fd < 0) return;
    if (!handshake) {
      const char partialHello[] = {0x16, 0x03, 0x01, 0x02, 0x00, 0x01, 0x00};
      (void)!::send(fd, partialHello, sizeof partialHello, MSG_NOSIGNAL);
    } else {
      SSL_CTX* context = SSL_CTX_new(TLS_client_method());
      SSL_CTX_set_verify(context, SSL_VERIFY_NONE, nullptr);
      SSL* ssl = SSL_new(context);
      SSL_set_fd(ssl, fd);
      if (SSL_connect(ssl) == 1) SSL_write(ssl, "GET /masthead HTTP/1.1\r\nHo", 26);
      SSL_free(ssl);
      SSL_CTX_free(context);
      ERR_clear_error();
    }
    ::shutdown(fd, SHUT_WR);
    ::close(fd);
  }

  // Asks for the large file with a small receive buffer, reads a little and
  // leaves with most of the answer unsent.
  void SlowReader() const {
    const int fd = ConnectLoopback(port_);
    if (fd < 0) return;
    const int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    const std::string request = "GET /vxsites/site/large.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    (void)!::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    char buffer[1024];
    (void)!::recv(fd, buffer, sizeof buffer, 0);
    ::close(fd);
  }

  standin::StandInParent parent_;
};

TEST_F(RelayChurn, HostileAndCarelessClientsLeaveItServingAndItStopsCleanly) {
  Start();
  const std::string masthead = testsupport::ReadFileBytes(Masthead());
  const std::string flood = "GET /masthead HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                            std::string(20000, 'a') + ": b\r\n" + std::string(3000, 'X') + "\r\n\r\n";
  std::string manyHeaders = "GET /masthead HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (int i = 0; i < 2000; ++i) manyHeaders += "X-" + std::to_string(i) + ": v\r\n";
  manyHeaders += "Connection: close\r\n\r\n";

  // Wrong answers by what was asked, named so a failure says which.
  std::mutex wrongMutex;
  std::map<std::string, int> wrong;
  const auto expect = [&](bool ok, const char* what) {
    if (ok) return;
    const std::lock_guard<std::mutex> lock(wrongMutex);
    ++wrong[what];
  };
  // Each client kind in its own threads, all at once.
  const std::vector<std::function<void(int)>> kinds = {
      [&](int i) {
        const bool tls = i % 2 == 1;
        const HTTPAnswer whole = Exchange(port_, GetRequest("/masthead"), tls);
        expect(whole.status == 200 && whole.body == masthead, "masthead");
        const bool suffix = i % 4 < 2;
        const HTTPAnswer range = Exchange(
            port_, GetRequest("/vxsites/site/large.bin", suffix ? "Range: bytes=-5\r\n" : "Range: bytes=10-19\r\n"),
            tls);
        expect(range.status == 206 && range.body == std::string(suffix ? 5 : 10, 'x'), "range");
        expect(Exchange(port_, GetRequest("/vxsites/site/missing"), tls).status == 404, "missing");
      },
      [&](int) { expect(Exchange(port_, GetRequest("/metrics"), false).status == 200, "metrics"); },
      [&](int i) {
        const HTTPAnswer answer = Exchange(port_, i % 2 == 0 ? flood : manyHeaders, false);
        expect(!answer.received || answer.status >= 400, "flood");
      },
      [&](int i) { HalfOpenTLS(i % 2 == 0); },
      [&](int) { SlowReader(); },
      [&](int i) { ResetAfter(i % 2 == 0 ? "" : "GET /vxsites/site/large.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"); },
      [&](int i) {
        const HTTPAnswer answer = Exchange(port_, Report(static_cast<std::size_t>(i)), false);
        expect(answer.status == 200 || answer.status == 503, "report");
      },
  };
  constexpr int kThreadsPerKind = 3;
  constexpr int kRounds = 20;
  std::vector<std::thread> threads;
  for (const auto& kind : kinds) {
    for (int t = 0; t < kThreadsPerKind; ++t) {
      threads.emplace_back([&, t] {
        for (int round = 0; round < kRounds; ++round) kind(t * kRounds + round);
      });
    }
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong, (std::map<std::string, int>{}));

  // Still serving every kind of request, the large file whole.
  for (bool tls : {false, true}) {
    const HTTPAnswer large = Exchange(port_, GetRequest("/vxsites/site/large.bin"), tls);
    EXPECT_EQ(large.status, 200);
    EXPECT_EQ(large.body.size(), kLargeFileSize);
  }
  EXPECT_EQ(Exchange(port_, Report(0), false).status, 200);
  const std::string log = Log();
  EXPECT_FALSE(Contains(log, "Error detected during RelayRun()")) << log;
  EXPECT_EQ(Stop(), 0) << ReadIfThere(root_ / "output");
}

}  // namespace
