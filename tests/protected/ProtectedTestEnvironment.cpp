// Every test of this executable runs with the crypto library set up (mode 0)
// and the XML library initialised, as the relay has them when it reaches its
// protected settings.
#include <gtest/gtest.h>

#include <memory>

#include "crypto/CryptoTestSupport.h"
#include "formats/xml/XercesSAX.h"

namespace {

class ProtectedEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    testsupport::EnsureCryptoSetUp();
    xml_ = std::make_unique<XercesInitializer>();
  }
  void TearDown() override { xml_.reset(); }

 private:
  std::unique_ptr<XercesInitializer> xml_;
};

[[maybe_unused]] ::testing::Environment* const environment =
    ::testing::AddGlobalTestEnvironment(new ProtectedEnvironment);

}  // namespace
