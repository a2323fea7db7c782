// The masthead's start-up steps: the deployment's site certificate becomes a
// trusted certificate, and the masthead's crypto settings are applied and
// written to the log.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "crypto/digests/AllowedHashAlgorithms.h"
#include "crypto/setup/CryptoConstants.h"
#include "crypto/CryptoTestSupport.h"
#include "deployment/DeploymentMaker.h"
#include "foundation/errors/LogSeam.h"
#include "platform/net/HTTPServerConfiguration.h"
#include "relay/StartupSteps.h"
#include "sites/trust/CertificateProviders.h"
#include "support/TestSupport.h"

namespace {

class Lines : public LogSink {
 public:
  bool IsEnabled(UStringRef<UTF8>) override { return true; }
  void Dispatch(UStringRef<UTF8>, UStringRef<UTF8> message, bool) override {
    std::lock_guard<std::mutex> hold(mutex_);
    lines_.emplace_back(AsStringView(message));
  }
  std::vector<std::string> Starting(const std::string& prefix) {
    std::lock_guard<std::mutex> hold(mutex_);
    std::vector<std::string> found;
    for (const auto& line : lines_)
      if (line.rfind(prefix, 0) == 0) found.push_back(line);
    return found;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

class MastheadStartup : public ::testing::Test {
 protected:
  void SetUp() override {
    testsupport::EnsureCryptoSetUp();
    setenv("VLTClientActionMastheadPath", (dir_ / "actionsite.afxm").c_str(), 1);
    previous_ = InstallLogSink(lines_);
  }
  void TearDown() override {
    InstallLogSink(previous_);
    unsetenv("VLTClientActionMastheadPath");
    SetCipherListText(MakeRef(DefaultTLSCipherList));
    AllowedHashAlgorithms::Instance().ResetToDefaults();
  }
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
  const std::size_t before = registry.GetAll().size();
  RegisterCertificateProvider();  // no masthead file yet
  EXPECT_EQ(registry.GetAll().size(), before);
  EXPECT_EQ(lines_->Starting("Failed to register certificate provider: ").size(), 1u);

  Write({});
  RegisterCertificateProvider();
  ASSERT_EQ(registry.GetAll().size(), before + 1);
  EXPECT_NE(registry.GetAll().back()->GetCertificate(), nullptr);
  registry.Unregister(registry.GetAll().back());
}

}  // namespace
