#include "http/client/HTTPRequester.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "http/client/ClientTestSupport.h"
#include "http/client/CurlError.h"
#include "http/client/OCSPCache.h"
#include "http/client/TransferRoom.h"
#include "support/LoopbackPorts.h"
#include "support/LoopbackHTTPServer.h"
#include "support/TestPKI.h"
#include "support/TestSupport.h"

namespace http_requester_test {

namespace {

using clienttest::LogCapture;
using clienttest::RecordingReceiver;
using testsupport::LoopbackHTTPServer;
using testsupport::RecordedRequest;
using testsupport::ScriptedResponse;

std::string Body(const HTTPResponse& r) { return std::string(AsStringView(r.body.Ref())); }

std::atomic<std::int64_t> fakeNow{1'700'000'000'000'000};
std::int64_t FakeClock() { return fakeNow.load(); }

// A test PKI and a server that speaks HTTPS and HTTP on one port.
class RequesterTest : public ::testing::Test {
 protected:
  void SetUp() override { SetFallbackReportClockForTesting(&FakeClock); }
  void TearDown() override { SetFallbackReportClockForTesting(nullptr); }

  // Each test gets its own site names, so the hourly report set starts empty for it.
  static std::string Site(const std::string& base) {
    static int n = 0;
    return base + std::to_string(++n);
  }

  HTTPRequestOptions Options(const testsupport::TestCertificate* trusted = nullptr) {
    HTTPRequestOptions o = DefaultRequestOptions();
    if (trusted != nullptr) o.caFile = FileLocation(MakeRef(trusted->certificate));
    return o;
  }

  testsupport::ScratchDirectory dir_;
  LogCapture log_;
};

TEST_F(RequesterTest, ModeThreeSendsOnceAsGiven) {
  LoopbackHTTPServer server([](const RecordedRequest&) { return LoopbackHTTPServer::Answer(200, "OK", "plain"); });
  HTTPRequester requester;
  const HTTPResponse r = requester.SendTextRequest(MakeRef(server.URL("/x")), false, {}, Options());
  EXPECT_EQ(Body(r), "plain");
  ASSERT_EQ(server.Requests().size(), 1u);
  EXPECT_FALSE(server.Requests()[0].tls);

  LoopbackHTTPServer refusing([](const RecordedRequest&) { return LoopbackHTTPServer::Answer(503, "Busy", ""); });
  try {
    requester.SendTextRequest(MakeRef(refusing.URL("/x")), false, {}, Options());
    FAIL();
  } catch (const UnexpectedHTTPResponse& e) {
    EXPECT_EQ(std::string(AsStringView(e.Message())), "Unexpected HTTP response: 503 Busy");
  }
  EXPECT_EQ(refusing.Requests().size(), 1u);
}

TEST_F(RequesterTest, ModeTwoFallsBackToHTTPAndReportsOncePerHour) {
  testsupport::TestPKI pki(dir_.Path());
  const auto cert = pki.Issue("server");
  // HTTPS answers 503, plain HTTP answers 200.
  LoopbackHTTPServer server(
      [](const RecordedRequest& q) {
        return q.tls ? LoopbackHTTPServer::Answer(503, "Service Unavailable", "")
                     : LoopbackHTTPServer::Answer(200, "OK", "over http");
      },
      cert.certificate, cert.key);
  HTTPRequester requester;
  HTTPRequestOptions options = Options(&pki.Root());
  options.httpsMode = 2;
  const std::string site = Site("site");
  const std::string url = server.URL("/sites/" + site);
  const std::string body = "request body";
  auto post = [&] {
    return requester.PostText(MakeRef(url), reinterpret_cast<const std::uint8_t*>(body.data()),
                              reinterpret_cast<const std::uint8_t*>(body.data() + body.size()), {}, nullptr, false,
                              options);
  };
  EXPECT_EQ(Body(post()), "over http");
  auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_TRUE(requests[0].tls);
  EXPECT_FALSE(requests[1].tls);
  EXPECT_EQ(requests[1].body, body);  // the body was sent again from its start

  const std::string httpsURL = server.HTTPSURL("/sites/" + site);
  const auto critical = log_->Matching("critical", "HTTP gather for " + url + " was successful. ");
  ASSERT_EQ(critical.size(), 1u);
  EXPECT_EQ(critical[0], "HTTP gather for " + url + " was successful. HTTPS connection to {" + httpsURL +
                             "} was unsuccessful due to {Unexpected HTTP response: 503 Service Unavailable}.; "
                             "retried using HTTP");

  post();
  EXPECT_EQ(log_->Matching("critical", "HTTP gather for").size(), 1u);
  EXPECT_EQ(log_->Matching("debug", "HTTP gather for").size(), 1u);
  fakeNow += 3'600'000'001LL;
  post();
  EXPECT_EQ(log_->Matching("critical", "HTTP gather for").size(), 2u);
}

TEST_F(RequesterTest, ModeOneNeverFallsBack) {
  LoopbackHTTPServer plainOnly([](const RecordedRequest&) { return LoopbackHTTPServer::Answer(200, "OK", "x"); });
  HTTPRequester requester;
  HTTPRequestOptions options = Options();
  options.httpsMode = 1;
  const std::string site = Site("only");
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      requester.SendTextRequest(MakeRef(plainOnly.URL("/a/" + site)), false, {}, options);
      FAIL();
    } catch (const curl::Error& e) {
      EXPECT_EQ(e.Code(), 35);  // the plain server closed the TLS handshake
    }
  }
  EXPECT_TRUE(plainOnly.Requests().empty());
  const std::string line = "HTTPS gather for " + plainOnly.HTTPSURL("/a/" + site) + " was unsuccessful. HTTP fallback is disabled";
  EXPECT_EQ(log_->Matching("critical", line).size(), 1u);
  EXPECT_EQ(log_->Matching("debug", line).size(), 1u);
}

// No place for the transfer came: nothing was sent, so it is no HTTPS
// failure to report (nor, in mode 2, to retry over HTTP, where it would wait
// for a place once more); it goes to the caller as it came.
TEST_F(RequesterTest, NoPlaceForTheTransferIsNoHTTPSFailure) {
  class FullRoom : public HTTPRequester {
   public:
    void Send(HTTPMethod, UStringRef<UTF8>, HTTPResponseReceiver&, DataReader&, std::uint64_t,
              const HTTPRequestHeaders&, Interruptor*, bool, bool, const HTTPRequestOptions&) override {
      ++sends;
      throw TransferRoomFull(std::string("No place for a transfer"));
    }
    int sends = 0;
  };
  for (int mode : {1, 2}) {
    SCOPED_TRACE(mode);
    FullRoom requester;
    HTTPRequestOptions options = Options();
    options.httpsMode = mode;
    EXPECT_THROW(requester.SendTextRequest(MakeRef("http://127.0.0.1:9/a/" + Site("full")), false, {}, options),
                 TransferRoomFull);
    EXPECT_EQ(requester.sends, 1);
    EXPECT_FALSE(log_->AnyContains("HTTPS gather for")) << "reported as an HTTPS failure";
    EXPECT_FALSE(log_->AnyContains("HTTPS connection to")) << "reported as an HTTPS failure";
  }
}

TEST_F(RequesterTest, RefusedCertificateIsNeverRetriedOverHTTP) {
  testsupport::TestPKI pki(dir_.Path());
  const auto selfSigned = pki.SelfSigned("stranger");
  LoopbackHTTPServer server([](const RecordedRequest&) { return LoopbackHTTPServer::Answer(200, "OK", "secret"); },
                            selfSigned.certificate, selfSigned.key);
  HTTPRequester requester;
  HTTPRequestOptions options = Options(&pki.Root());
  options.httpsMode = 2;
  try {
    requester.SendTextRequest(MakeRef(server.URL("/s/" + Site("cert"))), false, {}, options);
    FAIL();
  } catch (const curl::Error& e) {
    EXPECT_EQ(e.Code(), 60);
  }
  EXPECT_TRUE(server.Requests().empty());
  EXPECT_EQ(log_->Matching("critical", "was refused for its certificate, not retried over HTTP").size(), 1u);
}

TEST_F(RequesterTest, ServerCachedAsRevokedIsNotContacted) {
  LoopbackHTTPServer server([](const RecordedRequest&) { return LoopbackHTTPServer::Answer(200, "OK", "x"); });
  HTTPRequester requester;
  for (int mode : {1, 2}) {
    SCOPED_TRACE(mode);
    HTTPRequestOptions options = Options();
    options.httpsMode = mode;
    options.checkRevocation = true;
    options.SetServerName(MakeRef(server.URL()));
    OCSPCache::Instance().SetLifetimeHours(6);
    OCSPCache::Instance().Store(options.serverName.Ref(), OCSPCache::Revoked);
    try {
      requester.SendTextRequest(MakeRef(server.URL("/r")), false, {}, options);
      FAIL();
    } catch (const ExceptionPL& e) {
      EXPECT_EQ(std::string(AsStringView(e.Message())),
                "HTTPS connection to 127.0.0.1:" + std::to_string(server.Port()) +
                    " was unsuccessful for certificate revocation");
    }
    OCSPCache::Instance().Store(options.serverName.Ref(), OCSPCache::Unknown);
  }
  EXPECT_TRUE(server.Requests().empty());
}

TEST_F(RequesterTest, PasswordsInURLsNeverReachTheLog) {
  const testsupport::ReservedLoopbackPort held;  // refused for the whole test, never another test's server
  const int nowhere = held.Port();
  HTTPRequester requester;
  HTTPRequestOptions options = Options();
  options.httpsMode = 2;
  options.proxyURL = CopiedUString<UTF8>(MakeRef("http://proxyuser:Pr0xyPass@127.0.0.1:" + std::to_string(nowhere)));
  options.connectTimeout = 5'000'000;
  const std::string url = "http://user:UrlPass@127.0.0.1:" + std::to_string(nowhere) + "/site/" + Site("pw");
  EXPECT_THROW(requester.SendTextRequest(MakeRef(url), false, {}, options), curl::Error);
  ASSERT_FALSE(log_->Lines().empty());
  EXPECT_FALSE(log_->AnyContains("Pr0xyPass"));
  EXPECT_FALSE(log_->AnyContains("UrlPass"));
}

TEST_F(RequesterTest, StopRequestEndsTheRequestWithoutFallback) {
  class Stopped : public Interruptor {
   public:
    void Check() override { throw StopRequest(); }
  } stopped;
  LoopbackHTTPServer server([](const RecordedRequest&) { return LoopbackHTTPServer::Answer(200, "OK", "x"); });
  HTTPRequester requester;
  HTTPRequestOptions options = Options();
  options.httpsMode = 2;
  RecordingReceiver r;
  EXPECT_THROW(requester.GetText(MakeRef(server.URL("/s/x")), r, {}, &stopped, false, options), StopRequest);
  EXPECT_TRUE(server.Requests().empty());
  EXPECT_FALSE(log_->AnyContains("retried using HTTP"));
}

TEST(RequesterHelpersTest, SiteNameIsTheLastPathComponent) {
  struct Case {
    const char* url;
    const char* site;
  } cases[] = {{"http://h:1/cgi-bin/x/sitename?q=1", "sitename"}, {"http://h:1", ""}, {"http://h/", ""}};
  for (const Case& c : cases) {
    EXPECT_EQ(std::string(AsStringView(SiteNameOfURL(MakeRef(c.url)).Ref())), c.site) << c.url;
  }
}

TEST(OCSPCacheTest, EntriesExpireALifetimeAfterTheirLastChange) {
  std::int64_t now = 1'000'000'000'000'000;
  OCSPCache cache([&] { return now; });
  cache.SetLifetimeHours(2);
  const auto name = MakeRef("host:443");
  EXPECT_EQ(cache.Lookup(name), OCSPCache::Unknown);
  EXPECT_EQ(cache.Store(name, OCSPCache::Good), 1);
  now += 3'600'000'000LL;
  EXPECT_EQ(cache.Store(name, OCSPCache::Good), 0);  // same status: the time is not refreshed
  EXPECT_EQ(cache.Lookup(name), OCSPCache::Good);
  now += 3'600'000'000LL;  // exactly the lifetime since the change
  EXPECT_EQ(cache.Lookup(name), OCSPCache::Unknown);
  EXPECT_EQ(cache.Store(name, OCSPCache::Revoked), 1);
  cache.SetLifetimeHours(0);
  EXPECT_EQ(cache.Lookup(name), OCSPCache::Unknown);
  cache.SetLifetimeHours(2);
  EXPECT_EQ(cache.Lookup(name), OCSPCache::Unknown);  // erased by the lookup with lifetime 0
}

TEST(ClientCertificateTest, LoadersNeedEveryFileAndCustomCAMarkerIsRead) {
  testsupport::ScratchDirectory dir;
  testsupport::TestPKI pki(dir.Path());
  const auto marked = pki.Issue("marked", "", false, nullptr, "1.3.6.1.4.1.1726455.14=ASN1:INTEGER:1");
  const auto zero = pki.Issue("zero", "", false, nullptr, "1.3.6.1.4.1.1726455.14=ASN1:INTEGER:0");
  const auto plain = pki.Issue("plain");
  auto load = [](const testsupport::TestCertificate& c, const std::string& ca) {
    return LoadClientTLSMaterial(FileLocation(MakeRef(c.certificate)), FileLocation(MakeRef(ca)),
                                 FileLocation(MakeRef(c.key)));
  };
  EXPECT_FALSE(load(plain, dir / "missing.pem").has_value());
  struct Case {
    const testsupport::TestCertificate* certificate;
    bool custom;
  } cases[] = {{&marked, true}, {&zero, false}, {&plain, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.certificate->subject);
    const auto set = load(*c.certificate, pki.Root().certificate);
    ASSERT_TRUE(set.has_value());
    EXPECT_NE(set->key, nullptr);
    EXPECT_EQ(IsCustomClientCAInUse(set->certificate.get()), c.custom);
  }
  EXPECT_FALSE(IsCustomClientCAInUse(nullptr));
  testsupport::WriteFileBytes(dir / "broken.pem", "-----BEGIN CERTIFICATE-----\nnot base64\n");
  EXPECT_THROW(load(testsupport::TestCertificate{dir / "broken.pem", plain.key, "", ""}, pki.Root().certificate),
               ExceptionPL);
}

}  // namespace

}  // namespace http_requester_test
