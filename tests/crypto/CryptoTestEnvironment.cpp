// Every test of this executable runs with the crypto library set up (mode 0),
// except in a child process started with VLT_TEST_CRYPTO_NOT_SET_UP, where the
// tests of the refusals before the set-up run.
#include <gtest/gtest.h>

#include <cstdlib>

#include "crypto/CryptoTestSupport.h"

namespace {

class CryptoEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    if (std::getenv("VLT_TEST_CRYPTO_NOT_SET_UP") == nullptr) testsupport::EnsureCryptoSetUp();
  }
};

[[maybe_unused]] ::testing::Environment* const environment =
    ::testing::AddGlobalTestEnvironment(new CryptoEnvironment);

}  // namespace
