/*
 * Checks how the states of single downloads are folded into one verdict per action. The plain
 * tests build items by hand and pass them to SummariseDownloadStatusItems, while the fixture tests
 * walk targets through a state store and a cache and let BuildActionDownloadStatus read them back.
 * A target has to be queued before it is marked downloading or failed, so the tests follow that
 * order.
 */
#include "gather/plugins/MirrorDownloadStatus.h"

#include <gtest/gtest.h>

#include "crypto/digests/HashAlgorithms.h"
#include "downloads/upstream/UpstreamFixture.h"

using downloadtest::Digest;

namespace {

// Record times count in microseconds, so one minute is 60,000,000 of them.
constexpr std::int64_t kMinute = 60'000'000;
const std::string kA = "file a\n";

DownloadTargetStatus Item(DownloadStatus status, std::int64_t time, std::optional<DownloadError> error = std::nullopt,
                          std::uint32_t index = 0) {
  DownloadStateRecord row;
  row.status = status;
  row.time = time;
  row.error = std::move(error);
  return DownloadTargetStatus(DownloadRequestTarget(7, index, MakeRef("http://h/" + std::to_string(index)),
                                                    std::nullopt, std::nullopt),
                              row, false, std::nullopt, std::nullopt, std::nullopt, 5);
}

TEST(SummariseDownloadStatusItems, StateFlagsAndLatestChange) {
  using S = DownloadMirrorActionStatus;
  namespace V = DownloadStatusValue;
  // The first two rows both have no items and differ just in the flag, which alone decides between
  // Pending and Ready there.
  const struct {
    const char* name;
    std::vector<std::pair<DownloadStatus, std::int64_t>> items;
    bool available;
    S state;
    bool downloading;
    std::int64_t latest;
  } cases[] = {
      {"nothing known", {}, false, S::Pending, false, 0},
      {"nothing to fetch", {}, true, S::Ready, false, 0},
      {"waiting", {{V::NEW, 5}, {V::QUEUED, 9}}, false, S::Pending, false, 9},
      {"all here", {{V::COMPLETED, 9}, {V::COMPLETED, 4}}, true, S::Ready, false, 9},
      {"a failure beats availability", {{V::FAILED, 3}, {V::COMPLETED, 2}}, true, S::Failed, false, 3},
      {"a transfer beats a failure", {{V::FAILED, 3}, {V::DOWNLOADING, 8}}, false, S::InProgress, true, 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<DownloadTargetStatus> items;
    for (const auto& [status, time] : c.items) items.push_back(Item(status, time));
    // Availability is the caller's finding and is not worked out from the items. A failure or a
    // running transfer still overrides it. The latest time is the largest one whatever the order:
    // {9, 4} and {5, 9} both give 9.
    const DownloadStatusSummary summary = SummariseDownloadStatusItems(items, c.available);
    EXPECT_EQ(summary.state, c.state);
    EXPECT_EQ(summary.downloading, c.downloading);
    EXPECT_EQ(summary.latest, c.latest);
  }
}

TEST(SummariseDownloadStatusItems, OneErrorLinePerFailedDownload) {
  const std::vector<DownloadTargetStatus> items = {
      Item(DownloadStatusValue::FAILED, 1, DownloadError(DownloadError::Generic, MakeRef("timed out")), 0),
      Item(DownloadStatusValue::COMPLETED, 1, std::nullopt, 1),
      Item(DownloadStatusValue::FAILED, 1, std::nullopt, 2),
  };
  const DownloadStatusSummary summary = SummariseDownloadStatusItems(items, false);
  EXPECT_EQ(AsStringView(summary.errorText.Ref()),
            "Error downloading {aid=7,index=0,sha1=null,size=null,url=http%3a%2f%2fh%2f0}: timed out\r\n"
            "Error downloading {aid=7,index=2,sha1=null,size=null,url=http%3a%2f%2fh%2f2}: (unspecified)\r\n");
}

class BuildActionDownloadStatusTest : public ::testing::Test, public upstreamtest::StateAndCache {
 protected:
  // Targets made here share the digest and size of kA and differ in index and URL, so caching kA
  // once is enough to satisfy them.
  DownloadRequestTarget Indexed(std::uint32_t actionID, std::uint32_t index) {
    return DownloadRequestTarget(actionID, index, MakeRef("http://h/" + std::to_string(index)),
                                 Digest(kA, DigestNID::SHA1), kA.size());
  }
  // Takes the target that carries nothing but the action ID through its whole life, so that the
  // action's list counts as fetched before its files are looked at.
  void ListHeld(std::uint32_t actionID) {
    const DownloadRequestTarget list(actionID);
    state->SetQueued(list);
    state->SetDownloading(list);
    state->SetCompleted(list);
  }
};

TEST_F(BuildActionDownloadStatusTest, AnActionWhoseFilesAreCachedIsReady) {
  ListHeld(40);
  const DownloadRequestTarget target = Indexed(40, 0);
  state->ReplaceIndexedDownloads(40, {target});
  state->SetQueued(target);
  state->SetDownloading(target);
  state->SetCompleted(target);
  // The target itself names just a SHA1; the SHA256 of the same content is recorded apart from it,
  // by action and index.
  state->SetIndexedHash(40, 0, Digest(kA, DigestNID::SHA256));
  Cache(kA);

  const DownloadMirrorAction action = BuildActionDownloadStatus(40, settings, *cache, *state, 0);
  EXPECT_EQ(action.State, DownloadMirrorActionStatus::Ready);
  EXPECT_TRUE(action.Error.IsEmpty());
  ASSERT_EQ(action.Downloads.size(), 1u);
  EXPECT_TRUE(action.Downloads[0].Available);
  EXPECT_EQ(action.Downloads[0].BytesDownloaded, kA.size());
  EXPECT_EQ(action.Downloads[0].TotalBytes, kA.size());
}

TEST_F(BuildActionDownloadStatusTest, TransferAndFailureGiveInProgressWithTheFailureListed) {
  ListHeld(41);
  const DownloadRequestTarget running = Indexed(41, 0);
  const DownloadRequestTarget failed = Indexed(41, 1);
  // This one has no index and is not handed to ReplaceIndexedDownloads. Its queued state alone
  // brings it into the result, after the indexed targets.
  const DownloadRequestTarget dynamic(41, Digest("dyn", DigestNID::SHA256), 3, MakeRef("http://h/dyn"));
  state->ReplaceIndexedDownloads(41, {running, failed});
  state->SetQueued(running);
  state->SetDownloading(running);
  state->SetQueued(failed);
  state->SetFailed(failed, DownloadError(DownloadError::Generic, MakeRef("refused")));
  state->SetQueued(dynamic);

  // Counting from the stored failure time keeps the test independent of the clock. 3.5 of the 10
  // minutes have passed, and the remaining 6.5 are rounded up to 7.
  const std::int64_t now = state->GetState(failed)->time + 3 * kMinute + kMinute / 2;
  const DownloadMirrorAction action = BuildActionDownloadStatus(41, settings, *cache, *state, now);
  EXPECT_EQ(action.State, DownloadMirrorActionStatus::InProgress);
  EXPECT_TRUE(action.IsActive);
  ASSERT_EQ(action.Downloads.size(), 3u);
  EXPECT_EQ(*action.Downloads[0].Target, running);
  EXPECT_EQ(*action.Downloads[1].Target, failed);
  EXPECT_EQ(*action.Downloads[2].Target, dynamic);
  // Retry every 10 minutes: the retry is due in 6.5 minutes.
  EXPECT_EQ(action.Downloads[1].MinutesToNextRetry, 7);
  EXPECT_EQ(action.Downloads[1].RetryLimit, 5u);
  // The running download at index 0 must leave no trace in the error text, though the action as a
  // whole is InProgress.
  EXPECT_NE(AsStringView(action.Error.Ref()).find("index=1"), std::string_view::npos);
  EXPECT_EQ(AsStringView(action.Error.Ref()).find("index=0"), std::string_view::npos);

  const std::vector<DownloadMirrorAction> all = BuildAllActionDownloadStatus(settings, *cache, *state, now);
  // The list target and the three downloads all belong to action 41, so they collapse into one
  // entry.
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].ActionID, 41u);
}

}  // namespace
