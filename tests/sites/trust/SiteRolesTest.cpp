/*
 * Checks how site roles are written into and read from certificate extensions, which chains count
 * as an administrator's, and how the issuer of a role certificate is found and verified. The
 * extension tests compare this code's output with certificates the test PKI wrote on its own, so
 * an encoding that merely agrees with itself would not pass. The issuer test grows one set of
 * certificates step by step, so its order matters: first the search alone, then verification once
 * the registrar has been added.
 */
#include "sites/trust/SiteRoles.h"

#include <openssl/x509.h>

#include <gtest/gtest.h>

#include <string>

#include "crypto/CryptoTestSupport.h"
#include "crypto/TestPKIFiles.h"
#include "crypto/x509/Certificates.h"
#include "crypto/revocation/RevocationStore.h"
#include "crypto/x509/X509Stores.h"

namespace site_roles_test {

namespace {

using testsupport::PKICertificate;

class SiteRoles : public ::testing::Test {
 protected:
  void SetUp() override { testsupport::EnsureCryptoSetUp(); }
  // The revocation store is shared by the whole process, so it is left empty for the tests that
  // follow.
  void TearDown() override { RevocationStore::Instance().Clear(); }
};

// With a null output pointer OpenSSL allocates the buffer itself, so it must go back through
// OPENSSL_free once the bytes are copied. The string is given a length because DER may contain
// zero bytes.
std::string ExtensionDER(X509_EXTENSION* extension) {
  unsigned char* der = nullptr;
  const int length = i2d_X509_EXTENSION(extension, &der);
  std::string bytes(reinterpret_cast<char*>(der), static_cast<std::size_t>(length));
  OPENSSL_free(der);
  return bytes;
}

TEST_F(SiteRoles, RoleExtensionsAsTheDeploymentWritesThem) {
  // The test PKI writes its role extensions independently of this code.
  X509Ptr owner = PKICertificate("custom-site-owner");
  X509Ptr user = PKICertificate("custom-site-user");
  const SiteRole ownerRole = SiteRole::Owner("TestCustomSite");
  const SiteRole userRole = SiteRole::User("TestCustomSite");
  EXPECT_TRUE(ownerRole.IsOwner());
  EXPECT_FALSE(ownerRole.IsUser());
  EXPECT_TRUE(HasRoleExtensionValue(owner.get(), ownerRole));
  EXPECT_FALSE(HasRoleExtensionValue(owner.get(), userRole));
  EXPECT_TRUE(HasRoleExtensionValue(user.get(), userRole));
  // The site name must match as a whole: neither a changed last letter nor an added blank is
  // tolerated.
  EXPECT_FALSE(HasRoleExtensionValue(owner.get(), SiteRole::Owner("TestCustomSitf")));
  EXPECT_FALSE(HasRoleExtensionValue(owner.get(), SiteRole::Owner("TestCustomSite ")));
  EXPECT_FALSE(HasRoleExtensionValue(PKICertificate("operator-admin").get(), ownerRole));

  X509ExtensionPtr made = MakeRoleExtension(ownerRole);
  // Searching from -1 starts at the first extension, and a negative result means that there is
  // none. The assertion below keeps such a result from being used as an index.
  const int position = X509_get_ext_by_NID(owner.get(), ownerRole.nid, -1);
  ASSERT_GE(position, 0);
  // Comparing the full encoding covers the identifier and the critical flag as well as the value.
  EXPECT_EQ(ExtensionDER(made.get()), ExtensionDER(X509_get_ext(owner.get(), position)));

  // Works on a copy, as adding the extension changes the certificate it is given.
  X509Ptr fresh = DuplicateX509(PKICertificate("operator-master").get());
  AddRoleExtension(fresh.get(), userRole);
  EXPECT_TRUE(HasRoleExtensionValue(fresh.get(), userRole));
}

TEST_F(SiteRoles, AdministratorChains) {
  auto chain = [](std::initializer_list<const char*> names) {
    X509StackPtr stack = NewX509Stack();
    for (const char* n : names) X509Stack::Push(stack.get(), PKICertificate(n).get());
    return stack;
  };
  EXPECT_TRUE(IsAdministratorChain(chain({"actionsite", "actionsite-registrar-sha256", "root-sha256"}).get()));
  EXPECT_TRUE(IsAdministratorChain(
      chain({"operator-admin", "actionsite", "actionsite-registrar-sha256", "root-sha256"}).get()));
  // No "Type:" field counts as an administrator too.
  EXPECT_TRUE(IsAdministratorChain(chain({"client", "actionsite", "actionsite-registrar-sha256", "root-sha256"}).get()));
  EXPECT_FALSE(IsAdministratorChain(
      chain({"operator-master", "actionsite", "actionsite-registrar-sha256", "root-sha256"}).get()));
  // The root must be part of the chain: the same site and registrar are accepted above when the
  // root follows them.
  EXPECT_FALSE(IsAdministratorChain(chain({"actionsite", "actionsite-registrar-sha256"}).get()));
  EXPECT_FALSE(IsAdministratorChain(nullptr));
}

TEST_F(SiteRoles, RoleCertificateIssuerIsFoundAmongTheMessageCertificates) {
  // The real issuer is put last, behind an operator and the site, so taking the first certificate
  // of the set would fail.
  X509StackPtr set = NewX509Stack();
  for (const char* n : {"operator-master", "actionsite", "operator-admin"})
    X509Stack::Push(set.get(), PKICertificate(n).get());
  X509Ptr role = PKICertificate("role-owner-by-admin");
  X509* issuer = FindRoleCertificateIssuer(role.get(), set.get());
  ASSERT_NE(issuer, nullptr);
  // The file is loaded again as a separate object, so the contents are compared and not the
  // pointers.
  EXPECT_EQ(X509_cmp(issuer, PKICertificate("operator-admin").get()), 0);
  EXPECT_EQ(FindRoleCertificateIssuer(PKICertificate("role-owner-by-master").get(), NewX509Stack().get()), nullptr);

  // The issuer's chain is verified to the store.
  X509StorePtr store = NewX509Store();
  AddCertificateToStoreOnce(store.get(), PKICertificate("root-sha256").get());
  // The registrar is the link between the action site and the root; the search above did not need
  // it, but the verification does.
  X509Stack::Push(set.get(), PKICertificate("actionsite-registrar-sha256").get());
  X509StackPtr issuerChain = VerifyRoleCertificateIssuer(role.get(), set.get(), store.get());
  ASSERT_TRUE(issuerChain);
  // Four certificates: operator-admin, the action site, its registrar and the root taken from the
  // store.
  EXPECT_EQ(sk_X509_num(issuerChain.get()), 4);
  X509StorePtr other = NewX509Store();
  AddCertificateToStoreOnce(other.get(), PKICertificate("root-sha384").get());
  // The issuer is still found in the set, but its chain does not end at the SHA-384 root, and that
  // is reported by an exception, not by an empty result.
  EXPECT_ANY_THROW(VerifyRoleCertificateIssuer(role.get(), set.get(), other.get()));
}

}  // namespace

}  // namespace site_roles_test
