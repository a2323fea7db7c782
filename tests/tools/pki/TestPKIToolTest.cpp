#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "pki/TestPKI.h"
#include "support/TestSupport.h"

namespace {

struct CertOwner {
  void operator()(X509* c) const { X509_free(c); }
};
using CertPtr = std::unique_ptr<X509, CertOwner>;

CertPtr Read(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "r");
  if (f == nullptr) return nullptr;
  CertPtr c(PEM_read_X509(f, nullptr, nullptr, nullptr));
  std::fclose(f);
  return c;
}

std::string Built(const std::string& name) { return std::string(VLT_TEST_PKI_DIR) + "/" + name; }

int RunCommand(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

TEST(TestPKITool, PairsDifferOnlyInSubjectAndEndOfValidity) {
  testsupport::ScratchDirectory dir;
  testpki::Options options;
  options.outputDirectory = dir / "pki";
  options.profile = "builtin";
  options.keyBits = 1024;
  testpki::MakeDeployment(options);
  EXPECT_TRUE(std::filesystem::exists(dir / "pki/builtin-pairs.pem"));
  EXPECT_TRUE(std::filesystem::exists(dir / "pki/builtin-roots.pem"));
  EXPECT_TRUE(std::filesystem::exists(dir / "pki/builtin-registrars.pem"));
  EXPECT_FALSE(std::filesystem::exists(dir / "pki/actionsite.pem")) << "the builtin profile makes no site tree";
  for (int n = 1; n <= 4; ++n) {
    SCOPED_TRACE(n);
    CertPtr a = Read(dir / ("pki/pair-" + std::to_string(n) + "a.pem"));
    CertPtr b = Read(dir / ("pki/pair-" + std::to_string(n) + "b.pem"));
    ASSERT_TRUE(a && b);
    EXPECT_EQ(X509_NAME_cmp(X509_get_issuer_name(a.get()), X509_get_issuer_name(b.get())), 0);
    EXPECT_EQ(ASN1_INTEGER_cmp(X509_get0_serialNumber(a.get()), X509_get0_serialNumber(b.get())), 0);
    EXPECT_EQ(EVP_PKEY_eq(X509_get0_pubkey(a.get()), X509_get0_pubkey(b.get())), 1);
    EXPECT_EQ(ASN1_TIME_compare(X509_get0_notBefore(a.get()), X509_get0_notBefore(b.get())), 0);
    EXPECT_NE(ASN1_TIME_compare(X509_get0_notAfter(a.get()), X509_get0_notAfter(b.get())), 0);
    EXPECT_NE(X509_NAME_cmp(X509_get_subject_name(a.get()), X509_get_subject_name(b.get())), 0);
  }
}

TEST(TestPKITool, RefusesBadOptions) {
  testpki::Options options;
  EXPECT_THROW(testpki::MakeDeployment(options), testpki::PKIError);
  testsupport::ScratchDirectory dir;
  options.outputDirectory = dir.Path();
  options.profile = "everything";
  EXPECT_THROW(testpki::MakeDeployment(options), testpki::PKIError);
}

TEST(TestPKITool, TheBuildsTreeVerifiesWithOpenSSL) {
  const std::string rootCA = " -CAfile " + Built("root-sha256.pem");
  const std::string chain = " -untrusted " + Built("actionsite-registrar-sha256.pem") + " -untrusted " + Built("actionsite.pem");
  EXPECT_EQ(RunCommand("openssl verify" + rootCA + chain + " " + Built("operator-admin.pem")), 0);
  EXPECT_EQ(RunCommand("openssl verify -CAfile " + Built("root-sha384.pem") + " -untrusted " +
                       Built("repository-registrar.pem") + " " + Built("repositorysite.pem")),
            0);
  EXPECT_EQ(RunCommand("openssl verify -CAfile " + Built("root-sha1.pem") + " " + Built("actionsite-registrar-sha1.pem")), 0);
  EXPECT_NE(RunCommand("openssl verify" + rootCA + chain + " " + Built("client-expired.pem")), 0);
  for (const char* list : {"actionsite", "indirect"})
    EXPECT_EQ(RunCommand(std::string("openssl crl -noout -verify -in ") + Built(list) + ".crl.pem -CAfile " +
                         Built("actionsite.pem")),
              0)
        << list;

  // Private identifiers where the system looks for them.
  CertPtr client = Read(Built("client.pem"));
  ASN1_OBJECT* version = OBJ_txt2obj(testpki::kClientCertificateVersionOID, 1);
  EXPECT_GE(X509_get_ext_by_OBJ(client.get(), version, -1), 0);
  ASN1_OBJECT_free(version);
  for (auto [stem, oid] : {std::pair{"custom-site-owner.pem", testpki::kCustomSiteOwnerOID},
                           std::pair{"custom-site-user.pem", testpki::kCustomSiteUserOID},
                           std::pair{"client-customca.pem", testpki::kUsedCustomCertificateAuthorityOID}}) {
    CertPtr cert = Read(Built(stem));
    ASSERT_TRUE(cert) << stem;
    ASN1_OBJECT* object = OBJ_txt2obj(oid, 1);
    EXPECT_GE(X509_get_ext_by_OBJ(cert.get(), object, -1), 0) << stem;
    ASN1_OBJECT_free(object);
  }
  CertPtr registrar = Read(Built("actionsite-registrar-sha384.pem"));
  char cn[256] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(registrar.get()), NID_commonName, cn, sizeof cn);
  EXPECT_EQ(std::string(cn).rfind("ActionSite Registrar:", 0), 0u);
  EXPECT_EQ(X509_get_signature_nid(registrar.get()), NID_sha384WithRSAEncryption);
}

}  // namespace
