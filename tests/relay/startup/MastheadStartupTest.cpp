// The masthead's start-up steps: the character set and the FIPS mode come
// only from a masthead whose signature is accepted, also before the crypto
// library is set up; the deployment's site certificate becomes a trusted
// certificate, and the masthead's crypto settings are applied and written to
// the log.
#include <gtest/gtest.h>

#include <openssl/err.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "crypto/digests/AllowedHashAlgorithms.h"
#include "crypto/setup/CryptoConstants.h"
#include "crypto/CryptoTestSupport.h"
#include "relay/RelayTestSupport.h"
#include "deployment/DeploymentMaker.h"
#include "foundation/errors/LogSeam.h"
#include "platform/net/HTTPServerConfiguration.h"
#include "relay/startup/StartupSteps.h"
#include "sites/masthead/MastheadParts.h"
#include "sites/trust/CertificateProviders.h"
#include "support/TestSupport.h"

namespace {

// Keeps the logged messages in memory, in order of arrival, so that a test can check what a step
// wrote. The first argument and the flag of Dispatch are dropped. Each access holds the mutex, so
// a message logged on another thread cannot collide with a test that reads or clears the lines.
class Lines : public LogSink {
 public:
  // Nothing is filtered here, so an empty answer from Starting is not the work of this sink.
  bool IsEnabled(UStringRef<UTF8>) override { return true; }
  void Dispatch(UStringRef<UTF8>, UStringRef<UTF8> message, bool) override {
    std::lock_guard<std::mutex> hold(mutex_);
    // Stored as a string of its own, because the text behind the reference need not outlive the
    // call.
    lines_.emplace_back(AsStringView(message));
  }
  void Clear() {
    std::lock_guard<std::mutex> hold(mutex_);
    lines_.clear();
  }
  // Returns copies of the matching lines, oldest first, and an empty vector when none matches.
  std::vector<std::string> Starting(const std::string& prefix) {
    std::lock_guard<std::mutex> hold(mutex_);
    std::vector<std::string> found;
    // With position 0, rfind can match only at the start of a line, so a prefix further inside a
    // message does not count.
    for (const auto& line : lines_)
      if (line.rfind(prefix, 0) == 0) found.push_back(line);
    return found;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// A signed action masthead that names its character set and demands the
// strict FIPS mode, and copies of it that must not be believed.
deployment::MastheadOptions CharsetAndFIPSMasthead() {
  deployment::MastheadOptions options;
  options.pkiDirectory = VLT_TEST_PKI_DIR;
  // Both values differ from the fallbacks the tests expect, UTF-8 and Off, so a result shows
  // whether the masthead was believed.
  options.extraHeaders = {{"x-vlt-qdt-charset", "windows-1252"}, {"x-vlt-require-fips-140-3-strict-cryptography", "1"}};
  return options;
}
std::string SignedMasthead() { return deployment::MakeMasthead(CharsetAndFIPSMasthead()); }
std::string AlteredMasthead() {
  std::string bytes = SignedMasthead();
  // Offset 11 is the last character of "windows-1252", which becomes "windows-1257". The length
  // stays the same, so the file keeps its layout and only its signed content has changed.
  bytes[bytes.find("windows-1252") + 11] = '7';
  return bytes;
}
// Carries the same headers as the good masthead and is properly made, but under another signer. A
// refusal therefore depends on who signed, not on damaged content.
std::string OperatorSignedMasthead() {
  deployment::MastheadOptions options = CharsetAndFIPSMasthead();
  options.signerName = "operator-admin";
  options.chainNames = {"actionsite", "actionsite-registrar-sha256"};
  return deployment::MakeMasthead(options);
}

// Gives each test a scratch directory, a masthead path inside it and a captured log. SetUp writes
// no masthead: a test that needs one writes it first, and otherwise runs the case of a missing
// file.
class MastheadStartup : public ::testing::Test {
 protected:
  void SetUp() override {
    testsupport::EnsureCryptoSetUp();
    // The steps that take no path, such as StartupDeploymentEncodingName and
    // RegisterCertificateProvider, are led to the scratch masthead by this variable.
    setenv("VLTClientActionMastheadPath", (dir_ / "actionsite.afxm").c_str(), 1);
    previous_ = InstallLogSink(lines_);
  }
  void TearDown() override {
    InstallLogSink(previous_);
    unsetenv("VLTClientActionMastheadPath");
    // The cipher list and the allowed hash algorithms belong to the whole process. Without these
    // resets, a list such as ECDHE+AESGCM from one test would still be in force in the next.
    SetCipherListText(MakeRef(DefaultTLSCipherList));
    AllowedHashAlgorithms::Instance().ResetToDefaults();
  }
  std::string MastheadPath() const { return dir_ / "actionsite.afxm"; }
  // Signs a masthead with the default signer and the given extra headers, and puts it where the
  // environment variable points.
  void Write(std::vector<std::pair<std::string, std::string>> headers) {
    deployment::MastheadOptions options;
    options.pkiDirectory = VLT_TEST_PKI_DIR;
    options.extraHeaders = std::move(headers);
    deployment::WriteMasthead(options, dir_ / "actionsite.afxm");
  }

  testsupport::ScratchDirectory dir_;
  std::shared_ptr<Lines> lines_ = std::make_shared<Lines>();
  std::shared_ptr<LogSink> previous_;
};

TEST_F(MastheadStartup, OnlyAnAcceptedMastheadChoosesTheCharacterSetAndTheFIPSMode) {
  relaytest::PrivateRoot root;
  struct Case {
    const char* what;
    std::optional<std::string> masthead;  // none: no file
    const char* encodingSetting;          // _VLTClient_QdtEncoding_IANAName, "" for none
    const char* encoding;
    int fipsMode;
    // True when a masthead is present but not believed, which both steps must log. A missing file
    // is no refusal.
    bool refused;
  };
  // The rows pin the order of choice for the character set: an accepted masthead, then the
  // setting, then UTF-8. The FIPS mode has no setting here and falls back to Off.
  const Case cases[] = {
      {"signed", SignedMasthead(), "", "windows-1252", FIPSMode::Strict, false},
      {"signed, the setting loses", SignedMasthead(), "windows-1250", "windows-1252", FIPSMode::Strict, false},
      {"one byte of the charset altered", AlteredMasthead(), "", "UTF-8", FIPSMode::Off, true},
      {"altered, the setting decides", AlteredMasthead(), "windows-1250", "windows-1250", FIPSMode::Off, true},
      {"signed by an operator", OperatorSignedMasthead(), "", "UTF-8", FIPSMode::Off, true},
      {"no masthead file", std::nullopt, "", "UTF-8", FIPSMode::Off, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Takes away the file of the previous row, which the row without a masthead would otherwise
    // read.
    std::filesystem::remove(MastheadPath());
    if (c.masthead) testsupport::WriteFileBytes(MastheadPath(), *c.masthead);
    relaytest::PrivateRoot::Sections settings;
    // An empty name leaves the setting out altogether instead of writing an empty value.
    if (*c.encodingSetting != '\0') {
      settings["Software\\Veltro\\KeystoneClient\\Settings\\Client\\_VLTClient_QdtEncoding_IANAName"]["value"] =
          c.encodingSetting;
    }
    // Written for each row, also with no settings, so that windows-1250 from one row does not
    // decide the next.
    root.WriteRelayConfig(settings);
    lines_->Clear();

    // The character set is asked for before the FIPS mode, and the checks on refusals[0] and
    // refusals[1] rely on that order.
    EXPECT_EQ(StartupDeploymentEncodingName(), c.encoding);
    EXPECT_EQ(SelectStartupFIPSMode(FileLocation::FromLocalPath(MastheadPath().c_str())), c.fipsMode);

    const std::vector<std::string> refusals = lines_->Starting("The action masthead " + MastheadPath() + " was refused (");
    if (!c.refused) {
      // The message is evaluated only when the expectation fails, and then front() has an element
      // to return.
      EXPECT_TRUE(refusals.empty()) << refusals.front();
      continue;
    }
    // One refusal from each step. This is an assertion because the lines below index both entries.
    ASSERT_EQ(refusals.size(), 2u);
    EXPECT_TRUE(refusals[0].ends_with("): the character set is not taken from it.")) << refusals[0];
    EXPECT_TRUE(refusals[1].ends_with("): the FIPS mode is not taken from it.")) << refusals[1];
    EXPECT_NE(refusals[0].find("NoAuthorizedSignature"), std::string::npos) << refusals[0];
  }
}

TEST_F(MastheadStartup, AFileThatIsNoMastheadStillStopsTheFIPSChoice) {
  const relaytest::PrivateRoot root;
  std::string mixed = SignedMasthead();
  // "multipart/mixed" has 15 characters, so two spaces fill it up to the 17 of "multipart/related"
  // and the rest of the file stays in place.
  mixed.replace(mixed.find("multipart/related"), 17, "multipart/mixed  ");
  testsupport::WriteFileBytes(MastheadPath(), mixed);
  // Unlike a masthead with a refused signature, which gives Off and a log line, this file makes
  // the step throw.
  EXPECT_THROW(SelectStartupFIPSMode(FileLocation::FromLocalPath(MastheadPath().c_str())), NotAMasthead);
  // The character set falls back without a word; the FIPS step reports it.
  EXPECT_EQ(StartupDeploymentEncodingName(), "UTF-8");
  EXPECT_TRUE(lines_->Starting("The action masthead ").empty());
}

// As at start-up, in a process whose crypto library is not set up: the
// signature is checked all the same, nothing counts as set up afterwards, and
// the set-up that follows behaves as it always did: a FIPS demand fails where
// no FIPS provider is installed, and mode 0 then succeeds.
TEST(MastheadStartupDeathTest, TheSignatureIsCheckedBeforeTheCryptoSetUpWhichStillFollows) {
  // In this style the child starts the test program anew and runs this test from its top, so
  // set-up done by earlier tests does not reach it. The lines before EXPECT_EXIT run in the child
  // too and must not set up the crypto library, or fresh would be false.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const relaytest::PrivateRoot root;
  testsupport::ScratchDirectory dir;
  testsupport::WriteFileBytes(dir / "signed.afxm", SignedMasthead());
  testsupport::WriteFileBytes(dir / "altered.afxm", AlteredMasthead());
  std::filesystem::create_directories(dir / "modules");
  // The directory holds this configuration but no provider module, so the demand for strict mode
  // ends in the load failure the child waits for.
  testsupport::WriteFileBytes(dir / "modules/fipsmodule.cnf", "[fips_sect]\nactivate = 0\ntls1-prf-ems-check = 0\nmodule-mac = 00:11\n");
  ::setenv("VLT_LIBPATH", (dir / "modules").c_str(), 1);
  const FileLocation signedFile = FileLocation::FromLocalPath((dir / "signed.afxm").c_str());
  const FileLocation altered = FileLocation::FromLocalPath((dir / "altered.afxm").c_str());
  // The child collects its findings in flags and reports them by exit code, since a failed
  // expectation inside it would not count in the parent.
  EXPECT_EXIT(
      {
        const bool fresh = !IsOpenSSLInitialized();
        const std::optional<MastheadHeaders> accepted = ReadVerifiedStartupMasthead(signedFile, "the FIPS mode");
        const bool checked = accepted && accepted->QDTCharset.View() == "windows-1252" &&
                             !ReadVerifiedStartupMasthead(altered, "the FIPS mode");
        const bool stillFresh = !IsOpenSSLInitialized();
        bool providerMissing = false;
        try {
          // The signed masthead selects Strict here, so this call must fail and leave the library
          // not set up.
          SetFIPSMode(SelectStartupFIPSMode(signedFile), true);
        } catch (const OSSL_PROVIDER_load_Failed&) {
          // Just this exception counts as the missing provider; another type would leave the
          // statement and fail the test.
          providerMissing = true;
        }
        ERR_clear_error();
        const bool notFIPS = !IsOpenSSLInitialized() && !IsFIPSModeEnabled();
        SetFIPSMode(FIPSMode::Off, true);
        const bool setUp = IsOpenSSLInitialized() && !IsFIPSModeEnabled() && GetFIPSMode() == FIPSMode::Off &&
                           ReadVerifiedStartupMasthead(signedFile, "the FIPS mode").has_value();
        std::_Exit(fresh && checked && stillFresh && providerMissing && notFIPS && setUp ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  ::unsetenv("VLT_LIBPATH");
}

TEST_F(MastheadStartup, AMastheadWithoutCryptoHeadersLogsTheDefaults) {
  Write({});
  HTTPServerConfiguration configuration;
  configuration.RequireTLS13 = true;
  ApplyMastheadCryptoSettings(configuration);
  EXPECT_EQ(lines_->Starting("Signature Algorithms: "), std::vector<std::string>{"Signature Algorithms: sha384, sha256"});
  EXPECT_EQ(lines_->Starting("Download Algorithms: "),
            std::vector<std::string>{"Download Algorithms: sha512, sha256, sha1"});
  EXPECT_EQ(lines_->Starting("TLS Cipher List: "),
            std::vector<std::string>{std::string("TLS Cipher List: ") + DefaultTLSCipherList});
  // The default list is also handed to the server configuration, not merely logged.
  EXPECT_EQ(std::string(AsStringView(configuration.CipherList)), DefaultTLSCipherList);
  // A masthead without the demand leaves the configured TLS 1.3 floor alone.
  EXPECT_TRUE(configuration.RequireTLS13);
}

TEST_F(MastheadStartup, TheMastheadsCipherListAndTLS13DemandReachTheServerConfiguration) {
  Write({{"x-vlt-tls-ciphers", "ECDHE+AESGCM"}, {"x-vlt-require-tls13", "1"}});
  HTTPServerConfiguration configuration;
  ApplyMastheadCryptoSettings(configuration);
  // Logged once, by the change.
  EXPECT_EQ(lines_->Starting("TLS Cipher List: "), std::vector<std::string>{"TLS Cipher List: ECDHE+AESGCM"});
  EXPECT_EQ(std::string(AsStringView(configuration.CipherList)), "ECDHE+AESGCM");
  EXPECT_TRUE(configuration.RequireTLS13);
}

TEST_F(MastheadStartup, TheDeploymentsSiteCertificateIsRegisteredOrTheFailureLogged) {
  auto& registry = CertificateProviderRegistry::Instance();
  // The registry is shared by the process and may already hold providers, so the checks count from
  // here.
  const std::size_t before = registry.GetAll().size();
  RegisterCertificateProvider();  // no masthead file yet
  EXPECT_EQ(registry.GetAll().size(), before);
  // The missing file is logged and does not throw, so start-up can go on.
  EXPECT_EQ(lines_->Starting("Failed to register certificate provider: ").size(), 1u);

  Write({});
  RegisterCertificateProvider();
  ASSERT_EQ(registry.GetAll().size(), before + 1);
  EXPECT_NE(registry.GetAll().back()->GetCertificate(), nullptr);
  // Leaves the shared registry as this test found it.
  registry.Unregister(registry.GetAll().back());
}

}  // namespace
