// The registration plug-ins behind the server core on loopback, forwarding
// to the stand-in parent: exact bodies and headers of every request type.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <memory>
#include <string>
#include <thread>

#include "http/client/HTTPRequester.h"
#include "http/server/HTTPPlugIn.h"
#include "http/server/HTTPServer.h"
#include "http/tls/ContentTypeTable.h"
#include "platform/Event.h"
#include "platform/HTTPServerConfiguration.h"
#include "platform/ListeningSocket.h"
#include "registration/ClientRegisterSettings.h"
#include "registration/RegistrationPlugIns.h"
#include "registration/RelayRegistrationList.h"
#include "registration/RegistrationTestSupport.h"
#include "relay/RelayTestSupport.h"
#include "../tools/parent/StandInParent.h"

namespace {

using regtest::Answer;
using regtest::Get;

const std::string ParentRelayURLKey = relaytest::RelaySettingSection("Keystone Server", "ClientRegister", "ParentRelayURL");
const std::string RegisterTarget = "/ClientRegister?RequestType=RegisterMe60&Body=0&SequenceNumber=3&ClientVersion=11.0.7.61";

class ClientRegisterPlugInTest : public ::testing::Test {
 protected:
  ClientRegisterPlugInTest() {
    std::signal(SIGPIPE, SIG_IGN);
    settings_[ParentRelayURLKey] = {{"value", parent_.URL("/cgi-bin/zodudiveve/clientregister.exe")}};
    root_.WriteRelayConfig(settings_);
    RelayRegistrationList::CreateOrMigrateSchema(Database());
    list_ = std::make_unique<RelayRegistrationList>(Database(), 86'400'000'000LL);
    list_->SetComputerID(34);
  }
  ~ClientRegisterPlugInTest() override {
    if (thread_.joinable()) {
      stop_.Signal();
      thread_.join();
    }
  }
  FileLocation Database() const { return FileLocation(MakeRef(root_ / "registrationlist.db")); }

  void Setting(const std::string& variable, const std::string& value) {
    settings_[relaytest::RelaySettingSection("Keystone Server", "ClientRegister", variable)] = {{"value", value}};
    root_.WriteRelayConfig(settings_);
  }

  void Start(std::int32_t authenticationMode = 0) {
    configuration_.BindAddressList = CopiedUString<UTF8>(MakeRef("127.0.0.1"));
    configuration_.PortNumber = 0;
    configuration_.ServerRootPath = FileLocation(MakeRef(root_.Path()));
    configuration_.HttpLogDirectoryPath.reset();
    RegisterRegistrationPlugIns(plugIns_, *list_, requester_, deployment_, authenticationMode);
    listeners_.emplace_back(IPAddress(MakeRef("127.0.0.1")), configuration_);
    server_ = std::make_unique<HTTPServer>(configuration_, plugIns_, stop_, &types_, &listeners_);
    port_ = listeners_.front().LocalPort();
    thread_ = std::thread([this] { server_->Run(); });
  }

  static void ExpectStandardHeaders(const Answer& a) {
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.Header("server"), "VeltroHTTPServer/11.0.7.61");
    EXPECT_EQ(a.Header("x-veltro-localrelay-version"), "11.0.7.61");
    EXPECT_EQ(a.Header("x-veltro-authenticating"), "false");
    EXPECT_EQ(a.Header("x-corvin-site-gather-url"), "http://gather.example:52311/cgi-bin/zodudiveve/gather.exe?x=1");
    EXPECT_EQ(a.Header("x-veltro-zorezazo-status"), "1");
  }

  relaytest::PrivateRoot root_;
  relaytest::PrivateRoot::Sections settings_;
  standin::StandInParent parent_;
  regtest::FakeDeployment deployment_;
  std::unique_ptr<RelayRegistrationList> list_;
  regtest::URLRecordingRequester requester_;
  HTTPServerConfiguration configuration_;
  HTTPPlugInTable plugIns_;
  ContentTypeTable types_;
  Event stop_;
  std::vector<ListeningSocket> listeners_;
  std::unique_ptr<HTTPServer> server_;
  std::thread thread_;
  unsigned short port_ = 0;
};

TEST_F(ClientRegisterPlugInTest, SmallRequestTypesAndProtocolErrors) {
  Start();
  struct Case {
    std::string method;
    std::string target;
    int status;
    std::string body;
  } cases[] = {
      {"GET", "/ClientRegister?RequestType=VERSION", 200, "\r\nClientRegister\r\nVersion 11.0.7.61\r\n"},
      {"GET", "/cgi-bin/zodudiveve/ClientRegister.exe?RequestType=Version", 200,
       "\r\nClientRegister\r\nVersion 11.0.7.61\r\n"},
      {"GET", "/ClientRegister?requesttype=Version", 200,
       "\r\nError: no query parameters specified -- unknown request type\r\n"},
      {"POST", "/ClientRegister", 200, "\r\nError: no query parameters specified -- unknown request type\r\n"},
      {"GET", "/ClientRegister?RequestType=Bogus", 200, "\r\nError: unknown request type\r\n"},
      {"GET", "/ClientRegister?RequestType=GetComputerID", 200, "Success\r\n34\r\n"},
      {"GET", "/ClientRegister?RequestType=IsDescendant", 200, "Success\r\nfalse\r\n"},
  };
  for (const Case& c : cases) {
    const Answer a = regtest::Exchange(port_, c.method + " " + c.target +
                                                  " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                                                  "Content-Length: 0\r\n\r\n");
    EXPECT_EQ(a.status, c.status) << c.target;
    EXPECT_EQ(a.body, c.body) << c.target;
    ExpectStandardHeaders(a);
  }
  EXPECT_EQ(Get(port_, "/ClientRegister?RequestType=GetComputerID").Header("x-veltro-zorezazo-getcomputerid-result"),
            "34");

  const Answer post = regtest::Exchange(port_, "POST /ClientRegister?RequestType=Version HTTP/1.1\r\nHost: x\r\n"
                                               "Connection: close\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(post.body, "");
  EXPECT_EQ(post.Header("x-veltro-zorezazo-status"), "0");
  EXPECT_FALSE(post.Has("server"));
  EXPECT_FALSE(post.Has("x-veltro-localrelay-version"));

  EXPECT_EQ(Get(port_, "/ClientRegister?RequestType=IsDescendant&ComputerID=12x").status, 0);
}

TEST_F(ClientRegisterPlugInTest, ARegistrationIsForwardedRewrittenAndRecorded) {
  Setting("UDPMessagePort", "6000");
  standin::ScriptedAnswer success;
  success.headers = {{"x-veltro-clientregister-status", "Success"},
                     {"x-veltro-zorezazo-computerid", "4711,1,52311,1,0,0"},
                     {"x-veltro-zorezazo-relay-chain", "s:0(server) - r:12(relay1)"},
                     {"x-veltro-clientregister-version", "11.0.9.1"}};
  success.body = "Success\r\n4711\r\n1\r\n52311\r\n";
  parent_.Answer("/cgi-bin/zodudiveve/clientregister.exe", success);
  Start();
  const Answer a = Get(port_, RegisterTarget,
                       "x-veltro-zorezazo-register-signature: sig\r\nX-Veltro-Zorezazo-Other: o\r\n"
                       "x-other: no\r\nx-veltro-zorezazo-relay-chain: c\r\n",
                       "127.0.0.2");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "Success\r\n4711\r\n1\r\n6000");
  EXPECT_EQ(a.Header("x-veltro-zorezazo-computerid"), "4711,1,6000,1,0,0");
  EXPECT_EQ(a.Header("x-veltro-clientregister-status"), "Success");
  EXPECT_EQ(a.Header("x-veltro-clientregister-version"), "11.0.9.1");
  EXPECT_EQ(a.Header("x-veltro-zorezazo-relay-chain"), "s:0(server) - r:12(relay1) - r:34(thishost)");

  ASSERT_EQ(parent_.Requests().size(), 1u);
  const standin::RecordedRequest forwarded = parent_.Requests()[0];
  EXPECT_EQ(forwarded.path, "/cgi-bin/zodudiveve/clientregister.exe");
  EXPECT_EQ(forwarded.query, "RequestType=RegisterMe60&ClientVersion=11.0.7.61&Body=0&SequenceNumber=3&ParentID=34&"
                             "x-veltro-zorezazo-register-ad-id=");
  EXPECT_EQ(forwarded.Header("x-veltro-zorezazo-register-signature"), "sig");
  EXPECT_EQ(forwarded.Header("x-veltro-zorezazo-relay-chain"), "c");
  EXPECT_FALSE(forwarded.HasHeader("x-other"));
  EXPECT_FALSE(forwarded.HasHeader("X-Veltro-Zorezazo-Other"));

  ClientRegistration e;
  ASSERT_TRUE(list_->GetRegistration(4711, e));
  EXPECT_EQ(e.ParentID, 34u);
  EXPECT_EQ(std::string(e.Address.ToText().View()), "127.0.0.2");
}

TEST_F(ClientRegisterPlugInTest, TheStandInParentAcceptsByDefault) {
  Start();
  const Answer a = Get(port_, "/ClientRegister?RequestType=RegisterMe&Body=555", "", "127.0.0.2");
  EXPECT_EQ(a.body, "Success\r\n555\r\n1\r\n52311");
  EXPECT_TRUE(list_->IsRegistered(555));
}

TEST_F(ClientRegisterPlugInTest, RefusalsArePassedOnAndNotRecorded) {
  Start();
  for (int status : {200, 500}) {
    standin::ScriptedAnswer refusal;
    refusal.status = static_cast<std::uint32_t>(status);
    refusal.headers = {{"x-veltro-clientregister-status", "success"},
                       {"x-veltro-clientregister-toomanychildren", "1"}};
    refusal.body = "no\r\n";
    refusal.times = 1;
    parent_.Answer("/cgi-bin/zodudiveve/clientregister.exe", refusal);
    const Answer a = Get(port_, "/ClientRegister?RequestType=RegisterMe60&Body=77", "", "127.0.0.2");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, "no\r\n");
    EXPECT_EQ(a.Header("x-veltro-clientregister-status"), "success");
    EXPECT_EQ(a.Header("x-veltro-clientregister-toomanychildren"), "1");
    EXPECT_FALSE(a.Has("x-veltro-zorezazo-computerid"));
  }
  EXPECT_FALSE(list_->HasRegistration(77));
}

TEST_F(ClientRegisterPlugInTest, ChecksRefuseBeforeAnythingGoesUpstream) {
  Setting("MinHopEstimateLimit", "3");
  Start();
  struct Case {
    std::string query;
    std::string headers;
    std::string body;
  } cases[] = {
      {"&MinHops=4", "",
       "RelayRejectClient\r\nThis relay only accepts clients with minhop counts <= 3 and maxhop counts <= 0\r\n"},
      {"&Root=http%3a%2f%2fother.example%3a52311", "", "RelayRejectClient\r\nError: Different Deployment.\r\n"},
      {"", "x-veltro-zorezazo-deployment-serial-number: 78\r\n",
       "RelayRejectClient\r\nError: Different Deployment.\r\n"},
      {"&MinRelayVersion=11.0.8", "",
       "RelayRejectClient\r\nThis relay has version 11.0.7.61, which does not meet the version required by the "
       "client.\r\n"},
  };
  for (const Case& c : cases) {
    const Answer a = Get(port_, RegisterTarget + c.query, c.headers + "x-veltro-zorezazo-relay-chain: s\r\n",
                         "127.0.0.2");
    EXPECT_EQ(a.body, c.body) << c.query;
    EXPECT_EQ(a.Header("x-veltro-clientregister-status"), "RelayRejectClient");
    EXPECT_EQ(a.Header("x-veltro-zorezazo-relay-chain"), "r:34(thishost)");
    ExpectStandardHeaders(a);
  }
  EXPECT_TRUE(parent_.Requests().empty());

  // Passing values: equal limits, the deployment's own root and serial, an older demand.
  for (const std::string& ok : {std::string("&MinHops=3&MaxHops=100"), std::string("&Root=http%3a%2f%2fgather.example%3a52311"),
                                std::string("&MinRelayVersion=11")}) {
    EXPECT_EQ(Get(port_, RegisterTarget + ok, "x-veltro-zorezazo-deployment-serial-number: 77\r\n", "127.0.0.2")
                  .Header("x-veltro-clientregister-status"),
              "Success")
        << ok;
  }
  // The relay's own loopback client skips the checks.
  EXPECT_EQ(parent_.Requests().size(), 3u);
}

TEST_F(ClientRegisterPlugInTest, TheRelaysOwnClientRenewsTheParentWhileChildRelaysWait) {
  // The control server comes from the agent's setting; a header naming
  // another one is not followed.
  settings_[relaytest::RelaySettingSection("", "Relay", "Control") + "_Server1"] = {{"value", parent_.URL("/")}};
  root_.WriteRelayConfig(settings_);
  standin::ScriptedAnswer slow;
  slow.headers = {{"x-veltro-clientregister-status", "Success"}, {"x-veltro-zorezazo-computerid", "900,1,52311"}};
  slow.body = "Success\r\n900\r\n";
  slow.delay = std::chrono::milliseconds(1500);
  slow.times = 1;
  parent_.Answer("/cgi-bin/zodudiveve/clientregister.exe", slow);
  Start();

  Answer own;
  std::thread ownClient([&] {
    own = Get(port_, "/ClientRegister?RequestType=RegisterMe60&Body=900&MaxChildren=9",
              "__Relay_Control_Server1: http://192.0.2.99:1/\r\n");
  });
  ASSERT_TRUE(parent_.WaitForRequests(1));
  const Answer child = Get(port_, "/ClientRegister?RequestType=RegisterMe60&Body=901&IsRelay=1", "", "127.0.0.2");
  EXPECT_EQ(child.body,
            "\r\nRelay is temporarily rejecting registration requests as it updates its parent registration "
            "information.\r\n");
  EXPECT_FALSE(child.Has("x-veltro-clientregister-status"));
  ownClient.join();

  EXPECT_EQ(own.Header("x-veltro-clientregister-status"), "Success");
  const std::vector<standin::RecordedRequest> requests = parent_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].query, "RequestType=RegisterMe60&ClientVersion=0.0.0.0&Body=900&SequenceNumber=0&"
                               "MaxChildren=9&IsRelay=1&RelayVersion=11.0.7.61&x-veltro-zorezazo-register-ad-id=");
  EXPECT_EQ(list_->GetComputerID(), 900u);
  EXPECT_EQ(std::string(AsStringView(ReadParentRelayURL().Ref())),
            parent_.URL("/cgi-bin/zodudiveve/clientregister.exe"));

  // Afterwards child relays are forwarded again, with only the adapter the
  // connection came from.
  const Answer later = Get(port_,
                           "/ClientRegister?RequestType=RegisterMe60&Body=901&IsRelay=1"
                           "&AdapterInfo=00-11-22-33-44-55_10.0.0.0/8_10.0.0.7_1"
                           "&AdapterInfo=00-11-22-33-44-66_127.0.0.0/8_127.0.0.2_1",
                           "", "127.0.0.2");
  EXPECT_EQ(later.Header("x-veltro-clientregister-status"), "Success");
  const std::string query = parent_.Requests().back().query;
  EXPECT_NE(query.find("AdapterInfo=00-11-22-33-44-66_127.0.0.0/8_127.0.0.2_1"), std::string::npos) << query;
  EXPECT_EQ(query.find("00-11-22-33-44-55"), std::string::npos) << query;
}

TEST_F(ClientRegisterPlugInTest, PlainRegistrationsAreRedirectedUnderAMinimumRelayLevel) {
  deployment_.minimumRelayLevel = VersionNumber(MakeRef("10.0.1"));
  Start();
  const Answer remote = Get(port_, RegisterTarget, "", "127.0.0.2");
  EXPECT_EQ(remote.status, 301);
  EXPECT_EQ(remote.Header("x-veltro-zorezazo-status"), "0");
  EXPECT_EQ(remote.Header("location").rfind("https://127.0.0.1", 0), 0u);
  EXPECT_FALSE(remote.Has("server"));
  EXPECT_TRUE(parent_.Requests().empty());
}

TEST_F(ClientRegisterPlugInTest, RelayChainVersionCases) {
  Start();
  struct Case {
    std::string method;
    std::string query;
    int status;
    std::string body;
    bool forwarded;
  } cases[] = {
      {"POST", "?Version=1", 405, "", false},
      {"GET", "", 400, "\r\nError: no version specified\r\n", false},
      {"GET", "?Version=11.a", 400, "\r\nError: invalid version specified\r\n", false},
      {"GET", "?Version=1.2.3.4.5", 400, "\r\nError: invalid version specified\r\n", false},
      {"GET", "?Version=11.0.8", 501, "", false},
      {"GET", "?Version=12", 501, "", false},
      {"GET", "?Version=11.0.7&UseCustomClientCA=FALSE", 501, "", false},
      {"GET", "?Version=11.0.7.61", 200, "", true},
      {"GET", "?Version=11.0.7&UseCustomClientCA=", 200, "", true},
      {"GET", "?Version=", 200, "", true},
  };
  std::size_t forwarded = 0;
  for (const Case& c : cases) {
    const Answer a = regtest::Exchange(port_, c.method + " /relay-chain-version" + c.query +
                                                  " HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(a.status, c.status) << c.query;
    EXPECT_EQ(a.body, c.body) << c.query;
    EXPECT_EQ(a.Header("x-veltro-zorezazo-status"), c.status == 200 ? "1" : "0") << c.query;
    if (c.forwarded) ++forwarded;
    EXPECT_EQ(parent_.Requests().size(), forwarded) << c.query;
  }
  EXPECT_EQ(parent_.Requests()[1].path, "/relay-chain-version");
  EXPECT_EQ(parent_.Requests()[1].query, "Version=11.0.7&UseCustomClientCA=0");

  standin::ScriptedAnswer notImplemented;
  notImplemented.status = 501;
  notImplemented.body = "parent says no";
  parent_.Answer("/relay-chain-version", notImplemented);
  const Answer passed = Get(port_, "/relay-chain-version?Version=11");
  EXPECT_EQ(passed.status, 501);
  EXPECT_EQ(passed.body, "parent says no");

  Setting("ParentRelayURL", "");
  EXPECT_EQ(Get(port_, "/relay-chain-version?Version=11").body, "No parent relay is configured");
  Setting("ParentRelayURL", "http://127.0.0.1:1/cgi-bin/zodudiveve/clientregister.exe");
  const Answer unreachable = Get(port_, "/relay-chain-version?Version=11");
  EXPECT_EQ(unreachable.status, 500);
  EXPECT_EQ(unreachable.body.rfind("Unable to forward relay-chain-version: ", 0), 0u);
}

TEST_F(ClientRegisterPlugInTest, AnAuthenticatingRelayRefusesChainQuestionsWithoutACertificate) {
  Start(2);
  const Answer a = Get(port_, "/relay-chain-version?Version=11");
  EXPECT_EQ(a.status, 403);
  EXPECT_EQ(a.body, "Invalid existing certificate for update-client-certificate");
  EXPECT_EQ(Get(port_, "/ClientRegister?RequestType=Version").Header("x-veltro-authenticating"), "true");
}

}  // namespace
