#include "http/tls/TLSServerContexts.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "crypto/CryptoTestSupport.h"
#include "foundation/LogSeam.h"
#include "http/tls/TLSCipherConfiguration.h"
#include "http/tls/RelayHTTPSContext.h"
#include "http/tls/TLSKeyLog.h"
#include "support/TestPKI.h"
#include "support/TestSupport.h"

namespace {

std::string Text(const CopiedUString<UTF8>& text) { return std::string(AsStringView(UStringRef<UTF8>(text))); }

TEST(SplitCipherConfigurationTest, SeparatesTLS13SuitesFromOtherCiphers) {
  struct Case {
    const char* text;
    const char* ciphers;
    const char* suites;
  } cases[] = {
      {"HIGH:!ADH:!AECDH:!kDH:!kECDH:!kRSA:!PSK:!SRP:!SHA1", "HIGH:!ADH:!AECDH:!kDH:!kECDH:!kRSA:!PSK:!SRP:!SHA1", ""},
      {"HIGH: TLS_AES_256_GCM_SHA384 :!aNULL", "HIGH:!aNULL", "TLS_AES_256_GCM_SHA384"},
      {"tls_aes_256_gcm_sha384:HIGH", "tls_aes_256_gcm_sha384:HIGH", ""},
      {"TLS_CHACHA20_POLY1305_SHA256:TLS_AES_128_GCM_SHA256", "", "TLS_CHACHA20_POLY1305_SHA256:TLS_AES_128_GCM_SHA256"},
      {"HIGH::!aNULL", "HIGH::!aNULL", ""},
      {"\tHIGH\r\n:TLS_AES_128_CCM_8_SHA256\n", "HIGH", "TLS_AES_128_CCM_8_SHA256"},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    const CipherSplit split = SplitCipherConfiguration(MakeRef(c.text));
    EXPECT_EQ(Text(split.cipherList), c.ciphers) << c.text;
    EXPECT_EQ(Text(split.suites), c.suites) << c.text;
  }
}

TEST(CipherNamesOfContextTest, NullContextHasNoNames) { EXPECT_TRUE(CipherNamesOfContext(nullptr).empty()); }

// Collects "critical" and "debug" lines.
class CapturingSink : public LogSink {
 public:
  bool IsEnabled(UStringRef<UTF8>) override { return true; }
  void Dispatch(UStringRef<UTF8> category, UStringRef<UTF8> message, bool) override {
    std::lock_guard<std::mutex> hold(lock_);
    lines_.push_back(std::string(AsStringView(category)) + ": " + std::string(AsStringView(message)));
  }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> hold(lock_);
    return lines_;
  }
  int Count(const std::string& part) {
    int n = 0;
    for (const std::string& line : Lines()) n += line.find(part) != std::string::npos ? 1 : 0;
    return n;
  }

 private:
  std::mutex lock_;
  std::vector<std::string> lines_;
};

class ScopedSink {
 public:
  ScopedSink() : sink_(std::make_shared<CapturingSink>()), previous_(InstallLogSink(sink_)) {}
  ~ScopedSink() { InstallLogSink(previous_); }
  CapturingSink& operator*() { return *sink_; }
  CapturingSink* operator->() { return sink_.get(); }

 private:
  std::shared_ptr<CapturingSink> sink_;
  std::shared_ptr<LogSink> previous_;
};

TEST(TLSKeyLogTest, WritesUpToTheLimitThenClosesForGood) {
  testsupport::ScratchDirectory scratch;
  ScopedSink sink;
  const std::string path = scratch / "new/folder/keys.log";
  {
    TLSKeyLog log(FileLocation(MakeRef(path)), 1000);
    const std::string line(199, 'a');
    for (int i = 0; i < 8; ++i) log.Write(line.c_str());
  }
  EXPECT_EQ(testsupport::ReadFileBytes(path).size(), 1000u);
  EXPECT_EQ(sink->Count("exceeded the max length (1000 B), no line will be added."), 1);

  // A restart over a full file writes nothing and says nothing.
  {
    TLSKeyLog log(FileLocation(MakeRef(path)), 1000);
    log.Write("CLIENT_RANDOM 00 11");
  }
  EXPECT_EQ(testsupport::ReadFileBytes(path).size(), 1000u);
  EXPECT_EQ(sink->Count("exceeded the max length"), 1);
}

TEST(TLSKeyLogTest, CutsLongLinesAndHasNoLimitAtZero) {
  testsupport::ScratchDirectory scratch;
  const std::string path = scratch / "keys.log";
  {
    TLSKeyLog log(FileLocation(MakeRef(path)), 0);
    const std::string longLine(600, 'b');
    for (int i = 0; i < 200; ++i) log.Write(longLine.c_str());
    log.Write("short");
  }
  const std::string bytes = testsupport::ReadFileBytes(path);
  EXPECT_EQ(bytes.size(), 200u * 512u + 6u);
  EXPECT_EQ(bytes.substr(0, 512), std::string(511, 'b') + "\n");
  EXPECT_EQ(bytes.substr(bytes.size() - 6), "short\n");
}

TEST(TLSKeyLogTest, UnopenableFileIsReportedOnce) {
  testsupport::ScratchDirectory scratch;
  ScopedSink sink;
  // The parent is a file: the folder cannot be made, the log stays closed.
  testsupport::WriteFileBytes(scratch / "plain", "x");
  TLSKeyLog blocked(FileLocation(MakeRef(scratch / "plain/keys.log")), 0);
  blocked.Write("line");
  blocked.Write("line");
  // A directory in the file's place: the open fails and says why.
  ::mkdir((scratch / "dir").c_str(), 0700);
  TLSKeyLog unopenable(FileLocation(MakeRef(scratch / "dir")), 0);
  unopenable.Write("line");
  unopenable.Write("line");
  EXPECT_EQ(sink->Count("Unable to write the Output SSL Master Secret file: " + (scratch / "dir") + "; "), 1);
}

// Serves TLS handshakes with one context on 127.0.0.1 until destroyed,
// counting the handshakes that completed.
class HandshakeServer {
 public:
  explicit HandshakeServer(SSL_CTX* context) : context_(context) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(listener_, 16), 0);
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~HandshakeServer() { Stop(); }
  // Ends the accept loop after the connections already made.
  void Stop() {
    if (!thread_.joinable()) return;
    stop_ = true;
    const int poke = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port_));
    ::connect(poke, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::close(poke);
    thread_.join();
    ::close(listener_);
  }
  int Port() const { return port_; }
  int Completed() const { return completed_; }

 private:
  void Serve() {
    for (;;) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0 || stop_) {
        if (fd >= 0) ::close(fd);
        return;
      }
      SSL* ssl = SSL_new(context_);
      SSL_set_fd(ssl, fd);
      if (SSL_accept(ssl) == 1) {
        ++completed_;
        SSL_shutdown(ssl);
      }
      SSL_free(ssl);
      ::close(fd);
    }
  }
  SSL_CTX* context_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> completed_{0};
  std::thread thread_;
};

// Runs `openssl s_client` against the port; true when the handshake completed.
bool ClientHandshake(int port, const std::string& options) {
  const std::string command = "openssl s_client -connect 127.0.0.1:" + std::to_string(port) + " " + options +
                              " -cipher DEFAULT@SECLEVEL=0 </dev/null >/dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

class TLSServerContextsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A peer that drops a failed handshake must not end the test process.
    std::signal(SIGPIPE, SIG_IGN);
    testsupport::EnsureCryptoSetUp();
    scratch_ = new testsupport::ScratchDirectory();
    pki_ = new testsupport::TestPKI(scratch_->Path());
    server_ = new testsupport::TestCertificate(pki_->Issue("server"));
    other_ = new testsupport::TestCertificate(pki_->Issue("other"));
  }
  static void TearDownTestSuite() {
    delete other_;
    delete server_;
    delete pki_;
    delete scratch_;
  }
  static FileLocation Location(const std::string& path) { return FileLocation(MakeRef(path)); }
  static SSLContextOwner FromFiles(bool requireTLS13, const char* ciphers = "HIGH:!aNULL") {
    return MakeServerContextFromFiles(Location(server_->certificate), Location(server_->key),
                                      CopiedUString<UTF8>(MakeRef(ciphers)), requireTLS13, true);
  }
  static std::string DER(const std::string& pem) {
    const std::string der = *scratch_ / "server.der";
    std::system(("openssl x509 -in " + pem + " -outform DER -out " + der).c_str());
    return der;
  }

  static testsupport::ScratchDirectory* scratch_;
  static testsupport::TestPKI* pki_;
  static testsupport::TestCertificate* server_;
  static testsupport::TestCertificate* other_;
};
testsupport::ScratchDirectory* TLSServerContextsTest::scratch_;
testsupport::TestPKI* TLSServerContextsTest::pki_;
testsupport::TestCertificate* TLSServerContextsTest::server_;
testsupport::TestCertificate* TLSServerContextsTest::other_;

TEST_F(TLSServerContextsTest, ProtocolFloorFollowsRequireTLS13) {
  struct Case {
    bool requireTLS13;
    const char* client;
    bool completes;
  } cases[] = {
      {false, "-tls1_3", true}, {false, "-tls1_2", true}, {false, "-tls1_1", false}, {false, "-tls1", false},
      {true, "-tls1_3", true},  {true, "-tls1_2", false},
  };
  for (const Case& c : cases) {
    SSLContextOwner context = FromFiles(c.requireTLS13);
    HandshakeServer server(context.get());
    const bool client = ClientHandshake(server.Port(), c.client);
    server.Stop();
    EXPECT_EQ(server.Completed(), c.completes ? 1 : 0) << c.client << " requireTLS13=" << c.requireTLS13;
    EXPECT_EQ(client, c.completes) << c.client << " requireTLS13=" << c.requireTLS13;
  }
}

TEST_F(TLSServerContextsTest, CipherConfiguration) {
  // Only TLS 1.3 suites: the TLS 1.2 default list stays.
  SSLContextOwner suitesOnly = FromFiles(false, "TLS_AES_256_GCM_SHA384");
  std::vector<std::string> names;
  for (const auto& name : CipherNamesOfContext(suitesOnly.get())) names.push_back(Text(name));
  ASSERT_FALSE(names.empty());
  EXPECT_EQ(names.front(), "TLS_AES_256_GCM_SHA384");
  EXPECT_EQ(std::count(names.begin(), names.end(), std::string("TLS_AES_128_GCM_SHA256")), 0);
  EXPECT_GT(names.size(), 1u);
  // Every cipher excluded.
  EXPECT_THROW(FromFiles(false, "!ALL"), SetSSLCipherListFailure);
  EXPECT_THROW(FromFiles(false, "TLS_AES_256_GCM_SHA384:NOSUCHCIPHER"), SetSSLCipherListFailure);
}

TEST_F(TLSServerContextsTest, CertificateAndKeyLoading) {
  ScopedSink sink;
  // One PEM file with both, the key file missing.
  const std::string both = pki_->Chain("both.pem", server_->certificate, server_->key);
  EXPECT_NO_THROW(MakeServerContextFromFiles(Location(both), Location(*scratch_ / "missing.key"),
                                             CopiedUString<UTF8>(), false, false));
  // DER certificate, PEM key.
  const std::string der = DER(server_->certificate);
  EXPECT_NO_THROW(
      MakeServerContextFromFiles(Location(der), Location(server_->key), CopiedUString<UTF8>(), false, false));
  EXPECT_EQ(sink->Count("Attempting to load certificate and private key file assuming ASN1 / DER encoding..."), 1);
  EXPECT_EQ(sink->Count("Warning: Not using a certificate in PEM encoding ..."), 1);
  // DER certificate, no key file: no fallback to the certificate file.
  EXPECT_THROW(MakeServerContextFromFiles(Location(der), Location(*scratch_ / "missing.key"), CopiedUString<UTF8>(),
                                          false, false),
               OpenSSLError);
  // A key of another certificate.
  EXPECT_THROW(MakeServerContextFromFiles(Location(server_->certificate), Location(other_->key),
                                          CopiedUString<UTF8>(), false, false),
               OpenSSLError);
  // Objects in memory and a chain file.
  FILE* keyFile = std::fopen(server_->key.c_str(), "r");
  EVP_PKEY* key = PEM_read_PrivateKey(keyFile, nullptr, nullptr, nullptr);
  std::fclose(keyFile);
  FILE* certificateFile = std::fopen(server_->certificate.c_str(), "r");
  X509* certificate = PEM_read_X509(certificateFile, nullptr, nullptr, nullptr);
  std::fclose(certificateFile);
  EXPECT_NO_THROW(MakeServerContext(certificate, key, CopiedUString<UTF8>(), false, true));
  EXPECT_NO_THROW(MakeServerContextFromChainFile(Location(server_->certificate), key, CopiedUString<UTF8>(), true, true));
  X509_free(certificate);
  EVP_PKEY_free(key);
}

// Connects with a TLS client that sends the custom CA marker with the given
// content (none when null) and returns the subject of the server's
// certificate, empty when the handshake failed.
std::string ServedSubject(int port, const char* marker) {
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  if (marker != nullptr) {
    SSL_CTX_add_custom_ext(
        context, 0xFF00, SSL_EXT_CLIENT_HELLO,
        [](SSL*, unsigned, unsigned, const unsigned char** out, size_t* length, X509*, size_t, int*, void* argument) {
          *out = static_cast<const unsigned char*>(argument);
          *length = std::strlen(static_cast<const char*>(argument));
          return 1;
        },
        nullptr, const_cast<char*>(marker), nullptr, nullptr);
  }
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  std::string subject;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    SSL* ssl = SSL_new(context);
    SSL_set_fd(ssl, fd);
    if (SSL_connect(ssl) == 1) {
      X509* peer = SSL_get1_peer_certificate(ssl);
      char name[256] = {};
      X509_NAME_oneline(X509_get_subject_name(peer), name, sizeof name);
      subject = name;
      X509_free(peer);
      SSL_shutdown(ssl);
    }
    SSL_free(ssl);
  }
  ::close(fd);
  SSL_CTX_free(context);
  return subject;
}

TEST_F(TLSServerContextsTest, OldClientsWithoutCustomCASupportGetTheOldContext) {
  ScopedSink sink;
  SSLContextOwner main = MakeRelayServerContextFromFiles(Location(server_->certificate), Location(pki_->Root().certificate),
                                                         Location(server_->key), false, CopiedUString<UTF8>(), true);
  ASSERT_TRUE(main);
  const std::string oldChain = pki_->Chain("old.pem", other_->certificate, pki_->Root().certificate);
  FILE* keyFile = std::fopen(other_->key.c_str(), "r");
  EVP_PKEY* key = PEM_read_PrivateKey(keyFile, nullptr, nullptr, nullptr);
  std::fclose(keyFile);
  AttachOldClientContext(main.get(), MakeServerContextFromChainFile(Location(oldChain), key, CopiedUString<UTF8>(), false, true));
  EVP_PKEY_free(key);
  HandshakeServer server(main.get());
  struct Case {
    const char* marker;
    const std::string& subject;
  } cases[] = {{nullptr, other_->subject}, {"Custom CA Not Used", other_->subject}, {"Custom CA Used", server_->subject}};
  for (const Case& c : cases) {
    EXPECT_EQ(ServedSubject(server.Port(), c.marker), c.subject) << (c.marker ? c.marker : "no marker");
  }
  // Any other marker content ends the handshake.
  EXPECT_EQ(ServedSubject(server.Port(), "Custom CA Maybe"), "");

  // Missing files are named at "critical".
  EXPECT_FALSE(MakeRelayServerContextFromFiles(Location(server_->certificate), Location(*scratch_ / "none.crt"),
                                               Location(server_->key), false, CopiedUString<UTF8>(), true));
  EXPECT_EQ(sink->Count("critical: No client CA certificate exists at " + (*scratch_ / "none.crt")), 1);
}

TEST_F(TLSServerContextsTest, KeyLogRecordsHandshakeSecrets) {
  ScopedSink sink;
  const std::string path = *scratch_ / "keylog/keys.log";
  EnableTLSKeyLog(Location(path), 0);
  ASSERT_TRUE(IsTLSKeyLogEnabled());
  EXPECT_EQ(sink->Count("Writing the SSL Master Secret keys in file: " + path + "."), 1);
  SSLContextOwner context = FromFiles(false);
  {
    HandshakeServer server(context.get());
    ASSERT_TRUE(ClientHandshake(server.Port(), "-tls1_3"));
    ASSERT_TRUE(ClientHandshake(server.Port(), "-tls1_2"));
  }
  const std::string log = testsupport::ReadFileBytes(path);
  EXPECT_NE(log.find("CLIENT_HANDSHAKE_TRAFFIC_SECRET "), std::string::npos);
  EXPECT_NE(log.find("SERVER_TRAFFIC_SECRET_0 "), std::string::npos);
  EXPECT_NE(log.find("CLIENT_RANDOM "), std::string::npos);
  EXPECT_EQ(log.back(), '\n');
  // The secrets decrypt the traffic: the file is the owner's alone.
  struct stat status;
  ASSERT_EQ(::stat(path.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);
}

}  // namespace
