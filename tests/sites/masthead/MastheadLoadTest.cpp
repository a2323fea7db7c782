#include "sites/masthead/Masthead.h"

#include <gtest/gtest.h>

#include <openssl/x509.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>

#include "crypto/TestPKIFiles.h"
#include "deployment/DeploymentMaker.h"
#include "foundation/errors/CaughtException.h"
#include "platform/locations/FileLocation.h"
#include "sites/masthead/MastheadRegistry.h"
#include "sites/trust/CertificateProviders.h"
#include "support/TestSupport.h"

namespace masthead_load_test {

namespace {

deployment::MastheadOptions Options() {
  deployment::MastheadOptions options;
  options.pkiDirectory = VLT_TEST_PKI_DIR;
  return options;
}

std::string Make(const deployment::MastheadOptions& options) { return deployment::MakeMasthead(options); }

// The refusal's carried reason, as text ("" when none).
std::string RefusalOf(const std::string& bytes, AcceptableMastheadTypes types) {
  Masthead m;
  try {
    m.LoadFromData(bytes, types);
  } catch (const NoAuthorizedSignature& e) {
    return e.Cause() != nullptr ? std::string(e.Cause()->what()) : std::string("(no cause)");
  }
  return "";
}

TEST(MastheadLoad, TheDeploymentsActionMastheadLoadsFromFileAndMemory) {
  testsupport::ScratchDirectory dir;
  deployment::WriteMasthead(Options(), dir / "actionsite.afxm");
  const std::string bytes = testsupport::ReadFileBytes(dir / "actionsite.afxm");

  Masthead fromFile;
  fromFile.LoadFromFile(FileLocation::FromLocalPath((dir / "actionsite.afxm").c_str()), ActionSiteMastheads);
  Masthead fromData;
  fromData.LoadFromData(bytes, ActionSiteMastheads);
  for (Masthead* m : {&fromFile, &fromData}) {
    EXPECT_EQ(m->Headers.SiteName.View(), "actionsite");
    EXPECT_EQ(m->Headers.GatherURL.View(), "http://127.0.0.1:52311/cgi-bin/vxgather/actionsite");
    EXPECT_EQ(m->Headers.MastheadVersionComparison, 2u);
    ASSERT_EQ(m->Operators.Count(), 2u);
    EXPECT_EQ(m->Operators.At(0).CommonName, "Admin Operator");
    EXPECT_EQ(m->GetOtherText(), "Test deployment site masthead.");
    EXPECT_EQ(m->Signatures.AcceptedChainCount(), 1u);
    EXPECT_EQ(GetMastheadRegistrarKind(m->Signatures), 2u);
    // Serial-number header 1, action site: bit 31 set.
    EXPECT_EQ(m->GetSiteID(), 0x80000001u);
    // The deployment's chain ends at the SHA-256 root.
    EXPECT_TRUE(m->IsLegacyRooted());
    ASSERT_NE(m->GetSiteCertificate(), nullptr);
    EXPECT_EQ(X509_cmp(m->GetSiteCertificate(), m->Signatures.AcceptedChain(0) != nullptr
                                                    ? sk_X509_value(m->Signatures.AcceptedChain(0), 0)
                                                    : nullptr),
              0);
  }
  EXPECT_TRUE(Masthead().IsLegacyRooted());
  EXPECT_EQ(Masthead().GetSiteCertificate(), nullptr);
  // A second load replaces the first's signatures.
  fromData.LoadFromData(bytes, ActionSiteMastheads);
  EXPECT_EQ(fromData.Signatures.AcceptedChainCount(), 1u);
  // Copies are deep.
  const Masthead copy(fromData);
  EXPECT_EQ(copy.Signatures.AcceptedChainCount(), 1u);
  EXPECT_EQ(copy.Operators, fromData.Operators);
}

// A provider of the repository root that, once the masthead's bytes have
// been read and a signer is being judged, puts other bytes at the masthead's
// path: whatever is read after that moment comes from a file nobody signed.
class FileSwappingProvider : public CertificateProvider {
 public:
  FileSwappingProvider(std::string path, std::string replacement)
      : path_(std::move(path)), replacement_(std::move(replacement)) {}
  X509Ptr GetCertificate() override {
    // The first call is the policy's set-up, before the file is opened.
    if (++calls_ == 2) {
      testsupport::WriteFileBytes(path_ + ".new", replacement_);
      EXPECT_EQ(std::rename((path_ + ".new").c_str(), path_.c_str()), 0);
    }
    return testsupport::PKICertificate("root-sha384");
  }

 private:
  std::string path_;
  std::string replacement_;
  int calls_ = 0;
};

TEST(MastheadLoad, EveryPartComesFromTheBytesWhoseSignatureWasVerified) {
  testsupport::ScratchDirectory dir;
  auto options = Options();
  options.site = "repositorysite";
  const std::string signedBytes = Make(options);
  // The same length part for part, so the ranges found in the signed file
  // fit the other one exactly.
  std::string forged = signedBytes;
  forged.replace(forged.find("Admin%20Operator"), 16, "Evil%20Operator!");
  forged.replace(forged.find("Test deployment site masthead."), 30, "Forged text of another file...");
  const std::string path = dir / "repositorysite.afxm";
  testsupport::WriteFileBytes(path, signedBytes);

  const std::shared_ptr<CertificateProvider> provider =
      CertificateProviderRegistry::Instance().Register(std::make_unique<FileSwappingProvider>(path, forged));
  Masthead m;
  try {
    m.LoadFromFile(FileLocation::FromLocalPath(path.c_str()), SiteMastheads);
  } catch (...) {
    CertificateProviderRegistry::Instance().Unregister(provider);
    throw;
  }
  CertificateProviderRegistry::Instance().Unregister(provider);
  ASSERT_EQ(testsupport::ReadFileBytes(path), forged) << "the file was not replaced during the load";
  EXPECT_EQ(m.Signatures.AcceptedChainCount(), 1u);
  ASSERT_EQ(m.Operators.Count(), 2u);
  EXPECT_EQ(m.Operators.At(0).CommonName, "Admin Operator");
  EXPECT_EQ(m.GetOtherText(), "Test deployment site masthead.");
}

TEST(MastheadLoad, AFileAboveTheLargestMastheadIsNotRead) {
  testsupport::ScratchDirectory dir;
  const std::string path = dir / "huge.afxm";
  // A hole one byte longer than the limit: refused before a byte is held.
  testsupport::WriteFileBytes(path, "");
  ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(MaximumMastheadFileSize + 1)), 0);
  Masthead m;
  EXPECT_THROW(m.LoadFromFile(FileLocation::FromLocalPath(path.c_str()), ActionSiteMastheads),
               RequiredValueWouldOverflow);
}

TEST(MastheadLoad, SHA384SignaturesAreAcceptedToo) {
  auto options = Options();
  options.digest = "sha384";
  EXPECT_EQ(RefusalOf(Make(options), ActionSiteMastheads), "");
}

TEST(MastheadLoad, RefusedMastheads) {
  struct Case {
    const char* what;
    std::string bytes;
    AcceptableMastheadTypes types;
    const char* reason;  // part of the carried refusal
  };
  std::string altered = Make(Options());
  altered[altered.find("x-corvin-site-name: actionsite") + 20] = 'A';

  auto operatorSigned = Options();
  operatorSigned.signerName = "operator-admin";
  operatorSigned.chainNames = {"actionsite", "actionsite-registrar-sha256"};

  auto noGatherURL = Options();
  noGatherURL.omitHeaders = {"x-corvin-site-gather-url"};

  auto sha1 = Options();
  sha1.digest = "sha1";

  auto repository = Options();
  repository.site = "repositorysite";

  const Case cases[] = {
      {"one byte altered", altered, ActionSiteMastheads, ""},
      {"signed below the site certificate", Make(operatorSigned), ActionSiteMastheads, "UnacceptableMastheadType"},
      {"no gather URL to match the signer", Make(noGatherURL), ActionSiteMastheads, "UnacceptableMastheadType"},
      {"a digest not allowed for signatures", Make(sha1), ActionSiteMastheads, "NoAuthorizedDigestAlgorithm"},
      {"a repository masthead where an action site is wanted", Make(repository), ActionSiteMastheads,
       "UnacceptableMastheadType"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string reason = RefusalOf(c.bytes, c.types);
    EXPECT_NE(reason, "");
    EXPECT_NE(reason.find(c.reason), std::string::npos) << reason;
  }
}

TEST(MastheadLoad, UnsignedOrForeignContentIsNoMasthead) {
  Masthead m;
  EXPECT_THROW(m.LoadFromData("Content-Type: text/plain\r\n\r\nhello\r\n", SiteMastheads), NotASignedMessage);
  std::string mixed = Make(Options());
  mixed.replace(mixed.find("multipart/related"), 17, "multipart/mixed  ");
  EXPECT_THROW(m.LoadFromData(mixed, SiteMastheads), NotAMasthead);
}

TEST(MastheadRegistry, OneRecordPerGatherURL) {
  MastheadRegistry& registry = MastheadRegistry::Instance();
  registry.Clear();
  try {
    (void)registry.FindByURL("http://nowhere/x");
    FAIL() << "found a masthead in an empty registry";
  } catch (const MastheadDoesNotExistException& e) {
    EXPECT_STREQ(e.what(), "Masthead does not exist - URL: http://nowhere/x");
  }

  testsupport::ScratchDirectory dir;
  deployment::WriteMasthead(Options(), dir / "actionsite.afxm");
  const FileLocation good = FileLocation::FromLocalPath((dir / "actionsite.afxm").c_str());
  (void)registry.LoadFromFile(good, SiteMastheads);
  EXPECT_TRUE(registry.Contains("HTTP://127.0.0.1:52311/cgi-bin/vxgather/ACTIONSITE"));
  EXPECT_EQ(registry.FindBySiteName("actionsite").Headers.SiteName.View(), "actionsite");
  EXPECT_THROW((void)registry.FindBySiteName("ActionSite"), MastheadDoesNotExistException);

  // A refused file with the same gather URL leaves the record in place.
  auto wrong = Options();
  wrong.signerName = "operator-admin";
  wrong.chainNames = {"actionsite", "actionsite-registrar-sha256"};
  deployment::WriteMasthead(wrong, dir / "wrong.afxm");
  EXPECT_THROW((void)registry.LoadFromFile(FileLocation::FromLocalPath((dir / "wrong.afxm").c_str()), SiteMastheads),
               NoAuthorizedSignature);
  EXPECT_TRUE(registry.Contains("http://127.0.0.1:52311/cgi-bin/vxgather/actionsite"));

  // Mastheads without a gather URL share the empty key.
  Masthead empty;
  empty.Headers.SiteName.Assign("first");
  (void)registry.Add(empty);
  Masthead second;
  second.Headers.SiteName.Assign("second");
  (void)registry.Add(second);
  EXPECT_EQ(registry.FindByURL("").Headers.SiteName.View(), "second");

  registry.Remove("http://127.0.0.1:52311/cgi-bin/vxgather/actionsite");
  registry.Remove("http://unknown/");
  EXPECT_FALSE(registry.Contains("http://127.0.0.1:52311/cgi-bin/vxgather/actionsite"));
  registry.Clear();
  EXPECT_FALSE(registry.Contains(""));
}

}  // namespace

}  // namespace masthead_load_test
