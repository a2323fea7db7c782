// Device deletions and signature checks through the real VLTRelay: the relay
// on a private VLT_ROOT with its client certificate files (so it speaks
// HTTPS), its parent a stand-in on loopback that records what it is sent.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "HTTPExchange.h"
#include "RelayProcess.h"
#include "RelayTestSupport.h"
#include "StandInParent.h"
#include "support/TestPKI.h"
#include "support/TestSupport.h"

namespace device_forwarding_end_to_end_test {

namespace {

using namespace relaytest;

std::string PostRequest(const std::string& target, const std::string& body) {
  return "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

class DeviceForwardingThroughRelay : public RelayProcessTest {
 protected:
  DeviceForwardingThroughRelay()
      : pki_(VLT_TEST_PKI_DIR), parent_("", pki_ + "/actionsite.pem", pki_ + "/actionsite.key") {
    InstallClientCertificates();
    WriteMasthead();
  }

  // The parent by name: a parent named by the address 127.0.0.1 would be
  // asked over HTTPS once the relay has client certificates.
  void Start() {
    WriteConfig(Setting("Keystone Server", "ClientRegister", "ParentRelayURL",
                        "http://localhost:" + std::to_string(parent_.Port()) + "/cgi-bin/register.exe?x=1"));
    RelayProcessTest::Start();
  }
  std::vector<standin::RecordedRequest> AtParent(const std::string& path) {
    std::vector<standin::RecordedRequest> found;
    for (standin::RecordedRequest& request : parent_.Requests())
      if (request.path == path) found.push_back(std::move(request));
    return found;
  }

  std::string pki_;
  standin::StandInParent parent_;
};

TEST_F(DeviceForwardingThroughRelay, ASignatureCheckOverPlainHTTPReachesTheParent) {
  standin::ScriptedAnswer valid;
  valid.body = "signature valid";
  parent_.Answer("/check-signature", valid);
  Start();
  const std::string body("signed\0bytes\xff", 13);
  const HTTPAnswer answer = Exchange(port_, PostRequest("/check-signature", body), false);
  EXPECT_EQ(answer.status, 200) << answer.head;
  EXPECT_EQ(answer.body, "signature valid");
  const auto sent = AtParent("/check-signature");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].query, "x=1");
  EXPECT_EQ(sent[0].body, body);
  const HTTPAnswer get = Exchange(port_, GetRequest("/check-signature"), false);
  EXPECT_EQ(get.status, 405);
  EXPECT_EQ(get.body, "Only POSTs are allowed");
  EXPECT_EQ(Stop(), 0);
}

TEST_F(DeviceForwardingThroughRelay, ADeletionNeedsHTTPSAndTheClientsCertificate) {
  Start();
  const HTTPAnswer plain = Exchange(port_, PostRequest("/DeleteExpiredDevices", "ids"), false);
  EXPECT_EQ(plain.status, 301) << plain.head;
  EXPECT_EQ(plain.Header("Location"), "https://127.0.0.1/DeleteExpiredDevices");
  const HTTPAnswer anonymous = Exchange(port_, PostRequest("/DeleteExpiredDevices", "ids"), true);
  EXPECT_EQ(anonymous.status, 403) << anonymous.head;
  EXPECT_EQ(anonymous.body, "Invalid certificate");
  const HTTPAnswer verified = Exchange(port_, PostRequest("/DeleteExpiredDevices", "ids"), true,
                                       pki_ + "/client.pem", pki_ + "/client.key");
  // The verified client passes; the deletion then goes to the configured
  // parent over https. Named "localhost" while no relay-control server is
  // configured, the stand-in does not count as the relay's parent, so only
  // the system's CA certificates could vouch for it, and they do not: the
  // refused certificate is what the client is told.
  EXPECT_EQ(verified.status, 500) << verified.head;
  EXPECT_EQ(verified.body.rfind("DeleteExpiredDevices: Unable to forward delete device request: ", 0), 0u)
      << verified.body;
  EXPECT_NE(verified.body.find("certificate"), std::string::npos) << verified.body;
  EXPECT_TRUE(AtParent("/DeleteExpiredDevices").empty());
  EXPECT_EQ(Stop(), 0);
}

}  // namespace

}  // namespace device_forwarding_end_to_end_test
