// Every test of this executable runs with the crypto library set up (mode 0):
// masthead loads verify signatures. Every fixed absolute path (the settings
// the site file plug-in's server reads) lives under a private VLT_ROOT.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "crypto/CryptoTestSupport.h"
#include "support/TestSupport.h"

namespace {

class SitesEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    root_ = std::make_unique<testsupport::ScratchDirectory>();
    ::setenv("VLT_ROOT", root_->Path().c_str(), 1);
    testsupport::EnsureCryptoSetUp();
  }
  void TearDown() override {
    ::unsetenv("VLT_ROOT");
    root_.reset();
  }

 private:
  std::unique_ptr<testsupport::ScratchDirectory> root_;
};

[[maybe_unused]] ::testing::Environment* const environment =
    ::testing::AddGlobalTestEnvironment(new SitesEnvironment);

}  // namespace
