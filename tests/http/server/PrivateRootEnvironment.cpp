// Every fixed absolute path of this test program (the settings files that
// plug-ins read their thread limit from, above all) lives under a private
// VLT_ROOT, never under the machine's /var.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "support/TestSupport.h"

namespace {

class PrivateRoot : public ::testing::Environment {
 public:
  void SetUp() override {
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

[[maybe_unused]] ::testing::Environment* const registered = ::testing::AddGlobalTestEnvironment(new PrivateRoot);

}  // namespace
