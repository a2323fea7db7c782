#include "sites/masthead/EncryptionCertificate.h"

#include <gtest/gtest.h>

#include <openssl/x509.h>

#include <cstdlib>
#include <string>

#include "crypto/x509/Certificates.h"
#include "sites/masthead/MastheadLocation.h"
#include "crypto/revocation/RevocationStore.h"
#include "crypto/TestPKIFiles.h"
#include "deployment/DeploymentMaker.h"
#include "platform/locations/FileLocation.h"
#include "support/TestSupport.h"

namespace {

using testsupport::PKICertificate;

std::string MastheadWithPart(const std::string& part) {
  deployment::MastheadOptions options;
  options.pkiDirectory = VLT_TEST_PKI_DIR;
  options.encryptionCertificatePart = part;
  return deployment::MakeMasthead(options);
}

std::string EncryptionPEM() { return testsupport::ReadFileBytes(testsupport::PKIFile("encryption.pem")); }

void AddList(const std::string& list, const std::string& signer) {
  X509StackPtr trusted = NewX509Stack();
  X509Stack::Push(trusted.get(), PKICertificate(signer).get());
  RevocationStore::Instance().AddCRL(testsupport::PKIRevocationList(list).get(), trusted.get());
}

class EncryptionCertificate : public ::testing::Test {
 protected:
  void TearDown() override {
    RevocationStore::Instance().Clear();
    ::unsetenv("VLTClientActionMastheadPath");
  }
};

TEST_F(EncryptionCertificate, TheMastheadsPartIsHandedOut) {
  Masthead masthead;
  X509Ptr certificate = GetEncryptionCertificate(MastheadWithPart(EncryptionPEM()), masthead);
  ASSERT_TRUE(certificate);
  EXPECT_EQ(X509_cmp(certificate.get(), PKICertificate("encryption").get()), 0);
  EXPECT_EQ(masthead.Headers.SiteName.View(), "actionsite");
}

TEST_F(EncryptionCertificate, MissingOrBrokenPart) {
  Masthead masthead;
  EXPECT_THROW(GetEncryptionCertificate(MastheadWithPart(""), masthead), NoEncryptionCertificateFound);
  // The masthead itself was verified and read before.
  EXPECT_EQ(masthead.Headers.SiteName.View(), "actionsite");
  EXPECT_EQ(masthead.Signatures.AcceptedChainCount(), 1u);
  EXPECT_THROW(GetEncryptionCertificate(MastheadWithPart("not a certificate")), PEMReadX509Failed);
  // A masthead whose signature fails hands out nothing.
  std::string altered = MastheadWithPart(EncryptionPEM());
  altered[altered.find("Test deployment site masthead.")] = 't';
  EXPECT_THROW(GetEncryptionCertificate(altered), NoAuthorizedSignature);
}

TEST_F(EncryptionCertificate, OnlyTheSiteCertificateMayRevokeItIndirectly) {
  const std::string text = MastheadWithPart(EncryptionPEM());
  struct Case {
    const char* list;
    const char* signer;
    bool revoked;
  };
  const Case cases[] = {
      {"encryption-revoked-by-operator", "operator-admin", false},
      {"encryption-revoked-unsupported", "actionsite", false},
      {"encryption-revoked-by-site", "actionsite", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.list);
    RevocationStore::Instance().Clear();
    AddList(c.list, c.signer);
    if (c.revoked) {
      EXPECT_THROW(GetEncryptionCertificate(text), CertificateIndirectlyRevoked);
    } else {
      EXPECT_TRUE(GetEncryptionCertificate(text));
    }
  }
}

TEST_F(EncryptionCertificate, ActionMastheadFile) {
  testsupport::ScratchDirectory dir;
  const std::string path = dir / "actionsite.afxm";
  ::setenv("VLTClientActionMastheadPath", path.c_str(), 1);
  testsupport::WriteFileBytes(path, MastheadWithPart(EncryptionPEM()));
  X509Ptr certificate = GetMastheadEncryptionCertificate();
  ASSERT_TRUE(certificate);
  EXPECT_EQ(X509_cmp(certificate.get(), PKICertificate("encryption").get()), 0);
  // Read afresh each time: without the part there is none.
  testsupport::WriteFileBytes(path, MastheadWithPart(""));
  EXPECT_FALSE(GetMastheadEncryptionCertificate());
  ::unsetenv("VLTClientActionMastheadPath");
  EXPECT_THROW(GetMastheadEncryptionCertificate(), UnknownMastheadLocation);
}

}  // namespace
