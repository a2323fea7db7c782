// Client certificate updates: the request checks on a request context whose
// peer and certificate the test chooses, the parent URL, and the relay's
// forwarding behind the server core on loopback with the stand-in parent.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "relay/RelayTestSupport.h"
#include "crypto/CryptoTestSupport.h"
#include "foundation/streams/Codecs.h"
#include "http/client/HTTPRequester.h"
#include "http/server/HTTPPlugInInterface.h"
#include "http/server/HTTPServer.h"
#include "http/tls/ContentTypeTable.h"
#include "platform/threads/Event.h"
#include "platform/net/HTTPServerConfiguration.h"
#include "platform/net/ListeningSocket.h"
#include "registration/RegistrationRequest.h"
#include "registration/RegistrationTestSupport.h"
#include "registration/RelayRegistrationList.h"
#include "forwarding/upstream/ClientCertUpdatePlugIn.h"
#include "settings/TypedSettings.h"
#include "protected/ProtectedValueStore.h"
#include "http/server/FakePlugInContext.h"
#include "support/LoopbackPorts.h"
#include "support/TestPKI.h"
#include "support/TestSupport.h"
#include "../tools/parent/StandInParent.h"

namespace {

using namespace relaytest;

std::string Base64(const std::string& text) { return Base64Encode(ByteRange(text.data(), text.data() + text.size())); }

const std::string Remote = "192.0.2.7";

// One request as the handler sees it.
struct RequestSpec {
  using Headers = std::vector<std::pair<std::string, std::string>>;
  RequestSpec(HTTPMethod method, std::string target, Headers headers = {}, std::string peer = Remote,
              bool verified = false, std::string body = "")
      : method(method),
        target(std::move(target)),
        headers(std::move(headers)),
        peer(std::move(peer)),
        verified(verified),
        body(std::move(body)) {}
  HTTPMethod method;
  std::string target;
  Headers headers;
  std::string peer;
  bool verified;
  std::string body;
};

class FakeContext : public FakePlugInContext {
 public:
  explicit FakeContext(const RequestSpec& spec)
      : FakePlugInContext({spec.method, spec.target, spec.headers, spec.peer, true, spec.verified, spec.body}) {}
};

// Records what would go to the parent and answers 200 "forwarded".
class RecordingPlugIn : public ClientCertUpdatePlugIn {
 public:
  using ClientCertUpdatePlugIn::ClientCertUpdatePlugIn;
  HTTPResponse ForwardUpdate(const CertificateRequestOptions& request, Interruptor*) override {
    std::lock_guard<std::mutex> hold(mutex_);
    forwarded.push_back(request);
    bodies.emplace_back();
    return HTTPResponse(200, MakeRef("forwarded"));
  }
  HTTPResponse ForwardBulkUpdate(UStringRef<UTF8> body, const CertificateRequestOptions& request,
                                 Interruptor*) override {
    std::lock_guard<std::mutex> hold(mutex_);
    forwarded.push_back(request);
    bodies.emplace_back(AsStringView(body));
    return HTTPResponse(200, MakeRef("forwarded"));
  }
  std::vector<CertificateRequestOptions> forwarded;
  std::vector<std::string> bodies;

 private:
  std::mutex mutex_;
};

std::string Text(const CopiedUString<UTF8>& text) { return std::string(AsStringView(text.Ref())); }

class ClientCertUpdateChecks : public ::testing::Test {
 protected:
  ClientCertUpdateChecks() {
    std::filesystem::create_directories(root_ / "storage");
    WriteSettings();
  }
  void WriteSettings(PrivateRoot::Sections more = {}) {
    more["Software\\Veltro\\Keystone Server\\GlobalOptions"] = {{"StoragePath", root_ / "storage"}};
    root_.WriteRelayConfig(more);
  }
  std::string PasswordsFile() const { return root_ / "storage/ManualUpdateCertificatePasswords"; }

  PrivateRoot root_;
};

std::size_t HeaderCount(const HTTPResponse& response, const char* name) {
  const HTTPHeaderMap::ValueList* values = response.headers.Find(MakeRef(name));
  return values == nullptr ? 0 : values->size();
}

std::string FirstHeader(const HTTPResponse& response, const char* name) {
  const auto value = response.headers.FirstValue(MakeRef(name));
  return value ? std::string(AsStringView(*value)) : std::string();
}

TEST_F(ClientCertUpdateChecks, EveryRefusalAndWhatIsForwarded) {
  std::filesystem::create_directories(root_ / "storage");
  testsupport::WriteFileBytes(PasswordsFile(), "one-time\n");
  const std::pair<std::string, std::string> basicRight{"Authorization", "Basic " + Base64("tolvu:one-time")};
  const std::pair<std::string, std::string> basicWrongUser{"Authorization", "Basic " + Base64("Tolvu:one-time")};
  const std::pair<std::string, std::string> bearer{"Authorization", "Bearer tok.en"};
  const std::pair<std::string, std::string> bearerAsBasic{"Authorization", "Basic " + Base64("tolvu:tok")};
  const std::pair<std::string, std::string> forwardedLocal{"X-Forwarded-For", "127.0.0.1"};
  constexpr HTTPMethod GET = HTTPMethod::Get, POST = HTTPMethod::Post, PUT = HTTPMethod::Put;

  struct Case {
    const char* name;
    std::int32_t mode;
    RequestSpec request;
    int status;
    std::string body;
    std::string challenge;  // WWW-Authenticate, empty for none
    std::int32_t kind;      // of the forwarded request, when 200
  };
  const std::string none;
  const Case cases[] = {
      // Method and parameters, whatever the mode.
      {"bulk GET", 0, {GET, "/update-client-certificate?BulkExchange=1&computer-id=5"}, 405,
       "Only POSTs are allowed for bulk requests", none, 0},
      {"bulk PUT, authenticating", 2, {PUT, "/update-client-certificate?BulkExchange=1&computer-id=5"}, 405,
       "Only POSTs are allowed for bulk requests", none, 0},
      {"BulkExchange=0 makes a single request", 0, {POST, "/update-client-certificate?BulkExchange=0&computer-id=5"},
       405, "Only GETs are allowed", none, 0},
      {"single POST", 2, {POST, "/token-update-client-certificate?computer-id=5"}, 405, "Only GETs are allowed", none,
       0},
      {"no parameters, GET", 0, {GET, "/update-client-certificate"}, 400, "\r\nError: no computer ID specified\r\n",
       none, 0},
      {"no parameters, POST", 2, {POST, "/manual-update-client-certificate"}, 400,
       "\r\nError: no computer ID specified\r\n", none, 0},
      {"empty computer-id", 0, {GET, "/update-client-certificate?computer-id="}, 400,
       "\r\nError: no computer ID specified\r\n", none, 0},
      {"bulk POST without computer-id", 0, {POST, "/update-client-certificate?BulkExchange=1"}, 400,
       "\r\nError: no computer ID specified\r\n", none, 0},
      {"bulk body over the size limit", 0,
       {POST, "/update-client-certificate?computer-id=5&BulkExchange=1", {{"Content-Length", "104857601"}}}, 413,
       "The request cannot be fulfilled because the maximum size for the HTTP body has been reached.", none, 0},
      {"bulk body at the size limit", 0,
       {POST, "/update-client-certificate?computer-id=5&BulkExchange=1", {{"Content-Length", "104857600"}}}, 200,
       "forwarded", none, 5},
      {"computer-id twice", 0, {GET, "/update-client-certificate?computer-id=5&computer-id=6"}, 400,
       "More than one value exists for parameter \"computer-id\" when only one was expected.", none, 0},

      // An ordinary relay forwards every well-formed request.
      {"ordinary update", 0, {GET, "/update-client-certificate?computer-id=5"}, 200, "forwarded", none, 2},
      {"ordinary relay update", 0, {GET, "/Client-Certificate-Relay;x?computer-id=5"}, 200, "forwarded", none, 3},
      {"ordinary token update without a token", 0, {GET, "/token-update-client-certificate?computer-id=5"}, 200,
       "forwarded", none, 4},
      {"ordinary manual update without credentials", 0, {GET, "/manual-update-client-certificate?computer-id=5"}, 200,
       "forwarded", none, 2},
      {"ordinary bulk on the relay path", 0, {POST, "/client-certificate-relay?computer-id=5&BulkExchange=yes"}, 200,
       "forwarded", none, 5},

      // An authenticating relay, a remote client without a verified certificate.
      {"update", 2, {GET, "/update-client-certificate?computer-id=5"}, 403, "Manual update certificate is required",
       none, 0},
      {"relay update", 2, {GET, "/client-certificate-relay?computer-id=5"}, 403, "Manual update certificate is required",
       none, 0},
      {"bulk update", 2, {POST, "/update-client-certificate?computer-id=5&BulkExchange=1"}, 403,
       "Manual update certificate is required", none, 0},
      {"a forwarded-for header is no loopback", 2,
       {GET, "/update-client-certificate?computer-id=5", {forwardedLocal}}, 403, "Manual update certificate is required",
       none, 0},
      {"token path without a token", 2, {GET, "/token-update-client-certificate?computer-id=5"}, 401,
       "Invalid token-update-client-certificate authentication", "Bearer realm=\"Token Client Certificate Update\"", 0},
      {"token path with Basic credentials", 2, {GET, "/token-update-client-certificate?computer-id=5", {bearerAsBasic}},
       401, "Invalid token-update-client-certificate authentication",
       "Bearer realm=\"Token Client Certificate Update\"", 0},
      {"token path with an empty token", 2,
       {GET, "/token-update-client-certificate?computer-id=5", {{"Authorization", "Bearer "}}}, 401,
       "Invalid token-update-client-certificate authentication", "Bearer realm=\"Token Client Certificate Update\"", 0},
      {"token update", 2, {GET, "/TOKEN-update-client-certificate?computer-id=5", {bearer}}, 200, "forwarded", none, 4},
      {"manual update without credentials", 2, {GET, "/manual-update-client-certificate?computer-id=5"}, 401,
       "Invalid manual-update-client-certificate authentication", "Basic realm=\"Manual Client Certificate Update\"",
       0},
      {"manual update, user in other letter case", 2,
       {GET, "/manual-update-client-certificate?computer-id=5", {basicWrongUser}}, 401,
       "Invalid manual-update-client-certificate authentication", "Basic realm=\"Manual Client Certificate Update\"",
       0},
      {"manual update", 2, {GET, "/manual-update-client-certificate?computer-id=5", {basicRight}}, 200, "forwarded",
       none, 2},
      {"the one-time password is used up", 2, {GET, "/manual-update-client-certificate?computer-id=5", {basicRight}},
       401, "Invalid manual-update-client-certificate authentication",
       "Basic realm=\"Manual Client Certificate Update\"", 0},

      // Verified clients and this machine pass unchecked.
      {"verified update", 2, {GET, "/update-client-certificate?computer-id=5", {}, Remote, true}, 200, "forwarded",
       none, 2},
      {"verified token path without a token", 2,
       {GET, "/token-update-client-certificate?computer-id=5", {}, Remote, true}, 200, "forwarded", none, 4},
      {"loopback update", 2, {GET, "/update-client-certificate?computer-id=5", {}, "127.0.0.1"}, 200, "forwarded",
       none, 2},
      {"loopback manual update without credentials", 2,
       {GET, "/manual-update-client-certificate?computer-id=5", {}, "::1"}, 200, "forwarded", none, 2},
      {"loopback bulk", 2, {POST, "/update-client-certificate?computer-id=5&BulkExchange=1", {}, "127.0.0.1"}, 200,
       "forwarded", none, 5},
  };
  RecordingPlugIn plugIn0(0), plugIn2(2);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingPlugIn& plugIn = c.mode == 0 ? plugIn0 : plugIn2;
    const std::size_t before = plugIn.forwarded.size();
    FakeContext context(c.request);
    const HTTPResponse answer = plugIn.AnswerRequest(context);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(Text(answer.body), c.body);
    EXPECT_EQ(FirstHeader(answer, "x-veltro-zorezazo-status"), c.status == 200 ? "1" : "0");
    EXPECT_EQ(HeaderCount(answer, "WWW-Authenticate"), c.challenge.empty() ? 0u : 1u);
    EXPECT_EQ(FirstHeader(answer, "WWW-Authenticate"), c.challenge);
    ASSERT_EQ(plugIn.forwarded.size(), before + (c.status == 200 ? 1 : 0));
    if (c.status == 200) {
      EXPECT_EQ(plugIn.forwarded.back().kind, c.kind);
    }
  }
}

TEST_F(ClientCertUpdateChecks, TheForwardedRequestCarriesTheClientsParametersTokenAndBody) {
  RecordingPlugIn plugIn(2);
  const std::string body("bulk\0body\xff\r\n", 12);
  const RequestSpec requests[] = {
      {HTTPMethod::Get, "/token-update-client-certificate?computer-id=17&computer-dns=pc.example&CustomCACapable=1",
       {{"Authorization", "Bearer abc def"}}},
      {HTTPMethod::Post, "/update-client-certificate?computer-id=18&BulkExchange=1&CertificateRefreshCapable=1",
       {}, "127.0.0.1", false, body},
      {HTTPMethod::Get, "/client-certificate-relay?computer-id=19&CustomCACapable=0", {}, Remote, true},
  };
  for (const RequestSpec& request : requests) {
    FakeContext context(request);
    ASSERT_EQ(plugIn.AnswerRequest(context).status, 200) << request.target;
  }
  ASSERT_EQ(plugIn.forwarded.size(), 3u);
  const CertificateRequestOptions& token = plugIn.forwarded[0];
  EXPECT_EQ(token.kind, CertificateRequestKind::TokenUpdate);
  EXPECT_EQ(Text(token.computerID), "17");
  EXPECT_EQ(Text(token.computerDNS), "pc.example");
  EXPECT_EQ(Text(token.token), "abc def");
  EXPECT_TRUE(token.customCACapable);
  EXPECT_FALSE(token.fromLoopback);
  const CertificateRequestOptions& bulk = plugIn.forwarded[1];
  EXPECT_EQ(bulk.kind, CertificateRequestKind::BulkExchange);
  EXPECT_EQ(Text(bulk.computerID), "18");
  EXPECT_TRUE(bulk.certificateRefreshCapable);
  EXPECT_TRUE(bulk.fromLoopback);
  EXPECT_EQ(plugIn.bodies[1], body);
  const CertificateRequestOptions& relay = plugIn.forwarded[2];
  EXPECT_EQ(relay.kind, CertificateRequestKind::RelayCertificateUpdate);
  EXPECT_FALSE(relay.customCACapable);
  EXPECT_TRUE(relay.token.IsEmpty());
}

TEST_F(ClientCertUpdateChecks, WithoutAnyPasswordTheManualPathIsNotAllowedAndItsFileIsItsOwn) {
  RecordingPlugIn plugIn(2);
  const RequestSpec manual{HTTPMethod::Get,
                           "/manual-update-client-certificate?computer-id=5",
                           {{"Authorization", "Basic " + Base64("tolvu:kx")}}};
  {
    FakeContext context(manual);
    const HTTPResponse answer = plugIn.AnswerRequest(context);
    EXPECT_EQ(answer.status, 403);
    EXPECT_EQ(Text(answer.body), "Manual update certificate is not allowed on this relay");
  }
  // The key exchange's passwords are not this plug-in's.
  testsupport::WriteFileBytes(root_ / "storage/KeyExchangePasswords", "kx\n");
  WriteSettings({{RelaySettingSection("VLTRelay", "Comm", "KeyExchangePassword"), {{"value", "kx"}}}});
  {
    FakeContext context(manual);
    EXPECT_EQ(plugIn.AnswerRequest(context).status, 403);
  }
  EXPECT_TRUE(plugIn.forwarded.empty());
}

TEST_F(ClientCertUpdateChecks, APlainPasswordSettingIsAcceptedAndMovesIntoTheProtectedStore) {
  testsupport::EnsureCryptoSetUp();
  WriteSettings({{RelaySettingSection("VLTRelay", "Comm", "ClientCertUpdatePassword"), {{"value", "s3cret"}}}});
  RecordingPlugIn plugIn(2);
  FakeContext context({HTTPMethod::Get,
                       "/manual-update-client-certificate?computer-id=5",
                       {{"Authorization", "Basic " + Base64("tolvu:s3cret")}}});
  EXPECT_EQ(plugIn.AnswerRequest(context).status, 200);
  EXPECT_TRUE(ConfigurationString(2, "VLTRelay", "Comm", "ClientCertUpdatePassword", "").Value().IsEmpty());
  EXPECT_FALSE(GetProtectedValue(MakeRef("VLTRelay_Comm_ClientCertUpdatePassword"), true).IsEmpty());
  EXPECT_EQ(testsupport::ReadFileBytes(root_ / "var/opt/VLTRelay/vltrelay.config").find("s3cret"), std::string::npos);
}

TEST_F(ClientCertUpdateChecks, OneOneTimePasswordLetsExactlyOneOfManyParallelRequestsThrough) {
  testsupport::WriteFileBytes(PasswordsFile(), "a\nshared\nb\n");
  RecordingPlugIn plugIn(2);
  constexpr int Requests = 16;
  std::atomic<int> through{0}, refused{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < Requests; ++i) {
    threads.emplace_back([&, i] {
      FakeContext context({HTTPMethod::Get,
                           "/manual-update-client-certificate?computer-id=5",
                           {{"Authorization", "Basic " + Base64("tolvu:shared")}},
                           "198.51.100." + std::to_string(i + 1)});
      while (!go) std::this_thread::yield();
      const HTTPResponse answer = plugIn.AnswerRequest(context);
      (answer.status == 200 ? through : refused)++;
    });
  }
  go = true;
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(through, 1);
  EXPECT_EQ(refused, Requests - 1);
  EXPECT_EQ(plugIn.forwarded.size(), 1u);
  EXPECT_EQ(testsupport::ReadFileBytes(PasswordsFile()), "a\nb\n");
}

TEST(ParentCertificateURL, PathByKindAndOnlyTheParametersThatApply) {
  PrivateRoot root;
  root.WriteRelayConfig({});
  EXPECT_THROW(BuildParentCertificateURL(CertificateRequestOptions(), false), ParentMissingException);
  root.WriteRelayConfig({{RelaySettingSection("Keystone Server", "ClientRegister", "ParentRelayURL"),
                          {{"value", "http://parent.example:52311/cgi-bin/zodudiveve/clientregister.exe?a=b#f"}}}});
  struct Case {
    std::int32_t kind;
    const char* id;
    const char* dns;
    bool refresh, customCA, loopback, relayCustomCA;
    const char* url;
  };
  const Case cases[] = {
      {2, "1234", "", true, false, false, false,
       "http://parent.example:52311/update-client-certificate?computer-id=1234&CertificateRefreshCapable=1"},
      {3, "7", "pc.example", false, true, true, false,
       "http://parent.example:52311/client-certificate-relay?computer-id=7&computer-dns=pc.example&CustomCACapable=1"},
      {4, "7", "", false, true, false, false, "http://parent.example:52311/token-update-client-certificate?computer-id=7"},
      {4, "7", "", false, true, false, true,
       "http://parent.example:52311/token-update-client-certificate?computer-id=7&CustomCACapable=1"},
      {2, "7", "", false, false, true, true, "http://parent.example:52311/update-client-certificate?computer-id=7"},
      {5, "7", "", true, true, true, false,
       "http://parent.example:52311/update-client-certificate?computer-id=7&CertificateRefreshCapable=1&"
       "CustomCACapable=1&BulkExchange=1"},
      // The client's values cannot add parameters of their own.
      {2, "7&BulkExchange=1", "a b#c+%41", false, false, false, false,
       "http://parent.example:52311/update-client-certificate?computer-id=7%26BulkExchange%3d1&"
       "computer-dns=a%20b%23c%2b%2541"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    CertificateRequestOptions request;
    request.kind = c.kind;
    request.computerID = CopiedUString<UTF8>(MakeRef(c.id));
    request.computerDNS = CopiedUString<UTF8>(MakeRef(c.dns));
    request.certificateRefreshCapable = c.refresh;
    request.customCACapable = c.customCA;
    request.fromLoopback = c.loopback;
    EXPECT_EQ(Text(BuildParentCertificateURL(request, c.relayCustomCA)), c.url);
  }
}

TEST(CertificateUpdatePaths, FirstComponentNamesIgnoringCaseAndParameters) {
  struct Case {
    const char* url;
    bool token, relay;
  };
  const Case cases[] = {
      {"http://r/token-update-client-certificate?computer-id=1", true, false},
      {"http://r/Token-Update-Client-Certificate;v=1/x", true, false},
      {"http://r/client-certificate-relay", false, true},
      {"http://r/CLIENT-CERTIFICATE-RELAY?x", false, true},
      {"http://r/client-certificate-relay-x", false, false},
      {"http://r/x/client-certificate-relay", false, false},
      {"http://r/update-client-certificate", false, false},
      {"http://r", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const URLInfo url(MakeRef(c.url));
    EXPECT_EQ(IsTokenUpdatePath(url), c.token);
    EXPECT_EQ(IsClientCertificateRelayPath(url), c.relay);
  }
}

// The relay's plug-in behind the server core, its parent the stand-in.
class ClientCertUpdateForwarding : public ::testing::Test {
 protected:
  ClientCertUpdateForwarding() {
    std::signal(SIGPIPE, SIG_IGN);
    std::filesystem::create_directories(root_ / "storage");
    SetParent(parent_.URL("/cgi-bin/zodudiveve/clientregister.exe?x=1"));
    RelayRegistrationList::CreateOrMigrateSchema(Database());
    list_ = std::make_unique<RelayRegistrationList>(Database(), 86'400'000'000LL);
  }
  ~ClientCertUpdateForwarding() override {
    if (thread_.joinable()) {
      stop_.Signal();
      thread_.join();
    }
  }
  FileLocation Database() const { return FileLocation(MakeRef(root_ / "registrationlist.db")); }
  void SetParent(const std::string& url) {
    PrivateRoot::Sections sections{{"Software\\Veltro\\Keystone Server\\GlobalOptions", {{"StoragePath", root_ / "storage"}}}};
    if (!url.empty()) {
      sections[RelaySettingSection("Keystone Server", "ClientRegister", "ParentRelayURL")] = {{"value", url}};
    }
    root_.WriteRelayConfig(sections);
  }
  void Start(std::int32_t mode = 0) {
    configuration_.BindAddressList = CopiedUString<UTF8>(MakeRef("127.0.0.1"));
    configuration_.PortNumber = 0;
    configuration_.ServerRootPath = FileLocation(MakeRef(root_.Path()));
    configuration_.HttpLogDirectoryPath.reset();
    plugIns_.Register(std::make_unique<RelayClientCertUpdatePlugIn>(mode, requester_, *list_));
    listeners_.emplace_back(IPAddress(MakeRef("127.0.0.1")), configuration_);
    server_ = std::make_unique<HTTPServer>(configuration_, plugIns_, stop_, &types_, &listeners_);
    port_ = listeners_.front().LocalPort();
    thread_ = std::thread([this] { server_->Run(); });
  }
  void RegisterComputer(std::uint64_t id) {
    const RegistrationRequest request =
        ParseRegistrationRequest(MakeRef("Body=" + std::to_string(id) + "&ClientVersion=11.0.1"), HTTPHeaderMap());
    list_->Register(request, IPAddress(MakeRef("192.0.2.50")));
  }
  regtest::Answer Get(const std::string& target, const std::string& headers = "", const char* source = "127.0.0.1") {
    return regtest::Get(port_, target, headers, source);
  }
  regtest::Answer Post(const std::string& target, const std::string& body) {
    return regtest::Exchange(port_, "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
                                        "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  }
  std::vector<standin::RecordedRequest> AtParent(const std::string& path) {
    std::vector<standin::RecordedRequest> found;
    for (standin::RecordedRequest& request : parent_.Requests()) {
      if (request.path == path) found.push_back(std::move(request));
    }
    return found;
  }

  PrivateRoot root_;
  standin::StandInParent parent_;
  std::unique_ptr<RelayRegistrationList> list_;
  HTTPRequester requester_;
  HTTPServerConfiguration configuration_;
  HTTPPlugInTable plugIns_;
  ContentTypeTable types_;
  Event stop_;
  std::vector<ListeningSocket> listeners_;
  std::unique_ptr<HTTPServer> server_;
  std::thread thread_;
  unsigned short port_ = 0;
};

standin::ScriptedAnswer Scripted(std::uint32_t status, const std::string& body, std::uint32_t times = 0) {
  standin::ScriptedAnswer answer;
  answer.status = status;
  answer.body = body;
  answer.times = times;
  answer.headers = {{"X-From-Parent", "yes"}};
  return answer;
}

TEST_F(ClientCertUpdateForwarding, EachKindReachesItsParentPathAndTheParentsAnswerComesBack) {
  parent_.Answer("/update-client-certificate", Scripted(200, "new certificate", 1));
  parent_.Answer("/update-client-certificate", Scripted(200, "bulk certificates", 1));
  parent_.Answer("/client-certificate-relay", Scripted(409, "refused by parent"));
  parent_.Answer("/token-update-client-certificate", Scripted(200, "token certificate"));
  Start();
  const regtest::Answer single =
      Get("/update-client-certificate?computer-id=41&computer-dns=pc41&CertificateRefreshCapable=1&CustomCACapable=1");
  EXPECT_EQ(single.status, 200);
  EXPECT_EQ(single.body, "new certificate");
  EXPECT_EQ(single.Header("x-veltro-zorezazo-status"), "1");
  EXPECT_FALSE(single.Has("x-from-parent")) << "the parent's headers stay with the relay";

  const std::string body("bulk\0request\xff\r\n", 16);
  const regtest::Answer bulk = Post("/client-certificate-relay?computer-id=41&BulkExchange=1", body);
  EXPECT_EQ(bulk.status, 200);
  EXPECT_EQ(bulk.body, "bulk certificates");

  const regtest::Answer relay = Get("/client-certificate-relay?computer-id=42");
  EXPECT_EQ(relay.status, 409);
  EXPECT_EQ(relay.body, "refused by parent");
  EXPECT_EQ(relay.Header("x-veltro-zorezazo-status"), "0");

  const regtest::Answer token =
      Get("/token-update-client-certificate?computer-id=43", "Authorization: Bearer the-token\r\n");
  EXPECT_EQ(token.status, 200);
  EXPECT_EQ(token.body, "token certificate");

  const std::vector<standin::RecordedRequest> updates = AtParent("/update-client-certificate");
  ASSERT_EQ(updates.size(), 2u);
  EXPECT_EQ(updates[0].method, "GET");
  // From this machine the custom-CA flag is passed on.
  EXPECT_EQ(updates[0].query, "computer-id=41&computer-dns=pc41&CertificateRefreshCapable=1&CustomCACapable=1");
  EXPECT_FALSE(updates[0].HasHeader("Authorization"));
  EXPECT_EQ(updates[1].method, "POST");
  EXPECT_EQ(updates[1].query, "computer-id=41&BulkExchange=1");
  EXPECT_EQ(updates[1].body, body);
  const std::vector<standin::RecordedRequest> relays = AtParent("/client-certificate-relay");
  ASSERT_EQ(relays.size(), 1u);
  EXPECT_EQ(relays[0].method, "GET");
  EXPECT_EQ(relays[0].query, "computer-id=42");
  const std::vector<standin::RecordedRequest> tokens = AtParent("/token-update-client-certificate");
  ASSERT_EQ(tokens.size(), 1u);
  EXPECT_EQ(tokens[0].query, "computer-id=43");
  EXPECT_EQ(tokens[0].Header("Authorization"), "Bearer the-token");
}

TEST_F(ClientCertUpdateForwarding, ASuccessfulSingleUpdateRecordsTheCustomCAFlag) {
  RegisterComputer(51);
  RegisterComputer(52);
  RegisterComputer(53);
  parent_.Answer("/update-client-certificate", Scripted(403, "no", 1));
  Start();
  EXPECT_EQ(Get("/update-client-certificate?computer-id=51&CustomCACapable=1").status, 403);
  EXPECT_FALSE(list_->GetUseCustomCA(51)) << "a refused update changes nothing";
  EXPECT_EQ(Get("/update-client-certificate?computer-id=51&CustomCACapable=1").status, 200);
  EXPECT_TRUE(list_->GetUseCustomCA(51));
  EXPECT_EQ(Get("/update-client-certificate?computer-id=51").status, 200);
  EXPECT_FALSE(list_->GetUseCustomCA(51));
  EXPECT_EQ(Get("/token-update-client-certificate?computer-id=52&CustomCACapable=1").status, 200);
  EXPECT_TRUE(list_->GetUseCustomCA(52));
  // A bulk update names many computers in its body: the list is not touched.
  EXPECT_EQ(Post("/update-client-certificate?computer-id=53&CustomCACapable=1&BulkExchange=1", "x").status, 200);
  EXPECT_FALSE(list_->GetUseCustomCA(53));
  // An id that is no number is passed on and recorded nowhere.
  EXPECT_EQ(Get("/update-client-certificate?computer-id=%2B53&CustomCACapable=1").status, 200);
  EXPECT_FALSE(list_->GetUseCustomCA(53));
}

TEST_F(ClientCertUpdateForwarding, WithoutAReachableParentTheClientIsToldWhyAndNoSecretIsLogged) {
  SetParent("");
  Start();
  const regtest::Answer none = Get("/update-client-certificate?computer-id=5");
  EXPECT_EQ(none.status, 503);
  EXPECT_EQ(none.body, "No parent relay is configured");
  EXPECT_EQ(Post("/update-client-certificate?computer-id=5&BulkExchange=1", "x").body, "No parent relay is configured");

  const testsupport::ReservedLoopbackPort nowhere;  // held, so refused for the rest of the test
  SetParent("http://127.0.0.1:" + std::to_string(nowhere.Port()) + "/");
  CapturedLog log;
  const regtest::Answer single =
      Get("/token-update-client-certificate?computer-id=5", "Authorization: Bearer secret-token-value\r\n");
  EXPECT_EQ(single.status, 500);
  EXPECT_EQ(single.body.rfind("Unable to forward update-client-certificate:: ", 0), 0u) << single.body;
  const regtest::Answer bulk = Post("/update-client-certificate?computer-id=5&BulkExchange=1", "x");
  EXPECT_EQ(bulk.status, 500);
  EXPECT_EQ(bulk.body.rfind("Unable to forward update-client-certificate: ", 0), 0u) << bulk.body;
  EXPECT_NE(bulk.body.rfind("Unable to forward update-client-certificate:: ", 0), 0u) << bulk.body;
  bool failureLogged = false;
  for (const std::string& line : log.Lines()) {
    EXPECT_EQ(line.find("secret-token-value"), std::string::npos) << line;
    if (line.find("Unable to forward update-client-certificate") != std::string::npos) failureLogged = true;
  }
  EXPECT_TRUE(failureLogged);
}

TEST_F(ClientCertUpdateForwarding, AnAuthenticatingRelayRefusesARemoteClientBeforeTheParentIsAsked) {
  Start(2);
  // 127.0.0.2 is not this machine.
  const regtest::Answer refused = Get("/update-client-certificate?computer-id=5", "", "127.0.0.2");
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, "Manual update certificate is required");
  const regtest::Answer token = Get("/token-update-client-certificate?computer-id=5", "", "127.0.0.2");
  EXPECT_EQ(token.status, 401);
  EXPECT_EQ(token.Header("www-authenticate"), "Bearer realm=\"Token Client Certificate Update\"");
  EXPECT_TRUE(parent_.Requests().empty());
  EXPECT_EQ(Get("/token-update-client-certificate?computer-id=5", "Authorization: Bearer t\r\n", "127.0.0.2").status,
            200);
  EXPECT_EQ(Get("/update-client-certificate?computer-id=6").status, 200) << "this machine";
  EXPECT_EQ(AtParent("/token-update-client-certificate").size(), 1u);
  EXPECT_EQ(AtParent("/update-client-certificate").size(), 1u);
}

}  // namespace
