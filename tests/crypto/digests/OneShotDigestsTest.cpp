/*
 * Checks one-shot digests against known SHA-1 and SHA-256 answers, and a constant-time comparison
 * against equal and unequal pairs. The table-driven tests put each row's name in the trace, so a
 * failure tells which row broke. The raw and hex digests are computed by separate calls and tied
 * together by encoding the raw one.
 */
#include "crypto/digests/OneShotDigests.h"

#include <gtest/gtest.h>

#include "foundation/streams/Codecs.h"

namespace one_shot_digests_test {

struct DigestCase {
  const char* name;
  const EVP_MD* (*algorithm)();
  // A view: the million-byte row points into a string local to the test, which therefore has to
  // outlive the table.
  std::string_view input;
  const char* hex;
};

TEST(OneShotDigests, KnownDigestsInRawAndHexForm) {
  const std::string million(1000000, 'a');
  const DigestCase cases[] = {
      {"sha1 of abc", EVP_sha1, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"sha1 of nothing", EVP_sha1, "", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"sha256 of abc", EVP_sha256, "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"sha256 of nothing", EVP_sha256, "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"sha256 of bytes with a zero", EVP_sha256, std::string_view("a\0b", 3),
       "59b271ae1bbcb1d31d41929817f4b16fb439eb4f31520b5ad1d5ce98920a7138"},
      {"sha1 of a million a", EVP_sha1, million, "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
  };
  for (const DigestCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string raw = DigestOfBytes(c.algorithm(), c.input);
    EXPECT_EQ(raw.size(), static_cast<std::size_t>(EVP_MD_get_size(c.algorithm())));
    EXPECT_EQ(HexDigestOfBytes(c.algorithm(), c.input), HexEncode(ByteRange(std::string_view(raw))));
    // The expected strings are lower case, so this also pins the letter case of the hex form.
    EXPECT_EQ(HexDigestOfBytes(c.algorithm(), c.input), c.hex);
  }
}

TEST(OneShotDigests, NoAlgorithmFails) {
  EXPECT_THROW((void)DigestOfBytes(nullptr, "abc"), OneShotDigestFailed);
  EXPECT_THROW((void)HexDigestOfBytes(nullptr, "abc"), OneShotDigestFailed);
}

struct CompareCase {
  const char* name;
  // Rows with a zero byte give the length 3 explicitly. A view made from the bare literal would
  // stop after "a", and "a\0b" would then equal "a\0c".
  std::string_view a;
  std::string_view b;
  bool equal;
};

TEST(OneShotDigests, ConstantTimeEqualComparesLengthThenEveryByte) {
  const CompareCase cases[] = {
      {"equal", "secret-token", "secret-token", true},
      {"both empty", "", "", true},
      {"one empty", "", "x", false},
      {"other empty", "x", "", false},
      {"a prefix of the other", "secret", "secret-token", false},
      {"longer by one byte", "secret-token!", "secret-token", false},
      {"different last byte", "secret-token", "secret-tokeN", false},
      {"different first byte", "Secret-token", "secret-token", false},
      {"differ after a zero byte", std::string_view("a\0b", 3), std::string_view("a\0c", 3), false},
      {"equal with a zero byte", std::string_view("a\0b", 3), std::string_view("a\0b", 3), true},
  };
  for (const CompareCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ConstantTimeEqual(c.a, c.b), c.equal);
    // Swapping the arguments shows that the answer does not depend on which side is longer.
    EXPECT_EQ(ConstantTimeEqual(c.b, c.a), c.equal);
  }
}

}  // namespace one_shot_digests_test
