// Every test of this executable runs with the relay's fixed paths under a
// private scratch root (the sender and requester read their settings), and,
// like the relay process, with SIGPIPE ignored: a peer that closes a
// connection mid-write must end that write, not the process.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <memory>

#include "support/TestSupport.h"

namespace {

class PrivateRootEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    root_ = std::make_unique<testsupport::ScratchDirectory>();
    ::setenv("VLT_ROOT", root_->Path().c_str(), 1);
    std::signal(SIGPIPE, SIG_IGN);
  }
  void TearDown() override {
    ::unsetenv("VLT_ROOT");
    root_.reset();
  }

 private:
  std::unique_ptr<testsupport::ScratchDirectory> root_;
};

[[maybe_unused]] ::testing::Environment* const registered =
    ::testing::AddGlobalTestEnvironment(new PrivateRootEnvironment);

}  // namespace
