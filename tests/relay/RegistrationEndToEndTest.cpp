// Registration on the real VLTRelay: started on a private VLT_ROOT with a
// signed masthead and a stand-in parent, asked over plain HTTP; the
// registration list is written to its database when the relay stops.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "HTTPExchange.h"
#include "ProcessSupport.h"
#include "RelayProcess.h"
#include "RelayTestSupport.h"
#include "StandInParent.h"
#include "deployment/DeploymentMaker.h"
#include "settings/ConfigurationFiles.h"
#include "support/TestPKI.h"
#include "support/TestSupport.h"

namespace {

using namespace relaytest;

class RelayRegistration : public RelayProcessTest {
 protected:
  // No client certificate files: the relay talks plain HTTP to its parent.
  RelayRegistration() {
    WriteMasthead();
    WriteConfig(Setting("Keystone Server", "ClientRegister", "ParentRelayURL",
                        parent_.URL("/cgi-bin/zodudiveve/clientregister.exe")) +
                Setting("Keystone Server", "ClientRegister", "UDPMessagePort", "6000"));
  }
  HTTPAnswer Get(const std::string& target, const std::string& headers = "") {
    return Exchange(port_, GetRequest(target, headers), false);
  }

  PrivateEnvironment environment_{root_};
  standin::StandInParent parent_;
};

TEST_F(RelayRegistration, AnswersEveryRequestTypeAndRecordsTheParentsSuccess) {
  Start();
  const HTTPAnswer version = Get("/ClientRegister?RequestType=version");
  EXPECT_EQ(version.status, 200);
  EXPECT_EQ(version.body, "\r\nClientRegister\r\nVersion 11.0.7.61\r\n");
  EXPECT_EQ(version.Header("Server"), "VeltroHTTPServer/11.0.7.61");
  EXPECT_EQ(version.Header("x-veltro-clientregister-version"), "11.0.7.61");
  EXPECT_EQ(version.Header("x-veltro-localrelay-version"), "11.0.7.61");
  EXPECT_EQ(version.Header("x-veltro-authenticating"), "false");
  EXPECT_FALSE(version.Header("x-corvin-site-gather-url").empty()) << version.head;
  EXPECT_EQ(version.Header("x-veltro-zorezazo-status"), "1");

  EXPECT_EQ(Get("/cgi-bin/zodudiveve/ClientRegister.exe").body,
            "\r\nError: no query parameters specified -- unknown request type\r\n");
  EXPECT_EQ(Get("/ClientRegister?RequestType=Nothing").body, "\r\nError: unknown request type\r\n");
  const HTTPAnswer computerID = Get("/ClientRegister?RequestType=GetComputerID");
  EXPECT_EQ(computerID.body, "Success\r\n0\r\n");
  EXPECT_EQ(computerID.Header("x-veltro-zorezazo-getcomputerid-result"), "0");
  const HTTPAnswer post = Exchange(port_,
                                   "POST /ClientRegister?RequestType=Version HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                   "Content-Length: 0\r\nConnection: close\r\n\r\n",
                                   false);
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(post.body, "");
  EXPECT_EQ(post.Header("x-veltro-zorezazo-status"), "0");

  // A proxied client on this machine goes to the parent like any other.
  const HTTPAnswer registered =
      Get("/ClientRegister?RequestType=RegisterMe&Body=4711&SequenceNumber=2&ClientVersion=11.0.1&RequiresProxy=1",
          "x-veltro-zorezazo-register-signature: s\r\n");
  EXPECT_EQ(registered.status, 200);
  EXPECT_EQ(registered.body, "Success\r\n4711\r\n1\r\n6000");
  EXPECT_EQ(registered.Header("x-veltro-zorezazo-computerid"), "4711,1,6000,1,0,0");
  EXPECT_EQ(registered.Header("x-veltro-clientregister-status"), "Success");
  ASSERT_EQ(parent_.Requests().size(), 1u);
  const standin::RecordedRequest forwarded = parent_.Requests()[0];
  EXPECT_EQ(forwarded.path, "/cgi-bin/zodudiveve/clientregister.exe");
  EXPECT_EQ(forwarded.query,
            "RequestType=RegisterMe60&ClientVersion=11.0.1&Body=4711&SequenceNumber=2&RequiresProxy=1&"
            "x-veltro-zorezazo-register-ad-id=");
  EXPECT_EQ(forwarded.Header("x-veltro-zorezazo-register-signature"), "s");

  EXPECT_EQ(Get("/ClientRegister?RequestType=IsDescendant&ComputerID=4711").body, "Success\r\ntrue\r\n");
  EXPECT_EQ(Get("/relay-chain-version?Version=12").status, 501);
  EXPECT_EQ(Get("/relay-chain-version?Version=11.0.7").status, 200);
  EXPECT_EQ(parent_.Requests().back().path, "/relay-chain-version");

  EXPECT_EQ(Stop(), 0);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((Storage() + "/ClientRegisterData/registrationlist.db").c_str(), &db), SQLITE_OK);
  std::string row;
  sqlite3_exec(
      db, "select ComputerID || '|' || IsProxyDevice || '|' || IPAddress from COMPUTER_REGISTRATIONS",
      [](void* out, int, char** v, char**) {
        *static_cast<std::string*>(out) = v[0];
        return 0;
      },
      &row, nullptr);
  sqlite3_close(db);
  EXPECT_EQ(row, "4711|1|127.0.0.1");
}

TEST_F(RelayRegistration, ABulkRegistrationReachesTheParentAsOnePostAndRecordsBothComputers) {
  Start();
  const auto entry = [](const std::string& body, const std::string& signature) {
    return "{\"headers\":[{\"first\":\"x-veltro-zorezazo-register-signature\",\"second\":\"" + signature +
           "\"}],\"query\":[{\"first\":\"Body\",\"second\":\"" + body +
           "\"},{\"first\":\"RequestType\",\"second\":\"RegisterMe60\"}]}";
  };
  const std::string document = "{\"clientData\":[" + entry("5001", "a") + "," + entry("5002", "b") + "]}";
  const HTTPAnswer answer = Exchange(port_,
                                     "POST /cgi-bin/zodudiveve/BulkClientRegister.exe HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                     "Content-Length: " + std::to_string(document.size()) +
                                         "\r\nConnection: close\r\n\r\n" + document,
                                     false);
  EXPECT_EQ(answer.status, 200) << answer.head;
  EXPECT_EQ(answer.Header("Content-Type"), "application/json");
  EXPECT_EQ(answer.body, "{\"bodies\":[\"Success\\r\\n5001\\r\\n1\\r\\n52311\\r\\n\","
                         "\"Success\\r\\n5002\\r\\n1\\r\\n52311\\r\\n\"]}");

  const std::vector<standin::RecordedRequest> requests = parent_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, "/cgi-bin/zodudiveve/BulkClientRegister.exe");
  for (const char* expected : {"\"second\":\"5001\"", "\"second\":\"5002\"", "\"second\":\"a\"", "\"second\":\"b\""})
    EXPECT_NE(requests[0].body.find(expected), std::string::npos) << requests[0].body;

  for (const char* id : {"5001", "5002"})
    EXPECT_EQ(Get(std::string("/ClientRegister?RequestType=IsDescendant&ComputerID=") + id).body,
              "Success\r\ntrue\r\n")
        << id;
  // The batch came from this machine, yet the relay keeps its own identity.
  EXPECT_EQ(Get("/ClientRegister?RequestType=GetComputerID").body, "Success\r\n0\r\n");
}

}  // namespace
