// Every test of the upstream download code runs with the crypto library set
// up and with its fixed absolute paths (the settings files the HTTP server's
// plug-ins read) under a private VLT_ROOT, never under the machine's /var.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "crypto/CryptoTestSupport.h"
#include "support/TestSupport.h"

namespace {

class UpstreamEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    testsupport::EnsureCryptoSetUp();
    root_ = std::make_unique<testsupport::ScratchDirectory>();
    ::setenv("VLT_ROOT", root_->Path().c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("VLT_ROOT");
    root_.reset();
  }

 private:
  std::unique_ptr<testsupport::ScratchDirectory> root_;
};

[[maybe_unused]] ::testing::Environment* const environment =
    ::testing::AddGlobalTestEnvironment(new UpstreamEnvironment);

}  // namespace
