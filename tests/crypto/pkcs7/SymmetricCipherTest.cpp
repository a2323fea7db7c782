#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdint>
#include <string>
#include <vector>

#include "crypto/pkcs7/SymmetricCipher.h"

namespace {

std::vector<std::uint8_t> FromHex(const std::string& hex) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

ByteRange Range(const std::vector<std::uint8_t>& v) { return ByteRange(v.data(), v.data() + v.size()); }

// The AES-256-CBC example of NIST SP 800-38A, F.2.5.
CipherParameters NistParameters() {
  CipherParameters p;
  p.SetCipher(EVP_aes_256_cbc());
  p.key = FromHex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
  p.iv = FromHex("000102030405060708090a0b0c0d0e0f");
  return p;
}

TEST(SymmetricCipher, SetCipherSizesKeyAndIVForTheCipher) {
  CipherParameters p;
  p.SetCipher(EVP_aes_256_cbc());
  EXPECT_EQ(p.key.size(), 32U);
  EXPECT_EQ(p.iv.size(), 16U);
}

TEST(SymmetricCipher, MatchesTheKnownAnswerAndPadsAWholeBlock) {
  const std::vector<std::uint8_t> plain = FromHex("6bc1bee22e409f96e93d7e117393172a");
  const std::vector<std::uint8_t> sealed = SymmetricEncrypt(Range(plain), NistParameters());
  ASSERT_EQ(sealed.size(), 32U);  // an exact block gains a block of padding
  EXPECT_EQ(std::vector<std::uint8_t>(sealed.begin(), sealed.begin() + 16),
            FromHex("f58c4c04d6e5f1ba779eabfb5f7bfbd6"));
  EXPECT_EQ(SymmetricDecrypt(Range(sealed), NistParameters()), plain);
}

TEST(SymmetricCipher, RoundTripsEveryLengthAroundTheBlockSize) {
  const CipherParameters p = NistParameters();
  for (std::size_t n = 0; n <= 49; ++n) {
    SCOPED_TRACE(n);
    std::vector<std::uint8_t> plain(n);
    for (std::size_t i = 0; i < n; ++i) plain[i] = static_cast<std::uint8_t>(i * 7 + 1);
    const std::vector<std::uint8_t> sealed = SymmetricEncrypt(Range(plain), p);
    EXPECT_EQ(sealed.size(), (n / 16 + 1) * 16);
    EXPECT_EQ(SymmetricDecrypt(Range(sealed), p), plain);
  }
}

// The output of a stream fed in uneven pieces equals the one-shot output,
// also when the object runs a second time.
TEST(SymmetricCipher, StreamsInPiecesAndRunsAgainFromAFreshChain) {
  const CipherParameters p = NistParameters();
  std::vector<std::uint8_t> plain(100);
  for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<std::uint8_t>(255 - i);
  const std::vector<std::uint8_t> expected = SymmetricEncrypt(Range(plain), p);

  std::vector<std::uint8_t> out;
  VectorAppender appender(&out);
  SymmetricCipher cipher(appender, p.cipher, Range(p.key), Range(p.iv), SymmetricCipher::Encrypt);
  for (int run = 0; run < 2; ++run) {
    out.clear();
    appender.SetTarget(&out);
    cipher.Begin();
    std::size_t at = 0;
    for (std::size_t piece : {1U, 0U, 15U, 17U, 3U, 64U}) {
      const std::size_t n = std::min(piece, plain.size() - at);
      cipher.ReceiveRange(plain.data() + at, plain.data() + at + n);
      at += n;
    }
    cipher.End();
    EXPECT_EQ(out, expected) << "run " << run;
  }
}

TEST(SymmetricCipher, RefusesTextThatIsNotWholeBlocksOrHasBadPadding) {
  const CipherParameters p = NistParameters();
  const std::vector<std::uint8_t> short15(15, 0x41);
  EXPECT_THROW(SymmetricDecrypt(Range(short15), p), FlushBIOFailed);

  // A last block that decrypts to the byte 0x00 at its end carries no valid
  // padding: built here by encrypting 32 bytes ending in 0 and dropping the
  // padding block.
  std::vector<std::uint8_t> plain(32, 0);
  std::vector<std::uint8_t> sealed = SymmetricEncrypt(Range(plain), p);
  sealed.resize(32);
  EXPECT_THROW(SymmetricDecrypt(Range(sealed), p), FlushBIOFailed);
}

TEST(SymmetricCipher, RefusesAKeyOfTheWrongLength) {
  CipherParameters p = NistParameters();
  p.key.resize(16);
  const std::vector<std::uint8_t> plain(4, 1);
  EXPECT_THROW(SymmetricEncrypt(Range(plain), p), SetCipherFailed);
}

}  // namespace
