// Every report test runs with the crypto library set up (the envelopes and
// the random numbers of the back-off need it). Each fixture roots its files
// in a private VLT_ROOT of its own (ReportRoot).
#include <gtest/gtest.h>

#include "crypto/CryptoTestSupport.h"

namespace {

class ReportEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { testsupport::EnsureCryptoSetUp(); }
};

[[maybe_unused]] ::testing::Environment* const environment =
    ::testing::AddGlobalTestEnvironment(new ReportEnvironment);

}  // namespace
