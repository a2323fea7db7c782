#include "crypto/revocation/IndirectRevocationPolicies.h"

#include <openssl/x509.h>

#include <gtest/gtest.h>

#include "crypto/CryptoTestSupport.h"
#include "crypto/TestPKIFiles.h"
#include "crypto/revocation/RevocationStore.h"
#include "crypto/x509/X509Stores.h"

namespace {

using testsupport::PKICertificate;

class IndirectRevocationPolicies : public ::testing::Test {
 protected:
  void SetUp() override { testsupport::EnsureCryptoSetUp(); }
  void TearDown() override { RevocationStore::Instance().Clear(); }
};

// The client-certificate check: a list signed by a certificate that chains
// to the trusted store revokes the certificates it names indirectly.
TEST_F(IndirectRevocationPolicies, IndirectlyRevokedClientCertificate) {
  X509StorePtr trusted = NewX509Store();
  AddCertificateToStoreOnce(trusted.get(), PKICertificate("root-sha256").get());
  X509StorePtr elsewhere = NewX509Store();
  AddCertificateToStoreOnce(elsewhere.get(), PKICertificate("root-sha384").get());
  X509Ptr revoked = PKICertificate("operator-indirect");
  EXPECT_FALSE(IsIndirectlyRevokedByStore(revoked.get(), trusted.get()));

  X509StackPtr signer = NewX509Stack();
  X509Stack::Push(signer.get(), PKICertificate("actionsite").get());
  RevocationStore::Instance().AddCRL(testsupport::PKIRevocationList("indirect").get(), signer.get());
  EXPECT_TRUE(IsIndirectlyRevokedByStore(revoked.get(), trusted.get()));
  ComputersRevokedPolicy policy(trusted.get());
  EXPECT_THROW(CheckCertificateNotIndirectlyRevoked(RevocationStore::Instance(), revoked.get(), policy),
               CertificateIndirectlyRevoked);
  // A signer outside the store revokes nothing; nor does the list name others.
  EXPECT_FALSE(IsIndirectlyRevokedByStore(revoked.get(), elsewhere.get()));
  EXPECT_FALSE(IsIndirectlyRevokedByStore(PKICertificate("operator-master").get(), trusted.get()));
  // A list whose supporting certificates lack its signer is ignored.
  EXPECT_FALSE(policy.AcceptsRevocationList(PKICertificate("encryption").get(),
                                            testsupport::PKIRevocationList("encryption-revoked-unsupported").get()));
  EXPECT_TRUE(policy.AcceptsRevocationList(PKICertificate("encryption").get(),
                                           testsupport::PKIRevocationList("encryption-revoked-by-site").get()));
}

}  // namespace
