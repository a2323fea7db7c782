// Device deletions and signature checks: the relay's server core on a
// loopback port (plain and TLS on one port, client certificates asked for and
// verified against the test PKI) runs the two plug-ins, which pass what they
// accept to a stand-in parent that records it.
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <strings.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "relay/HTTPExchange.h"
#include "relay/RelayTestSupport.h"
#include "StandInParent.h"
#include "crypto/CryptoTestSupport.h"
#include "foundation/errors/Exceptions.h"
#include "foundation/net/IPAddress.h"
#include "http/client/HTTPRequester.h"
#include "http/server/HTTPHeaderMap.h"
#include "http/server/ServerTestSupport.h"
#include "http/tls/TLSServerContexts.h"
#include "forwarding/upstream/CheckSignaturePlugIn.h"
#include "forwarding/upstream/DeleteExpiredDevicesPlugin.h"
#include "forwarding/upstream/KeyExchangePlugIn.h"
#include "support/LoopbackPorts.h"
#include "support/TestPKI.h"
#include "support/TestSupport.h"

namespace {

using namespace relaytest;

const std::string kPKI = VLT_TEST_PKI_DIR;

// The roots, registrars and site certificate of the test PKI: what the
// server trusts for client certificates and the requester for the parent.
std::string WriteTrustFile(const testsupport::ScratchDirectory& scratch) {
  // PEM blocks may follow one another in one file, so joining the three files gives a single CA
  // file. The same path then serves SSL_CTX_load_verify_locations on the server and caFile in the
  // requester.
  std::string text;
  for (const char* name : {"builtin-roots.pem", "builtin-registrars.pem", "actionsite.pem"})
    text += testsupport::ReadFileBytes(kPKI + "/" + name);
  testsupport::WriteFileBytes(scratch / "trust.pem", text);
  return scratch / "trust.pem";
}

// Raises UnexpectedHTTPResponse for any status but 200 after passing the
// status on, as a requester that insists on 200 does.
class Insisting200 : public HTTPResponseReceiver {
 public:
  explicit Insisting200(HTTPResponseReceiver& target) : target_(target) {}
  void Status(std::uint32_t code, UStringRef<UTF8> reason) override {
    target_.Status(code, reason);
    // The target sees a 404 first, then the exception leaves with the code and the parent's
    // reason. The deletion test finds both in its failure text as "404 Not Found".
    if (code != 200) throw UnexpectedHTTPResponse(static_cast<std::int32_t>(code), reason);
  }
  void Header(UStringRef<UTF8> name, UStringRef<UTF8> value) override { target_.Header(name, value); }
  DataReceiver& EndOfHeaders() override { return target_.EndOfHeaders(); }
  void End() override { target_.End(); }

 private:
  // Borrowed, not owned: the target has to outlive this wrapper, which TestPKIRequester::Send
  // ensures by keeping the wrapper on its own stack frame.
  HTTPResponseReceiver& target_;
};

// The project's requester, trusting the test PKI for the parent's
// certificate (the stand-in presents the site certificate).
class TestPKIRequester : public HTTPRequester {
 public:
  explicit TestPKIRequester(std::string trustFile) : trustFile_(std::move(trustFile)) {}
  void Send(HTTPMethod method, UStringRef<UTF8> url, HTTPResponseReceiver& receiver, DataReader& body,
            std::uint64_t bodyLength, const HTTPRequestHeaders& headers, Interruptor* interruptor, bool downstream,
            bool applyTLS13Policy, const HTTPRequestOptions& options) override {
    // The caller's options are const, so the trust settings go into a copy. The other options the
    // plug-in chose stay in force.
    HTTPRequestOptions trusting = options;
    trusting.caFile = FileLocation(MakeRef(trustFile_));
    trusting.verifyHost = false;
    Insisting200 strict(receiver);
    // With insistOn200 unset, the plug-in's own receiver gets the answer and a 401 or 404 is an
    // answer like another. With it set, the same status leaves this call as an exception.
    HTTPRequester::Send(method, url, insistOn200 ? static_cast<HTTPResponseReceiver&>(strict) : receiver, body,
                        bodyLength, headers, interruptor, downstream, applyTLS13Policy, trusting);
  }
  // Set before the server starts.
  bool insistOn200 = false;

 private:
  std::string trustFile_;
};


// extraHeaders must be whole lines ending in CRLF, because Content-Length follows directly. The
// connection value is inserted raw, so "close\r\nConnection: X-Hop-Note" makes two Connection
// lines.
std::string Post(const std::string& target, const std::string& body, const std::string& extraHeaders = "",
                 const std::string& host = "127.0.0.1", const std::string& connection = "close") {
  // Content-Length is the body's size in bytes: "ids" gives 3, and an empty body gives 0.
  return "POST " + target + " HTTP/1.1\r\nHost: " + host + "\r\n" + extraHeaders +
         "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: " + connection + "\r\n\r\n" + body;
}

// Used where the method alone should decide; Content-Length: 0 tells the server that no body
// follows, so there is nothing to wait for.
std::string Request(const std::string& method, const std::string& target, const std::string& host = "127.0.0.1") {
  return method + " " + target + " HTTP/1.1\r\nHost: " + host + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
}

// X-Parent-Only is a marker. Tests look for it in the client's answer, where its absence shows
// that the parent's headers were not copied along with status and body.
standin::ScriptedAnswer ParentAnswer(std::uint32_t status, const std::string& body) {
  standin::ScriptedAnswer answer;
  answer.status = status;
  answer.body = body;
  answer.headers = {{"X-Parent-Only", "1"}};
  return answer;
}

// Names are compared without regard to case, so a second header in another spelling is counted
// too. A lookup of a single value would not reveal a duplicate.
std::size_t CountHeader(const standin::RecordedRequest& request, const std::string& name) {
  return static_cast<std::size_t>(std::count_if(request.headers.begin(), request.headers.end(), [&](const auto& h) {
    return strcasecmp(h.first.c_str(), name.c_str()) == 0;
  }));
}

// The crypto library is set up before any member makes a context.
struct CryptoReady {
  CryptoReady() { testsupport::EnsureCryptoSetUp(); }
};

// Base classes are constructed in the order of this list, so CryptoReady comes before
// ServerFixture and before the parent gets its key pair. The constructor writes the configuration
// but does not start the server; a test can script answers, change the parent URL or set
// insistOn200 before it calls StartServer.
class DeviceForwarding : private CryptoReady, public servertest::ServerFixture {
 protected:
  DeviceForwarding()
      : trustFile_(WriteTrustFile(scratch_)),
        requester_(trustFile_),
        parent_("", kPKI + "/actionsite.pem", kPKI + "/actionsite.key") {
    // As the relay runs: plain and TLS on one port.
    configuration_.AllowSSLMixedMode = true;
    // A TLS client presents a certificate only when the server asks for one. Without this setting,
    // deletions with a good certificate would be answered like those with none: 403.
    configuration_.RequestClientCertificates = true;
    // The path here is one the plug-ins replace and the query one they keep: the parent is
    // expected to see site=x&v=1 under /DeleteExpiredDevices and /check-signature.
    SetParentURL(parent_.URL("/cgi-bin/zodudiveve/clientregister.exe?site=x&v=1"));
  }

  // With the server's body size limit in MiB when one is given.
  void SetParentURL(const std::string& url, const std::string& bodySizeLimit = "") {
    // Built afresh on each call, so a call without bodySizeLimit passes no limit on, and an empty
    // url writes the setting with an empty value rather than leaving it out.
    PrivateRoot::Sections sections;
    sections[RelaySettingSection("Keystone Server", "ClientRegister", "ParentRelayURL")]["value"] = url;
    if (!bodySizeLimit.empty())
      sections[RelaySettingSection("VLTRelay", "HTTPServer", "BodySizeLimit")]["value"] = bodySizeLimit;
    root_.WriteRelayConfig(sections);
  }

  // The three plug-ins share requester_, so insistOn200 governs how parent answers reach them all.
  // They and the trust store have to be in place before Start is called at the end.
  void StartServer() {
    plugIns_.Register(std::make_unique<RelayDeleteExpiredDevicesPlugin>(requester_));
    plugIns_.Register(std::make_unique<RelayCheckSignaturePlugIn>(requester_));
    // The key exchange passes its body up unchanged as well (an ordinary
    // relay: no password asked for).
    plugIns_.Register(std::make_unique<RelayKeyExchangePlugIn>(
        0, requester_, MakeRef(""), FileLocation(MakeRef(scratch_ / "KeyExchangePasswords"))));
    // The server's own certificate is the PKI's client pair, the same two files that Send presents
    // as the client's certificate by default.
    SSLContextOwner context = MakeServerContextFromFiles(FileLocation(MakeRef(kPKI + "/client.pem")),
                                                         FileLocation(MakeRef(kPKI + "/client.key")),
                                                         CopiedUString<UTF8>(MakeRef("HIGH:!aNULL")), false, true);
    // The core server's verified-certificate test is the TLS library's verdict against this store.
    SSL_CTX_load_verify_locations(context.get(), trustFile_.c_str(), nullptr);
    // release() gives up ownership, so the context now belongs to the server side and is not freed
    // when this function returns.
    Start(context.release());
  }

  // A client certificate of the test PKI by name ("" for none).
  HTTPAnswer Send(const std::string& request, bool tls, const std::string& certificate = "client") {
    // Certificates exist only under TLS. Over plain HTTP the default "client" is ignored, so plain
    // cases need not pass an empty name.
    if (!tls || certificate.empty()) return Exchange(port_, request, tls);
    // A name stands for a pair of files: "client-not-yet-valid" loads client-not-yet-valid.pem and
    // client-not-yet-valid.key from the PKI directory.
    return Exchange(port_, request, true, kPKI + "/" + certificate + ".pem", kPKI + "/" + certificate + ".key");
  }

  // Matches the path alone, since the query is recorded apart, and keeps the order of Requests(),
  // so back() is the newest. Requests from earlier cases are still found by later calls; callers
  // therefore compare against a running count or one taken beforehand.
  std::vector<standin::RecordedRequest> AtParent(const std::string& path) {
    std::vector<standin::RecordedRequest> found;
    for (standin::RecordedRequest& request : parent_.Requests())
      if (request.path == path) found.push_back(std::move(request));
    return found;
  }

  PrivateRoot root_;
  // Has to stay above requester_: members are initialised in the order of their declaration, and
  // requester_ is built from this path.
  std::string trustFile_;
  TestPKIRequester requester_;
  // Presents the site certificate, which WriteTrustFile also puts into the trust file; this is how
  // the requester comes to accept the parent over TLS.
  standin::StandInParent parent_;
};

// Everything refused here is refused before the parent is asked.
TEST_F(DeviceForwarding, MethodTransportAndCertificateAreJudgedBeforeTheParentIsAsked) {
  StartServer();
  struct Case {
    const char* name;
    std::string request;
    bool tls;
    std::string certificate;
    int status;
    std::string body;      // checked when no location is expected
    std::string location;  // the redirect's target
  };
  // The query is there for the redirect case, where scope=all must come back in the Location
  // header.
  const std::string devices = "/DeleteExpiredDevices?scope=all";
  // The TLS cases for GET and PUT carry the good client certificate, so their 405 comes from the
  // method. GET deletion over HTTP gives 405 and not 301, which shows the method judged before the
  // transport.
  const Case cases[] = {
      // The method comes first, over either transport.
      {"GET deletion over HTTP", Request("GET", devices), false, "", 405, "Only POSTs are allowed", ""},
      {"GET deletion over HTTPS", Request("GET", devices), true, "client", 405, "Only POSTs are allowed", ""},
      {"PUT deletion over HTTPS", Request("PUT", devices), true, "client", 405, "Only POSTs are allowed", ""},
      {"GET signature over HTTP", Request("GET", "/check-signature"), false, "", 405, "Only POSTs are allowed", ""},
      {"PUT signature over HTTPS", Request("PUT", "/check-signature"), true, "client", 405, "Only POSTs are allowed",
       ""},
      // A deletion insists on TLS: the same URL over https, on the host the client named.
      {"POST deletion over HTTP", Post(devices, "ids", "", "relay.example:52311"), false, "", 301, "",
       "https://relay.example:52311/DeleteExpiredDevices?scope=all"},
      // ... and on a client certificate that verifies.
      {"POST deletion without a certificate", Post(devices, "ids"), true, "", 403, "Invalid certificate", ""},
      {"POST deletion with an unverifiable certificate", Post(devices, "ids"), true, "client-not-yet-valid", 403,
       "Invalid certificate", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const HTTPAnswer answer = Send(c.request, c.tls, c.certificate);
    // Without an answer the fields below mean nothing. ASSERT leaves the whole test function, so
    // the remaining cases are not run either.
    ASSERT_TRUE(answer.received);
    EXPECT_EQ(answer.status, c.status);
    // An empty location marks a refusal, whose body and status header are compared; for the
    // redirect the target is compared instead.
    if (c.location.empty()) {
      EXPECT_EQ(answer.body, c.body);
      EXPECT_EQ(answer.Header("x-veltro-zorezazo-status"), "0");
    } else {
      EXPECT_EQ(answer.Header("Location"), c.location);
    }
  }
  // A refusal sent after forwarding would look the same to the client. The empty list is what
  // proves that nothing went up.
  EXPECT_TRUE(parent_.Requests().empty());
}

TEST_F(DeviceForwarding, ADeletionGoesUpOverHTTPSWithTheClientsHeadersAndBody) {
  // 202 rather than 200, so that the check below shows the parent's own status passed through and
  // not a fixed success code.
  parent_.Answer("/DeleteExpiredDevices", ParentAnswer(202, "2 devices deleted"));
  StartServer();
  const std::string body = R"({"computers":[17,42]})";
  // X-Hop-Note is named in the second of two Connection lines, so both lines have to be read to
  // drop it. Keep-Alive and x-vlt-persistentrelay-header must stay behind although no Connection
  // line lists them.
  const HTTPAnswer answer =
      Send(Post("/DeleteExpiredDevices", body,
                "Content-Type: application/json\r\nX-Device-Batch: 7\r\nX-Device-Batch: 8\r\n"
                "Keep-Alive: timeout=5\r\nX-Hop-Note: private\r\nx-vlt-persistentrelay-header: 1\r\n",
                "127.0.0.1", "close\r\nConnection: X-Hop-Note"),
           true);
  // The parent's status and body, not its headers.
  EXPECT_EQ(answer.status, 202);
  EXPECT_EQ(answer.body, "2 devices deleted");
  EXPECT_EQ(answer.Header("X-Parent-Only"), "");
  EXPECT_EQ(answer.Header("x-veltro-zorezazo-status"), "0");

  const auto received = AtParent("/DeleteExpiredDevices");
  // Shows that the deletion went up once, and guards the access to received[0] below.
  ASSERT_EQ(received.size(), 1u);
  const standin::RecordedRequest& up = received[0];
  EXPECT_EQ(up.method, "POST");
  EXPECT_TRUE(up.tls);  // the configured http became https, same host and port
  EXPECT_EQ(up.query, "site=x&v=1");
  EXPECT_EQ(up.body, body);
  EXPECT_EQ(up.Header("Content-Type"), "application/json");
  // The values 7 and 8 go up as two header lines; they are neither merged into one nor cut down to
  // the last.
  EXPECT_EQ(CountHeader(up, "X-Device-Batch"), 2u);
  // The client sent no such header, so its own address is added, which on the loopback connection
  // is 127.0.0.1.
  EXPECT_EQ(up.Header("X-Forwarded-For"), "127.0.0.1");
  EXPECT_EQ(CountHeader(up, "X-Forwarded-For"), 1u);
  // The hop to the parent is framed and addressed by the requester alone.
  EXPECT_EQ(CountHeader(up, "Host"), 1u);
  EXPECT_EQ(up.Header("Host"), "127.0.0.1:" + std::to_string(parent_.Port()));
  EXPECT_EQ(CountHeader(up, "Content-Length"), 1u);
  // The body above is 21 bytes long. Together with the missing Transfer-Encoding below, this shows
  // a body sent with a length and not in chunks.
  EXPECT_EQ(up.Header("Content-Length"), std::to_string(body.size()));
  for (const char* hop : {"Keep-Alive", "X-Hop-Note", "x-vlt-persistentrelay-header", "Transfer-Encoding"})
    EXPECT_FALSE(up.HasHeader(hop)) << hop;
}

TEST_F(DeviceForwarding, AForwardedForValueOfTheClientIsKeptAnEmptyOneReplaced) {
  StartServer();
  struct Case {
    std::string header;  // the request's header line(s)
    std::vector<std::string> atParent;
  };
  const Case cases[] = {
      {"", {"127.0.0.1"}},
      {"X-Forwarded-For: 203.0.113.9\r\n", {"203.0.113.9"}},
      {"x-forwarded-for: 203.0.113.9, 198.51.100.1\r\n", {"203.0.113.9, 198.51.100.1"}},
      {"X-Forwarded-For:\r\n", {"127.0.0.1"}},
  };
  std::size_t seen = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    ASSERT_EQ(Send(Post("/DeleteExpiredDevices", "x", c.header), true).status, 200);
    const auto received = AtParent("/DeleteExpiredDevices");
    // Requests of earlier cases stay recorded, so the expected sizes run 1, 2, 3, 4 and back()
    // belongs to the current case.
    ASSERT_EQ(received.size(), ++seen);
    // Collecting the values of every matching line catches an extra one: had the empty header gone
    // up beside the added address, the list would hold two entries and not match.
    std::vector<std::string> values;
    for (const auto& [name, value] : received.back().headers)
      if (strcasecmp(name.c_str(), "X-Forwarded-For") == 0) values.push_back(value);
    EXPECT_EQ(values, c.atParent);
  }
}

TEST_F(DeviceForwarding, ASignatureCheckGoesUpOverThePlainSchemeWithTheBodyAlone) {
  parent_.Answer("/check-signature", ParentAnswer(200, "signature valid"));
  StartServer();
  const std::string body = "-----BEGIN PKCS7-----\nMIIB\n-----END PKCS7-----\n";
  // Plain HTTP without a certificate is enough here, whereas a deletion sent this way is answered
  // with a 301.
  const HTTPAnswer answer = Send(Post("/check-signature", body, "X-Client-Note: 1\r\n"), false);
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "signature valid");
  // "1" accompanies this 200; the deletion's 202 and the refusals tested above carry "0".
  EXPECT_EQ(answer.Header("x-veltro-zorezazo-status"), "1");
  EXPECT_EQ(answer.Header("X-Parent-Only"), "");

  const auto received = AtParent("/check-signature");
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].method, "POST");
  // The configured scheme is kept, where the deletion turns http into https.
  EXPECT_FALSE(received[0].tls);
  EXPECT_EQ(received[0].query, "site=x&v=1");
  EXPECT_EQ(received[0].body, body);
  // Unlike a deletion, the check takes none of the client's own headers up, and the client's
  // address is not added either.
  EXPECT_FALSE(received[0].HasHeader("X-Client-Note"));
  EXPECT_FALSE(received[0].HasHeader("X-Forwarded-For"));
}

TEST_F(DeviceForwarding, TheParentsOwnAnswersArePassedBackAsTheyAre) {
  struct Case {
    const char* path;
    bool tls;
    std::uint32_t status;
    std::string body;
  };
  const Case cases[] = {
      {"/DeleteExpiredDevices", true, 404, "no such device list"},
      {"/DeleteExpiredDevices", true, 409, ""},
      {"/check-signature", false, 404, "no such signer"},
      // The project's requester takes any status as the answer: these never
      // become the refusals of a requester that insists on 200 (below).
      {"/check-signature", false, 401, "who are you"},
      {"/check-signature", true, 405, "not here"},
  };
  // The lambda is called on the spot to build one answer per case. Answers for the same path queue
  // up, so they must be scripted in the order the second loop sends its requests.
  for (const Case& c : cases) parent_.Answer(c.path, [&] {
      standin::ScriptedAnswer a = ParentAnswer(c.status, c.body);
      // Each answer serves one request. The three for /check-signature are therefore used up in
      // turn: 404, 401, 405.
      a.times = 1;
      return a;
    }());
  StartServer();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + std::to_string(c.status));
    const HTTPAnswer answer = Send(Post(c.path, "x"), c.tls);
    EXPECT_EQ(answer.status, static_cast<int>(c.status));
    EXPECT_EQ(answer.body, c.body);
  }
}

TEST_F(DeviceForwarding, WithoutAParentBothAnswer503AndAnUnreachableOne500) {
  // Replaces the URL that the fixture's constructor wrote; an empty value counts as no parent.
  SetParentURL("");
  StartServer();
  HTTPAnswer answer = Send(Post("/DeleteExpiredDevices", "x"), true);
  EXPECT_EQ(answer.status, 503);
  // The deletion puts its name before the message and the signature check does not; the failure
  // texts further down differ in the same way.
  EXPECT_EQ(answer.body, "DeleteExpiredDevices: No parent relay is configured");
  answer = Send(Post("/check-signature", "x"), false);
  EXPECT_EQ(answer.status, 503);
  EXPECT_EQ(answer.body, "No parent relay is configured");

  const testsupport::ReservedLoopbackPort nowhere;  // held, so refused for the rest of the test
  // The configuration changes while the server runs. The next requests get 500 in place of 503, so
  // the parent URL is looked up again for each request and not kept from the start.
  SetParentURL("http://127.0.0.1:" + std::to_string(nowhere.Port()) + "/x");
  answer = Send(Post("/DeleteExpiredDevices", "x"), true);
  EXPECT_EQ(answer.status, 500);
  // rfind with position 0 can match only at the start, so this tests a prefix. The reason after it
  // comes from the failed connection and is left open.
  EXPECT_EQ(answer.body.rfind("DeleteExpiredDevices: Unable to forward delete device request: ", 0), 0u)
      << answer.body;
  answer = Send(Post("/check-signature", "x"), false);
  EXPECT_EQ(answer.status, 500);
  EXPECT_EQ(answer.body.rfind("Unable to forward client signature request: ", 0), 0u) << answer.body;
}

// A requester that refuses every answer but 200 as unexpected: the
// signature check turns the refusal into 401 or 400 with an empty body, the
// deletion into its failure.
TEST_F(DeviceForwarding, ARefusedParentAnswerBecomes401Or400ForASignatureCheck) {
  requester_.insistOn200 = true;
  struct Case {
    std::uint32_t parentStatus;
    int status;
    std::string body;
    std::string debugLine;  // "" for none
  };
  // 401 stays 401, and the other refused statuses become 400. The client cannot tell those apart;
  // the debug line does so for 405, while 500 and 404 share the general one.
  const Case cases[] = {
      {401, 401, "", ""},
      {405, 400, "", "Parent Relay's CheckSignature plugin is missing."},
      {500, 400, "", "Unable to process the signature validation request"},
      {404, 400, "", "Unable to process the signature validation request"},
      {200, 200, "fine", ""},
  };
  for (const Case& c : cases) {
    // "parent text" must not turn up at the client: the expected body is empty for each refused
    // status, and only the 200 brings its text along.
    standin::ScriptedAnswer a = ParentAnswer(c.parentStatus, c.parentStatus == 200 ? "fine" : "parent text");
    a.times = 1;
    parent_.Answer("/check-signature", a);
  }
  parent_.Answer("/DeleteExpiredDevices", ParentAnswer(404, "parent text"));
  StartServer();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.parentStatus);
    // Captured anew for each case, so a line logged in an earlier one cannot be counted here.
    CapturedLog log;
    const HTTPAnswer answer = Send(Post("/check-signature", "x"), false);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, c.body);
    const auto lines = log.Lines();
    // With an empty debugLine the text looked for is the bare "debug: ", and the check below
    // expects no such line.
    const bool logged =
        std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l == "debug: " + c.debugLine; });
    EXPECT_EQ(logged, !c.debugLine.empty());
  }
  // The parent's 404 reaches the client only inside the text of a 500, without the parent's body.
  const HTTPAnswer deletion = Send(Post("/DeleteExpiredDevices", "x"), true);
  EXPECT_EQ(deletion.status, 500);
  EXPECT_EQ(deletion.body, "DeleteExpiredDevices: Unable to forward delete device request: Unexpected HTTP response: 404 Not Found");
}

// The bodies these paths pass up unchanged are streamed to the parent whole;
// one declared longer than the server's body size limit is refused from the
// request's head, before a byte of it is read or anything goes up.
TEST_F(DeviceForwarding, ABodyPastTheSizeLimitIsRefusedUnreadOneWithinItGoesUpWhole) {
  // The limit is in MiB, so "1" means 1048576 bytes, the value of Limit below. It is written
  // before the server starts.
  SetParentURL(parent_.URL("/cgi-bin/zodudiveve/clientregister.exe"), "1");
  StartServer();
  constexpr std::size_t Limit = 1u << 20;
  struct Case {
    const char* path;
    bool tls;
    std::size_t size;
    int status;
  };
  // The limit is inclusive: 1048576 bytes go up and 1048577 are answered with 413. Both sizes are
  // tried on each of the three plug-ins.
  const Case cases[] = {
      {"/check-signature", false, Limit, 200},      {"/check-signature", false, Limit + 1, 413},
      {"/DeleteExpiredDevices", true, Limit, 200},  {"/DeleteExpiredDevices", true, Limit + 1, 413},
      {"/key-exchange", false, Limit, 200},         {"/key-exchange", false, Limit + 1, 413},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + std::to_string(c.size));
    std::string body(c.size, '\0');
    // The letters a to w repeat every 23 bytes. Since 23 shares no factor with a power of two,
    // blocks put together in the wrong order show: 4096 % 23 is 2, so the second 4096-byte block
    // starts with 'c' and not 'a'.
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 23);
    // Each path is used by two cases, so the second one starts from a count of 1 and has to be
    // compared with it.
    const std::size_t before = AtParent(c.path).size();
    const HTTPAnswer answer = Send(Post(c.path, body), c.tls);
    EXPECT_EQ(answer.status, c.status);
    const auto received = AtParent(c.path);
    if (c.status == 413) {
      EXPECT_EQ(answer.body,
                "The request cannot be fulfilled because the maximum size for the HTTP body has been reached.");
      // An unchanged count shows that the refused request was not started at the parent with part
      // of its body.
      EXPECT_EQ(received.size(), before);
    } else {
      ASSERT_EQ(received.size(), before + 1);
      // A plain comparison inside EXPECT_TRUE keeps a failure from printing two strings of a
      // mebibyte; the message gives the received size instead.
      EXPECT_TRUE(received.back().body == body) << "the parent got " << received.back().body.size() << " bytes";
    }
  }
}

TEST(DeviceDeletionParentURL, HttpsAndTheDeletionPathReplaceSchemeAndPathOnly) {
  PrivateRoot root;
  struct Case {
    std::string configured, deletion, signature;
  };
  // User, password, the bracketed IPv6 address and the port all survive. Port 52311 stays even
  // where http becomes https. A URL without path or query gets the new path and no stray question
  // mark.
  const Case cases[] = {
      {"http://parent.example:52311/cgi-bin/zodudiveve/clientregister.exe?site=a&b=1",
       "https://parent.example:52311/DeleteExpiredDevices?site=a&b=1",
       "http://parent.example:52311/check-signature?site=a&b=1"},
      {"https://user:secret@[::1]:8443/", "https://user:secret@[::1]:8443/DeleteExpiredDevices",
       "https://user:secret@[::1]:8443/check-signature"},
      {"http://parent.example", "https://parent.example/DeleteExpiredDevices", "http://parent.example/check-signature"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.configured);
    PrivateRoot::Sections sections;
    sections[RelaySettingSection("Keystone Server", "ClientRegister", "ParentRelayURL")]["value"] = c.configured;
    // GetParentURL reads the configuration when called, so one root can be rewritten for each
    // case.
    root.WriteRelayConfig(sections);
    EXPECT_EQ(AsStringView(RelayDeleteExpiredDevicesPlugin::GetParentURL().Ref()), c.deletion);
    EXPECT_EQ(AsStringView(RelayCheckSignaturePlugIn::GetParentURL().Ref()), c.signature);
  }
  // Takes away the URL left by the last case, so that both lookups meet a configuration without a
  // parent.
  root.WriteRelayConfig({});
  EXPECT_THROW(RelayDeleteExpiredDevicesPlugin::GetParentURL(), ParentMissingException);
  EXPECT_THROW(RelayCheckSignaturePlugIn::GetParentURL(), ParentMissingException);
}

TEST(DeviceDeletionHeaders, HopHeadersStayBehindEndToEndOnesGoUp) {
  struct Case {
    const char* name;
    // A list of pairs and not a map, because a request may repeat a name, as the two Cookie lines
    // do.
    std::vector<std::pair<std::string, std::string>> request;
    std::vector<std::pair<std::string, std::string>> sent;  // in any order
  };
  // "close, X-Trace ,x-other" has uneven spaces and mixed case. Both x-trace and X-Other must
  // still stay behind, so entries are trimmed and compared without regard to case.
  const Case cases[] = {
      {"framing and addressing are the requester's",
       {{"host", "relay:52311"}, {"Content-Length", "3"}, {"Transfer-Encoding", "chunked"}, {"Expect", "100-continue"},
        {"TE", "trailers"}, {"Trailer", "X-Sum"}, {"Upgrade", "h2c"}, {"Proxy-Connection", "keep-alive"},
        {"Proxy-Authorization", "Basic eDp5"}, {"X-Forwarded-For", "192.0.2.1"}},
       {{"X-Forwarded-For", "192.0.2.1"}}},
      {"names listed in Connection are this hop's",
       {{"Connection", "close, X-Trace ,x-other"}, {"x-trace", "1"}, {"X-Other", "2"}, {"X-Kept", "3"}},
       {{"X-Kept", "3"}, {"X-Forwarded-For", "192.0.2.7"}}},
      {"every value of an end-to-end header goes",
       {{"Cookie", "a=1"}, {"Cookie", "b=2"}, {"X-Forwarded-For", ""}},
       {{"Cookie", "a=1"}, {"Cookie", "b=2"}, {"X-Forwarded-For", "192.0.2.7"}}},
      {"a forwarded-for value declared as this hop's is replaced",
       {{"Connection", "X-Forwarded-For"}, {"X-Forwarded-For", "10.0.0.1"}},
       {{"X-Forwarded-For", "192.0.2.7"}}},
      {"the relay's persistent-connection marker is not the client's to set",
       {{"X-VLT-PersistentRelay-Header", "1"}}, {{"X-Forwarded-For", "192.0.2.7"}}},
      {"the address a DMZ relay names on its tunnel is not the client's to set",
       {{"X-VLT-DMZ-Address", "192.0.2.66"}, {"x-vlt-dmz-address", "192.0.2.67"}},
       {{"X-Forwarded-For", "192.0.2.7"}}},
  };
  const IPAddress client = IPAddress::ParseText(MakeRef("192.0.2.7"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HTTPHeaderMap headers;
    for (const auto& [name, value] : c.request) headers.Add(MakeRef(name), MakeRef(value));
    HTTPRequestHeaders sent = MakeDeviceDeletionHeaders(headers, client);
    auto expected = c.sent;
    // The order of the headers is left open, so both lists are sorted by name and then by value.
    // Duplicates still count, and the spelling of the names has to match exactly.
    std::sort(sent.begin(), sent.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(sent, expected);
  }
}

}  // namespace
