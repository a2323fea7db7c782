#include "foundation/errors/OpenSSLError.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evperr.h>

#include <string>

namespace {

VLT_DECLARE_EXCEPTION(SomeStepFailed, OpenSSLError);

class OpenSSLErrorTest : public ::testing::Test {
 protected:
  void SetUp() override { ERR_clear_error(); }
  void TearDown() override { ERR_clear_error(); }
};

TEST_F(OpenSSLErrorTest, EmptyQueueGivesTheTypeName) {
  const SomeStepFailed e;
  EXPECT_STREQ(e.what(), ReadableTypeName(typeid(SomeStepFailed)));
}

TEST_F(OpenSSLErrorTest, QueuedReasonsComeFirstAndTheQueueIsDrained) {
  ERR_raise(ERR_LIB_EVP, EVP_R_BAD_DECRYPT);
  ERR_raise(ERR_LIB_EVP, EVP_R_UNSUPPORTED_CIPHER);
  const SomeStepFailed e;
  const std::string expected = std::string("bad decrypt; unsupported cipher (") + ReadableTypeName(typeid(SomeStepFailed)) + ")";
  EXPECT_EQ(e.what(), expected);
  EXPECT_EQ(ERR_peek_error(), 0u);
  // Built once: asking again neither changes the text nor touches a new queue.
  ERR_raise(ERR_LIB_EVP, EVP_R_BAD_DECRYPT);
  EXPECT_EQ(e.what(), expected);
  EXPECT_NE(ERR_peek_error(), 0u);
  EXPECT_EQ(AsStringView(e.Description()), expected);
  // A copy carries the text already built.
  const SomeStepFailed copy(e);
  ERR_clear_error();
  EXPECT_EQ(copy.what(), expected);
}

TEST_F(OpenSSLErrorTest, CodeWithoutReasonText) {
  // A system error (top bit set) has no reason string in the library.
  ERR_raise(ERR_LIB_SYS, 2);
  const unsigned long code = ERR_peek_error();
  ASSERT_TRUE(ERR_SYSTEM_ERROR(code));
  const SomeStepFailed e;
  EXPECT_EQ(std::string(e.what()), "Error reason string is null, code = " + std::to_string(code) + ".\n (" +
                                       ReadableTypeName(typeid(SomeStepFailed)) + ")");
  EXPECT_EQ(ERR_peek_error(), 0u);
}

}  // namespace
