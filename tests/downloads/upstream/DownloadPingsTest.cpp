#include "downloads/upstream/DownloadPings.h"

#include <gtest/gtest.h>

#include "crypto/digests/HashAlgorithms.h"
#include "downloads/upstream/UpstreamFixture.h"

using downloadtest::Digest;

namespace {

using RecordingManager = upstreamtest::RecordingPingHandoff;

class DownloadPingsTest : public ::testing::Test, public upstreamtest::StateAndCache {
 protected:
  void Complete(const DownloadRequestTarget& t) {
    state->SetQueued(t);
    state->SetDownloading(t);
    state->SetCompleted(t);
  }
  RecordingManager manager;
};

TEST_F(DownloadPingsTest, IndexedPing) {
  // Unknown action, expired action: nothing queued.
  EXPECT_FALSE(HandleIndexedDownloadPing(1, settings, *cache, manager, true));
  state->SetExpired(DownloadRequestTarget(2));
  EXPECT_FALSE(HandleIndexedDownloadPing(2, settings, *cache, manager, true));
  EXPECT_TRUE(manager.flags.empty());

  // Still waiting for the download list: it is asked for again at once.
  state->SetRequestSubmitted(DownloadRequestTarget(3));
  EXPECT_FALSE(HandleIndexedDownloadPing(3, settings, *cache, manager, true));
  EXPECT_EQ(manager.queued, DownloadRequestTargetList{DownloadRequestTarget(3)});
  EXPECT_EQ(manager.flags, std::vector<std::uint32_t>{1});

  // Fully available: true, nothing more queued.
  Complete(DownloadRequestTarget(4));
  EXPECT_TRUE(HandleIndexedDownloadPing(4, settings, *cache, manager, true));
  EXPECT_EQ(manager.flags.size(), 1u);
}

TEST_F(DownloadPingsTest, DynamicPingQueuesTheFailedOnesOnly) {
  const std::string bytes = "dynamic file";
  Cache(bytes);
  const OpenSSLHashValue held = Digest(bytes, DigestNID::SHA1);
  const DownloadRequestTarget available(5, held, bytes.size(), MakeRef("http://h/a"));
  // Another action's failed download of the same file shares the CRC.
  const DownloadRequestTarget failed(6, held, bytes.size() + 1, MakeRef("http://h/b"));
  state->SetQueued(available);
  state->SetQueued(failed);
  state->SetFailed(failed, DownloadError(DownloadError::Generic, MakeRef("x")));
  EXPECT_TRUE(HandleDynamicDownloadPing(DownloadHashCRC(held), settings, *cache, manager));
  // Both are available by hash: nothing to queue, but the queue call is made.
  EXPECT_TRUE(manager.queued.empty());
  EXPECT_EQ(manager.flags, std::vector<std::uint32_t>{1});

  const OpenSSLHashValue missing = Digest("not here", DigestNID::SHA1);
  const DownloadRequestTarget downloading(7, missing, 3, MakeRef("http://h/c"));
  const DownloadRequestTarget failedMissing(8, missing, 3, MakeRef("http://h/d"));
  state->SetQueued(downloading);
  state->SetDownloading(downloading);
  state->SetQueued(failedMissing);
  state->SetFailed(failedMissing, DownloadError(DownloadError::Generic, MakeRef("x")));
  EXPECT_FALSE(HandleDynamicDownloadPing(DownloadHashCRC(missing), settings, *cache, manager));
  EXPECT_EQ(manager.queued, DownloadRequestTargetList{failedMissing});
  EXPECT_FALSE(HandleDynamicDownloadPing(12345, settings, *cache, manager));
}

TEST_F(DownloadPingsTest, RetryFailedDownloads) {
  EXPECT_FALSE(RetryFailedDownloads(9, settings, manager, std::nullopt));
  const DownloadRequestTarget one(9, 1, MakeRef("http://h/1"), std::nullopt, std::nullopt);
  const DownloadRequestTarget two(9, 2, MakeRef("http://h/2"), std::nullopt, std::nullopt);
  const DownloadRequestTarget dynamic(9, Digest("d", DigestNID::SHA1), 1, MakeRef("http://h/d"));
  for (const auto& t : {one, two, dynamic}) {
    state->SetQueued(t);
    state->SetFailed(t, DownloadError(DownloadError::Generic, MakeRef("x")));
  }
  state->SetQueued(DownloadRequestTarget(9, 3, MakeRef("http://h/3"), std::nullopt, std::nullopt));
  EXPECT_TRUE(RetryFailedDownloads(9, settings, manager, std::vector<std::uint32_t>{2}));
  EXPECT_EQ(manager.retried, DownloadRequestTargetList{two});
  manager.retried.clear();
  EXPECT_TRUE(RetryFailedDownloads(9, settings, manager, std::nullopt));
  EXPECT_EQ(manager.retried, (DownloadRequestTargetList{one, two, dynamic}));
}

}  // namespace
