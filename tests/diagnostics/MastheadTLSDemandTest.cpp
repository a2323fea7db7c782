// The diagnostics page takes the action masthead's TLS 1.3 demand into the
// server configuration: both ways, and only from a masthead whose signature
// is accepted.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "crypto/CryptoTestSupport.h"
#include "deployment/DeploymentMaker.h"
#include "diagnostics/RelayDiagnosticsPlugIn.h"
#include "platform/net/HTTPServerConfiguration.h"
#include "settings/ConfigRoot.h"

namespace masthead_tls_demand_test {

// Altered carries the demand header like Demanding, but its text is changed after signing. Missing
// stands for a path with no file.
enum class File { Demanding, Plain, Altered, Missing };

class MastheadTLSDemandTest : public ConfigRoot {
 protected:
  void SetUp() override {
    ConfigRoot::SetUp();
    testsupport::EnsureCryptoSetUp();
  }
  std::string Write(File kind) {
    const std::string path = root_.Path() + "/ActionSite.afxm";
    // The path is the same for each call, so a file from an earlier one must not be found in the
    // Missing case.
    std::filesystem::remove(path);
    if (kind == File::Missing) return path;
    deployment::MastheadOptions options;
    options.pkiDirectory = VLT_TEST_PKI_DIR;
    if (kind != File::Plain) options.extraHeaders.emplace_back("x-vlt-require-tls13", "1");
    std::string text = deployment::MakeMasthead(options);
    if (kind == File::Altered) {
      // The signed header's value, changed after signing.
      const auto at = text.find("x-vlt-require-tls13: 1");
      EXPECT_NE(at, std::string::npos);
      // One digit is replaced by another, so the length and layout stay valid and just the
      // signature can reveal the change.
      text[at + std::string("x-vlt-require-tls13: ").size()] = '0';
    }
    // The stream is a temporary that closes at the end of the statement, so the file is complete
    // before its path is returned.
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
};

// The return value tells whether the flag changed, not whether the masthead was accepted: an
// accepted masthead that agrees with the flag gives false. The altered text reads 0, yet a flag
// that was set stays set, so a refused masthead must not count as one without the demand.
TEST_F(MastheadTLSDemandTest, TheFlagFollowsOnlyAnAcceptedMasthead) {
  struct Case {
    const char* name;
    bool configured;
    File masthead;
    bool changed;
    bool after;
  } cases[] = {
      {"demand taken over", false, File::Demanding, true, true},
      {"demand dropped with the header", true, File::Plain, true, false},
      {"already equal", true, File::Demanding, false, true},
      {"altered masthead changes nothing", true, File::Altered, false, true},
      {"altered masthead cannot demand", false, File::Altered, false, false},
      {"missing masthead changes nothing", true, File::Missing, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HTTPServerConfiguration configuration;
    SetHTTPServerConfigurationDefaults(configuration);
    StoreRequireTLS13(configuration, c.configured);
    const std::string path = Write(c.masthead);
    EXPECT_EQ(TakeOverMastheadTLS13Demand(configuration, FileLocation(MakeRef(path))), c.changed);
    EXPECT_EQ(LoadRequireTLS13(configuration), c.after);
  }
}

}  // namespace masthead_tls_demand_test
