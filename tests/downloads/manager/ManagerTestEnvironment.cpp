// Every test of the download manager runs with the crypto library set up.
// The fixtures that read settings give themselves a private VLT_ROOT.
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
