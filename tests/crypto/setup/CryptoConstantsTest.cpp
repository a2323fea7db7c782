/*
 * Checks that a reader of the process-wide cipher list sees whole values while another thread
 * keeps replacing it.
 */
#include "crypto/setup/CryptoConstants.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

namespace crypto_constants_test {

namespace {

std::string Text(const CopiedUString<UTF8>& t) { return std::string(AsStringView(t.Ref())); }

TEST(CryptoConstants, CipherListStartsAtTheDefaultAndIsReplacedWhole) {
  EXPECT_EQ(Text(GetCipherListText()), "HIGH:!ADH:!AECDH:!kDH:!kECDH:!kRSA:!PSK:!SRP:!SHA1");
  const std::string a = "HIGH:!aNULL";
  const std::string b(300, 'x');  // longer than any inline text
  std::atomic<bool> mixed{false};
  std::thread writer([&] {
    for (int i = 0; i < 2000; ++i) SetCipherListText(MakeRef(i % 2 ? a : b));
  });
  for (int i = 0; i < 2000; ++i) {
    const std::string seen = Text(GetCipherListText());
    // The default is allowed too, since a read may come before the writer's first store.
    if (seen != a && seen != b && seen != DefaultTLSCipherList) mixed = true;
  }
  writer.join();
  EXPECT_FALSE(mixed);
  // Puts the default back, which the first check needs if the test repeats in one process.
  SetCipherListText(MakeRef(DefaultTLSCipherList));
  // The name has 24 characters, so it must be the last suite and occur only once.
  EXPECT_EQ(std::string(TLS13CipherSuites).find("TLS_AES_128_CCM_8_SHA256"), std::string(TLS13CipherSuites).size() - 24);
}

}  // namespace

}  // namespace crypto_constants_test
