// The mirror plug-in tests run with the crypto library set up (digests of
// cached files), the XML library initialised (index files) and with every fixed absolute path (the settings files the
// plug-ins read) under a private VLT_ROOT, never under the machine's /var.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "crypto/CryptoTestSupport.h"
#include "formats/xml/XercesSAX.h"
#include "support/TestSupport.h"

namespace {

class MirrorPlugInsEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    testsupport::EnsureCryptoSetUp();
    xml_ = std::make_unique<XercesInitializer>();
    root_ = std::make_unique<testsupport::ScratchDirectory>();
    ::setenv("VLT_ROOT", root_->Path().c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("VLT_ROOT");
    root_.reset();
    xml_.reset();
  }

 private:
  std::unique_ptr<XercesInitializer> xml_;
  std::unique_ptr<testsupport::ScratchDirectory> root_;
};

[[maybe_unused]] ::testing::Environment* const environment =
    ::testing::AddGlobalTestEnvironment(new MirrorPlugInsEnvironment);

}  // namespace
