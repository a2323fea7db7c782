// Every test of this executable runs with the crypto library set up (mode 0):
// masthead loads verify signatures.
#include <gtest/gtest.h>

#include "crypto/CryptoTestSupport.h"

namespace {

class SitesEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { testsupport::EnsureCryptoSetUp(); }
};

[[maybe_unused]] ::testing::Environment* const environment =
    ::testing::AddGlobalTestEnvironment(new SitesEnvironment);

}  // namespace
