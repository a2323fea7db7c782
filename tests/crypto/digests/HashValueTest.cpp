/*
 * Tests hash values and what surrounds them: the receiver that computes one, equality, the mapping
 * between names, NIDs and lengths, the two serialized layouts, and the sets that hold several
 * algorithms or run several digests in one pass. Digest computes a value through the receiver, and
 * Serialized captures its bytes for comparison with layouts written out by hand. The NIDs are
 * OpenSSL's numbers and appear in the serialized form, so several tests state them as plain
 * numbers.
 */
#include "crypto/digests/HashValue.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>

#include "support/MemoryStreams.h"

namespace hash_value_test {

namespace {

using testsupport::BytesOf;
using testsupport::MemoryReader;

std::string Text(const CopiedUString<UTF8>& t) { return std::string(AsStringView(t.Ref())); }

OpenSSLHashValue Digest(std::int32_t nid, const std::string& data) {
  OpenSSLHashReceiver receiver(nid);
  receiver.ReceiveAll(BytesOf(data), BytesOf(data) + data.size());
  return receiver.GetHashValue();
}

std::string Serialized(const OpenSSLHashValue& v) {
  std::string out;
  StringReceiver sink(&out);
  v.Serialize(sink);
  return out;
}

TEST(HashValue, Sha256OfAbc) {
  const OpenSSLHashValue v = Digest(DigestNID::SHA256, "abc");
  EXPECT_EQ(v.Length(), 32u);
  // 672 is OpenSSL's NID for SHA-256.
  EXPECT_EQ(v.GetAlgorithm(), 672);
  EXPECT_EQ(Text(v.ToHexString()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(Text(v.AlgorithmName()), "sha256");
  EXPECT_EQ(Text(Digest(DigestNID::SHA1, "abc").ToHexString()), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(Text(Digest(DigestNID::MD5, "").ToHexString()), "d41d8cd98f00b204e9800998ecf8427e");
}

TEST(HashValue, ReceiverFinishesOnceAndBeginRestarts) {
  OpenSSLHashReceiver receiver(DigestNID::SHA256);
  receiver.Begin();
  receiver.ReceiveRange(BytesOf("a"), BytesOf("a") + 1);
  receiver.ReceiveRange(BytesOf("bc"), BytesOf("bc") + 2);
  receiver.End();
  const OpenSSLHashValue first = receiver.GetHashValue();
  // Asking again gives the stored result, as the digest is finished only once.
  EXPECT_TRUE(receiver.GetHashValue() == first);
  EXPECT_TRUE(first == Digest(DigestNID::SHA256, "abc"));
  // ReceiveAll begins anew, so nothing of "abc" enters this digest.
  receiver.ReceiveAll(BytesOf("x"), BytesOf("x") + 1);
  EXPECT_TRUE(receiver.GetHashValue() == Digest(DigestNID::SHA256, "x"));
}

TEST(HashValue, BytesAndEquality) {
  OpenSSLHashValue v(DigestNID::SHA1);
  const std::string bytes65(65, 'x');
  // 65 bytes is one more than the largest digest. The value ends up empty, neither cut to 64 bytes
  // nor causing an exception.
  v.SetBytes(ByteRange(bytes65));
  EXPECT_EQ(v.Length(), 0u);
  // Values without an algorithm are never equal, not even two default ones, so == cannot be used
  // to test for an unset value.
  EXPECT_FALSE(OpenSSLHashValue() == OpenSSLHashValue());
  OpenSSLHashValue a, b;
  a.Assign(ByteRange(std::string_view("0123456789abcdefghij")), DigestNID::SHA1);
  b.Assign(ByteRange(std::string_view("0123456789abcdefghij")), DigestNID::SHA1);
  EXPECT_TRUE(a == b);
  // Equality includes the algorithm: the 20 bytes are still the same, yet the values now differ.
  b.SetAlgorithm(DigestNID::SHA256);
  EXPECT_FALSE(a == b);
  // A refused algorithm changes nothing.
  EXPECT_THROW(a.Assign(ByteRange(std::string_view("zz")), 99), OpenSSLBadHashValueAlgorithm);
  EXPECT_EQ(a.Length(), 20u);
  EXPECT_THROW(OpenSSLHashValue().GetAlgorithm(), OpenSSLNoAlgorithm);
}

TEST(HashValue, AlgorithmNames) {
  // Case does not matter, a leading rsa- or pgp- is skipped, and the hyphen after sha is optional.
  // The rest has to match completely, so "sha-2", "sha" and names with a space at either end give
  // 0.
  struct Case {
    const char* name;
    std::int32_t nid;
  } cases[] = {
      {"sha256", 672}, {"SHA-256", 672}, {"rsa-sha256", 672}, {"pgp-SHA256", 672}, {"Rsa-sha-256", 672},
      {"MD5", 4},      {"Sha-1", 64},    {"RSA-SHA512", 674}, {"sha-2", 0},        {"crc32", 0},
      {"sha-256 ", 0}, {"sha-md5", 0},   {"sha", 0},          {" sha1", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(HashAlgorithmNIDFromName(MakeRef(c.name)), c.nid);
  }
  EXPECT_EQ(OpenSSLHashValue::AlgorithmFromName(MakeRef("SHA-256")), 672);
  // Where HashAlgorithmNIDFromName returns 0, this function throws, and the message carries that
  // 0.
  try {
    OpenSSLHashValue::AlgorithmFromName(MakeRef("sha-2"));
    FAIL();
  } catch (const OpenSSLBadHashValueAlgorithm& e) {
    EXPECT_EQ(AsStringView(e.Message()), "Bad OpenSSLHashValue algorithm NID (0)");
  }
  EXPECT_EQ(AsStringView(DigestNameForNID(675)), "sha224");
  EXPECT_THROW(DigestNameForNID(65), InvalidHashAlgorithmNID);
  EXPECT_EQ(DigestForNID(0), nullptr);
  EXPECT_EQ(DigestForNID(65), nullptr);
  // The same pointer comes back each time, so digests can be compared by pointer.
  EXPECT_EQ(DigestForNID(672), DigestForNID(672));
}

TEST(HashValue, SerializedForms) {
  const OpenSSLHashValue sha1 = Digest(DigestNID::SHA1, "abc");
  const std::string s1 = Serialized(sha1);
  // SHA-1 has the short layout: a little-endian length of four bytes, 0x14 for 20, and then the
  // digest. No NID is stored.
  EXPECT_EQ(s1.size(), 4u + 20u);
  EXPECT_EQ(s1.substr(0, 4), std::string("\x14\0\0\0", 4));
  const OpenSSLHashValue sha256 = Digest(DigestNID::SHA256, "abc");
  const std::string s256 = Serialized(sha256);
  // Other algorithms have the long layout: four 0xff bytes where the short one has its length, the
  // real length 0x20 for 32, the digest, and the NID. The NID starts at 4 + 4 + 32 = 40, and its
  // bytes a0 02 are 0x2a0, or 672.
  EXPECT_EQ(s256.size(), 4u + 4u + 32u + 4u);
  EXPECT_EQ(s256.substr(0, 8), std::string("\xff\xff\xff\xff\x20\0\0\0", 8));
  EXPECT_EQ(s256.substr(40), std::string("\xa0\x02\0\0", 4));

  for (const OpenSSLHashValue* v : {&sha1, &sha256}) {
    MemoryReader r(Serialized(*v), 5);
    OpenSSLHashValue back;
    back.Deserialize(r);
    EXPECT_TRUE(back == *v);
  }
  std::string out;
  StringReceiver sink(&out);
  // The exception comes before the first byte goes out, so the sink is not left with half a value.
  EXPECT_THROW(OpenSSLHashValue().Serialize(sink), OpenSSLNoAlgorithm);
  EXPECT_TRUE(out.empty());
}

TEST(HashValue, MalformedSerializedForms) {
  OpenSSLHashValue v;
  // The length says 0x41, or 65, and all 65 bytes are there. The refusal is therefore about the
  // length and not about running out of data.
  MemoryReader tooLong(std::string("\x41\0\0\0", 4) + std::string(65, 'x'));
  EXPECT_THROW(v.Deserialize(tooLong), FormatError);
  // Long layout with two bytes "ab" and an NID of 0. The size 14 has to be given, because the text
  // contains zero bytes that would otherwise end it.
  MemoryReader noNid(std::string("\xff\xff\xff\xff\x02\0\0\0ab\0\0\0\0", 14));
  try {
    v.Deserialize(noNid);
    FAIL();
  } catch (const OpenSSLBadHashValueAlgorithm& e) {
    EXPECT_EQ(AsStringView(e.Message()), "Bad OpenSSLHashValue algorithm NID (0)");
  }
  // The bytes a3 02 are 0x2a3, or 675. Two bytes are accepted although a SHA-224 digest has 28.
  MemoryReader sha224(std::string("\xff\xff\xff\xff\x02\0\0\0ab\xa3\x02\0\0", 14));
  v.Deserialize(sha224);
  EXPECT_EQ(v.GetAlgorithm(), 675);
  // Promises 20 bytes and delivers three.
  MemoryReader shortData(std::string("\x14\0\0\0abc", 7));
  EXPECT_THROW(v.Deserialize(shortData), NoMoreData);
}

TEST(HashSet, SeveralDigestsInOnePass) {
  HashSet set(HashAlgorithmSet(DigestNID::SHA256, DigestNID::SHA1));
  // The three letters arrive one at a time, and both digests in the set receive each of them.
  testsupport::FeedInBlocks(set, "abc", 1);
  ASSERT_NE(set.Find(DigestNID::SHA1), nullptr);
  EXPECT_TRUE(set.Find(DigestNID::SHA1)->GetHashValue() == Digest(DigestNID::SHA1, "abc"));
  EXPECT_TRUE(set.Find(DigestNID::SHA256)->GetHashValue() == Digest(DigestNID::SHA256, "abc"));
  EXPECT_EQ(set.Find(DigestNID::SHA512), nullptr);
}

TEST(HashAlgorithmSet, OrderedWithoutZero) {
  HashAlgorithmSet s(674, 64, 672);
  // 0 stands for no algorithm and is ignored, and a second 64 adds nothing. Iteration goes upwards
  // whatever the order of insertion.
  s.Insert(0);
  s.Insert(64);
  EXPECT_EQ(std::vector<std::int32_t>(s.begin(), s.end()), (std::vector<std::int32_t>{64, 672, 674}));
  HashAlgorithmSet only(672);
  s.IntersectWith(only);
  EXPECT_EQ(s.Count(), 1u);
  EXPECT_TRUE(s.Contains(672));
  // Intersecting with an empty set leaves nothing; empty does not mean "no restriction".
  s.IntersectWith(HashAlgorithmSet());
  EXPECT_TRUE(s.IsEmpty());
}

}  // namespace

namespace {

TEST(HashAlgorithms, NamesAndSignatureDigests) {
  EXPECT_EQ(AsStringView(StandardDigestNameForNID(672)), "SHA-256");
  EXPECT_EQ(AsStringView(StandardDigestNameForNID(64)), "SHA-1");
  EXPECT_EQ(AsStringView(DigestNameForNID(4)), "md5");
  try {
    // MD5 has a short name but no standard one, so the same NID that DigestNameForNID accepts is
    // refused here.
    StandardDigestNameForNID(4);
    FAIL();
  } catch (const InvalidHashAlgorithmNID& e) {
    EXPECT_TRUE(std::string(e.what()).ends_with("(4)")) << e.what();
  }
  // Signature NIDs lead to the digest they use, such as 668 to 672, and a digest's own NID such as
  // 672 comes back unchanged.
  const std::pair<std::int32_t, std::int32_t> signatures[] = {{8, 64},    {65, 64},   {668, 672},
                                                              {669, 673}, {670, 670}, {672, 672}};
  for (const auto& [signature, digest] : signatures) EXPECT_EQ(DigestNIDForSignatureNID(signature), digest) << signature;

  EXPECT_EQ(DigestForNID(0), nullptr);
  EXPECT_EQ(DigestForNID(65), nullptr);
  EXPECT_EQ(DigestForNID(672), DigestForNID(672));
  EXPECT_EQ(DigestForName(MakeRef("Rsa-sha-256")), GetSHA256Digest());
  EXPECT_EQ(DigestForName(MakeRef("sha-256 ")), nullptr);

  // A value's length alone names its digest; the hexadecimal text has twice
  // the digits, and an odd count or a length of no digest names none.
  const std::pair<std::uint64_t, std::int32_t> lengths[] = {
      {16, DigestNID::MD5},    {20, DigestNID::SHA1},   {28, DigestNID::SHA224}, {32, DigestNID::SHA256},
      {48, DigestNID::SHA384}, {64, DigestNID::SHA512}, {0, 0},                  {1, 0},
      {19, 0},                 {21, 0},                 {40, 0},                 {128, 0}};
  for (const auto& [bytes, nid] : lengths) {
    EXPECT_EQ(DigestNIDForLength(bytes), nid) << bytes;
    EXPECT_EQ(DigestNIDForHexLength(2 * bytes), nid) << 2 * bytes;
    if (nid != 0) {
      // Compares the table with the size OpenSSL itself reports, so a wrong length here cannot go
      // unnoticed.
      EXPECT_EQ(static_cast<std::uint64_t>(EVP_MD_get_size(DigestForNID(nid))), bytes) << nid;
    }
  }
  // Halving 41 in integers gives 20, which is SHA-1's length, so odd counts have to be turned away
  // before dividing.
  EXPECT_EQ(DigestNIDForHexLength(41), 0);
  EXPECT_EQ(DigestNIDForHexLength(33), 0) << "not MD5 with a stray digit";

  OpenSSLHashValue sha1;
  sha1.Assign(ByteRange(std::string_view("0123456789abcdefghij")), DigestNID::SHA1);
  EXPECT_TRUE(IsSHA1HashValue(sha1));
  EXPECT_FALSE(IsSHA256HashValue(sha1));
  EXPECT_FALSE(IsSHA1HashValue(nullptr));
  // Having the right algorithm is not enough: the value must hold bytes as well. A null pointer
  // gives false and no exception.
  EXPECT_FALSE(IsSHA1HashValue(OpenSSLHashValue(DigestNID::SHA1))) << "no bytes";
}

}  // namespace

}  // namespace hash_value_test
