// A tree of two real relays, each on a loopback address of its own: the
// lower relay's parent is the upper relay, whose parent is a stand-in at the
// top. Both relays hold the test PKI's
// client certificate files, so each speaks HTTPS to its parent and each
// parent presents a certificate the deployment issued, which no system CA
// store holds. Registrations and reports climb the tree; a parent whose
// certificate comes from a foreign CA is still refused.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "HTTPExchange.h"
#include "ProcessSupport.h"
#include "RelayProcess.h"
#include "RelayTestSupport.h"
#include "StandInParent.h"
#include "settings/ConfigurationFiles.h"
#include "support/TestPKI.h"
#include "support/TestSupport.h"

namespace {

using namespace relaytest;

constexpr char kRegistrationPath[] = "/cgi-bin/zodudiveve/clientregister.exe";
constexpr char kReportPath[] = "/cgi-bin/zodudiveve/PostResults.exe";
// A client of this machine that registers through a proxy: forwarded like
// any other client's registration, at each level of the tree.
constexpr char kRegistration[] =
    "/ClientRegister?RequestType=RegisterMe&Body=4711&SequenceNumber=2&ClientVersion=11.0.1&RequiresProxy=1";

// The settings that point a relay at its parent for registrations and
// reports, with the parent as its relay-control server (so the relay counts
// it as its parent and asks it over HTTPS), reports forwarded within a
// second.
std::string ParentSettings(const std::string& parentBase) {
  return AnotherRelay::Setting("Keystone Server", "ClientRegister", "ParentRelayURL", parentBase + kRegistrationPath) +
         AnotherRelay::Setting("VLTRelay", "PostResults", "ParentRelayURL", parentBase + kReportPath) +
         AnotherRelay::Setting("VLTRelay", "PostResults", "ResultTimeLimit", "1") +
         "[Software\\Veltro\\KeystoneClient\\Settings\\Client\\__Relay_Control_Server1]\nvalue = " + parentBase +
         "\n";
}

class RelayUnderRelay : public RelayProcessTest {
 protected:
  RelayUnderRelay() : pki_(VLT_TEST_PKI_DIR) {
    address_ = RelayAddress(1);
    InstallClientCertificates();
    WriteMasthead();
  }

  // This relay with its parent at `parentBase` ("http://{address}:{port}").
  void StartUnder(const std::string& parentBase) {
    WriteConfig(ParentSettings(parentBase));
    Start();
  }

  HTTPAnswer Register() { return Exchange(Address(), GetRequest(kRegistration), false); }
  HTTPAnswer PostReport(const std::string& body) {
    return Exchange(Address(),
                    "POST /PostResults HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\n\r\n" + body,
                    false);
  }

  static std::size_t Received(standin::StandInParent& parent, const std::string& path) {
    std::size_t found = 0;
    for (const standin::RecordedRequest& request : parent.Requests())
      if (request.path == path && request.tls) ++found;
    return found;
  }

  std::string pki_;
  PrivateEnvironment environment_{root_};
};

TEST_F(RelayUnderRelay, RegistrationsAndReportsReachTheTopOverHTTPS) {
  // The top: a certificate the deployment's site certificate issued, sent
  // without its chain, as `make run PARENT=standin` has it.
  standin::StandInParent top("", pki_ + "/client.pem", pki_ + "/client.key", "", 0, kRootAddress);
  AnotherRelay upper;
  upper.address_ = RelayAddress(0);
  upper.InstallClientCertificates();
  upper.WriteMasthead();
  upper.WriteConfig(ParentSettings(top.URL()));
  upper.Start();
  StartUnder(upper.BaseURL());

  const HTTPAnswer registered = Register();
  EXPECT_EQ(registered.status, 200) << registered.head << Log() << upper.Log();
  EXPECT_EQ(registered.Header("x-veltro-clientregister-status"), "Success") << registered.head;
  EXPECT_EQ(registered.body.rfind("Success\r\n4711\r\n", 0), 0u) << registered.body;
  EXPECT_EQ(Received(top, kRegistrationPath), 1u);

  const HTTPAnswer report = PostReport("a report for the top");
  EXPECT_EQ(report.status, 200) << report.head;
  EXPECT_TRUE(EventuallyTrue([&] { return Received(top, kReportPath) != 0; })) << Log() << upper.Log();

  EXPECT_EQ(upper.Stop(), 0);
  EXPECT_EQ(Stop(), 0);
}

TEST_F(RelayUnderRelay, AParentWithAForeignCertificateIsRefused) {
  std::filesystem::create_directories(root_ / "foreign");
  testsupport::TestPKI foreign(root_ / "foreign");
  const testsupport::TestCertificate certificate = foreign.Issue("parent");
  standin::StandInParent parent("", certificate.certificate, certificate.key, "", 0, kRootAddress);
  StartUnder(parent.URL());

  const HTTPAnswer registered = Register();
  EXPECT_NE(registered.Header("x-veltro-clientregister-status"), "Success") << registered.head;
  EXPECT_TRUE(parent.Requests().empty()) << "no request passes a refused handshake";
  EXPECT_EQ(Stop(), 0);
}

}  // namespace
