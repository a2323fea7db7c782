// An authenticating VLTRelay: a computer on "another machine" (127.0.0.2)
// is served only with a verified certificate that names a computer
// registered below the relay. The parent is a stand-in that accepts every
// registration.
#include <gtest/gtest.h>

#include <string>

#include "HTTPExchange.h"
#include "RelayProcess.h"
#include "RelayTestSupport.h"
#include "StandInParent.h"
#include "support/TestSupport.h"

namespace {

using namespace relaytest;

constexpr const char* OtherMachine = "127.0.0.2";
// The ID the test PKI's "client-computer" certificate names.
constexpr const char* CertifiedComputer = "4242";

class AuthenticatingRelay : public RelayProcessTest {
 protected:
  AuthenticatingRelay() : pki_(VLT_TEST_PKI_DIR) {
    InstallClientCertificates();
    WriteMasthead();
    WriteConfig(Setting("VLTRelay", "Comm", "Authenticating", "1") +
                // The parent by name: named by its address, an authenticating
                // relay asks it over HTTPS.
                Setting("Keystone Server", "ClientRegister", "ParentRelayURL",
                        "http://localhost:" + std::to_string(parent_.Port()) + "/cgi-bin/zodudiveve/clientregister.exe"));
  }

  // Over TLS from 127.0.0.2 with the test PKI's certificate of that name
  // (empty: none).
  HTTPAnswer Send(const std::string& target, const std::string& certificate) {
    return certificate.empty() ? Exchange(port_, GetRequest(target), true, "", "", OtherMachine)
                               : Exchange(port_, GetRequest(target), true, pki_ + "/" + certificate + ".pem",
                                          pki_ + "/" + certificate + ".key", OtherMachine);
  }

  std::string pki_;
  standin::StandInParent parent_;
};

TEST_F(AuthenticatingRelay, ServesACertifiedComputerOnceItIsRegisteredBelowIt) {
  Start();
  const std::string masthead = testsupport::ReadFileBytes(Masthead());
  struct Case {
    const char* certificate;
    // Before the computer registers, and after (0: the connection closed
    // without an answer).
    int before;
    int after;
  };
  const Case cases[] = {
      {"client-computer", 403, 200},
      // Verified, but naming no computer.
      {"client", 0, 0},
      {"", 403, 403},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.certificate);
    EXPECT_EQ(Send("/masthead", c.certificate).status, c.before);
  }

  const HTTPAnswer registered =
      Send(std::string("/ClientRegister?RequestType=RegisterMe&Body=") + CertifiedComputer +
               "&SequenceNumber=1&ClientVersion=11.0.1",
           "client-computer");
  ASSERT_EQ(registered.Header("x-veltro-clientregister-status"), "Success") << registered.head << registered.body;

  for (const Case& c : cases) {
    SCOPED_TRACE(c.certificate);
    const HTTPAnswer answer = Send("/masthead", c.certificate);
    EXPECT_EQ(answer.status, c.after) << answer.head;
    if (c.after == 200) {
      EXPECT_EQ(answer.body, masthead);
    }
  }
  EXPECT_EQ(Stop(), 0);
}

}  // namespace
