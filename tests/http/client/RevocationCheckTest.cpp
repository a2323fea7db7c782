#include "http/client/ServerCertificateRevocation.h"

#include <gtest/gtest.h>

#include <openssl/err.h>
#include <openssl/x509.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "http/client/ClientTestSupport.h"
#include "http/client/CurlError.h"
#include "http/client/HTTPRequestSender.h"
#include "http/client/HTTPRequester.h"
#include "http/client/OCSPCache.h"
#include "support/LoopbackPorts.h"
#include "support/LoopbackHTTPServer.h"
#include "support/TestPKI.h"
#include "support/TestSupport.h"

namespace revocation_check_test {

namespace {

using clienttest::LogCapture;
using clienttest::RecordingReceiver;
using testsupport::LoopbackHTTPServer;
using testsupport::RecordedRequest;
using testsupport::TestCertificate;
using testsupport::TestPKI;

std::string Responder(int port) { return "http://127.0.0.1:" + std::to_string(port) + "/"; }

class RevocationCheckTest : public ::testing::Test {
 protected:
  RevocationCheckTest() : pki_(dir_.Path()) {}

  // A TLS server with the certificate (and chain file); answers "ok".
  std::unique_ptr<LoopbackHTTPServer> Serve(const std::string& chainFile, const std::string& key) {
    return std::make_unique<LoopbackHTTPServer>(
        [](const RecordedRequest&) { return LoopbackHTTPServer::Answer(200, "OK", "ok"); }, chainFile, key);
  }

  HTTPRequestOptions Options(const LoopbackHTTPServer& server, const std::string& trusted) {
    HTTPRequestOptions o = DefaultRequestOptions();
    o.caFile = FileLocation(MakeRef(trusted));
    o.checkRevocation = true;
    o.directOCSP = true;
    o.connectTimeout = 5'000'000;
    o.SetServerName(MakeRef(server.HTTPSURL()));
    return o;
  }

  // Runs one GET; the status code, or the curl error code negated.
  int Get(const LoopbackHTTPServer& server, const HTTPRequestOptions& options) {
    HTTPRequestSender sender(options);
    RecordingReceiver r;
    try {
      sender.Perform(HTTPMethod::Get, MakeRef(server.HTTPSURL("/x")), {}, EmptyDataReader::Instance(), 0, r);
      return static_cast<int>(r.status);
    } catch (const curl::Error& e) {
      return -e.Code();
    }
  }

  testsupport::ScratchDirectory dir_;
  TestPKI pki_;
  LogCapture log_;
};

TEST_F(RevocationCheckTest, ServerCertificateStatusDecidesTheHandshake) {
  TestCertificate good;
  TestCertificate revoked;
  const auto responder = testsupport::StartOCSPResponder(pki_, pki_.Root(), [&](const std::string& url) {
    good = pki_.Issue("good", url);
    revoked = pki_.Issue("revoked", url);
    pki_.Revoke(revoked);
  });
  // Nobody answers there: the port stays held (bound, never listening) for
  // the whole test, so no server of a parallel test can take it either.
  const testsupport::ReservedLoopbackPort nowhere;
  const TestCertificate unreachable = pki_.Issue("unreachable", Responder(nowhere.Port()));

  struct Case {
    const TestCertificate* certificate;
    bool accepted;
    int cached;
    const char* criticalText;
  } cases[] = {
      {&good, true, OCSPCache::Good, nullptr},
      {&revoked, false, OCSPCache::Revoked, "Got revoked status for the server certificate of "},
      {&unreachable, false, OCSPCache::Unknown,
       "Error checking for revocation: Unable to get the OCSP response for the server certificate of "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.certificate->subject);
    log_->Clear();
    auto server = Serve(c.certificate->certificate, c.certificate->key);
    const HTTPRequestOptions options = Options(*server, pki_.Root().certificate);
    const std::string name(AsStringView(options.serverName.Ref()));
    const int result = Get(*server, options);
    if (c.accepted) {
      EXPECT_EQ(result, 200);
      EXPECT_EQ(log_->Matching("debug", "Certificate of HTTP server " + name + " is not revoked.").size(), 1u);
    } else {
      EXPECT_LT(result, 0);
      EXPECT_TRUE(server->Requests().empty());
      EXPECT_EQ(log_->Matching("critical", std::string(c.criticalText) + name).size(), 1u);
    }
    EXPECT_EQ(OCSPCache::Instance().Lookup(options.serverName.Ref()), c.cached);
  }
}

TEST_F(RevocationCheckTest, SilentResponderEndsTheHandshakeAtTheTimeOut) {
  std::atomic<bool> release{false};
  LoopbackHTTPServer silent([&](const RecordedRequest&) {
    auto answer = LoopbackHTTPServer::Answer(200, "OK", "");
    answer.holdUntil = &release;
    return answer;
  });
  const TestCertificate cert = pki_.Issue("silent", silent.URL("/"));
  auto server = Serve(cert.certificate, cert.key);
  HTTPRequestOptions options = Options(*server, pki_.Root().certificate);
  options.connectTimeout = 1'000'000;
  EXPECT_LT(Get(*server, options), 0);
  release = true;
  EXPECT_EQ(log_->Matching("critical", "Unable to get the OCSP response for the server certificate of").size(), 1u);
  EXPECT_EQ(silent.Requests().size(), 1u);  // the responder was asked and did not answer in time
}

TEST_F(RevocationCheckTest, CachedGoodStatusNeedsNoResponder) {
  TestCertificate good;
  auto responder = testsupport::StartOCSPResponder(
      pki_, pki_.Root(), [&](const std::string& url) { good = pki_.Issue("cached", url); });
  auto server = Serve(good.certificate, good.key);
  const HTTPRequestOptions options = Options(*server, pki_.Root().certificate);
  EXPECT_EQ(Get(*server, options), 200);
  responder.reset();  // the responder is gone now
  log_->Clear();
  EXPECT_EQ(Get(*server, options), 200);
  EXPECT_FALSE(log_->AnyContains("Error checking for revocation"));
}

TEST_F(RevocationCheckTest, UnreachableIntermediateResponderAfterAGoodServerCertificate) {
  const testsupport::ReservedLoopbackPort nowhere;  // held: refused for the whole test
  const TestCertificate intermediate = pki_.Issue("intermediate", Responder(nowhere.Port()), true);
  TestCertificate leaf;
  const auto responder = testsupport::StartOCSPResponder(
      pki_, intermediate, [&](const std::string& url) { leaf = pki_.Issue("leaf", url, false, &intermediate); });
  auto server = Serve(pki_.Chain("leaf-chain.pem", leaf.certificate, intermediate.certificate), leaf.key);
  const HTTPRequestOptions options = Options(*server, pki_.Root().certificate);
  EXPECT_EQ(Get(*server, options), 200);
  EXPECT_EQ(OCSPCache::Instance().Lookup(options.serverName.Ref()), OCSPCache::Good);
  EXPECT_EQ(log_->Matching("critical", "an intermediate certificate of").size(), 1u);
}

TEST_F(RevocationCheckTest, SelfSignedAndAIALessCertificatesCountAsNotRevoked) {
  const TestCertificate self = pki_.SelfSigned("self");
  auto selfServer = Serve(self.certificate, self.key);
  EXPECT_EQ(Get(*selfServer, Options(*selfServer, self.certificate)), 200);
  EXPECT_EQ(log_->Matching("debug", "Found self-signed certificate on HTTP server").size(), 1u);

  const TestCertificate plain = pki_.Issue("no-aia");
  auto plainServer = Serve(plain.certificate, plain.key);
  EXPECT_EQ(Get(*plainServer, Options(*plainServer, pki_.Root().certificate)), 200);
  EXPECT_EQ(log_->Matching("debug", "No Authority Information Access extension defined in the server certificate").size(), 1u);

  // The revocation check never stands in for chain verification.
  const TestCertificate stranger = pki_.SelfSigned("stranger");
  auto strangerServer = Serve(stranger.certificate, stranger.key);
  EXPECT_EQ(Get(*strangerServer, Options(*strangerServer, pki_.Root().certificate)), -60);
}

TEST_F(RevocationCheckTest, ServerWithoutStapledStatusIsRetriedWithDirectOCSP) {
  TestCertificate good;
  const auto responder = testsupport::StartOCSPResponder(
      pki_, pki_.Root(), [&](const std::string& url) { good = pki_.Issue("nostaple", url); });
  auto server = Serve(good.certificate, good.key);
  HTTPRequestOptions options = Options(*server, pki_.Root().certificate);
  options.directOCSP = false;  // a stapled status is asked for first
  HTTPRequester requester;
  const HTTPResponse answer = requester.SendTextRequest(MakeRef(server->HTTPSURL("/s")), false, {}, options);
  EXPECT_EQ(std::string(AsStringView(answer.body.Ref())), "ok");
  const std::string name(AsStringView(options.serverName.Ref()));
  EXPECT_EQ(log_->Matching("debug", "OCSP stapling disabled on " + name + ". Retrying with direct OCSP.").size(), 1u);
  // The stapled attempt ends in the handshake: only the retry's request
  // arrives. Strays from other processes (a plain request to a port that was
  // once theirs) are not this client's and are left out.
  std::size_t ours = 0;
  std::string seen;
  for (const RecordedRequest& r : server->Requests()) {
    seen += (r.tls ? "TLS " : "plain ") + r.method + " " + r.target + " on connection " +
            std::to_string(r.connection) + "\n";
    if (r.tls && r.method == "GET" && r.target == "/s") ++ours;
  }
  EXPECT_EQ(ours, 1u) << seen;
}

TEST_F(RevocationCheckTest, ResponderWhosePortWasTakenStartsOnAnother) {
  // A port taken between being picked and being bound, as a parallel test
  // may take it.
  const int taken = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);  // not inherited by the responder
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(taken, 1), 0);
  ASSERT_EQ(::getsockname(taken, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const int takenPort = ntohs(address.sin_port);
  int picks = 0;
  std::vector<std::string> urls;
  TestCertificate good;
  const auto responder = testsupport::StartOCSPResponder(
      pki_, pki_.Root(),
      [&](const std::string& url) {
        urls.push_back(url);
        good = pki_.Issue("moved", url);
      },
      [&] { return picks++ == 0 ? takenPort : testsupport::UnusedLoopbackPort(); });
  ::close(taken);
  // A parallel test can take the second pick too, so more than one retry is
  // allowed; what matters is that the certificates follow the port.
  ASSERT_GE(urls.size(), 2u) << "the certificates are issued again for the new port";
  EXPECT_EQ(urls.back(), Responder(responder->Port()));
  auto server = Serve(good.certificate, good.key);
  EXPECT_EQ(Get(*server, Options(*server, pki_.Root().certificate)), 200);
}

TEST(DescribeCertificateFailureTest, NamesTheCertificateAndAppendsLibraryErrors) {
  ERR_clear_error();
  EXPECT_EQ(std::string(AsStringView(DescribeCertificateFailure(MakeRef("Got revoked status for"), MakeRef("h:1"), false).Ref())),
            "Got revoked status for the server certificate of h:1");
  ERR_put_error(ERR_LIB_X509, 0, X509_R_CERT_ALREADY_IN_HASH_TABLE, __FILE__, __LINE__);
  const std::string text(AsStringView(DescribeCertificateFailure(MakeRef("P"), MakeRef("h"), true).Ref()));
  EXPECT_EQ(text.rfind("P an intermediate certificate of h Error: <", 0), 0u) << text;
  EXPECT_EQ(ERR_peek_error(), 0u);
}

}  // namespace

}  // namespace revocation_check_test
