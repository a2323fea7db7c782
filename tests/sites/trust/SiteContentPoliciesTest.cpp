/*
 * Signs sample content with certificates of the test PKI and checks which signers the file list
 * and custom site policies accept, and with which exception they refuse the others. A test
 * describes a signature as a Signing, passes it through Sign, and lets Judge run a policy on the
 * result; Judge yields an empty string for acceptance and the exception's type name for a refusal.
 * The fixture loads a fresh masthead for each test, and a file list policy has to be given it
 * before judging. Revocation lists go into a process-wide store, so they are cleared after each
 * test.
 */
#include "sites/trust/SiteContentPolicies.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <string>
#include <typeinfo>
#include <vector>

#include "sites/SignedContentSupport.h"
#include "crypto/x509/Certificates.h"
#include "crypto/digests/HashAlgorithms.h"
#include "crypto/revocation/RevocationStore.h"
#include "crypto/pkcs7/SignerAttributes.h"
#include "crypto/x509/X509VerifyErrors.h"
#include "deployment/DeploymentMaker.h"

namespace site_content_policies_test {

namespace {

using sitetest::Judge;
using sitetest::Sign;
using sitetest::Signing;
using testsupport::PKICertificate;

// The certificates that link a signer issued by the action site to the root: the site's own and
// its registrar's. The root is left out, as it has to come from the policy's trust store.
const std::vector<std::string> kBelowSite = {"actionsite", "actionsite-registrar-sha256"};

// The first list is taken by value, so kBelowSite itself stays unchanged for the next case.
std::vector<std::string> With(std::vector<std::string> names, const std::vector<std::string>& more) {
  names.insert(names.end(), more.begin(), more.end());
  return names;
}

// The expected Judge result for a refusal with exception type T. The name has the implementation's
// own form, but it contains the class name, which is why some tests can search for
// "X509VerifyError" inside a result.
template <class T>
std::string Refusal() {
  return typeid(T).name();
}

// Adds a revocation list of the test PKI to the process-wide store, trusted
// through the PKI certificate that signed it.
void AddList(const std::string& list, const std::string& signer) {
  // The signer is trusted for this one AddCRL call. Whether a policy later honours the list is a
  // separate question, which the role revocation test makes use of.
  X509StackPtr trusted = NewX509Stack();
  X509Stack::Push(trusted.get(), PKICertificate(signer).get());
  RevocationStore::Instance().AddCRL(testsupport::PKIRevocationList(list).get(), trusted.get());
}

class SiteContentPolicies : public ::testing::Test {
 protected:
  void SetUp() override {
    deployment::MastheadOptions options;
    options.pkiDirectory = VLT_TEST_PKI_DIR;
    masthead.LoadFromData(deployment::MakeMasthead(options), ActionSiteMastheads);
    // Without an accepted chain the masthead would trust no site, and the tests that expect a
    // refusal could pass for the wrong reason.
    ASSERT_EQ(masthead.Signatures.AcceptedChainCount(), 1u);
  }
  // A list left behind would still revoke operator-revoked or a role certificate in whichever test
  // runs next in this process.
  void TearDown() override { RevocationStore::Instance().Clear(); }

  Masthead masthead;
};

TEST_F(SiteContentPolicies, ActionSiteFileListsNeedAnAuthorizedSigner) {
  // Read from the certificate, so the operator number in the cases matches even if the test PKI is
  // generated again with other serials.
  const std::uint32_t masterSerial =
      static_cast<std::uint32_t>(GetSerialNumber(PKICertificate("operator-master").get()));
  struct Case {
    const char* name;
    Signing signing;
    std::uint32_t operatorNumber;
    // Kept apart from the number, so that "no operator number" does not have to be expressed
    // through a special value such as 0.
    bool hasOperatorNumber;
    std::string expected;
  };
  // The same signer, operator-master, appears three times: refused without an operator number,
  // accepted when the number equals its certificate's serial, and refused when the number is one
  // higher. The number alone decides between these outcomes.
  const std::vector<Case> cases = {
      {"the site certificate itself", {"actionsite", {"actionsite-registrar-sha256"}}, 0, false, ""},
      {"an administrator", {"operator-admin", kBelowSite}, 0, false, ""},
      {"an operator of another type", {"operator-master", kBelowSite}, 0, false,
       Refusal<FileListSignatureAuthorizationDenied>()},
      {"the operator of the operator site", {"operator-master", kBelowSite}, masterSerial, true, ""},
      {"another operator's number", {"operator-master", kBelowSite}, masterSerial + 1, true,
       Refusal<FileListSignatureAuthorizationDenied>()},
      // Verifies (the built-in SHA-384 root is trusted) but is another site.
      {"another site's certificate", {"repositorysite", {"repository-registrar"}}, 0, false,
       Refusal<CertificateNotAuthorizedToPublish>()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The first argument is true where the signer must be authorized by the action site, the next
    // two give the operator number and whether there is one, and the last two switch on the checks
    // of the signed attributes.
    FileListSignaturePolicy policy(true, c.operatorNumber, c.hasOperatorNumber, false, "");
    policy.SetMasthead(masthead);
    EXPECT_EQ(Judge(Sign(c.signing), policy), c.expected);
  }
}

TEST_F(SiteContentPolicies, RevokedSignerIsRefused) {
  // The list is issued by the action site's certificate, which also issued the operators, so it
  // applies to them.
  AddList("actionsite", "actionsite");
  FileListSignaturePolicy policy(true, 0, false, false, "");
  policy.SetMasthead(masthead);
  EXPECT_EQ(Judge(Sign({"operator-revoked", kBelowSite}), policy), Refusal<CertificateRevoked>());
  // The same path and policy with an operator that is not on the list, which shows that the
  // refusal above comes from the list and not from the chain.
  EXPECT_EQ(Judge(Sign({"operator-admin", kBelowSite}), policy), "");
}

TEST_F(SiteContentPolicies, OtherSitesAcceptPartialChainsUpToTheSiteCertificate) {
  // With false as the first argument the signer needs no authorization from the action site:
  // operator-master is accepted here although it is not an administrator.
  FileListSignaturePolicy policy(false, 7, true, false, "");
  policy.SetMasthead(masthead);
  // No certificates carried: the chain ends at the trusted site certificate.
  EXPECT_EQ(Judge(Sign({"operator-master", {}}), policy), "");
  // Another deployment's site does not reach the store at all.
  EXPECT_NE(Judge(Sign({"repositorysite", {"repository-registrar"}}), policy).find("X509VerifyError"),
            std::string::npos);
  // Without the masthead the store is empty: nothing verifies.
  policy.ClearMasthead();
  // The policy object is reused on purpose: clearing the masthead must also take away the trust it
  // brought, so even an administrator with a full path fails.
  EXPECT_NE(Judge(Sign({"operator-admin", kBelowSite}), policy).find("X509VerifyError"), std::string::npos);
}

// Signs as an administrator throughout, so the signer itself would be accepted and the outcome
// depends on the signed attributes alone.
TEST_F(SiteContentPolicies, SignedAttributesAreCheckedBeforeTheSigner) {
  struct Case {
    const char* name;
    bool checkAction;
    const char* intendedSite;
    Signing signing;
    std::string expected;
  };
  // The variants are copied from one another and differ in one property each, so a changed outcome
  // can be traced to that property.
  Signing otherSite{"operator-admin", kBelowSite};
  otherSite.intendedSite = "opsite1";
  Signing thisSite = otherSite;
  thisSite.intendedSite = "actionsite";
  Signing denied{"operator-admin", kBelowSite};
  denied.actionAuthorized = false;
  Signing allowed = denied;
  allowed.actionAuthorized = true;
  Signing deniedAsInteger = denied;
  // The same denial, but encoded as an integer instead of the type the policy reads.
  deniedAsInteger.actionAuthorizedAsInteger = true;
  // An attribute refuses content only when it is present, readable and checked. A missing intended
  // site or authorization passes, and so does an authorization of another type, which counts as
  // absent.
  const std::vector<Case> cases = {
      {"intended for another site", false, "actionsite", otherSite, Refusal<IntendedSiteDoesNotMatch>()},
      {"intended for this site", false, "actionsite", thisSite, ""},
      {"no intended site", false, "actionsite", {"operator-admin", kBelowSite}, ""},
      // Without an intended site to check, the attribute does not matter.
      {"intended site not checked", false, "", otherSite, ""},
      {"action authorization denied", true, "", denied, Refusal<ActionAuthorizationDenied>()},
      {"action authorization granted", true, "", allowed, ""},
      {"action authorization absent", true, "", {"operator-admin", kBelowSite}, ""},
      {"action authorization of another type", true, "", deniedAsInteger, ""},
      {"action authorization not checked", false, "", denied, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FileListSignaturePolicy policy(true, 0, false, c.checkAction, c.intendedSite);
    policy.SetMasthead(masthead);
    EXPECT_EQ(Judge(Sign(c.signing), policy), c.expected);
  }
}

TEST_F(SiteContentPolicies, TheBuiltInSHA384AnchorsAreAddedOnlyWithoutTheirRegistrar) {
  // The masthead's one chain runs through the SHA-256 registrar, so it has no registrar for
  // SHA-384. That gap is the condition for adding the built-in anchors below.
  EXPECT_TRUE(masthead.HasRegistrarForDigest(DigestNID::SHA256));
  EXPECT_FALSE(masthead.HasRegistrarForDigest(DigestNID::SHA384));
  EXPECT_FALSE(masthead.HasRegistrarForDigest(DigestNID::SHA1));
  EXPECT_FALSE(masthead.HasRegistrarForDigest(DigestNID::MD5));
  FileListSignaturePolicy required(true, 0, false, false, "");
  required.SetMasthead(masthead);
  // Both the registrar and the root are expected, so a SHA-384 chain can end at either one.
  EXPECT_TRUE(X509StoreContainsCertificate(required.TrustStore(), PKICertificate("actionsite-registrar-sha384").get()));
  EXPECT_TRUE(X509StoreContainsCertificate(required.TrustStore(), PKICertificate("root-sha384").get()));
  // The masthead is the same and still lacks the registrar, but a policy that does not require the
  // action site's authorization gets no built-in anchor.
  FileListSignaturePolicy optional(false, 0, false, false, "");
  optional.SetMasthead(masthead);
  EXPECT_FALSE(X509StoreContainsCertificate(optional.TrustStore(), PKICertificate("root-sha384").get()));
}

TEST_F(SiteContentPolicies, NoMastheadMeansNoSigner) {
  // A policy that trusts the signer's root but has no masthead to ask.
  FileListSignaturePolicy policy(true, 0, false, false, "");
  // Trusting the root lets the chain verify, so the refusal must come from the missing masthead
  // and not from an X509VerifyError before it.
  policy.AddTrustedCertificate(PKICertificate("root-sha256").get());
  EXPECT_EQ(Judge(Sign({"operator-admin", kBelowSite}), policy), Refusal<NoMastheadSignatureAvailable>());
}

TEST_F(SiteContentPolicies, PublishAuthorizationByChainLength) {
  // Builds a stack with the signer first and the root last. The returned pointer owns the stack
  // and lives to the end of the calling expression, long enough for the get() passed to the check.
  auto chain = [](const std::vector<std::string>& names) {
    X509StackPtr stack = NewX509Stack();
    for (const auto& n : names) X509Stack::Push(stack.get(), PKICertificate(n).get());
    return stack;
  };
  struct Case {
    std::vector<std::string> names;
    bool expected;
  };
  // A full chain of three is the site itself and one of four is a signer directly below it; both
  // may publish. With five certificates the signer is one step too far away, and a lone root names
  // no site.
  const std::vector<Case> cases = {
      {{"actionsite", "actionsite-registrar-sha256", "root-sha256"}, true},
      {{"operator-admin", "actionsite", "actionsite-registrar-sha256", "root-sha256"}, true},
      {{"role-owner-by-admin", "operator-admin", "actionsite", "actionsite-registrar-sha256", "root-sha256"}, false},
      {{"root-sha256"}, false},
      // Partial chains: the site certificate (with its gather URL) at either end.
      {{"operator-master", "actionsite"}, true},
      {{"actionsite", "actionsite-registrar-sha256"}, true},
      {{"role-owner-by-admin", "operator-admin"}, false},
      {{"repositorysite", "repository-registrar", "root-sha384"}, false},
  };
  for (const Case& c : cases) {
    // Names the case by its signer and the number of certificates above it, for example
    // "operator-admin +3" for the chain of four.
    SCOPED_TRACE(c.names.front() + " +" + std::to_string(c.names.size() - 1));
    EXPECT_EQ(masthead.IsAuthorizedToPublish(chain(c.names).get()), c.expected);
  }
  // The checking form refuses by an exception where the asking form returns false.
  EXPECT_THROW(masthead.CheckAuthorizedToPublish(chain({"root-sha256"}).get()), CertificateNotAuthorizedToPublish);
  // The very chain that is accepted first above is refused by an empty masthead, so the answer
  // depends on the masthead's site and not on the chain's shape.
  EXPECT_FALSE(Masthead().IsAuthorizedToPublish(chain({"actionsite", "actionsite-registrar-sha256", "root-sha256"}).get()));
}

TEST_F(SiteContentPolicies, ReissuedSiteCertificateIsTheSameSite) {
  X509Ptr site = PKICertificate("actionsite");
  EXPECT_TRUE(IsSameSiteCertificate(site.get(), site.get()));
  // A copy re-signed with another validity end: same serial, key and URL.
  X509Ptr reissued = DuplicateX509(site.get());
  // Sets the end of validity to 400 days from now, 3600 * 24 * 400 = 34,560,000 seconds, counted
  // from the present and not from the old end date.
  X509_gmtime_adj(X509_getm_notAfter(reissued.get()), 3600L * 24 * 400);
  // The signature covers the validity, so the changed copy needs a new one from the registrar's
  // key. X509_sign returns the signature's length, so success is any value above 0.
  ASSERT_EQ(X509_sign(reissued.get(), testsupport::PKIKey("actionsite-registrar-sha256").get(), EVP_sha256()) > 0, true);
  // Makes sure the copy really differs; otherwise the next check would only repeat the comparison
  // of a certificate with itself.
  ASSERT_NE(X509_cmp(site.get(), reissued.get()), 0);
  EXPECT_TRUE(IsSameSiteCertificate(site.get(), reissued.get()));
  // Another serial number is another site certificate.
  ASN1_INTEGER_set(X509_get_serialNumber(reissued.get()), 12345);
  // The copy is not signed again after its serial changed, so the difference must be found in the
  // serial number itself.
  EXPECT_FALSE(IsSameSiteCertificate(site.get(), reissued.get()));
  EXPECT_FALSE(IsSameSiteCertificate(site.get(), PKICertificate("repositorysite").get()));
  EXPECT_FALSE(IsSameSiteCertificate(site.get(), nullptr));
}

// Custom sites: the masthead's site certificate and its administrators hold
// both roles; everyone else needs a role certificate from someone entitled
// to grant it.
TEST_F(SiteContentPolicies, CustomSiteSignersNeedARole) {
  const std::string denied = Refusal<CustomSiteCertificateChainIsUnauthorized>();
  struct Case {
    const char* name;
    Signing signing;
    // Each column holds an expected Judge result: empty for accepted, otherwise the name of the
    // refusal.
    std::string owner;          // role mode 0
    std::string ownerOrUser;    // role mode 1
  };
  // For "role-signer" the list after kBelowSite holds the role certificate and normally its
  // issuer, because the policy has to find both among the carried certificates. The user role
  // opens only the second mode. An administrator or an owner can grant a role, while a plain
  // operator or a user cannot, and a role certificate counts only for its own subject and without
  // a critical role extension.
  const std::vector<Case> cases = {
      {"the site certificate", {"actionsite", {"actionsite-registrar-sha256"}}, "", ""},
      {"an administrator", {"operator-admin", kBelowSite}, "", ""},
      {"an operator without a role", {"operator-master", kBelowSite}, denied, denied},
      {"an owner by its own certificate", {"custom-site-owner", kBelowSite}, "", ""},
      {"a user by its own certificate", {"custom-site-user", kBelowSite}, denied, ""},
      {"owner role granted by an administrator",
       {"role-signer", With(kBelowSite, {"operator-admin", "role-owner-by-admin"})}, "", ""},
      {"owner role granted by a non-administrator",
       {"role-signer", With(kBelowSite, {"operator-master", "role-owner-by-master"})}, denied, denied},
      {"role certificate with a critical role extension",
       {"role-signer", With(kBelowSite, {"operator-admin", "role-owner-critical"})}, denied, denied},
      {"role certificate of another subject",
       {"role-signer", With(kBelowSite, {"operator-admin", "role-owner-other-subject"})}, denied, denied},
      {"role certificate without its issuer",
       {"role-signer", With(kBelowSite, {"role-owner-by-admin"})}, denied, denied},
      {"user role granted by an owner",
       {"role-signer", With(kBelowSite, {"custom-site-owner", "role-user-by-owner"})}, denied, ""},
      {"user role granted by a user",
       {"role-signer", With(kBelowSite, {"custom-site-user", "role-user-by-user"})}, denied, denied},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both policies judge the same signing for the same site, so a difference between the two
    // results comes from the role mode.
    CustomSiteSignaturePolicy owner(masthead, "TestCustomSite", CustomSiteRoleMode::Owner);
    EXPECT_EQ(Judge(Sign(c.signing), owner), c.owner);
    CustomSiteSignaturePolicy ownerOrUser(masthead, "TestCustomSite", CustomSiteRoleMode::OwnerOrUser);
    EXPECT_EQ(Judge(Sign(c.signing), ownerOrUser), c.ownerOrUser);
  }
}

TEST_F(SiteContentPolicies, CustomSiteRolesNameTheSiteExactly) {
  // The roles are for "TestCustomSite": one byte off is another site.
  CustomSiteSignaturePolicy policy(masthead, "TestCustomSitf", CustomSiteRoleMode::OwnerOrUser);
  // The same certificate is accepted for "TestCustomSite" in the test above, so the last letter of
  // the name is what refuses it here.
  EXPECT_EQ(Judge(Sign({"custom-site-owner", kBelowSite}), policy), Refusal<CustomSiteCertificateChainIsUnauthorized>());
  // Position-held roles are for every site.
  EXPECT_EQ(Judge(Sign({"operator-admin", kBelowSite}), policy), "");
  // An unknown role mode accepts nobody, not even the site certificate.
  CustomSiteSignaturePolicy nobody(masthead, "TestCustomSite", static_cast<CustomSiteRoleMode>(2));
  EXPECT_EQ(Judge(Sign({"actionsite", {"actionsite-registrar-sha256"}}), nobody),
            Refusal<CustomSiteCertificateChainIsUnauthorized>());
}

TEST_F(SiteContentPolicies, CustomSiteContentForAnotherSiteIsRefused) {
  CustomSiteSignaturePolicy policy(masthead, "TestCustomSite", CustomSiteRoleMode::OwnerOrUser);
  // The site certificate holds both roles, so the signer is not in question and the refusal can
  // come only from the intended site.
  Signing other{"actionsite", {"actionsite-registrar-sha256"}};
  other.intendedSite = "CustomSite_Other";
  EXPECT_EQ(Judge(Sign(other), policy), Refusal<IntendedSiteDoesNotMatch>());
  other.intendedSite = "TestCustomSite";
  EXPECT_EQ(Judge(Sign(other), policy), "");
}

TEST_F(SiteContentPolicies, RoleCertificateRevokedByAnAdministratorOfTheSite) {
  // The signer owes its role to the certificate granted by operator-admin. The lists added below
  // revoke that role certificate and not the signer's own.
  const Signing signing{"role-signer", With(kBelowSite, {"operator-admin", "role-owner-by-admin"})};
  CustomSiteSignaturePolicy policy(masthead, "TestCustomSite", CustomSiteRoleMode::Owner);
  // A list signed outside the masthead's trust is ignored.
  AddList("role-revoked-by-outsider", "repositorysite");
  // AddList trusts the list's signer when it stores the list, yet the policy accepts the
  // signature, because it weighs lists against the masthead's trust again.
  EXPECT_EQ(Judge(Sign(signing), policy), "");
  // The site certificate may revoke the role.
  AddList("role-revoked-by-site", "actionsite");
  // The same policy object now refuses, so lists are looked up at each judgement and not when the
  // policy is made. The error is that of a signer without a role, not CertificateRevoked.
  EXPECT_EQ(Judge(Sign(signing), policy), Refusal<CustomSiteCertificateChainIsUnauthorized>());
}

}  // namespace

}  // namespace site_content_policies_test
