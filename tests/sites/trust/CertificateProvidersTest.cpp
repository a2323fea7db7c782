#include "sites/trust/CertificateProviders.h"

#include <gtest/gtest.h>

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <string>

#include "crypto/x509/Certificates.h"
#include "deployment/DeploymentMaker.h"
#include "platform/locations/FileLocation.h"
#include "sites/masthead/Masthead.h"
#include "support/TestSupport.h"

namespace certificate_providers_test {

namespace {

X509Ptr ReadPKICertificate(const std::string& name) {
  const std::string path = std::string(VLT_TEST_PKI_DIR) + "/" + name + ".pem";
  FILE* f = std::fopen(path.c_str(), "r");
  if (f == nullptr) return nullptr;
  X509Ptr certificate(PEM_read_X509(f, nullptr, nullptr, nullptr));
  std::fclose(f);
  return certificate;
}

// A provider of a fixed certificate, to trust certificates the deployment
// masthead does not hold.
class FixedProvider : public CertificateProvider {
 public:
  explicit FixedProvider(X509Ptr certificate) : certificate_(std::move(certificate)) {}
  X509Ptr GetCertificate() override { return DuplicateX509(certificate_.get()); }

 private:
  X509Ptr certificate_;
};

deployment::MastheadOptions Options() {
  deployment::MastheadOptions options;
  options.pkiDirectory = VLT_TEST_PKI_DIR;
  return options;
}

FileLocation Local(const std::string& path) { return FileLocation::FromLocalPath(path.c_str()); }

TEST(CertificateProviders, TheDeploymentProviderGivesCopiesOfTheMastheadsSiteCertificate) {
  testsupport::ScratchDirectory dir;
  const std::string path = dir / "actionsite.afxm";
  deployment::WriteMasthead(Options(), path);
  FileDeploymentCertificateProvider provider(Local(path));
  X509Ptr first = provider.GetCertificate();
  X509Ptr second = provider.GetCertificate();
  ASSERT_TRUE(first && second);
  EXPECT_NE(first.get(), second.get());
  X509Ptr site = ReadPKICertificate("actionsite");
  ASSERT_TRUE(site);
  EXPECT_EQ(X509_cmp(first.get(), site.get()), 0);
}

TEST(CertificateProviders, AMissingRefusedOrUnsignedMastheadFailsTheProvider) {
  testsupport::ScratchDirectory dir;
  std::string altered = deployment::MakeMasthead(Options());
  altered[altered.size() / 2] ^= 1;
  testsupport::WriteFileBytes(dir / "altered.afxm", altered);
  testsupport::WriteFileBytes(dir / "text.afxm", "not a masthead\r\n");
  auto repository = Options();
  repository.site = "repositorysite";
  deployment::WriteMasthead(repository, dir / "repository.afxm");
  for (const char* name : {"missing.afxm", "altered.afxm", "text.afxm", "repository.afxm"}) {
    SCOPED_TRACE(name);
    EXPECT_THROW(FileDeploymentCertificateProvider(Local(dir / name)), CertificateProviderInitFailed);
  }
}

TEST(CertificateProviders, TheRegistryKeepsOrderAndHandsOutCopies) {
  CertificateProviderRegistry& registry = CertificateProviderRegistry::Instance();
  EXPECT_EQ(registry.First(), nullptr);
  EXPECT_EQ(registry.Register(nullptr), nullptr);
  EXPECT_TRUE(registry.GetAll().empty());

  auto a = registry.Register(std::make_unique<FixedProvider>(nullptr));
  const auto before = registry.GetAll();
  auto b = registry.Register(std::make_unique<FixedProvider>(nullptr));
  EXPECT_EQ(before.size(), 1u);
  EXPECT_EQ(registry.First(), a);
  ASSERT_EQ(registry.GetAll().size(), 2u);
  EXPECT_EQ(registry.GetAll()[1], b);

  const std::weak_ptr<CertificateProvider> watch = a;
  EXPECT_TRUE(registry.Unregister(a));
  EXPECT_FALSE(registry.Unregister(a));
  EXPECT_FALSE(registry.Unregister(nullptr));
  a.reset();
  // The copy taken before keeps the removed provider alive.
  EXPECT_FALSE(watch.expired());
  EXPECT_EQ(registry.First(), b);
  EXPECT_TRUE(registry.Unregister(b));
}

TEST(CertificateProviders, AProvidersCertificateAuthorizesRepositoryMastheadsBelowIt) {
  auto options = Options();
  options.site = "repositorysite";
  const std::string bytes = deployment::MakeMasthead(options);
  // Without a provider no repository masthead is authorized.
  EXPECT_THROW(Masthead().LoadFromData(bytes, AcceptRepositorySite), std::exception);

  auto registered = CertificateProviderRegistry::Instance().Register(
      std::make_unique<FixedProvider>(ReadPKICertificate("root-sha384")));
  Masthead accepted;
  EXPECT_NO_THROW(accepted.LoadFromData(bytes, AcceptRepositorySite));
  // The provider's trust does not widen the action-site kinds.
  EXPECT_THROW(Masthead().LoadFromData(bytes, ActionSiteMastheads), std::exception);
  EXPECT_TRUE(CertificateProviderRegistry::Instance().Unregister(registered));
}

}  // namespace

}  // namespace certificate_providers_test
