// The relay's HTTPS context from the local client's files, and the context
// for old clients whose certificate the relay asks its parent for.
#include "http/tls/RelayHTTPSContext.h"

#include <gtest/gtest.h>
#include <openssl/objects.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "StandInParent.h"
#include "crypto/CryptoTestSupport.h"
#include "crypto/x509/PrivateObjects.h"
#include "http/client/HTTPRequester.h"
#include "http/tls/TLSTestSupport.h"
#include "platform/net/NetworkTestSupport.h"
#include "settings/ConfigRoot.h"
#include "settings/WellKnownLocations.h"
#include "support/LoopbackPorts.h"
#include "support/TestPKI.h"

namespace {

using standin::ScriptedAnswer;
using standin::StandInParent;

constexpr const char* ClientPrefix = "Software\\Veltro\\KeystoneClient\\Settings\\Client\\";
constexpr std::uint64_t ComputerID = 4711;

class RelayHTTPSContextTest : public ConfigRoot {
 protected:
  void SetUp() override {
    testsupport::EnsureCryptoSetUp();
    ConfigRoot::SetUp();
    std::filesystem::create_directories(PathOf("/pki"));
    pki_ = std::make_unique<testsupport::TestPKI>(PathOf("/pki"));
    char oid[128];
    OBJ_obj2txt(oid, sizeof oid, OBJ_nid2obj(VLTUsedCustomCertificateAuthorityNID()), 1);
    marked_ = pki_->Issue("relay-marked", "", false, nullptr, std::string(oid) + "=ASN1:INTEGER:1");
    unmarked_ = pki_->Issue("relay-plain");
    ::mkdir(PathOf("/www").c_str(), 0755);
    ::mkdir(PathOf("/relay").c_str(), 0755);  // the relay's storage folder
  }

  // The relay's settings: the parent, both storage folders, and more
  // scope-2 entries.
  void Configure(const std::string& parentURL, const std::string& more = "") {
    std::string text = OneEntry(std::string(ClientPrefix) + "__Relay_Control_Server1", "value", parentURL);
    text += "[Software\\Veltro\\KeystoneClient\\GlobalOptions]\nStoragePath = " + PathOf("/client") + "\n";
    text += "[Software\\Veltro\\Keystone Server\\GlobalOptions]\nStoragePath = " + PathOf("/relay") + "\n";
    text += more;
    Write(RelayConfig, text);
    ResetConfigFilesForTesting();
  }
  static std::string Coexistence(const std::string& value) {
    return OneEntry(std::string(ClientPrefix) + "_VLTRelay_HTTPServer_CustomCACoexistence", "value", value);
  }
  static void Place(const FileLocation& where, const std::string& from) {
    const std::string path(where.ToPathString().CStr());
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::filesystem::copy_file(from, path, std::filesystem::copy_options::overwrite_existing);
    ::chmod(path.c_str(), 0600);
  }
  // The local client's files: the certificate, its key and the root CA.
  void ClientFiles(const testsupport::TestCertificate& client) {
    Place(GetClientCertificateLocation(), client.certificate);
    Place(GetClientCACertificateLocation(), pki_->Root().certificate);
    Place(GetClientKeyLocation(), client.key);
  }
  // A certificate for the same key as `client`, issued by the root under
  // another name: what the parent hands out for old clients.
  std::string OldClientChain(const testsupport::TestCertificate& client) {
    const std::string csr = PathOf("/pki/old.csr");
    const std::string certificate = PathOf("/pki/old.pem");
    const std::string commands = "openssl req -new -key " + client.key + " -subj /CN=old-clients -out " + csr +
                                 " && openssl x509 -req -in " + csr + " -CA " + pki_->Root().certificate +
                                 " -CAkey " + pki_->Root().key + " -set_serial 0x77 -days 2 -out " + certificate +
                                 " 2>/dev/null";
    EXPECT_EQ(std::system(commands.c_str()), 0);
    return testsupport::ReadFileBytes(certificate) + testsupport::ReadFileBytes(pki_->Root().certificate);
  }
  SSLContextOwner Make(const char* hostName = "relay.example") {
    HTTPServerConfiguration configuration;
    configuration.HostName = CopiedUString<UTF8>(MakeRef(hostName));
    return MakeRelayHTTPSContext(configuration, false, CopiedUString<UTF8>(MakeRef(DefaultTLSCipherList)),
                                 ComputerID, requester_, 0);
  }
  // The subject served to a client with the marker's content (none: null).
  std::string Served(SSL_CTX* context, const char* marker) {
    SSL_CTX_up_ref(context);
    tlstest::TLSServer server(context, PathOf("/www"));
    nettest::LoopbackClient client(server.Port());
    nettest::LoopbackClient::TLSOptions options;
    if (marker != nullptr) options.customCAMarker = std::string(marker);
    if (!client.Handshake(options)) return "";
    char name[256] = {};
    X509_NAME_oneline(X509_get_subject_name(SSL_get0_peer_certificate(client.TLSObject())), name, sizeof name);
    return name;
  }
  std::string OldCertificateFile() const { return PathOf("/relay/OriginalClientCerts/__ClientCertificate.crt"); }

  std::unique_ptr<testsupport::TestPKI> pki_;
  testsupport::TestCertificate marked_;
  testsupport::TestCertificate unmarked_;
  HTTPRequester requester_;
};

TEST_F(RelayHTTPSContextTest, CustomCAGetsTheParentsCertificateForOldClients) {
  StandInParent parent;
  Configure(parent.URL());
  ClientFiles(marked_);
  const std::string chain = OldClientChain(marked_);
  parent.Answer("/client-certificate-relay", ScriptedAnswer{.status = 200, .body = chain});
  tlstest::ScopedSink sink;

  SSLContextOwner context = Make();
  ASSERT_TRUE(context);
  const auto requests = parent.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].query, "computer-id=4711&computer-dns=relay.example&CertificateRefreshCapable=1");
  EXPECT_EQ(testsupport::ReadFileBytes(OldCertificateFile()), chain);
  EXPECT_EQ(sink->Count("debug: ConnectionRequest to " + parent.URL("/client-certificate-relay?")), 1);

  EXPECT_EQ(Served(context.get(), nullptr), "/CN=old-clients");
  EXPECT_EQ(Served(context.get(), "Custom CA Not Used"), "/CN=old-clients");
  EXPECT_EQ(Served(context.get(), "Custom CA Used"), marked_.subject);
}

TEST_F(RelayHTTPSContextTest, NoOldClientContextWithoutCoexistenceOrMarker) {
  struct Case {
    const char* name;
    std::string settings;
    bool marked;
  } cases[] = {
      {"coexistence 0", Coexistence("0"), true},
      {"coexistence 2", Coexistence("2"), true},
      {"relay certificate without marker", "", false},
  };
  for (const Case& c : cases) {
    StandInParent parent;
    Configure(parent.URL(), c.settings);
    ClientFiles(c.marked ? marked_ : unmarked_);
    SSLContextOwner context = Make();
    ASSERT_TRUE(context) << c.name;
    EXPECT_TRUE(parent.Requests().empty()) << c.name;
    EXPECT_EQ(Served(context.get(), nullptr), c.marked ? marked_.subject : unmarked_.subject) << c.name;
  }
}

TEST_F(RelayHTTPSContextTest, ParentFailuresOnlyDropTheOldClientContext) {
  StandInParent parent;
  Configure(parent.URL());
  ClientFiles(marked_);
  const std::string earlier = OldClientChain(marked_);
  std::filesystem::create_directories(PathOf("/relay/OriginalClientCerts"));
  testsupport::WriteFileBytes(OldCertificateFile(), earlier);
  tlstest::ScopedSink sink;

  // Not 200: the file of an earlier run stays, and is not used.
  parent.Answer("/client-certificate-relay", ScriptedAnswer{.status = 404, .body = "nothing here", .times = 1});
  SSLContextOwner context = Make("");
  ASSERT_TRUE(context);
  EXPECT_EQ(testsupport::ReadFileBytes(OldCertificateFile()), earlier);
  EXPECT_EQ(Served(context.get(), nullptr), marked_.subject);
  ASSERT_EQ(parent.Requests().size(), 1u);
  EXPECT_EQ(parent.Requests()[0].query, "computer-id=4711&CertificateRefreshCapable=1") << "no host name, no dns";

  // 200 with what is no certificate for the key.
  parent.Answer("/client-certificate-relay", ScriptedAnswer{.status = 200, .body = "not a certificate", .times = 1});
  context = Make();
  ASSERT_TRUE(context);
  EXPECT_EQ(sink->Count("debug: Unable to create context for old clients: "), 1);
  EXPECT_EQ(Served(context.get(), nullptr), marked_.subject);

  // No parent at all.
  const testsupport::ReservedLoopbackPort nowhere;  // held, so refused for the rest of the test
  Configure("http://127.0.0.1:" + std::to_string(nowhere.Port()));
  context = Make();
  ASSERT_TRUE(context);
  EXPECT_EQ(sink->Count("debug: Exception on request Certificate for old clients: "), 1);
  EXPECT_EQ(Served(context.get(), nullptr), marked_.subject);
}

TEST_F(RelayHTTPSContextTest, LegacyPairStandsInForMissingCurrentFiles) {
  StandInParent parent;
  Configure(parent.URL());
  tlstest::ScopedSink sink;
  // Only the current certificate: the legacy pair is used for both.
  Place(GetClientCertificateLocation(), marked_.certificate);
  Place(GetClientKeyLocation(), unmarked_.key);
  EXPECT_FALSE(Make());
  EXPECT_EQ(sink->Count("debug: Using legacy client and client CA certificates for authenticating relay HTTPS server."), 1);
  EXPECT_EQ(sink->Count(std::string("critical: No client certificate exists at ") +
                        GetClientLegacyCertificateLocation().ToPathString().CStr()), 1);

  Place(GetClientLegacyCertificateLocation(), unmarked_.certificate);
  Place(GetClientLegacyCACertificateLocation(), pki_->Root().certificate);
  SSLContextOwner context = Make();
  ASSERT_TRUE(context);
  EXPECT_EQ(Served(context.get(), nullptr), unmarked_.subject);
  EXPECT_TRUE(parent.Requests().empty()) << "the legacy certificate has no marker";
  // The key's content appears in no log line.
  const std::string key = testsupport::ReadFileBytes(unmarked_.key);
  for (const std::string& line : sink->Lines()) {
    EXPECT_EQ(line.find("BEGIN PRIVATE KEY"), std::string::npos) << line;
    EXPECT_EQ(line.find(key.substr(40, 30)), std::string::npos) << line;
  }
}

}  // namespace
