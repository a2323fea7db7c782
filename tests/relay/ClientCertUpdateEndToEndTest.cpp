// Client certificate updates through the real VLTRelay: the relay on a
// private VLT_ROOT with its client certificate files, its parent a stand-in
// on loopback that records what it is sent. Clients on "another machine"
// connect from 127.0.0.2.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "HTTPExchange.h"
#include "RelayProcess.h"
#include "RelayTestSupport.h"
#include "StandInParent.h"
#include "foundation/streams/Codecs.h"
#include "support/TestSupport.h"

namespace {

using namespace relaytest;

constexpr const char* Remote = "127.0.0.2";

std::string Base64(const std::string& text) { return Base64Encode(ByteRange(text.data(), text.data() + text.size())); }

std::string PostRequest(const std::string& target, const std::string& body) {
  return "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

standin::ScriptedAnswer Answer(std::uint32_t status, const std::string& body, std::uint32_t times = 0) {
  standin::ScriptedAnswer answer;
  answer.status = status;
  answer.body = body;
  answer.times = times;
  answer.headers = {{"X-From-Parent", "yes"}};
  return answer;
}

class ClientCertUpdateThroughRelay : public RelayProcessTest {
 protected:
  ClientCertUpdateThroughRelay()
      : pki_(VLT_TEST_PKI_DIR), parent_("", pki_ + "/actionsite.pem", pki_ + "/actionsite.key") {
    InstallClientCertificates();
    WriteMasthead();
  }

  // The parent by name, as the key exchange's tests do: a parent named by
  // its address would be asked over HTTPS with a certificate the relay does
  // not trust.
  std::string ParentURL() const { return "http://localhost:" + std::to_string(parent_.Port()) + "/cgi-bin/x.exe"; }
  std::string PasswordsFile() const { return Storage() + "/ManualUpdateCertificatePasswords"; }

  void Start(bool authenticating) {
    WriteConfig(Setting("VLTRelay", "Comm", "Authenticating", authenticating ? "1" : "0") +
                Setting("Keystone Server", "ClientRegister", "ParentRelayURL", ParentURL()));
    RelayProcessTest::Start();
  }
  std::vector<standin::RecordedRequest> AtParent(const std::string& path) {
    std::vector<standin::RecordedRequest> found;
    for (standin::RecordedRequest& request : parent_.Requests()) {
      if (request.path == path) found.push_back(std::move(request));
    }
    return found;
  }
  // Over TLS; from `source` (nullptr: 127.0.0.1), with the test PKI's
  // certificate of that name, if any.
  HTTPAnswer Send(const std::string& request, const char* source, const std::string& certificate = "") {
    return certificate.empty()
               ? Exchange(port_, request, true, "", "", source)
               : Exchange(port_, request, true, pki_ + "/" + certificate + ".pem", pki_ + "/" + certificate + ".key",
                          source);
  }

  std::string pki_;
  standin::StandInParent parent_;
};

TEST_F(ClientCertUpdateThroughRelay, SingleTokenAndBulkUpdatesReachTheParentAsSent) {
  parent_.Answer("/update-client-certificate", Answer(200, "single certificate", 1));
  parent_.Answer("/update-client-certificate", Answer(202, "bulk certificates", 1));
  parent_.Answer("/token-update-client-certificate", Answer(200, "token certificate"));
  Start(false);

  const HTTPAnswer single = Exchange(
      port_, GetRequest("/update-client-certificate?computer-id=4711&computer-dns=pc.example&CertificateRefreshCapable=1"),
      false);
  EXPECT_EQ(single.status, 200) << single.head;
  EXPECT_EQ(single.body, "single certificate");
  EXPECT_EQ(single.Header("x-veltro-zorezazo-status"), "1");
  EXPECT_EQ(single.Header("X-From-Parent"), "") << "the parent's headers stay with the relay";

  const HTTPAnswer token = Send(
      GetRequest("/token-update-client-certificate?computer-id=4712", "Authorization: Bearer tok-4712\r\n"), Remote);
  EXPECT_EQ(token.status, 200) << token.head;
  EXPECT_EQ(token.body, "token certificate");

  const std::string body("bulk\0request\xff\r\n", 16);
  const HTTPAnswer bulk = Exchange(port_, PostRequest("/update-client-certificate?computer-id=4713&BulkExchange=1", body),
                                   true);
  EXPECT_EQ(bulk.status, 202) << bulk.head;
  EXPECT_EQ(bulk.body, "bulk certificates");
  EXPECT_EQ(bulk.Header("x-veltro-zorezazo-status"), "0");

  const HTTPAnswer bulkGet = Exchange(port_, GetRequest("/update-client-certificate?computer-id=1&BulkExchange=1"), false);
  EXPECT_EQ(bulkGet.status, 405);
  EXPECT_EQ(bulkGet.body, "Only POSTs are allowed for bulk requests");
  const HTTPAnswer anonymous = Exchange(port_, GetRequest("/client-certificate-relay"), false);
  EXPECT_EQ(anonymous.status, 400);
  EXPECT_EQ(anonymous.body, "\r\nError: no computer ID specified\r\n");

  const std::vector<standin::RecordedRequest> updates = AtParent("/update-client-certificate");
  ASSERT_EQ(updates.size(), 2u);
  EXPECT_EQ(updates[0].method, "GET");
  EXPECT_EQ(updates[0].query, "computer-id=4711&computer-dns=pc.example&CertificateRefreshCapable=1");
  EXPECT_EQ(updates[1].method, "POST");
  EXPECT_EQ(updates[1].query, "computer-id=4713&BulkExchange=1");
  EXPECT_EQ(updates[1].body, body);
  const std::vector<standin::RecordedRequest> tokens = AtParent("/token-update-client-certificate");
  ASSERT_EQ(tokens.size(), 1u);
  EXPECT_EQ(tokens[0].method, "GET");
  EXPECT_EQ(tokens[0].query, "computer-id=4712");
  EXPECT_EQ(tokens[0].Header("Authorization"), "Bearer tok-4712");

  EXPECT_EQ(Stop(), 0);
  EXPECT_FALSE(Contains(Log(), "tok-4712"));
}

TEST_F(ClientCertUpdateThroughRelay, AnAuthenticatingRelayTakesOnlyVerifiedLocalManualOrTokenClients) {
  parent_.Answer("/update-client-certificate", Answer(200, "certificate"));
  Start(true);
  const std::string update = "/update-client-certificate?computer-id=5";
  // Plain HTTP is not served, not even to this machine.
  for (const char* source : {Remote, static_cast<const char*>(nullptr)}) {
    const HTTPAnswer plain = Exchange(port_, GetRequest(update), false, "", "", source);
    EXPECT_NE(plain.status, 200) << plain.head;
  }

  const HTTPAnswer anonymous = Send(GetRequest(update), Remote);
  EXPECT_EQ(anonymous.status, 403) << anonymous.head;
  EXPECT_EQ(anonymous.body, "Manual update certificate is required");
  const HTTPAnswer noToken = Send(GetRequest("/token-update-client-certificate?computer-id=5"), Remote);
  EXPECT_EQ(noToken.status, 401);
  EXPECT_EQ(noToken.body, "Invalid token-update-client-certificate authentication");
  EXPECT_EQ(noToken.Header("WWW-Authenticate"), "Bearer realm=\"Token Client Certificate Update\"");
  const std::string manual = "/manual-update-client-certificate?computer-id=5";
  const std::string bravo = "Authorization: Basic " + Base64("tolvu:bravo") + "\r\n";
  const HTTPAnswer noPasswords = Send(GetRequest(manual, bravo), Remote);
  EXPECT_EQ(noPasswords.status, 403);
  EXPECT_EQ(noPasswords.body, "Manual update certificate is not allowed on this relay");
  EXPECT_TRUE(AtParent("/update-client-certificate").empty());

  testsupport::WriteFileBytes(PasswordsFile(), "alpha\nbravo\ncharlie\n");
  const HTTPAnswer wrong = Send(GetRequest(manual, "Authorization: Basic " + Base64("tolvu:delta") + "\r\n"), Remote);
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(wrong.body, "Invalid manual-update-client-certificate authentication");
  EXPECT_EQ(wrong.Header("WWW-Authenticate"), "Basic realm=\"Manual Client Certificate Update\"");

  // Many clients at once with one password: exactly one gets through.
  constexpr int Clients = 6;
  std::vector<HTTPAnswer> answers(Clients);
  std::vector<std::thread> threads;
  for (int i = 0; i < Clients; ++i) {
    threads.emplace_back([&, i] { answers[i] = Send(GetRequest(manual, bravo), Remote); });
  }
  for (std::thread& thread : threads) thread.join();
  int through = 0;
  for (const HTTPAnswer& answer : answers) {
    if (answer.status == 200) {
      ++through;
      EXPECT_EQ(answer.body, "certificate");
    } else {
      EXPECT_EQ(answer.status, 401) << answer.head;
    }
  }
  EXPECT_EQ(through, 1);
  EXPECT_EQ(testsupport::ReadFileBytes(PasswordsFile()), "alpha\ncharlie\n");

  // A client whose certificate the relay verifies, this machine, and a
  // client with a token are passed on.
  const HTTPAnswer verified = Send(GetRequest("/update-client-certificate?computer-id=6"), Remote, "client");
  EXPECT_EQ(verified.status, 200) << verified.head << verified.body;
  // Presenting a certificate is not enough: an expired one is not verified.
  const HTTPAnswer expired = Send(GetRequest("/update-client-certificate?computer-id=9"), Remote, "client-expired");
  EXPECT_EQ(expired.status, 403) << expired.head;
  EXPECT_EQ(expired.body, "Manual update certificate is required");
  const HTTPAnswer local = Send(GetRequest("/update-client-certificate?computer-id=7"), nullptr);
  EXPECT_EQ(local.status, 200) << local.head;
  const HTTPAnswer token = Send(
      GetRequest("/token-update-client-certificate?computer-id=8", "Authorization: Bearer tok-8\r\n"), Remote);
  EXPECT_EQ(token.status, 200) << token.head;
  const std::vector<standin::RecordedRequest> updates = AtParent("/update-client-certificate");
  ASSERT_EQ(updates.size(), 3u);
  EXPECT_EQ(updates[0].query, "computer-id=5");
  EXPECT_EQ(updates[1].query, "computer-id=6");
  EXPECT_EQ(updates[2].query, "computer-id=7");
  ASSERT_EQ(AtParent("/token-update-client-certificate").size(), 1u);

  EXPECT_EQ(Stop(), 0);
  const std::string log = Log();
  for (const std::string& secret :
       {std::string("alpha"), std::string("bravo"), std::string("delta"), Base64("tolvu:bravo"), std::string("tok-8")}) {
    EXPECT_FALSE(Contains(log, secret)) << secret;
  }
}

}  // namespace
