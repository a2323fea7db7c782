#include "downloads/cache/DownloadRequestTarget.h"

#include <gtest/gtest.h>

#include <string>

#include "downloads/cache/DownloadTestSupport.h"

using downloadtest::Digest;

namespace {

std::string Text(const DownloadRequestTarget& t) { return std::string(AsStringView(DownloadRequestTargetToString(t).Ref())); }

TEST(DownloadRequestTargetTest, KindsAreDecidedByThePartsPresent) {
  const OpenSSLHashValue sha = Digest("x", DigestNID::SHA256);
  EXPECT_TRUE(DownloadRequestTarget(7).IsURLRequest());
  EXPECT_TRUE(DownloadRequestTarget(7, 1, MakeRef("u"), sha, 5).IsIndexed());
  EXPECT_FALSE(DownloadRequestTarget(7, 1, MakeRef("u"), sha, 5).IsDynamic());
  EXPECT_TRUE(DownloadRequestTarget(7, sha, 5, MakeRef("u")).IsDynamic());
  // Action ID and index without URL; action ID, URL and hash without size.
  using OptionalURL = std::optional<CopiedUString<UTF8>>;
  EXPECT_THROW(DownloadRequestTarget(std::optional<std::uint32_t>(7), std::optional<std::uint32_t>(1),
                                     DownloadRequestTarget::HashList(), std::nullopt, OptionalURL()),
               NotADownloadRequestTarget);
  EXPECT_THROW(DownloadRequestTarget(7, std::nullopt, {sha}, std::nullopt, CopiedUString<UTF8>(MakeRef("u"))),
               NotADownloadRequestTarget);
}

TEST(DownloadRequestTargetTest, TextFormPutsSHA1ThirdAndOtherDigestsAfterTheURL) {
  const OpenSSLHashValue sha1 = Digest("abc", DigestNID::SHA1);
  const OpenSSLHashValue sha256 = Digest("abc", DigestNID::SHA256);
  EXPECT_EQ(Text(DownloadRequestTarget(12345)), "aid=12345,index=null,sha1=null,size=null,url=null");
  EXPECT_EQ(Text(DownloadRequestTarget(0)), "aid=0,index=null,sha1=null,size=null,url=null");

  const DownloadRequestTarget both(3, DownloadRequestTarget::HashList{sha256, sha1}, 1024, MakeRef("a b/c?d=1"));
  EXPECT_EQ(Text(both), "aid=3,index=null,sha1=" + sha1.ToNarrowHexString() +
                            ",size=1024,url=a%20b%2fc%3fd%3d1,sha256=" + sha256.ToNarrowHexString());
  const DownloadRequestTarget only256(3, sha256, 1, MakeRef("A-z.0_~"));
  EXPECT_EQ(Text(only256), "aid=3,index=null,sha1=null,size=1,url=A-z.0_~,sha256=" + sha256.ToNarrowHexString());

  // An empty SHA-1 value is written as null and not repeated.
  OpenSSLHashValue empty(DigestNID::SHA1);
  const DownloadRequestTarget withEmpty(3, DownloadRequestTarget::HashList{empty, sha256}, 1, MakeRef("u"));
  EXPECT_EQ(Text(withEmpty), "aid=3,index=null,sha1=null,size=1,url=u,sha256=" + sha256.ToNarrowHexString());
  // A value without algorithm met before any SHA-1 value cannot be written.
  const DownloadRequestTarget noAlgorithm(3, DownloadRequestTarget::HashList{OpenSSLHashValue()}, 1, MakeRef("u"));
  EXPECT_THROW(DownloadRequestTargetToString(noAlgorithm), OpenSSLNoAlgorithm);
}

TEST(DownloadRequestTargetTest, TextFormReadsBack) {
  const OpenSSLHashValue sha1 = Digest("abc", DigestNID::SHA1);
  const OpenSSLHashValue sha512 = Digest("abc", DigestNID::SHA512);
  const DownloadRequestTarget indexed(9, 2, MakeRef("http://h/a b"), sha1, 77);
  EXPECT_EQ(ParseDownloadRequestTarget(DownloadRequestTargetToString(indexed).Ref()), indexed);
  EXPECT_EQ(ParseDownloadRequestTarget(MakeRef("aid=42,index=null,sha1=null,size=null,url=null")),
            DownloadRequestTarget(42));
  // The round trip puts the SHA-1 value first.
  const DownloadRequestTarget reordered(9, DownloadRequestTarget::HashList{sha512, sha1}, 5, MakeRef("u"));
  const DownloadRequestTarget back = ParseDownloadRequestTarget(DownloadRequestTargetToString(reordered).Ref());
  ASSERT_EQ(back.Hashes().size(), 2U);
  EXPECT_EQ(back.Hashes()[0], sha1);
  EXPECT_EQ(back.Hashes()[1], sha512);
  // Keys are not checked; a "null" value takes no algorithm.
  EXPECT_EQ(ParseDownloadRequestTarget(MakeRef("x=5,y=null,sha1=null,z=null,w=null")), DownloadRequestTarget(5));
  const std::string late = "aid=1,index=null,sha1=null,size=3,url=u,sha1=" + sha1.ToNarrowHexString();
  EXPECT_EQ(ParseDownloadRequestTarget(MakeRef(late)), DownloadRequestTarget(1, sha1, 3, MakeRef("u")));
}

TEST(DownloadRequestTargetTest, UnreadableTextsAreNotTargets) {
  const std::string sha256 = Digest("abc", DigestNID::SHA256).ToNarrowHexString();
  for (const std::string& text : {
           std::string("aid=1,index=null,sha1=null,size=null"),              // four pairs
           std::string("aid=x,index=null,sha1=null,size=null,url=null"),     // not a number
           std::string("aid=4294967296,index=null,sha1=null,size=null,url=null"),
           std::string("aid=1,index=null,crc=00,size=1,url=u"),              // unknown algorithm
           std::string("aid=1,index=null,sha1=zz,size=1,url=u"),             // not hex
           std::string("aid=1,index=1,sha1=null,size=null,url=null"),        // no kind
           std::string("aid=1,index=null,sha256=" + sha256 + ",size=1,url=u,sha256=" + sha256),
           std::string("aid=1,index"),
       }) {
    EXPECT_THROW(ParseDownloadRequestTarget(MakeRef(text)), NotADownloadRequestTarget) << text;
  }
}

TEST(DownloadRequestTargetTest, EqualityOrderingAndHashAgree) {
  const OpenSSLHashValue sha = Digest("abc", DigestNID::SHA256);
  DownloadRequestTarget a(1, sha, 10, MakeRef("http://h/a%20b"));
  DownloadRequestTarget b(1, sha, 10, MakeRef("http://h/a b"));
  b.SetRetrievedSize(99);
  EXPECT_EQ(a, b);  // percent-escapes and the retrieved size do not count
  EXPECT_FALSE(a < b);
  EXPECT_FALSE(b < a);
  EXPECT_TRUE(DownloadRequestTarget(1) < DownloadRequestTarget(2));
  const DownloadRequestTarget sized(1, 1, MakeRef("u"), std::nullopt, 5);
  const DownloadRequestTarget unsized(1, 1, MakeRef("u"), std::nullopt, std::nullopt);
  EXPECT_TRUE(sized < unsized);
  EXPECT_FALSE(unsized < sized);

  // Same first hash, same key, whatever else differs; the set keeps both.
  const DownloadRequestTarget other(2, sha, 11, MakeRef("v"));
  EXPECT_EQ(DownloadRequestTargetHash(a), DownloadRequestTargetHash(other));
  DownloadRequestTargetSet set{a, b, other, DownloadRequestTarget(1), DownloadRequestTarget(1)};
  EXPECT_EQ(set.size(), 3U);
  EXPECT_EQ(std::string(AsStringView(DownloadRequestTargetToJSON(DownloadRequestTarget(4)).Ref())),
            "{\"actionID\":4,\"index\":null,\"hashes\":[],\"size\":null,\"url\":null}");
}

}  // namespace
