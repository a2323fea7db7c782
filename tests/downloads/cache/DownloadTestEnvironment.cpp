// The download code digests files: every test runs with the crypto library set up.
#include <gtest/gtest.h>

#include "crypto/CryptoTestSupport.h"

namespace {

class CryptoEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { testsupport::EnsureCryptoSetUp(); }
};

[[maybe_unused]] ::testing::Environment* const environment =
    ::testing::AddGlobalTestEnvironment(new CryptoEnvironment);

}  // namespace
