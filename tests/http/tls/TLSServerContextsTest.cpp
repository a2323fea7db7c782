#include "http/tls/TLSServerContexts.h"

#include <arpa/inet.h>
#include <fcntl.h>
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
#include "foundation/errors/LogSeam.h"
#include "http/tls/TLSCipherConfiguration.h"
#include "http/tls/RelayHTTPSContext.h"
#include "http/tls/TLSKeyLog.h"
#include "http/tls/TLSTestSupport.h"
#include "platform/net/NetworkTestSupport.h"
#include "support/TestPKI.h"
#include "support/TestSupport.h"

namespace tls_server_contexts_test {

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

using tlstest::ScopedSink;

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
  EXPECT_EQ(sink->Count("critical: The Output SSL Master Secret file " + path +
                        " exceeded the max length (1000 B), no line will be added."),
            1);

  // A restart over a full file writes nothing and says nothing.
  {
    TLSKeyLog log(FileLocation(MakeRef(path)), 1000);
    log.Write("CLIENT_RANDOM 00 11");
  }
  EXPECT_EQ(testsupport::ReadFileBytes(path).size(), 1000u);
  EXPECT_EQ(sink->Count("exceeded the max length"), 1);
}

// A writer that read the descriptor is held just before its write while
// another writer reaches the limit and closes the file. Its line, below the
// limit, still reaches the file, and never a descriptor that took the closed
// one's number.
TEST(TLSKeyLogTest, WriterInFlightAtTheCloseStillWritesToTheLog) {
  testsupport::ScratchDirectory scratch;
  ScopedSink sink;
  const std::string path = scratch / "keys.log";
  TLSKeyLog log(FileLocation(MakeRef(path)), 600);
  const std::string line(199, 's');
  log.Write(line.c_str());  // opens the file: 200 bytes

  std::atomic<bool> held{false};
  int reused[2] = {-1, -1};
  const std::thread::id first = std::this_thread::get_id();
  log.beforeWriteForTesting = [&] {
    if (std::this_thread::get_id() == first) return;
    held = true;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (sink->Count("exceeded the max length (600 B)") == 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
    // The lowest free numbers: the log's, were it closed already.
    ASSERT_EQ(::pipe2(reused, O_NONBLOCK | O_CLOEXEC), 0);
  };
  std::thread inFlight([&] { log.Write(line.c_str()); });  // bytes 200 to 399
  while (!held) std::this_thread::yield();
  log.Write(line.c_str());  // 400 to 599: reaches the limit, closes the file
  inFlight.join();
  log.beforeWriteForTesting = nullptr;

  EXPECT_EQ(testsupport::ReadFileBytes(path).size(), 600u);
  char byte;
  EXPECT_LE(::read(reused[0], &byte, 1), 0) << "a key line went to a reused descriptor";
  ::close(reused[0]);
  ::close(reused[1]);
  EXPECT_EQ(sink->Count("Error writing to Output SSL Master Secret file"), 0);
  EXPECT_EQ(sink->Count("exceeded the max length (600 B)"), 1);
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
    root_ = new std::string(*scratch_ / "root");
    ::mkdir(root_->c_str(), 0755);
    testsupport::WriteFileBytes(*root_ + "/a.txt", "hello over tls\n");
  }
  static void TearDownTestSuite() {
    delete root_;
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
  // The relay's own context: the certificate with its CA as chain and the
  // default cipher list.
  static SSLContextOwner RelayContext(bool requireTLS13, bool requestClientCertificates = true) {
    SSLContextOwner context = MakeRelayServerContextFromFiles(
        Location(server_->certificate), Location(pki_->Root().certificate), Location(server_->key), requireTLS13,
        CopiedUString<UTF8>(MakeRef(DefaultTLSCipherList)), requestClientCertificates);
    EXPECT_TRUE(context);
    return context;
  }
  static const std::string& Root() { return *root_; }
  static std::string DER(const std::string& pem) {
    const std::string der = *scratch_ / "server.der";
    std::system(("openssl x509 -in " + pem + " -outform DER -out " + der).c_str());
    return der;
  }

  static testsupport::ScratchDirectory* scratch_;
  static testsupport::TestPKI* pki_;
  static testsupport::TestCertificate* server_;
  static testsupport::TestCertificate* other_;
  static std::string* root_;
};
std::string* TLSServerContextsTest::root_;
testsupport::ScratchDirectory* TLSServerContextsTest::scratch_;
testsupport::TestPKI* TLSServerContextsTest::pki_;
testsupport::TestCertificate* TLSServerContextsTest::server_;
testsupport::TestCertificate* TLSServerContextsTest::other_;

// The relay's context on the core server: what s_client of each protocol
// version gets, and a file fetched through the completed handshake.
TEST_F(TLSServerContextsTest, ProtocolFloorFollowsRequireTLS13) {
  struct Case {
    bool requireTLS13;
    const char* client;
    const char* protocol;  // as s_client names it; null: refused
  } cases[] = {
      {false, "-tls1_3", "TLSv1.3"}, {false, "-tls1_2", "TLSv1.2"}, {false, "-tls1_1", nullptr},
      {false, "-tls1", nullptr},     {true, "-tls1_3", "TLSv1.3"},  {true, "-tls1_2", nullptr},
      {true, "", "TLSv1.3"},
  };
  for (const Case& c : cases) {
    tlstest::TLSServer server(RelayContext(c.requireTLS13).release(), Root());
    const tlstest::SClientResult r =
        tlstest::SClient(server.Port(), c.client, "GET /a.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    const std::string where = std::string(c.client) + " requireTLS13=" + (c.requireTLS13 ? "on" : "off");
    if (c.protocol == nullptr) {
      EXPECT_FALSE(r.completed) << where << "\n" << r.output;
      EXPECT_EQ(r.output.find("HTTP/1.1"), std::string::npos) << where;
      continue;
    }
    EXPECT_TRUE(r.completed) << where << "\n" << r.output;
    EXPECT_NE(r.output.find("Protocol  : " + std::string(c.protocol)), std::string::npos) << where << "\n" << r.output;
    EXPECT_NE(r.output.find("HTTP/1.1 200 OK\r\n"), std::string::npos) << where << "\n" << r.output;
    EXPECT_NE(r.output.find("hello over tls\n"), std::string::npos) << where;
  }
}

// One port: TLS always, plain HTTP only when mixed mode is allowed.
TEST_F(TLSServerContextsTest, MixedModeServesPlainAndTLSOnOnePortOnlyWhenAllowed) {
  for (const bool mixed : {true, false}) {
    tlstest::TLSServer server(RelayContext(false).release(), Root(), mixed);
    const tlstest::SClientResult tls =
        tlstest::SClient(server.Port(), "", "GET /a.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_NE(tls.output.find("hello over tls\n"), std::string::npos) << "mixed=" << mixed << "\n" << tls.output;

    nettest::LoopbackClient plain(server.Port());
    timeval timeout{20, 0};
    ::setsockopt(plain.Descriptor(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    plain.SendPlain("GET /a.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    const std::string answer = plain.ReceivePlain(1 << 16);
    if (mixed) {
      EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
      EXPECT_EQ(answer.substr(answer.find("\r\n\r\n") + 4), "hello over tls\n");
    } else {
      // A TLS alert at most, then the end of the connection.
      EXPECT_EQ(answer.find("HTTP/"), std::string::npos) << answer;
    }
  }
}

// The server asks for a client certificate (unless told not to) and takes
// whatever certificate comes: judging it is the request handling's work.
TEST_F(TLSServerContextsTest, ClientCertificatesAreAskedForAndAnyIsAccepted) {
  const nettest::Identity stranger = nettest::MakeSelfSignedIdentity("Stranger");
  for (const bool request : {true, false}) {
    tlstest::TLSServer server(RelayContext(false, request).release(), Root());
    for (const char* version : {"-tls1_2", "-tls1_3"}) {
      const tlstest::SClientResult r = tlstest::SClient(server.Port(), version);
      EXPECT_TRUE(r.completed) << version << "\n" << r.output;
      EXPECT_EQ(r.output.find("Requested Signature Algorithms") != std::string::npos, request)
          << version << " request=" << request << "\n" << r.output;
    }
    nettest::LoopbackClient client(server.Port());
    nettest::LoopbackClient::TLSOptions options;
    options.clientIdentity = &stranger;
    ASSERT_TRUE(client.Handshake(options)) << "request=" << request;
    client.SendTLS("GET /a.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    const std::string answer = client.ReceiveTLS(1 << 16);
    EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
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

// The subject of the certificate the server presented to a client that
// sent the marker with the given content (none when null); empty when the
// handshake failed.
std::string ServedSubject(unsigned short port, const char* marker) {
  nettest::LoopbackClient client(port);
  nettest::LoopbackClient::TLSOptions options;
  if (marker != nullptr) options.customCAMarker = std::string(marker);
  if (!client.Handshake(options)) return "";
  X509* peer = SSL_get0_peer_certificate(client.TLSObject());
  char name[256] = {};
  X509_NAME_oneline(X509_get_subject_name(peer), name, sizeof name);
  return name;
}

TEST_F(TLSServerContextsTest, OldClientsWithoutCustomCASupportGetTheOldContext) {
  ScopedSink sink;
  // The relay's cipher list leaves out a cipher the library's default has.
  const char* configured = "ECDHE-ECDSA-AES256-GCM-SHA384:TLS_AES_256_GCM_SHA384";
  const char* excluded = "-tls1_2 -cipher ECDHE-ECDSA-AES128-GCM-SHA256@SECLEVEL=0";
  const auto mainContext = [&] {
    return MakeRelayServerContextFromFiles(Location(server_->certificate), Location(pki_->Root().certificate),
                                           Location(server_->key), false, CopiedUString<UTF8>(MakeRef(configured)),
                                           true);
  };
  {
    tlstest::TLSServer alone(mainContext().release(), Root());
    EXPECT_FALSE(tlstest::SClient(alone.Port(), excluded).completed) << "the configured list is in force";
  }
  SSLContextOwner main = mainContext();
  ASSERT_TRUE(main);
  const std::string oldChain = pki_->Chain("old.pem", other_->certificate, pki_->Root().certificate);
  FILE* keyFile = std::fopen(other_->key.c_str(), "r");
  EVP_PKEY* key = PEM_read_PrivateKey(keyFile, nullptr, nullptr, nullptr);
  std::fclose(keyFile);
  AttachOldClientContext(main.get(),
                         MakeServerContextFromChainFile(Location(oldChain), key, CopiedUString<UTF8>(), false, true));
  EVP_PKEY_free(key);
  tlstest::TLSServer server(main.release(), Root());
  struct Case {
    const char* marker;
    const std::string& subject;
  } cases[] = {{nullptr, other_->subject}, {"Custom CA Not Used", other_->subject}, {"Custom CA Used", server_->subject}};
  for (const Case& c : cases) {
    EXPECT_EQ(ServedSubject(server.Port(), c.marker), c.subject) << (c.marker ? c.marker : "no marker");
  }
  // Any other marker content ends the handshake.
  EXPECT_EQ(ServedSubject(server.Port(), "Custom CA Maybe"), "");
  // An old client (no marker) gets the old context's ciphers, the library's
  // defaults, along with its certificate.
  const tlstest::SClientResult old = tlstest::SClient(server.Port(), excluded);
  EXPECT_TRUE(old.completed) << old.output;
  EXPECT_NE(old.output.find("Cipher is ECDHE-ECDSA-AES128-GCM-SHA256"), std::string::npos) << old.output;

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
  {
    tlstest::TLSServer server(RelayContext(false).release(), Root());
    ASSERT_TRUE(tlstest::SClient(server.Port(), "-tls1_3").completed);
    ASSERT_TRUE(tlstest::SClient(server.Port(), "-tls1_2").completed);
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

}  // namespace tls_server_contexts_test
