#include "downloads/upstream/VerifyAndMoveToCache.h"

#include <gtest/gtest.h>

#include "crypto/digests/AllowedHashAlgorithms.h"
#include "crypto/digests/HashAlgorithms.h"
#include "crypto/digests/MappedHashes.h"
#include "downloads/cache/DownloadStateSchema.h"
#include "downloads/upstream/UpstreamFixture.h"
#include "platform/files/FileErrors.h"
#include "platform/files/FileStats.h"

using downloadtest::Digest;
using downloadtest::Loc;

namespace {

const std::string kBytes = "the content of a downloaded file\n";

class VerifyAndMoveToCacheTest : public ::testing::Test, public upstreamtest::StateAndCache {};

TEST_F(VerifyAndMoveToCacheTest, MismatchesDeleteTheFileAndNothingEntersTheCache) {
  const OpenSSLHashValue sha1 = Digest(kBytes, DigestNID::SHA1);
  const OpenSSLHashValue sha256 = Digest(kBytes, DigestNID::SHA256);
  const OpenSSLHashValue wrongSHA1 = Digest("other", DigestNID::SHA1);
  const std::uint64_t size = kBytes.size();
  struct Case {
    const char* name;
    DownloadRequestTarget target;
    std::string message;  // empty: a size failure is expected
  } cases[] = {
      {"wrong size, right digest", DownloadRequestTarget(7, sha256, size + 1, MakeRef("http://h/f")),
       "Requested size " + std::to_string(size + 1) + " does not match actual size " + std::to_string(size)},
      {"wrong SHA-1", DownloadRequestTarget(7, wrongSHA1, size, MakeRef("http://h/f")),
       "Requested sha1 " + wrongSHA1.ToNarrowHexString() + " does not match actual sha1 " +
           sha1.ToNarrowHexString()},
      // Both wrong: the digest is checked first.
      {"wrong SHA-1 and size", DownloadRequestTarget(7, wrongSHA1, size + 5, MakeRef("http://h/f")),
       "Requested sha1 " + wrongSHA1.ToNarrowHexString() + " does not match actual sha1 " +
           sha1.ToNarrowHexString()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const FileLocation file = Incoming("f", kBytes);
    try {
      VerifyAndMoveToCache(c.target, file, *state, *cache, std::nullopt);
      ADD_FAILURE() << "accepted";
    } catch (const ExceptionPL& e) {
      EXPECT_EQ(std::string(e.Message().Begin(), e.Message().End()), c.message);
    }
    EXPECT_FALSE(Exists(file));
    EXPECT_FALSE(cache->HasFile(sha1));
  }
}

TEST_F(VerifyAndMoveToCacheTest, GoodDynamicDownloadEntersTheCacheWithAllThreeDigests) {
  const FileLocation file = Incoming("f", kBytes);
  // An MD5 digest is not checked, so this one being wrong does not matter;
  // the SHA-256 one is.
  DownloadRequestTarget::HashList hashes = {Digest("nonsense", DigestNID::MD5), Digest(kBytes, DigestNID::SHA256)};
  VerifyAndMoveToCache(DownloadRequestTarget(7, hashes, kBytes.size(), MakeRef("http://h/f")), file, *state, *cache,
                       Digest(kBytes, DigestNID::SHA256));
  EXPECT_FALSE(Exists(file));
  for (std::int32_t nid : {DigestNID::SHA1, DigestNID::SHA256, DigestNID::SHA512}) {
    EXPECT_TRUE(cache->HasFile(Digest(kBytes, nid))) << nid;
  }
}

TEST_F(VerifyAndMoveToCacheTest, AWrongKnownDigestIsCaughtByTheOtherChecks) {
  // The transfer's digest is taken as given; a SHA-1 expected value is still
  // compared with the file's own SHA-1.
  const FileLocation file = Incoming("f", kBytes);
  EXPECT_THROW(VerifyAndMoveToCache(DownloadRequestTarget(7, Digest("x", DigestNID::SHA256), kBytes.size(),
                                                          MakeRef("http://h/f")),
                                    file, *state, *cache, Digest(kBytes, DigestNID::SHA1)),
               DownloadHashFailure);
  EXPECT_FALSE(Exists(file));
}

TEST_F(VerifyAndMoveToCacheTest, IndexedDownloadIsCheckedAgainstWhatTheStateRecorded) {
  const DownloadRequestTarget indexed(9, 2, MakeRef("http://h/f"), std::nullopt, std::nullopt);
  state->SetQueued(indexed);
  // Nothing recorded: accepted unchecked, and digest and size are learned.
  VerifyAndMoveToCache(indexed, Incoming("f", kBytes), *state, *cache, std::nullopt);
  EXPECT_TRUE(cache->HasFile(Digest(kBytes, DigestNID::SHA1)));
  const CopiedUString<UTF8> preferred = AllowedHashAlgorithms::Instance().PreferredDownloadAlgorithm();
  const std::optional<OpenSSLHashValue> recorded = state->GetIndexedHash(9, 2);
  ASSERT_TRUE(recorded);
  EXPECT_EQ(*recorded, Digest(kBytes, OpenSSLHashValue::AlgorithmFromName(preferred.Ref())));
  EXPECT_EQ(state->GetIndexedSize(9, 2), kBytes.size());

  // A later file for the same entry must match what was learned.
  const FileLocation other = Incoming("g", kBytes + "tampered");
  EXPECT_THROW(VerifyAndMoveToCache(indexed, other, *state, *cache, std::nullopt), DownloadHashFailure);
  EXPECT_FALSE(Exists(other));
}

TEST_F(VerifyAndMoveToCacheTest, URLRequestAndMissingFileAreRefused) {
  EXPECT_THROW(VerifyAndMoveToCache(DownloadRequestTarget(3), Incoming("f", kBytes), *state, *cache, std::nullopt),
               RequirementFailure);
  const DownloadRequestTarget indexed(9, 2, MakeRef("http://h/f"), std::nullopt, std::nullopt);
  EXPECT_THROW(VerifyAndMoveToCache(indexed, Loc(scratch / "incoming/none"), *state, *cache, std::nullopt),
               FileIOError);
}

TEST(DownloadErrorKinds, NamesReadAndWrite) {
  EXPECT_EQ(DownloadErrorKindFromName(MakeRef("DownloadWhitelistFailure")), 0u);
  EXPECT_EQ(DownloadErrorKindFromName(MakeRef("ActiveDownloadsNoSpace")), 2u);
  EXPECT_EQ(DownloadErrorKindFromName(MakeRef("Generic")), 3u);
  EXPECT_THROW(DownloadErrorKindFromName(MakeRef("generic")), RequirementFailure);
  for (std::uint32_t kind = 0; kind < 4; ++kind) {
    EXPECT_EQ(DownloadErrorKindFromName(DownloadErrorKindName(kind)), kind);
  }
  EXPECT_TRUE(DownloadErrorKindName(4).IsEmpty());
}

TEST(DownloadErrorKinds, StateChangeMessageNamesBothStatuses) {
  const InvalidDownloadStateChange e(DownloadStatusValue::EXPIRED, DownloadStatusValue::DOWNLOADING);
  EXPECT_EQ(std::string(e.Message().Begin(), e.Message().End()), "Invalid download state change (EXPIRED -> DOWNLOADING)");
}

}  // namespace
