#include "downloads/upstream/TargetAvailability.h"

#include <gtest/gtest.h>

#include "crypto/digests/HashAlgorithms.h"
#include "downloads/upstream/UpstreamFixture.h"

using downloadtest::Digest;

namespace {

const std::string kA = "file a\n";
const std::string kB = "file b, a little longer\n";

class TargetAvailabilityTest : public ::testing::Test, public upstreamtest::StateAndCache {
 protected:
  DownloadRequestTarget Indexed(std::uint32_t index, const std::string& bytes, bool withSize) {
    return DownloadRequestTarget(40, index, MakeRef("http://h/" + std::to_string(index)),
                                 Digest(bytes, DigestNID::SHA1),
                                 withSize ? std::optional<std::uint64_t>(bytes.size()) : std::nullopt);
  }
};

TEST_F(TargetAvailabilityTest, IndexedDownloadGoesByTheRecordedDigestOnly) {
  Cache(kA);
  const DownloadRequestTarget indexed = Indexed(0, kA, true);
  state->SetQueued(DownloadRequestTarget(40, 0, MakeRef("http://h/0"), std::nullopt, std::nullopt));
  // Its own hash names a cached file, but no digest is recorded for the entry.
  EXPECT_FALSE(IsTargetAvailable(indexed, *state, *cache));
  state->SetIndexedHash(40, 0, Digest(kA, DigestNID::SHA256));
  EXPECT_TRUE(IsTargetAvailable(indexed, *state, *cache));
}

TEST_F(TargetAvailabilityTest, DynamicDownloadAnyHashAndLackOfSpace) {
  Cache(kB);
  const DownloadRequestTarget both(
      41, DownloadRequestTarget::HashList{Digest(kA, DigestNID::SHA256), Digest(kB, DigestNID::SHA1)}, kB.size(),
      MakeRef("http://h/d"));
  EXPECT_TRUE(IsTargetAvailable(both, *state, *cache));

  const DownloadRequestTarget missing(41, Digest(kA, DigestNID::SHA256), kA.size(), MakeRef("http://h/e"));
  state->SetQueued(missing);
  state->SetFailed(missing, DownloadError(DownloadError::ActiveDownloadsNoSpace, MakeRef("full")));
  bool noSpace = false;
  EXPECT_FALSE(IsTargetAvailable(missing, *state, *cache, &noSpace));
  EXPECT_TRUE(noSpace);
}

TEST_F(TargetAvailabilityTest, ActionAvailabilityNeedsTheDownloadList) {
  EXPECT_FALSE(IsActionAvailable(40, *state, *cache));
  EXPECT_EQ(ActionTargetsToRequest(40, *state, true, 0), DownloadRequestTargetList{DownloadRequestTarget(40)});

  state->SetQueued(DownloadRequestTarget(40));
  state->SetDownloading(DownloadRequestTarget(40));
  state->SetCompleted(DownloadRequestTarget(40));
  EXPECT_TRUE(IsActionAvailable(40, *state, *cache));  // an empty list

  state->ReplaceIndexedDownloads(40, {Indexed(0, kA, true)});
  EXPECT_FALSE(IsActionAvailable(40, *state, *cache));
}

TEST_F(TargetAvailabilityTest, UnderASizeLimitIncompleteEntriesFetchTheListAgain) {
  const DownloadRequestTarget url(40);
  state->SetQueued(url);
  state->SetDownloading(url);
  state->SetCompleted(url);
  const DownloadRequestTarget sized = Indexed(0, kA, true);
  const DownloadRequestTarget unsized = Indexed(1, kB, false);
  state->ReplaceIndexedDownloads(40, {sized, unsized});

  // With the internet check, or without a limit, everything is wanted as is.
  EXPECT_EQ(ActionTargetsToRequest(40, *state, true, 1000).size(), 2u);
  EXPECT_EQ(ActionTargetsToRequest(40, *state, false, 0).size(), 2u);
  EXPECT_EQ(state->GetState(url)->status, DownloadStatusValue::COMPLETED);

  const DownloadRequestTargetList wanted = ActionTargetsToRequest(40, *state, false, 1000);
  ASSERT_EQ(wanted.size(), 2u);
  EXPECT_TRUE(wanted[0].IsURLRequest());
  EXPECT_EQ(wanted[1], sized);
  EXPECT_EQ(state->GetState(url)->status, DownloadStatusValue::REQUEST_SUBMITTED);
}

}  // namespace
