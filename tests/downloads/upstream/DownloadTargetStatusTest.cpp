#include "downloads/upstream/DownloadTargetStatus.h"

#include <gtest/gtest.h>

#include "crypto/digests/HashAlgorithms.h"
#include "downloads/upstream/UpstreamFixture.h"

using downloadtest::Digest;
using downloadtest::Loc;

namespace {

constexpr std::int64_t kMinute = 60'000'000;

TEST(DownloadTargetStatusValue, DefaultAndDeepCopies) {
  const DownloadTargetStatus empty;
  EXPECT_FALSE(empty.Target);
  EXPECT_FALSE(empty.Available);
  EXPECT_EQ(empty.RetryLimit, 0u);
  EXPECT_EQ(empty.Status.status, DownloadStatusValue::NEW);
  EXPECT_FALSE(empty.BytesDownloaded || empty.TotalBytes || empty.MinutesToNextRetry || empty.Status.error);

  DownloadRequestTarget target(3, 1, MakeRef("http://h/f"), std::nullopt, 10);
  target.SetRetrievedSize(99);
  auto row = std::make_unique<DownloadStateRow>();
  row->status = DownloadStatusValue::FAILED;
  row->error = DownloadError(DownloadError::Generic, MakeRef("timed out"));
  const DownloadTargetStatus status(target, *row, false, std::nullopt, 10, -2, 5);
  row.reset();
  ASSERT_TRUE(status.Status.error);
  EXPECT_EQ(status.Status.error->Message(), MakeRef("timed out"));
  EXPECT_EQ(status.Target->RetrievedSize(), 99u);
  EXPECT_EQ(status.MinutesToNextRetry, -2);
}

class MakeDownloadTargetStatusTest : public ::testing::Test, public upstreamtest::StateAndCache {};

TEST_F(MakeDownloadTargetStatusTest, MinutesToNextRetryOfAFailedDownload) {
  const DownloadRequestTarget target(3, Digest("x", DigestNID::SHA256), 10, MakeRef("http://h/f"));
  DownloadTargetStatusInputs inputs;
  inputs.retryLimit = 5;
  inputs.retryMinutes = 10;
  inputs.now = 1'000 * kMinute;
  struct Case {
    std::int64_t sinceFailure;
    std::uint32_t retries;
    std::optional<std::int32_t> minutes;
  } cases[] = {
      {3 * kMinute + kMinute / 2, 0, 7},  // due in 6.5 minutes
      {10 * kMinute, 0, 1},               // due now
      {11 * kMinute + kMinute / 2, 0, 0}, // overdue by 90 seconds
      {10 * kMinute + 200'000'000, 4, -2},
      {0, 5, std::nullopt},  // no retries left
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sinceFailure);
    DownloadStateRow row;
    row.status = DownloadStatusValue::FAILED;
    row.time = inputs.now - c.sinceFailure;
    row.retryCount = c.retries;
    const DownloadTargetStatus status = MakeDownloadTargetStatus(target, row, *state, *cache, inputs);
    EXPECT_EQ(status.MinutesToNextRetry, c.minutes);
    EXPECT_FALSE(status.BytesDownloaded);
    EXPECT_EQ(status.TotalBytes, 10u);
    EXPECT_EQ(status.RetryLimit, 5u);
  }
}

TEST_F(MakeDownloadTargetStatusTest, BytesHeldWhileDownloadingAndWhenAvailable) {
  const std::string bytes = "downloaded bytes";
  const DownloadRequestTarget target(3, Digest(bytes, DigestNID::SHA256), bytes.size(), MakeRef("http://h/f"));
  DownloadTargetStatusInputs inputs;
  inputs.activeFile = Incoming("partial", "down");
  DownloadStateRow row;
  row.status = DownloadStatusValue::DOWNLOADING;
  EXPECT_EQ(MakeDownloadTargetStatus(target, row, *state, *cache, inputs).BytesDownloaded, 4u);
  inputs.activeFile = Loc(scratch / "incoming/none");
  EXPECT_EQ(MakeDownloadTargetStatus(target, row, *state, *cache, inputs).BytesDownloaded, 0u);

  Cache(bytes);
  const DownloadTargetStatus status = MakeDownloadTargetStatus(target, row, *state, *cache, inputs);
  EXPECT_TRUE(status.Available);
  EXPECT_EQ(status.BytesDownloaded, bytes.size());

  // An indexed download without a size takes the recorded content length.
  const DownloadRequestTarget indexed(3, 0, MakeRef("http://h/g"), std::nullopt, std::nullopt);
  state->SetQueued(indexed);
  state->SetIndexedContentLength(3, 0, 1234);
  EXPECT_EQ(MakeDownloadTargetStatus(indexed, row, *state, *cache, inputs).TotalBytes, 1234u);
}

}  // namespace
