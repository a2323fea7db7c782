/*
 * Exercises a registry that keeps running digests between requests, keyed by sender and
 * identifier. Create starts a digest and Open continues one; the handle they return occupies the
 * entry until it is destroyed, so the tests end a request by leaving a scope or resetting the
 * handle. Begin, Feed and End drive the hash; its value can be had only after End, which also
 * takes the entry out of the registry. Time moves only when a test changes the fixture's clock.
 */
#include "crypto/digests/RunningDigests.h"

#include <gtest/gtest.h>

#include <string>

#include "support/MemoryStreams.h"

namespace {

using testsupport::BytesOf;

constexpr std::int64_t Hour = 3600000000LL;

OpenSSLHashValue Sha256(const std::string& data) {
  OpenSSLHashReceiver r(DigestNID::SHA256);
  r.ReceiveAll(BytesOf(data), BytesOf(data) + data.size());
  return r.GetHashValue();
}

void Feed(LockedHashSet& chunk, const std::string& data) { chunk.ReceiveRange(BytesOf(data), BytesOf(data) + data.size()); }

class RunningDigests : public ::testing::Test {
 protected:
  std::int64_t now = 1000;
  // The clock lambda reads now through this, so a later change of now is seen at once. The first
  // lambda gives the age limit for idle uploads.
  HashSetRegistry registry{[] { return 72 * Hour; }, [this] { return now; }};
};

TEST_F(RunningDigests, ChunksOfSeveralRequestsMakeOneDigest) {
  {
    auto first = registry.Create("client-1", "d1", DigestNID::SHA256);
    first->Begin();
    Feed(*first, "hello ");
  }  // the request ends without End: the digest waits for the next chunk
  auto second = registry.Open("client-1", "d1");
  Feed(*second, "world");
  // Asking too early throws but must leave the digest usable: End below still yields the right
  // hash.
  EXPECT_THROW(second->HashValue(), HashCalculationNotFinished);
  second->End();
  EXPECT_TRUE(second->HashValue() == Sha256("hello world"));
  EXPECT_THROW(registry.Open("client-1", "d1"), GUIDNotInHashMap);
  EXPECT_EQ(registry.Count(), 0u);
}

TEST_F(RunningDigests, OnlyOneRequestHoldsAnUpload) {
  auto held = registry.Create("client-1", "d1", DigestNID::SHA256);
  held->Begin();
  EXPECT_THROW(registry.Open("client-1", "d1"), LockedHashSetInUse);
  EXPECT_THROW(registry.Create("client-1", "d1", DigestNID::SHA256), LockedHashSetInUse);
  // Giving up the handle without End keeps the entry, so the next Open finds it free.
  held.reset();
  EXPECT_NO_THROW(registry.Open("client-1", "d1"));
}

TEST_F(RunningDigests, CreateOnAnIdleUploadStartsAfresh) {
  {
    auto first = registry.Create("client-1", "d1", DigestNID::SHA256);
    first->Begin();
    Feed(*first, "partial");
  }
  auto again = registry.Create("client-1", "d1", DigestNID::SHA256);
  again->Begin();
  Feed(*again, "abc");
  again->End();
  // Had the earlier bytes survived the second Create, this would be the digest of "partialabc".
  EXPECT_TRUE(again->HashValue() == Sha256("abc"));
}

TEST_F(RunningDigests, AnotherSenderCanNeitherContinueNorResetAnUpload) {
  {
    auto mine = registry.Create("client-1", "d1", DigestNID::SHA256);
    mine->Begin();
    Feed(*mine, "hello ");
  }
  EXPECT_THROW(registry.Open("intruder", "d1"), GUIDNotInHashMap);
  {
    // The same "d1" under another sender is a separate entry, so even finishing it leaves the
    // "hello " of client-1 in place.
    auto theirs = registry.Create("intruder", "d1", DigestNID::SHA256);
    theirs->Begin();
    Feed(*theirs, "garbage");
    theirs->End();
  }
  auto mine = registry.Open("client-1", "d1");
  Feed(*mine, "world");
  mine->End();
  EXPECT_TRUE(mine->HashValue() == Sha256("hello world"));
}

TEST_F(RunningDigests, IdleUploadsExpireAtTheNextFinishing) {
  {
    auto stale = registry.Create("client-1", "old", DigestNID::SHA256);
    stale->Begin();
  }
  // One unit over the limit. Exactly 72 hours, tried in the last test, still counts as young
  // enough.
  now += 72 * Hour + 1;
  auto other = registry.Create("client-2", "new", DigestNID::SHA256);
  other->Begin();
  other->End();
  EXPECT_THROW(registry.Open("client-1", "old"), GUIDNotInHashMap);
}

TEST_F(RunningDigests, AnUploadInUseIsNeverDroppedUnderItsRequest) {
  auto slow = registry.Create("client-1", "slow", DigestNID::SHA256);
  slow->Begin();
  Feed(*slow, "abc");
  // Well over the limit, but slow still holds its entry, so finishing the other upload must not
  // touch its partial digest.
  now += 100 * Hour;
  auto other = registry.Create("client-2", "fast", DigestNID::SHA256);
  other->Begin();
  other->End();
  slow->End();
  EXPECT_TRUE(slow->HashValue() == Sha256("abc"));
}

TEST_F(RunningDigests, UploadsYoungerThanTheAgeStay) {
  {
    auto recent = registry.Create("client-1", "recent", DigestNID::SHA256);
    recent->Begin();
  }
  now += 72 * Hour;
  auto other = registry.Create("client-2", "x", DigestNID::SHA256);
  other->Begin();
  other->End();
  EXPECT_NO_THROW(registry.Open("client-1", "recent"));
}

}  // namespace
