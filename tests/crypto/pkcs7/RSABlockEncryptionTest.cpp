#include "crypto/pkcs7/RSABlockEncryption.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "crypto/TestPKIFiles.h"

namespace {

std::vector<std::uint8_t> Bytes(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 31 + 7);
  return v;
}

class RSABlockEncryption : public ::testing::Test {
 protected:
  EVPKeyPtr key = testsupport::PKIKey("client");  // 2048 bits: 214 bytes per 256-byte block
};

TEST_F(RSABlockEncryption, AnyLengthRoundTripsAndGrowsByOneKeySizePerStartedBlock) {
  struct Case {
    std::size_t input;
    std::size_t output;
  };
  for (const Case& c : {Case{0, 0}, Case{1, 256}, Case{214, 256}, Case{215, 512}, Case{428, 512}, Case{5000, 24 * 256}}) {
    SCOPED_TRACE(c.input);
    std::vector<std::uint8_t> plain = Bytes(c.input);
    std::vector<std::uint8_t> sealed = {0xAA};  // earlier output stays in front
    RSAPublicEncrypt(plain.data(), plain.data() + plain.size(), sealed, key.get());
    ASSERT_EQ(sealed.size(), 1 + c.output);
    EXPECT_EQ(sealed[0], 0xAA);
    std::vector<std::uint8_t> opened;
    RSAPrivateDecrypt(sealed.data() + 1, sealed.data() + sealed.size(), opened, key.get());
    EXPECT_EQ(opened, plain);
  }
}

TEST_F(RSABlockEncryption, SmallKeysCarryFewerBytesPerBlock) {
  EVPKeyPtr small(EVP_RSA_gen(512));
  std::vector<std::uint8_t> plain = Bytes(23);
  std::vector<std::uint8_t> sealed;
  RSAPublicEncrypt(plain.data(), plain.data() + plain.size(), sealed, small.get());
  EXPECT_EQ(sealed.size(), 128u);
  std::vector<std::uint8_t> opened;
  RSAPrivateDecrypt(sealed.data(), sealed.data() + sealed.size(), opened, small.get());
  EXPECT_EQ(opened, plain);
}

TEST_F(RSABlockEncryption, WrongKeysAndDamagedInputFailAtTheirBlock) {
  EVPKeyPtr ec(EVP_EC_gen("P-256"));
  std::vector<std::uint8_t> plain = Bytes(10);
  std::vector<std::uint8_t> out;
  EXPECT_THROW(RSAPublicEncrypt(plain.data(), plain.data() + plain.size(), out, ec.get()), NotAnRSAPublicKey);
  EXPECT_TRUE(out.empty());
  EXPECT_THROW(RSAPrivateDecrypt(plain.data(), plain.data() + plain.size(), out, ec.get()), NotAnRSAPrivateKey);

  std::vector<std::uint8_t> noise = Bytes(256);
  EXPECT_THROW(RSAPrivateDecrypt(noise.data(), noise.data() + noise.size(), out, key.get()), RSA_private_decrypt_failed);
  EXPECT_TRUE(out.empty());

  // A valid block followed by a 44-byte rest: the block is kept, the rest fails.
  std::vector<std::uint8_t> sealed;
  RSAPublicEncrypt(plain.data(), plain.data() + plain.size(), sealed, key.get());
  sealed.insert(sealed.end(), 44, 0x01);
  EXPECT_THROW(RSAPrivateDecrypt(sealed.data(), sealed.data() + sealed.size(), out, key.get()), RSA_private_decrypt_failed);
  EXPECT_EQ(out, plain);

  // Decrypting with another key fails.
  sealed.resize(256);
  std::vector<std::uint8_t> other;
  EXPECT_THROW(RSAPrivateDecrypt(sealed.data(), sealed.data() + sealed.size(), other,
                                 testsupport::PKIKey("operator-admin").get()),
               RSA_private_decrypt_failed);
}

}  // namespace
