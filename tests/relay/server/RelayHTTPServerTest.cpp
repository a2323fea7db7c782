// The relay's HTTP server in-process: the client access check over real TLS
// connections (the peer address given, so remote clients can be played on
// loopback), the trust store's date rules, the notifications and metrics
// answered before any plug-in, and the masthead's demands applied in process.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <signal.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "relay/HTTPExchange.h"
#include "relay/ProcessSupport.h"
#include "relay/RelayTestSupport.h"
#include "crypto/CryptoTestSupport.h"
#include "crypto/revocation/RevocationStore.h"
#include "crypto/x509/CertificateStacks.h"
#include "deployment/DeploymentMaker.h"
#include "foundation/errors/Exceptions.h"
#include "foundation/errors/LogSeam.h"
#include "http/tunnel/DMZTakeOver.h"
#include "http/tunnel/InnerTunnelStreams.h"
#include "http/tunnel/Plumber.h"
#include "http/tunnel/TunnelTestSupport.h"
#include "http/tls/TLSServerContexts.h"
#include "platform/net/HTTPServerConfiguration.h"
#include "platform/net/ListeningSocket.h"
#include "sites/masthead/MastheadPlugin.h"
#include "relay/server/RelayHTTPServer.h"
#include "relay/server/RelayPeerJudge.h"
#include "relay/server/ServerRefreshRequests.h"
#include "sites/masthead/CurrentMasthead.h"
#include "support/TestSupport.h"

namespace {

using namespace relaytest;

const std::string kPKI = VLT_TEST_PKI_DIR;

// A certificate with its key, as PEM files.
struct IssuedCertificate {
  std::string certificate;
  std::string key;
};

struct CertificateRequest {
  std::string commonName;
  std::optional<std::string> computerID;  // the "ComputerID:" name entry
  long notBeforeDays = -1;
  long notAfterDays = 365;
  bool versioned = true;    // carries the client-certificate version extension
  bool selfSigned = false;  // else issued by the deployment's site certificate
};

// Issues a client certificate with an EC key, signed by the test PKI's
// site certificate (which the action masthead's chain ends in).
IssuedCertificate Issue(const std::string& directory, const std::string& name, const CertificateRequest& request) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* certificate = X509_new();
  X509_set_version(certificate, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(certificate), std::rand() & 0x7fffffff);
  X509_gmtime_adj(X509_getm_notBefore(certificate), request.notBeforeDays * 86400L);
  X509_gmtime_adj(X509_getm_notAfter(certificate), request.notAfterDays * 86400L);
  X509_set_pubkey(certificate, key);
  X509_NAME* subject = X509_get_subject_name(certificate);
  X509_NAME_add_entry_by_txt(subject, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Test Deployment"),
                             -1, -1, 0);
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(request.commonName.c_str()), -1, -1, 0);
  if (request.computerID) {
    const std::string field = "ComputerID:" + *request.computerID;
    X509_NAME_add_entry_by_NID(subject, NID_name, MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(field.c_str()), -1, -1, 0);
  }
  if (request.versioned) {
    static const unsigned char integerOne[] = {0x02, 0x01, 0x01};
    ASN1_OBJECT* oid = OBJ_txt2obj("1.3.6.1.4.1.1726455.13", 1);
    ASN1_OCTET_STRING* value = ASN1_OCTET_STRING_new();
    ASN1_OCTET_STRING_set(value, integerOne, sizeof integerOne);
    X509_EXTENSION* extension = X509_EXTENSION_create_by_OBJ(nullptr, oid, 0, value);
    X509_add_ext(certificate, extension, -1);
    X509_EXTENSION_free(extension);
    ASN1_OCTET_STRING_free(value);
    ASN1_OBJECT_free(oid);
  }
  EVP_PKEY* signer = key;
  if (!request.selfSigned) {
    FILE* issuerFile = std::fopen((kPKI + "/actionsite.pem").c_str(), "r");
    X509* issuer = PEM_read_X509(issuerFile, nullptr, nullptr, nullptr);
    std::fclose(issuerFile);
    X509_set_issuer_name(certificate, X509_get_subject_name(issuer));
    X509_free(issuer);
    FILE* keyFile = std::fopen((kPKI + "/actionsite.key").c_str(), "r");
    signer = PEM_read_PrivateKey(keyFile, nullptr, nullptr, nullptr);
    std::fclose(keyFile);
  } else {
    X509_set_issuer_name(certificate, subject);
  }
  X509_sign(certificate, signer, EVP_sha256());
  if (signer != key) EVP_PKEY_free(signer);

  IssuedCertificate files{directory + "/" + name + ".pem", directory + "/" + name + ".key"};
  FILE* out = std::fopen(files.certificate.c_str(), "w");
  PEM_write_X509(out, certificate);
  std::fclose(out);
  out = std::fopen(files.key.c_str(), "w");
  PEM_write_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(out);
  X509_free(certificate);
  EVP_PKEY_free(key);
  return files;
}

// A test subclass that opens the access decision the server takes.
class TestServer : public RelayHTTPServer {
 public:
  using RelayHTTPServer::CheckConnection;
  using RelayHTTPServer::OnRequest;
  using RelayHTTPServer::RelayHTTPServer;
};

class RelayHTTPServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testsupport::EnsureCryptoSetUp();
    // A peer that leaves early must not end the test process.
    ::signal(SIGPIPE, SIG_IGN);
    deployment::MastheadOptions options;
    options.pkiDirectory = kPKI;
    deployment::WriteMasthead(options, root_ / "actionsite.afxm");
    ::setenv("VLTClientActionMastheadPath", (root_ / "actionsite.afxm").c_str(), 1);
    CurrentMasthead::Instance().Refresh();

    configuration_.BindAddressList = CopiedUString<UTF8>(MakeRef("127.0.0.1"));
    configuration_.PortNumber = 0;
    configuration_.ServerRootPath = FileLocation(MakeRef(root_ / "www"));
    configuration_.HttpLogDirectoryPath.reset();
    configuration_.RequestClientCertificates = true;
    // As the relay runs: plain and TLS on one port.
    configuration_.AllowSSLMixedMode = true;
  }
  void TearDown() override {
    if (thread_.joinable()) {
      stop_.Signal();
      thread_.join();
    }
    server_.reset();
    ::unsetenv("VLTClientActionMastheadPath");
  }

  // The relay's own context: its certificate is the local client's.
  static SSLContextOwner ServerContext(bool requireTLS13) {
    return MakeServerContextFromFiles(FileLocation(MakeRef(kPKI + "/client.pem")),
                                      FileLocation(MakeRef(kPKI + "/client.key")),
                                      CopiedUString<UTF8>(MakeRef("HIGH:!aNULL")), requireTLS13, true);
  }

  // `adjust` may replace the services the server is given.
  void MakeServer(std::int32_t mode, const std::function<void(RelayServerServices&)>& adjust = {}) {
    listeners_.emplace_back(IPAddress(MakeRef("127.0.0.1")), configuration_);
    RelayServerServices services;
    services.isRegisteredComputer = [](std::uint64_t id) { return id == 1001; };
    services.makeServerContext = [this](const HTTPServerConfiguration&, bool requireTLS13, CopiedUString<UTF8>) {
      ++contextsMade_;
      return ServerContext(requireTLS13);
    };
    services.makeRelayContext = services.makeServerContext;
    if (adjust) adjust(services);
    server_ = std::make_unique<TestServer>(configuration_, plugIns_, stop_, nullptr, &listeners_, mode, services);
  }
  // Ends the loop and destroys the server: whatever its worker was doing has
  // finished then.
  void StopServer() {
    stop_.Signal();
    if (thread_.joinable()) thread_.join();
    server_.reset();
    listeners_.clear();
    stop_.Reset();
  }
  void Run() {
    server_->SetTLSContext(ServerContext(false).release());
    port_ = listeners_.front().LocalPort();
    thread_ = std::thread([this] { server_->Run(); });
  }

  PrivateRoot root_;
  HTTPServerConfiguration configuration_;
  HTTPPlugInTable plugIns_;
  Event stop_;
  std::vector<ListeningSocket> listeners_;
  std::unique_ptr<TestServer> server_;
  std::thread thread_;
  int port_ = 0;
  std::atomic<int> contextsMade_{0};
};

// The server's end of one connection: the client runs its handshake (with
// the certificate, if any) on a thread and keeps the connection open until
// the socket is read; the server end is a Socket whose peer is `peer`.
class Connection {
 public:
  Connection(SSL_CTX* context, const std::string& peer, const IssuedCertificate* certificate) {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    client_ = std::thread([fd = fds[1], tls = context != nullptr, certificate, this] {
      if (tls) {
        SSL_CTX* clientContext = SSL_CTX_new(TLS_client_method());
        if (certificate != nullptr) {
          // The file may hold the certificate's chain after it.
          SSL_CTX_use_certificate_chain_file(clientContext, certificate->certificate.c_str());
          SSL_CTX_use_PrivateKey_file(clientContext, certificate->key.c_str(), SSL_FILETYPE_PEM);
        }
        SSL* ssl = SSL_new(clientContext);
        SSL_set_fd(ssl, fd);
        if (SSL_connect(ssl) == 1) SSL_write(ssl, "GET", 3);
        (void)done_.Wait(UnlimitedWaitAbove + 1);
        SSL_free(ssl);
        SSL_CTX_free(clientContext);
      } else {
        (void)!::write(fd, "GET", 3);
        (void)done_.Wait(UnlimitedWaitAbove + 1);
      }
      ::close(fd);
    });
    int serverFd = fds[0];
    Socket socket(serverFd, context, IPAddress(MakeRef(peer)), false);
    std::uint8_t buffer[3];
    ByteCursor cursor(buffer, buffer + sizeof buffer);
    for (int i = 0; i < 100 && cursor.current == buffer; ++i) (void)socket.Read(cursor);
    request_ = std::make_unique<HTTPRequestParameters>(std::move(socket));
  }
  ~Connection() {
    done_.Signal();
    client_.join();
  }
  HTTPRequestParameters& Request() { return *request_; }

 private:
  Event done_;
  std::thread client_;
  std::unique_ptr<HTTPRequestParameters> request_;
};

class PlugIn : public HTTPPlugIn {
 public:
  PlugIn(std::int32_t kind, bool registered, bool check) : kind_(kind), registered_(registered), check_(check) {}
  void HandleRequest(std::unique_ptr<legacy::HTTPPlugInInterface>&) override {}
  std::int32_t ClientCertificateClass() const override { return kind_; }
  bool RequiresRegisteredComputer() const override { return registered_; }
  bool RequiresCertificateCheck() const override { return check_; }

 private:
  std::int32_t kind_;
  bool registered_;
  bool check_;
};

TEST_F(RelayHTTPServerTest, TheAccessCheckFollowsModePlugInCertificateAndPeer) {
  const std::string dir = root_.Path();
  const IssuedCertificate registered = Issue(dir, "registered", {"Computer 1001", "1001"});
  const IssuedCertificate unregistered = Issue(dir, "unregistered", {"Computer 2002", "2002"});
  const IssuedCertificate untrusted = Issue(dir, "untrusted", {"Computer 1001", "1001", -1, 365, true, true});
  const IssuedCertificate signing = Issue(dir, "signing", {"ServerSigningCertificate for relay 7", std::nullopt});
  const IssuedCertificate customTLS = Issue(dir, "customtls", {"CustomServerTLSCertificate", std::nullopt});
  const IssuedCertificate misnamed = Issue(dir, "misnamed", {"A ServerSigningCertificate", std::nullopt});
  const IssuedCertificate expiredOld = Issue(dir, "expired-old", {"Computer 1001", "1001", -30, -1, false});
  const IssuedCertificate expiredNew = Issue(dir, "expired-new", {"Computer 1001", "1001", -30, -1, true});
  const IssuedCertificate early = Issue(dir, "early", {"Computer 1001", "1001", 10, 400});

  PlugIn byMode(0, true, false), never(1, true, false), always(2, true, false), checked(0, true, true);
  HTTPPlugIn& external = RelayHTTPServer::ExternalValidatedRequestPlugIn();

  struct Case {
    const char* name;
    std::int32_t mode;
    bool tls;
    const char* peer;
    const IssuedCertificate* certificate;
    HTTPPlugIn* plugIn;
    std::int32_t verdict;
  };
  const char* remote = "192.0.2.7";
  const Case cases[] = {
      {"plain, authenticating", 2, false, remote, nullptr, &byMode, AccessVerdict::NoTLS},
      {"plain, open", 0, false, remote, nullptr, &byMode, AccessVerdict::Allow},
      {"plain, open, a plug-in that always checks", 0, false, remote, nullptr, &checked, AccessVerdict::NoTLS},
      {"loopback without certificate, authenticating", 2, true, "127.0.0.1", nullptr, &byMode, AccessVerdict::Allow},
      {"loopback, certificate always demanded", 0, true, "127.0.0.1", nullptr, &always, AccessVerdict::Allow},
      {"no certificate, open", 0, true, remote, nullptr, &byMode, AccessVerdict::Allow},
      {"no certificate, authenticating", 2, true, remote, nullptr, &byMode, AccessVerdict::Refuse},
      {"no certificate, authenticating, no plug-in", 2, true, remote, nullptr, nullptr, AccessVerdict::Refuse},
      {"no certificate, never demanded", 2, true, remote, nullptr, &never, AccessVerdict::Allow},
      {"no certificate, always demanded, open", 0, true, remote, nullptr, &always, AccessVerdict::Refuse},
      {"registered computer", 2, true, remote, &registered, &byMode, AccessVerdict::Allow},
      {"registered computer, always demanded", 0, true, remote, &registered, &always, AccessVerdict::Allow},
      {"unregistered computer", 2, true, remote, &unregistered, &byMode, AccessVerdict::Refuse},
      {"unregistered computer, no plug-in", 2, true, remote, &unregistered, nullptr, AccessVerdict::Refuse},
      {"unregistered computer, take-over", 2, true, remote, &unregistered, &external, AccessVerdict::Allow},
      {"unregistered computer, take-over, open", 0, true, remote, &unregistered, &external, AccessVerdict::Allow},
      {"unregistered computer, open", 0, true, remote, &unregistered, &byMode, AccessVerdict::Allow},
      {"certificate from another issuer", 2, true, remote, &untrusted, &byMode, AccessVerdict::Refuse},
      {"certificate from another issuer, take-over", 0, true, remote, &untrusted, &external, AccessVerdict::Refuse},
      {"server signing certificate", 2, true, remote, &signing, &byMode, AccessVerdict::Allow},
      {"custom server TLS certificate", 2, true, remote, &customTLS, &byMode, AccessVerdict::Allow},
      {"expired old-style certificate", 2, true, remote, &expiredOld, &byMode, AccessVerdict::Allow},
      {"expired versioned certificate", 2, true, remote, &expiredNew, &byMode, AccessVerdict::Refuse},
      {"certificate not yet valid", 2, true, remote, &early, &byMode, AccessVerdict::Allow},
  };
  for (std::int32_t mode : {0, 2}) {
    MakeServer(mode);
    const SSLContextOwner context = ServerContext(false);
    for (const Case& c : cases) {
      if (c.mode != mode) continue;
      SCOPED_TRACE(c.name);
      Connection connection(c.tls ? context.get() : nullptr, c.peer, c.certificate);
      EXPECT_EQ(server_->CheckConnection(connection.Request(), c.plugIn), c.verdict);
    }
    server_.reset();
    listeners_.clear();
  }
}

TEST_F(RelayHTTPServerTest, ADemandedCertificateWithoutComputerIDIsAnErrorNotAnEntry) {
  const IssuedCertificate misnamed = Issue(root_.Path(), "misnamed", {"A ServerSigningCertificate", std::nullopt});
  MakeServer(2);
  const SSLContextOwner context = ServerContext(false);
  Connection connection(context.get(), "192.0.2.7", &misnamed);
  EXPECT_ANY_THROW(server_->CheckConnection(connection.Request(), nullptr));
}

TEST_F(RelayHTTPServerTest, ACertificateRevokedByAListThatChainsToTheTrustStoreIsNotVerified) {
  // An operator of the repository site, presented with its chain up to the
  // deployment's root (which the masthead's chain put in the trust store).
  const std::string chain = root_ / "operator-chain.pem";
  std::string text;
  for (const char* name : {"operator-indirect", "repositorysite", "repository-registrar"}) {
    text += testsupport::ReadFileBytes(kPKI + "/" + name + ".pem");
  }
  testsupport::WriteFileBytes(chain, text);
  const IssuedCertificate revocable{chain, kPKI + "/operator-indirect.key"};
  // Without the client's custom root certificate (which here is the root the
  // operator's chain ends in) it does not verify.
  MakeServer(2);
  const SSLContextOwner context = ServerContext(false);
  HTTPPlugIn& takeOver = RelayHTTPServer::ExternalValidatedRequestPlugIn();
  {
    Connection connection(context.get(), "192.0.2.7", &revocable);
    EXPECT_EQ(server_->CheckConnection(connection.Request(), &takeOver), AccessVerdict::Refuse);
  }
  server_.reset();
  listeners_.clear();
  const std::string keys = root_ / "client/KeyStorage";
  std::filesystem::create_directories(keys);
  std::filesystem::copy_file(kPKI + "/root-sha384.pem", keys + "/__ClientCustomRootCertificateLegacy.crt");
  root_.WriteRelayConfig({{"Software\\Veltro\\KeystoneClient\\GlobalOptions", {{"StoragePath", root_ / "client"}}}});
  MakeServer(2);
  {
    Connection connection(context.get(), "192.0.2.7", &revocable);
    EXPECT_EQ(server_->CheckConnection(connection.Request(), &takeOver), AccessVerdict::Allow);
  }
  // The site's list names it indirectly.
  FILE* file = std::fopen((kPKI + "/indirect.crl.pem").c_str(), "r");
  X509_CRL* list = PEM_read_X509_CRL(file, nullptr, nullptr, nullptr);
  std::fclose(file);
  file = std::fopen((kPKI + "/actionsite.pem").c_str(), "r");
  X509* site = PEM_read_X509(file, nullptr, nullptr, nullptr);
  std::fclose(file);
  X509StackPtr signers = NewX509Stack();
  X509Stack::Push(signers.get(), site);
  RevocationStore::Instance().AddCRL(list, signers.get());
  X509_free(site);
  X509_CRL_free(list);
  {
    Connection connection(context.get(), "192.0.2.7", &revocable);
    EXPECT_EQ(server_->CheckConnection(connection.Request(), &takeOver), AccessVerdict::Refuse);
  }
  RevocationStore::Instance().Clear();
}

TEST_F(RelayHTTPServerTest, TheCertificateIsVerifiedOncePerConnection) {
  const IssuedCertificate registered = Issue(root_.Path(), "registered", {"Computer 1001", "1001"});
  MakeServer(2);
  const SSLContextOwner context = ServerContext(false);
  Connection connection(context.get(), "192.0.2.7", &registered);
  EXPECT_EQ(server_->CheckConnection(connection.Request(), nullptr), AccessVerdict::Allow);
  EXPECT_EQ(connection.Request().socket.CertificateState(), 1);
  // The next request of a kept-alive connection gets a new record with the
  // same socket, and the verdict of the first one.
  HTTPRequestParameters next(std::move(connection.Request().socket));
  EXPECT_EQ(next.socket.CertificateState(), 1);
  EXPECT_EQ(server_->CheckConnection(next, nullptr), AccessVerdict::Allow);
  connection.Request().socket = std::move(next.socket);
}

// A TCP connection on this machine: the connecting end, bound to `from` at
// `port` (0: any), and the end a listener at `to` accepted.
struct LocalConnection {
  int client = -1;
  int accepted = -1;
  LocalConnection() = default;
  LocalConnection(const LocalConnection&) = delete;
  LocalConnection& operator=(const LocalConnection&) = delete;
  ~LocalConnection() {
    if (client >= 0) ::close(client);
    if (accepted >= 0) ::close(accepted);
  }
};

// Fills `address` with `text` at `port`; its length, 0 when `text` is no address.
socklen_t LoopbackSocketAddress(const std::string& text, std::uint16_t port, sockaddr_storage& address) {
  address = {};
  auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
  if (::inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    return sizeof(sockaddr_in);
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
  if (::inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    return sizeof(sockaddr_in6);
  }
  return 0;
}

// A listener on `address` (any port), or -1 when this machine has no such address.
int ListenOn(const std::string& address) {
  sockaddr_storage local{};
  const socklen_t length = LoopbackSocketAddress(address, 0, local);
  const int listener = ::socket(local.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) return -1;
  const int v6Only = 0;  // an IPv4-mapped address takes IPv4 peers
  if (local.ss_family == AF_INET6) ::setsockopt(listener, IPPROTO_IPV6, IPV6_V6ONLY, &v6Only, sizeof v6Only);
  if (::bind(listener, reinterpret_cast<const sockaddr*>(&local), length) != 0 || ::listen(listener, 4) != 0) {
    ::close(listener);
    return -1;
  }
  return listener;
}

// Connects from `from`:`port` to the listener; false when `from` cannot be bound.
bool ConnectFrom(int listener, const std::string& from, std::uint16_t port, LocalConnection& connection) {
  sockaddr_storage to{};
  socklen_t toLength = sizeof to;
  if (::getsockname(listener, reinterpret_cast<sockaddr*>(&to), &toLength) != 0) return false;
  sockaddr_storage local{};
  const socklen_t length = LoopbackSocketAddress(from, port, local);
  if (local.ss_family == AF_INET && to.ss_family == AF_INET6) {
    // An IPv6 listener on an IPv4-mapped address, reached by IPv4.
    const auto& mapped = reinterpret_cast<const sockaddr_in6&>(to);
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    v4.sin_port = mapped.sin6_port;
    std::memcpy(&v4.sin_addr, mapped.sin6_addr.s6_addr + 12, 4);
    to = {};
    std::memcpy(&to, &v4, sizeof v4);
    toLength = sizeof v4;
  }
  connection.client = ::socket(local.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (connection.client < 0 || ::bind(connection.client, reinterpret_cast<const sockaddr*>(&local), length) != 0 ||
      ::connect(connection.client, reinterpret_cast<const sockaddr*>(&to), toLength) != 0)
    return false;
  connection.accepted = ::accept(listener, nullptr, nullptr);
  return connection.accepted >= 0;
}

std::uint16_t LocalPort(int descriptor) {
  sockaddr_storage local{};
  socklen_t length = sizeof local;
  ::getsockname(descriptor, reinterpret_cast<sockaddr*>(&local), &length);
  return ntohs(reinterpret_cast<const sockaddr_in*>(&local)->sin_port);  // sin6_port lies at the same offset
}

std::vector<IPAddress> Addresses(std::initializer_list<const char*> texts) {
  std::vector<IPAddress> addresses;
  for (const char* text : texts) addresses.emplace_back(MakeRef(text));
  return addresses;
}

// A request that arrives on a stream of a DMZ tunnel's inner end is taken
// by the DMZ relay's address: the one "x-vlt-dmz-address" names, else the
// tunnel's far end (the header missing, not an address, given twice, or
// naming this machine, the parent or a relay above, in any form, or a relay
// registered below other than through this tunnel: directly, or through
// another), also where the server's socket is an IPv6 one that takes IPv4
// peers. Such a request is marked as the tunnel's, with its far end,
// whatever it names. From any other local
// connection the header changes nothing, even from one whose source port is
// the stream's own: on another loopback address, or on ::1 (where this
// machine has it).
TEST_F(RelayHTTPServerTest, OnlyTheTunnelsOwnStreamsAreTakenByTheDMZAddress) {
  // The parent at two addresses, a relay above it, and an address of this
  // machine's own besides its interfaces'.
  // Relays registered below: at .20 directly, at .21 through this tunnel,
  // at .22 through another tunnel, at .23 both directly and through this
  // tunnel.
  const auto outsideTunnel = [](const IPAddress& address, const IPAddress& tunnel) {
    const std::string text(AsStringView(address.ToText().Text()));
    const bool thisTunnel = tunnel == IPAddress(MakeRef("198.51.100.4"));
    return text == "192.0.2.20" || text == "192.0.2.23" || (text == "192.0.2.21" && !thisTunnel) ||
           (text == "192.0.2.22" && thisTunnel);
  };
  const RelayPeerJudge judge(nullptr, [] { return Addresses({"192.0.2.50", "2001:db8::50"}); },
                             Addresses({"192.0.2.60"}), [] { return Addresses({"203.0.113.7"}); }, outsideTunnel);
  ASSERT_TRUE(judge.WaitForFirstRefresh(std::chrono::seconds(20)));
  MakeServer(0, [&](RelayServerServices& services) { services.peerJudge = &judge; });
  const int v4 = ListenOn("127.0.0.1");
  ASSERT_GE(v4, 0);
  const int mapped = ListenOn("::ffff:127.0.0.1");
  ASSERT_GE(mapped, 0);
  const int v6 = ListenOn("::1");
  enum class From { Stream, StreamOnMapped, OtherPort, StreamPort };
  enum class Logged { Nothing, NotAnAddress, NotTheTunnels };
  struct Case {
    const char* name;
    From from;
    std::string address;  // where the request comes from, when not the stream
    std::vector<std::string> header;
    std::string expected;
    Logged logged;
  };
  std::vector<Case> cases = {
      {"named by the DMZ relay", From::Stream, "", {"192.0.2.9"}, "192.0.2.9", Logged::Nothing},
      {"no header", From::Stream, "", {}, "198.51.100.4", Logged::Nothing},
      {"not an address", From::Stream, "", {"relay.example"}, "198.51.100.4", Logged::NotAnAddress},
      {"named twice", From::Stream, "", {"192.0.2.9", "192.0.2.10"}, "198.51.100.4", Logged::Nothing},
      {"this machine", From::Stream, "", {"127.0.0.1"}, "198.51.100.4", Logged::NotTheTunnels},
      {"this machine by IPv6", From::Stream, "", {"::1"}, "198.51.100.4", Logged::NotTheTunnels},
      {"this machine, IPv4-mapped", From::Stream, "", {"::ffff:127.0.0.1"}, "198.51.100.4", Logged::NotTheTunnels},
      {"an address of this machine's own", From::Stream, "", {"192.0.2.60"}, "198.51.100.4",
       Logged::NotTheTunnels},
      {"the parent", From::Stream, "", {"192.0.2.50"}, "198.51.100.4", Logged::NotTheTunnels},
      {"the parent's other address", From::Stream, "", {"2001:db8::50"}, "198.51.100.4", Logged::NotTheTunnels},
      {"the parent, IPv4-mapped", From::Stream, "", {"::ffff:192.0.2.50"}, "198.51.100.4", Logged::NotTheTunnels},
      {"the parent with a zone", From::Stream, "", {"2001:db8::50%1"}, "198.51.100.4", Logged::NotTheTunnels},
      {"a relay above the parent", From::Stream, "", {"203.0.113.7"}, "198.51.100.4", Logged::NotTheTunnels},
      {"a relay registered directly", From::Stream, "", {"192.0.2.20"}, "198.51.100.4", Logged::NotTheTunnels},
      {"a relay registered through this tunnel", From::Stream, "", {"192.0.2.21"}, "192.0.2.21", Logged::Nothing},
      {"a relay registered through another tunnel", From::Stream, "", {"192.0.2.22"}, "198.51.100.4",
       Logged::NotTheTunnels},
      {"a relay registered both directly and through this tunnel", From::Stream, "", {"192.0.2.23"}, "198.51.100.4",
       Logged::NotTheTunnels},
      // An IPv4-mapped address is judged, and taken, as its IPv4 form.
      {"named IPv4-mapped", From::Stream, "", {"::ffff:192.0.2.9"}, "192.0.2.9", Logged::Nothing},
      {"an address of this machine's own, IPv4-mapped", From::Stream, "", {"::ffff:192.0.2.60"}, "198.51.100.4",
       Logged::NotTheTunnels},
      {"a relay above the parent, IPv4-mapped", From::Stream, "", {"::ffff:203.0.113.7"}, "198.51.100.4",
       Logged::NotTheTunnels},
      {"a relay registered directly, IPv4-mapped", From::Stream, "", {"::ffff:192.0.2.20"}, "198.51.100.4",
       Logged::NotTheTunnels},
      {"a relay registered through this tunnel, IPv4-mapped", From::Stream, "", {"::ffff:192.0.2.21"}, "192.0.2.21",
       Logged::Nothing},
      {"a relay registered through another tunnel, IPv4-mapped", From::Stream, "", {"::ffff:192.0.2.22"},
       "198.51.100.4", Logged::NotTheTunnels},
      {"a relay registered both directly and through this tunnel, IPv4-mapped", From::Stream, "",
       {"::ffff:192.0.2.23"}, "198.51.100.4", Logged::NotTheTunnels},
      {"named on an IPv6 socket", From::StreamOnMapped, "", {"192.0.2.9"}, "192.0.2.9", Logged::Nothing},
      {"the parent, named on an IPv6 socket", From::StreamOnMapped, "", {"192.0.2.50"}, "198.51.100.4",
       Logged::NotTheTunnels},
      {"another local peer", From::OtherPort, "127.0.0.1", {"192.0.2.9"}, "127.0.0.1", Logged::Nothing},
      {"the stream's port on another loopback address", From::StreamPort, "127.0.0.2", {"192.0.2.9"}, "127.0.0.2",
       Logged::Nothing},
      {"the stream's port on ::1", From::StreamPort, "::1", {"192.0.2.9"}, "::1", Logged::Nothing},
  };
  // An address of one of this machine's interfaces, when it has one besides
  // the loopback ones.
  for (const IPAddress& own : ListInterfaceAddresses()) {
    if (own.IsLoopback() || own.IsIPv6LinkLocal() || own.HasZone()) continue;
    const std::string text(AsStringView(own.ToText().Text()));
    cases.push_back({"an interface's address", From::Stream, "", {text}, "198.51.100.4", Logged::NotTheTunnels});
    if (own.IsIPv4())
      cases.push_back({"an interface's address, IPv4-mapped", From::Stream, "", {"::ffff:" + text}, "198.51.100.4",
                       Logged::NotTheTunnels});
    break;
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool onV6 = c.address.find(':') != std::string::npos;
    if (onV6 && v6 < 0) {
      std::printf("no IPv6 loopback on this machine: case '%s' left out\n", c.name);
      continue;
    }
    LocalConnection stream;
    ASSERT_TRUE(ConnectFrom(c.from == From::StreamOnMapped ? mapped : v4, "127.0.0.1", 0, stream));
    const InnerTunnelStreams::Mark mark = InnerTunnelStreams::Add(stream.client, "198.51.100.4");
    const bool fromStream = c.from == From::Stream || c.from == From::StreamOnMapped;
    LocalConnection other;
    if (!fromStream) {
      ASSERT_TRUE(ConnectFrom(onV6 ? v6 : v4, c.address, c.from == From::StreamPort ? LocalPort(stream.client) : 0,
                              other))
          << std::strerror(errno);
    }
    // The request's socket takes the accepted descriptor over.
    int& accepted = fromStream ? stream.accepted : other.accepted;
    const std::string peer = fromStream ? "127.0.0.1" : c.address;
    HTTPRequestParameters request(Socket(accepted, nullptr, IPAddress(MakeRef(peer)), false));
    for (const std::string& value : c.header) request.headers.Add(MakeRef("x-vlt-dmz-address"), MakeRef(value));
    CapturedLog log;
    server_->OnRequest(request);
    EXPECT_EQ(std::string(AsStringView(request.clientAddress.ToText().Text())), c.expected);
    EXPECT_EQ(request.throughDMZTunnel, fromStream);
    if (fromStream) {
      EXPECT_EQ(request.dmzTunnelFarEnd, IPAddress(MakeRef("198.51.100.4")));
    }
    const std::string named = c.header.empty() ? "" : c.header[0];
    const std::string notAnAddress = "debug: DMZ: The RealAddress [[" + named + "]] was not a valid one";
    const std::string notTheTunnels = "debug: DMZ: The RealAddress [[" + named +
                                      "]] names this machine, a relay above it or a relay registered below it "
                                      "other than through this tunnel: the request is taken as the tunnel's";
    const std::vector<std::string> lines = log.Lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), notAnAddress), c.logged == Logged::NotAnAddress ? 1 : 0);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), notTheTunnels), c.logged == Logged::NotTheTunnels ? 1 : 0);
  }
  ::close(v4);
  ::close(mapped);
  if (v6 >= 0) ::close(v6);
}

// While the parent's name is still being resolved at start, an address
// named from below could be the parent's: the stream is taken as the
// tunnel's far end until the judge knows. Once it knows, a client's address
// is believed again.
TEST_F(RelayHTTPServerTest, AnAddressNamedBeforeTheParentIsResolvedIsNotBelieved) {
  std::mutex lock;
  std::condition_variable changed;
  bool resolve = false;
  RelayPeerJudge judge(
      nullptr,
      [&] {
        std::unique_lock<std::mutex> hold(lock);
        changed.wait(hold, [&] { return resolve; });
        return Addresses({"192.0.2.50"});
      },
      {}, [] { return std::vector<IPAddress>(); });
  const auto release = [&] {
    {
      const std::lock_guard<std::mutex> hold(lock);
      resolve = true;
    }
    changed.notify_all();
  };
  // The judge's thread is let go however the test ends, or its end waits.
  const std::unique_ptr<void, std::function<void(void*)>> letGo(&judge, [&](void*) { release(); });
  MakeServer(0, [&](RelayServerServices& services) { services.peerJudge = &judge; });
  const int v4 = ListenOn("127.0.0.1");
  ASSERT_GE(v4, 0);
  const auto ask = [&](const char* named) {
    LocalConnection stream;
    if (!ConnectFrom(v4, "127.0.0.1", 0, stream)) return std::string("no connection");
    const InnerTunnelStreams::Mark mark = InnerTunnelStreams::Add(stream.client, "198.51.100.4");
    HTTPRequestParameters request(Socket(stream.accepted, nullptr, IPAddress(MakeRef("127.0.0.1")), false));
    request.headers.Add(MakeRef("x-vlt-dmz-address"), MakeRef(named));
    server_->OnRequest(request);
    return std::string(AsStringView(request.clientAddress.ToText().Text()));
  };
  EXPECT_EQ(ask("192.0.2.50"), "198.51.100.4");
  EXPECT_EQ(ask("192.0.2.9"), "198.51.100.4");
  release();
  ASSERT_TRUE(judge.WaitForFirstRefresh(std::chrono::seconds(20)));
  EXPECT_EQ(ask("192.0.2.50"), "198.51.100.4");
  EXPECT_EQ(ask("192.0.2.9"), "192.0.2.9");
  ::close(v4);
}

// 127.0.0.1 is this machine; the addresses listed are relays below.
class ListedTree : public PeerJudge {
 public:
  explicit ListedTree(std::vector<std::string> relays) : relays_(std::move(relays)) {}
  PeerRank Rank(const IPAddress& address) const override {
    const std::string text(AsStringView(address.ToText().Text()));
    if (text == "127.0.0.1") return PeerRank::Own;
    return std::find(relays_.begin(), relays_.end(), text) != relays_.end() ? PeerRank::RelayBelow
                                                                              : PeerRank::Stranger;
  }

 private:
  std::vector<std::string> relays_;
};

// A connected pair on loopback: the far end (bound to `from`) and the end
// that sees it as its peer.
std::pair<int, int> ConnectedPairFrom(const std::string& from) {
  const int listener = ListenOn("127.0.0.1");
  LocalConnection connection;
  if (listener < 0 || !ConnectFrom(listener, from, 0, connection)) return {-1, -1};
  ::close(listener);
  return {std::exchange(connection.client, -1), std::exchange(connection.accepted, -1)};
}

// The streams of a DMZ tunnel reach the server from 127.0.0.1, yet they are
// the DMZ relay's connections, never this machine's. This relay opened the
// tunnel to a DMZ relay its own settings name, and the tunnel bounds its
// streams (at most half the connections): they are admitted within that
// bound as a relay's part, half of eight connections, not one stranger's
// quarter, whether or not the DMZ relay registered below, also when the
// far end is this machine; the room kept for this machine stays, and its
// own requests are served all the while.
TEST_F(RelayHTTPServerTest, ATunnelsStreamsAreTheDMZRelaysConnectionsNotThisMachines) {
  struct Case {
    const char* name;
    std::string dmz;
    bool dmzOfTheTree;
  } cases[] = {
      {"a tunnel to a DMZ relay not registered below", "127.0.0.3", false},
      {"a tunnel whose far end is this machine", "127.0.0.1", false},
      {"the tunnel of a relay registered below", "127.0.0.3", true},
  };
  constexpr std::size_t RelaysPart = 4;
  constexpr std::uint16_t Streams = 5;
  configuration_.MaxConnections = 8;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ListedTree judge(c.dmzOfTheTree ? std::vector<std::string>{c.dmz} : std::vector<std::string>{});
    MakeServer(AuthenticationMode::Open);
    server_->SetPeerJudge(&judge);
    Run();
    const auto [dmzEnd, innerEnd] = ConnectedPairFrom(c.dmz);
    ASSERT_GE(dmzEnd, 0);
    timeval limit{20, 0};
    ::setsockopt(dmzEnd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::set<std::uint16_t> answered;
    std::set<std::uint16_t> ended;
    {
      tunneltest::RecordedState state;
      Plumber inner(innerEnd, static_cast<std::uint16_t>(port_), tunneltest::Quiet, state);
      // Every stream holds its head but the last line break, so that all of
      // them wait on the DMZ relay at once: a stream answered (and closed)
      // before the last one came in would leave room for it, and the bound
      // would not show.
      const std::string request = GetRequest("/missing");
      const std::string unfinished = request.substr(0, request.size() - 2);
      std::string frames;
      for (std::uint16_t id = 100; id < 100 + Streams; ++id) {
        frames += tunneltest::Frame(id, TubeMessageType::CONNECT) +
                  tunneltest::Frame(id, TubeMessageType::DATA, unfinished);
      }
      tunneltest::WriteAll(dmzEnd, frames);
      // Each stream is answered, or ends without an answer: those past the
      // bound end first, then the heads are finished.
      bool finished = false;
      while (answered.size() + ended.size() < Streams) {
        if (!finished && ended.size() >= Streams - RelaysPart) {
          frames.clear();
          for (std::uint16_t id = 100; id < 100 + Streams; ++id) {
            if (ended.count(id) == 0) frames += tunneltest::Frame(id, TubeMessageType::DATA, "\r\n");
          }
          tunneltest::WriteAll(dmzEnd, frames);
          finished = true;
        }
        const std::string head = tunneltest::ReadExactly(dmzEnd, TubeFrameHeaderSize);
        ASSERT_EQ(head.size(), TubeFrameHeaderSize) << answered.size() << " answered, " << ended.size() << " ended";
        const TubeFrameHeader header = DecodeTubeFrameHeader(reinterpret_cast<const std::uint8_t*>(head.data()));
        (void)tunneltest::ReadExactly(dmzEnd, header.bodySize);
        if (header.type == TubeMessageType::DATA && ended.count(header.connectionId) == 0) {
          answered.insert(header.connectionId);
        } else if ((header.type == TubeMessageType::CLOSE || header.type == TubeMessageType::STOP) &&
                   answered.count(header.connectionId) == 0) {
          ended.insert(header.connectionId);
        }
      }
      EXPECT_EQ(answered.size(), RelaysPart);
      EXPECT_EQ(Exchange(port_, GetRequest("/missing"), false).status, 404) << "this machine is served";
    }
    ::close(dmzEnd);
    StopServer();
  }
}

// A tunnel request over TLS with a client certificate, from `source`. An
// accepted one leaves its connection open as the tunnel: the answer is read
// only as far as its body's length, and the connection lives as long as the
// object.
class TunnelRequest {
 public:
  TunnelRequest(int port, const char* source, const IssuedCertificate& certificate)
      : context_(SSL_CTX_new(TLS_client_method()), SSL_CTX_free), ssl_(nullptr, SSL_free) {
    fd_ = ConnectLoopback(port, source);
    if (fd_ < 0) return;
    SSL_CTX_set_verify(context_.get(), SSL_VERIFY_NONE, nullptr);
    SSL_CTX_use_certificate_file(context_.get(), certificate.certificate.c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_use_PrivateKey_file(context_.get(), certificate.key.c_str(), SSL_FILETYPE_PEM);
    ssl_.reset(SSL_new(context_.get()));
    SSL_set_fd(ssl_.get(), fd_);
    if (SSL_connect(ssl_.get()) != 1) return;
    const std::string request = GetRequest("/", "x-vlt-dmz-persistent-header: 1\r\n");
    SSL_write(ssl_.get(), request.data(), static_cast<int>(request.size()));
    std::string raw;
    char buffer[4096];
    for (int n; !Complete(raw) && (n = SSL_read(ssl_.get(), buffer, sizeof buffer)) > 0;)
      raw.append(buffer, static_cast<std::size_t>(n));
    answer_ = ParseAnswer(raw);
    ERR_clear_error();
  }
  ~TunnelRequest() {
    ssl_.reset();
    if (fd_ >= 0) ::close(fd_);
  }
  const HTTPAnswer& Answer() const { return answer_; }

 private:
  static bool Complete(const std::string& raw) {
    const HTTPAnswer answer = ParseAnswer(raw);
    const std::string length = answer.Header("Content-Length");
    return answer.received && !length.empty() && answer.body.size() >= std::stoul(length);
  }

  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context_;
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl_;
  int fd_ = -1;
  HTTPAnswer answer_;
};

// Every accepted tunnel take-over, and no refused one, tells the relay's
// parent of the relay's own state over the new tunnel.
TEST_F(RelayHTTPServerTest, EachAcceptedTunnelTakeOverAndNoRefusedOneTellsTheParent) {
  const IssuedCertificate parent = Issue(root_.Path(), "parent", {"Parent relay 7", "7"});
  const auto allow = [this](const std::string& addresses) {
    root_.WriteRelayConfig({{RelaySettingSection("VLTRelay", "DMZ", "ParentRelayIPs"), {{"value", addresses}}}});
  };
  allow("192.0.2.5");
  DMZTakeOver takeOver(1, 0);
  std::mutex lock;
  std::condition_variable changed;
  int told = 0;
  MakeServer(AuthenticationMode::Open, [&](RelayServerServices& services) {
    services.dmzTakeOver = &takeOver;
    services.dmzTunnelOpened = [&] {
      std::lock_guard<std::mutex> hold(lock);
      ++told;
      changed.notify_all();
    };
  });
  Run();
  // The hook runs after the answer has gone out: wait for the count to
  // reach what is expected, then read it.
  const auto toldAfter = [&](int expected) {
    std::unique_lock<std::mutex> hold(lock);
    changed.wait_for(hold, std::chrono::seconds(30), [&] { return told >= expected; });
    return told;
  };

  {
    const TunnelRequest unlisted(port_, nullptr, parent);
    EXPECT_EQ(unlisted.Answer().status, 403);
  }
  allow("127.0.0.1,127.0.0.2");
  const HTTPAnswer plain = Exchange(port_, GetRequest("/", "x-vlt-dmz-persistent-header: 1\r\n"), false);
  EXPECT_EQ(plain.status, 403);

  const TunnelRequest first(port_, nullptr, parent);
  EXPECT_EQ(first.Answer().status, 200);
  EXPECT_EQ(first.Answer().body, "OK");
  EXPECT_EQ(toldAfter(1), 1);
  {
    // Another parent while the first one's tunnel lives.
    const TunnelRequest other(port_, "127.0.0.2", parent);
    EXPECT_EQ(other.Answer().status, 403);
  }
  // The same parent again: its new tunnel replaces the first.
  const TunnelRequest again(port_, nullptr, parent);
  EXPECT_EQ(again.Answer().status, 200);
  EXPECT_EQ(toldAfter(2), 2) << "the refused requests told nobody";
  StopServer();
}

// A gathered masthead's TLS demand and signer change reach the server in
// process and are applied at its next pass, a demand made before the server
// exists too; requests that carry the headers once used for them change
// nothing, from this machine neither.
TEST_F(RelayHTTPServerTest, TheGatheredMastheadsDemandsAreAppliedInProcessOnly) {
  ServerRefreshRequests refreshes;
  refreshes.RequestTLSSettings(true, MakeRef(""));
  std::mutex lock;
  std::vector<std::string> cipherLists;
  MakeServer(0, [&](RelayServerServices& services) {
    services.refreshRequests = &refreshes;
    services.makeServerContext = [&](const HTTPServerConfiguration&, bool requireTLS13, CopiedUString<UTF8> ciphers) {
      {
        const std::lock_guard<std::mutex> hold(lock);
        cipherLists.emplace_back(AsStringView(ciphers.Ref()));
      }
      ++contextsMade_;
      return ServerContext(requireTLS13);
    };
  });
  Run();
  // The masthead named no cipher list: the server's default one.
  ASSERT_TRUE(EventuallyTrue([&] { return contextsMade_ == 1; }));
  EXPECT_TRUE(EventuallyTrue([&] { return !ServesTLS12(port_); })) << "a TLS 1.2 client is refused";
  {
    const std::lock_guard<std::mutex> hold(lock);
    EXPECT_EQ(cipherLists, std::vector<std::string>{DefaultTLSCipherList});
  }

  X509_STORE* store = server_->TrustStore();
  for (const std::string headers :
       {"x-vlt-relay-tls-refreshed-notification: 0\r\n", "x-vlt-relay-cipherlist-refreshed-notification: NULL\r\n",
        "x-vlt-relay-certificate-reload-notification: 1\r\n"}) {
    SCOPED_TRACE(headers);
    EXPECT_TRUE(Exchange(port_, GetRequest("/", headers), true).received);
    EXPECT_EQ(contextsMade_, 1);
    EXPECT_EQ(server_->TrustStore(), store);
  }

  // A masthead that drops the demand and names its list; the configured
  // demand is off, so TLS 1.2 is served again.
  refreshes.RequestTLSSettings(false, MakeRef("HIGH:!aNULL"));
  ASSERT_TRUE(EventuallyTrue([&] { return contextsMade_ == 2; }));
  EXPECT_TRUE(EventuallyTrue([&] { return ServesTLS12(port_); }));
  {
    const std::lock_guard<std::mutex> hold(lock);
    EXPECT_EQ(cipherLists.back(), "HIGH:!aNULL");
  }

  // New signers: the trust store is built again.
  refreshes.RequestTrustStoreReload();
  EXPECT_TRUE(EventuallyTrue([&] {
    (void)Exchange(port_, GetRequest("/"), true);
    return server_->TrustStore() != store;
  }));
  StopServer();
}

TEST_F(RelayHTTPServerTest, ACertificateRefreshThatWaitsForTheParentHoldsUpNoOneAndRunsOncePerInterval) {
  // A parent that does not answer: the rebuild waits until the test lets it
  // go, or 5 seconds.
  Event entered;
  Event answered;
  std::atomic<bool> waiting{false};
  MakeServer(0, [&](RelayServerServices& services) {
    services.makeRelayContext = [&](const HTTPServerConfiguration&, bool, CopiedUString<UTF8>) {
      ++contextsMade_;
      waiting = true;
      entered.Signal();
      (void)answered.Wait(5 * 1000000LL);
      waiting = false;
      return ServerContext(true);
    };
  });
  Run();
  const std::string refresh = "x-vlt-client-certificate-refreshed-notification: 1\r\n";
  EXPECT_EQ(Exchange(port_, GetRequest("/", refresh), true).status, 200);
  ASSERT_TRUE(Eventually(entered));
  // Meanwhile every client is served, and repeated notifications add nothing.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Exchange(port_, GetRequest("/", refresh), true).status, 200);
  EXPECT_EQ(Exchange(port_, GetRequest("/metrics"), true).status, 200);
  EXPECT_TRUE(waiting) << "answered while the rebuild still waited for the parent";
  answered.Signal();
  // The rebuilt context (TLS 1.3 only) is put in force by the server thread.
  EXPECT_TRUE(EventuallyTrue([&] { return !ServesTLS12(port_); }));
  StopServer();
  EXPECT_EQ(contextsMade_, 1) << "the notifications within the interval are folded into one later rebuild";
}

TEST_F(RelayHTTPServerTest, ACertificateRefreshIsRebuiltOnlyForThisMachineOrTheParent) {
  const IssuedCertificate client = Issue(root_.Path(), "client", {"Client", std::string("1001")});
  struct Row {
    const char* source;
    int rebuilt;
  };
  const IPAddress parent(MakeRef("127.0.0.3"));
  // A DMZ tunnel's stream reaches the server from 127.0.0.1, yet comes from
  // the DMZ side: neither this machine nor the parent.
  constexpr const char* tunnel = "a DMZ tunnel's stream";
  for (const Row& row : std::vector<Row>{{"127.0.0.1", 1}, {"127.0.0.2", 0}, {"127.0.0.3", 1}, {tunnel, 0}}) {
    SCOPED_TRACE(row.source);
    contextsMade_ = 0;
    std::atomic<bool> parentAsked{false};
    MakeServer(0, [&](RelayServerServices& services) {
      services.isParentAddress = [&](const IPAddress& address) {
        const bool isParent = address == parent;
        parentAsked = true;
        return isParent;
      };
    });
    Run();
    const bool fromTunnel = std::string(row.source) == tunnel;
    const int connection = ConnectLoopback(port_, fromTunnel ? nullptr : row.source);
    ASSERT_GE(connection, 0);
    const InnerTunnelStreams::Mark mark =
        fromTunnel ? InnerTunnelStreams::Add(connection, "198.51.100.4") : InnerTunnelStreams::Mark();
    CapturedLog log;
    EXPECT_EQ(ExchangeOn(connection, GetRequest("/", "x-vlt-client-certificate-refreshed-notification: 1\r\n"), true,
                         client.certificate, client.key)
                  .status,
              200);
    if (row.rebuilt != 0) {
      EXPECT_TRUE(EventuallyTrue([&] { return contextsMade_ == row.rebuilt; }));
    } else if (fromTunnel) {
      const std::string ignored =
          "debug: Client certificate refresh notification ignored: it came on a DMZ tunnel's stream.";
      EXPECT_TRUE(EventuallyTrue([&] {
        const std::vector<std::string> lines = log.Lines();
        return std::find(lines.begin(), lines.end(), ignored) != lines.end();
      }));
    } else {
      EXPECT_TRUE(EventuallyTrue([&] { return parentAsked.load(); }));
    }
    StopServer();
    EXPECT_EQ(contextsMade_, row.rebuilt);
  }
}

// Header names ignore letter case, so the relay's own requests are known in
// any spelling, whatever other headers come with them; a request without
// them is left to the plug-ins, except "/metrics".
TEST_F(RelayHTTPServerTest, TheRelaysOwnHeadersAreKnownInAnyLetterCase) {
  MakeServer(0);
  Run();
  const std::string other = "X-VLT-Something-Else: 1\r\nAccept: */*\r\n";
  struct Row {
    const char* name;
    std::string headers;
    int status;
  };
  const Row rows[] = {
      {"certificate refresh, capitals", "X-VLT-CLIENT-CERTIFICATE-REFRESHED-NOTIFICATION: 1\r\n", 200},
      {"certificate refresh, mixed, among others",
       other + "x-Vlt-Client-Certificate-Refreshed-Notification: 1\r\n", 200},
      {"tunnel, while this relay takes none", "X-VLT-DMZ-Persistent-Header: 1\r\n", 403},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const HTTPAnswer answer = Exchange(port_, GetRequest("/", row.headers), true);
    EXPECT_EQ(answer.status, row.status);
  }
  for (const std::string& headers : {std::string(), other}) {
    const HTTPAnswer metrics = Exchange(port_, GetRequest("/Metrics", headers), true);
    EXPECT_EQ(metrics.status, 200) << headers;
    EXPECT_TRUE(Contains(metrics.body, "veltro_relay_active_persistent_connections 0\n")) << metrics.body;
  }
}

TEST_F(RelayHTTPServerTest, MetricsInAuthenticatingModeNeedAnAllowedClient) {
  MakeServer(2);
  Run();
  EXPECT_EQ(Exchange(port_, GetRequest("/metrics"), false).status, 403);
  const HTTPAnswer metrics = Exchange(port_, GetRequest("/metrics"), true);
  EXPECT_EQ(metrics.status, 200);
  EXPECT_TRUE(Contains(metrics.body, "veltro_relay_active_persistent_connections 0\n")) << metrics.body;
}

}  // namespace

namespace {

TEST_F(RelayHTTPServerTest, TheMastheadPlugInPrefersTheGatheredCopyAndSaysWhenThereIsNone) {
  std::string askedFor;
  std::string committed;
  plugIns_.Register(std::make_unique<MastheadPlugin>(
      [&](UStringRef<UTF8> siteURL) {
        askedFor = std::string(AsStringView(siteURL));
        return committed.empty() ? FileLocation() : FileLocation(MakeRef(committed));
      },
      true));
  MakeServer(0);
  Run();
  CapturedLog log;

  // Before the first gather: the masthead the relay was installed with.
  HTTPAnswer answer = Exchange(port_, GetRequest("/masthead"), false);
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, testsupport::ReadFileBytes(root_ / "actionsite.afxm"));
  EXPECT_EQ(askedFor, "http://127.0.0.1:52311/cgi-bin/vxgather/actionsite");

  // A gathered folder without the file changes nothing; with it, it wins.
  committed = root_ / "gathered";
  std::filesystem::create_directories(committed);
  EXPECT_EQ(Exchange(port_, GetRequest("/masthead"), false).body, testsupport::ReadFileBytes(root_ / "actionsite.afxm"));
  testsupport::WriteFileBytes(committed + "/ActionSite.aqdm", "the gathered masthead");
  answer = Exchange(port_, GetRequest("/masthead/masthead.aqdm"), false);
  EXPECT_EQ(answer.body, "the gathered masthead");
  EXPECT_EQ(answer.Header("Content-Length"), "21");

  // Neither file: 404 with its text.
  committed.clear();
  ::setenv("VLTClientActionMastheadPath", (root_ / "absent.afxm").c_str(), 1);
  answer = Exchange(port_, GetRequest("/masthead"), false);
  EXPECT_EQ(answer.status, 404);
  EXPECT_EQ(answer.body, "Masthead file not found");
  EXPECT_EQ(answer.Header("Content-Type"), "text/plain; charset=UTF-8");

  // No location at all: 500 with the failure, and its line in the log.
  ::unsetenv("VLTClientActionMastheadPath");
  answer = Exchange(port_, GetRequest("/masthead"), false);
  EXPECT_EQ(answer.status, 500);
  EXPECT_FALSE(answer.body.empty());
  bool logged = false;
  for (const std::string& line : log.Lines()) logged = logged || line.rfind("critical: MastheadPlugin Error: ", 0) == 0;
  EXPECT_TRUE(logged);
}

}  // namespace
