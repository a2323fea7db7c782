#include "notifications/RelayNotificationQueue.h"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "NotificationTestSupport.h"
#include "formats/json/JSONObjectReader.h"
#include "formats/json/JSONParser.h"
#include "http/client/HTTPRequester.h"
#include "notifications/OutgoingNotificationQueue.h"
#include "notifications/persistent/PersistentRelayFrames.h"
#include "notifications/persistent/PersistentRelayRelayConnections.h"
#include "persistent/PersistentTestSupport.h"
#include "sites/archives/ZlibFilters.h"
#include "support/TestSupport.h"

namespace relay_notification_queue_test {

namespace {

constexpr std::uint64_t OwnID = 1;
constexpr std::uint64_t ChildID = 300;

// Records every request instead of sending it, and answers 200.
class RecordingRequester : public HTTPRequester {
 public:
  struct Sent {
    std::string url;
    HTTPRequestHeaders headers;
    std::string body;
    bool deploymentRelay = false;
  };
  // The next `count` requests fail: with the status, or (0) without an
  // answer; `during` runs inside each failed request.
  void FailNext(std::uint32_t count, std::uint32_t status, std::function<void()> during = {}) {
    failures_ = count;
    failureStatus_ = status;
    duringFailure_ = std::move(during);
  }

  void Send(HTTPMethod, UStringRef<UTF8> url, HTTPResponseReceiver& receiver, DataReader& body, std::uint64_t,
            const HTTPRequestHeaders& headers, Interruptor*, bool, bool, const HTTPRequestOptions& options) override {
    Sent sent{std::string(AsStringView(url)), headers, {}, options.deploymentRelay};
    std::uint8_t buffer[4096];
    while (!body.AtEnd()) {
      ByteCursor cursor(buffer, buffer + sizeof buffer);
      body.Read(cursor);
      sent.body.append(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(cursor.current - buffer));
    }
    sent_.push_back(std::move(sent));
    if (failures_ > 0) {
      --failures_;
      if (duringFailure_) duringFailure_();
      if (failureStatus_ == 0) throw std::runtime_error("Couldn't connect to server");
      receiver.Status(failureStatus_, MakeRef("Refused"));
      (void)receiver.EndOfHeaders();
      receiver.End();
      return;
    }
    receiver.Status(200, MakeRef("OK"));
    (void)receiver.EndOfHeaders();
    receiver.End();
  }

  std::vector<Sent> sent_;

 private:
  std::uint32_t failures_ = 0;
  std::uint32_t failureStatus_ = 0;
  std::function<void()> duringFailure_;
};

RelayNotification Inflated(const std::string& packed) {
  const std::string text = ZlibDecompressText(ByteRange(packed));
  RelayNotification n;
  ReadNotificationJSON(ParseJSON(MakeRef(text)), n);
  return n;
}

ForwardedClientMessage Forwarded(std::uint32_t command, std::uint64_t dest) {
  ForwardedClientMessage m;
  m.message.command = command;
  m.dest = dest;
  return m;
}

class RelayQueue : public ::testing::Test {
 protected:
  RelayQueue() : list_(notifytest::OpenRegistrationList(folder_.Path(), OwnID)) {
    notifytest::RegisterComputer(*list_, ChildID, 0, "10.1.0.9", "", true);
    notifytest::RegisterComputer(*list_, 4711, ChildID, "10.2.0.1");
    notifytest::RegisterComputer(*list_, 4800, 0, "10.1.0.20", "", false, true);
  }

  testsupport::ScratchDirectory folder_;
  std::unique_ptr<RelayRegistrationList> list_;
  RecordingRequester requester_;
  Event stop_;
};

TEST_F(RelayQueue, NotificationsForOneTargetMergeIntoOneBatchTakenInTargetOrder) {
  RelayNotificationQueue queue(*list_, ClientRegisterSettings(), requester_, nullptr);
  const RelayNotificationQueue::Targets child{{RelayNotificationTarget::ChildRelay, ChildID}};
  const RelayNotificationQueue::Targets agent{{RelayNotificationTarget::Halyard, 0}};
  queue.AddLocalSiteVersion(child, MakeRef("http://site/a"), ManyVersionFromText(MakeRef("1")));
  queue.AddLocalSiteVersion(child, MakeRef("http://site/a"), ManyVersionFromText(MakeRef("2")));
  FastQuery first, second;
  first.queryId = second.queryId = 9;
  first.queryBody = CopiedUString<UTF8>(MakeRef("first"));
  second.queryBody = CopiedUString<UTF8>(MakeRef("second"));
  queue.AddQuery(child, first);
  queue.AddQuery(child, second);
  queue.AddIndexedDownload(agent, 5);
  queue.AddForwardedMessage(child, Forwarded(12, 4711));
  EXPECT_TRUE(queue.WorkEvent().Wait(0));

  const auto a = queue.TakeNextBatch();
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->target, (RelayNotificationTarget{RelayNotificationTarget::ChildRelay, ChildID}));
  ASSERT_EQ(a->notification.localSites.size(), 1u);
  EXPECT_EQ(a->notification.localSites.begin()->second, ManyVersionFromText(MakeRef("2")));
  EXPECT_EQ(AsStringView(a->notification.queries.at(9).queryBody.Ref()), "first");
  EXPECT_EQ(a->notification.forwarded.size(), 1u);
  const auto b = queue.TakeNextBatch();
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->target.kind, RelayNotificationTarget::Halyard);
  EXPECT_EQ(queue.TakeNextBatch(), nullptr);
  EXPECT_FALSE(queue.WorkEvent().Wait(0));

  // A forwarded message already pending neither adds nor wakes.
  queue.AddForwardedMessage(child, Forwarded(12, 4711));
  (void)queue.TakeNextBatch();
  queue.AddForwardedMessage(child, Forwarded(12, 4711));
  queue.WorkEvent().Reset();
  queue.AddForwardedMessage(child, Forwarded(12, 4711));
  EXPECT_FALSE(queue.WorkEvent().Wait(0));
}

TEST_F(RelayQueue, AChildGetsTheDeflatedNotificationOverItsConnectionElseByPost) {
  PersistentConnectionSettings settings;
  settings.enabled = true;
  PersistentRelayRelayConnections relays(settings);
  RelayNotificationQueue queue(*list_, ClientRegisterSettings(), requester_, &relays);
  const RelayNotificationQueue::Targets child{{RelayNotificationTarget::ChildRelay, ChildID}};

  persisttest::Peer connection("10.1.0.9");
  ASSERT_TRUE(relays.AddConnection(connection.TakeHeld(), ChildID));
  queue.AddForwardedMessage(child, Forwarded(12, 4711));
  queue.RunRelayNotifier(stop_);
  EXPECT_TRUE(requester_.sent_.empty()) << "no POST while the child holds a connection";
  PersistentRelayFrameReader frames;
  const persisttest::Bytes header = connection.Read(8);
  ASSERT_EQ(header.size(), 8u);
  frames.Append(header.data(), header.size());
  const std::size_t length = header[4] | header[5] << 8 | header[6] << 16 | static_cast<std::size_t>(header[7]) << 24;
  const persisttest::Bytes content = connection.Read(length);
  frames.Append(content.data(), content.size());
  const auto frame = frames.Next();
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(Inflated(frame->content).forwarded.begin()->dest, std::optional<std::uint64_t>(4711));

  // The connection is gone: the same news goes by POST to the child's
  // registered address.
  connection.Close();
  queue.AddForwardedMessage(child, Forwarded(4, 4711));
  queue.RunRelayNotifier(stop_);
  ASSERT_EQ(requester_.sent_.size(), 1u);
  const RecordingRequester::Sent& post = requester_.sent_[0];
  EXPECT_EQ(post.url, "https://10.1.0.9:52311/notify");
  EXPECT_EQ(post.headers, (HTTPRequestHeaders{{"Content-Encoding", "deflate"}, {"Content-Type", "application/json"}}));
  EXPECT_EQ(Inflated(post.body).forwarded.begin()->message.command, 4u);
  EXPECT_TRUE(post.deploymentRelay) << "a child relay is verified against the deployment's roots";
}

// A POST that fails (no connection, or an answer other than 2xx) leaves the
// news undelivered: the batch, with what came for the child meanwhile, is
// posted again after a pause, up to the bound, and is then dropped.
TEST_F(RelayQueue, AFailedPostIsTriedAgainWithinABound) {
  for (const std::uint32_t status : {0u, 500u, 403u}) {
    SCOPED_TRACE("failure status " + std::to_string(status));
    RecordingRequester requester;
    RelayNotificationQueue queue(*list_, ClientRegisterSettings(), requester, nullptr);
    queue.RetryDelay = 1000;
    const RelayNotificationQueue::Targets child{{RelayNotificationTarget::ChildRelay, ChildID}};

    // Two failures, the second while newer news arrives: the third POST
    // carries both.
    requester.FailNext(2, status, [&] {
      if (requester.sent_.size() == 2) queue.AddForwardedMessage(child, Forwarded(4, 4711));
    });
    queue.AddForwardedMessage(child, Forwarded(12, 4711));
    queue.RunRelayNotifier(stop_);
    ASSERT_EQ(requester.sent_.size(), 3u);
    std::set<std::uint32_t> commands;
    for (const ForwardedClientMessage& m : Inflated(requester.sent_[2].body).forwarded)
      commands.insert(m.message.command);
    EXPECT_EQ(commands, (std::set<std::uint32_t>{4, 12}));
    EXPECT_EQ(queue.TakeNextBatch(), nullptr);

    // A child that never takes it: DeliveryAttempts POSTs, then nothing left.
    requester.sent_.clear();
    requester.FailNext(1000, status);
    queue.AddForwardedMessage(child, Forwarded(5, 4711));
    queue.RunRelayNotifier(stop_);
    EXPECT_EQ(requester.sent_.size(), RelayNotificationQueue::DeliveryAttempts);
    EXPECT_EQ(queue.TakeNextBatch(), nullptr);
  }
}

TEST_F(RelayQueue, TheOutgoingQueueRoutesChildRelaysAndProxyDevicesHere) {
  RelayNotificationQueue relays(*list_, ClientRegisterSettings(), requester_, nullptr);
  OutgoingNotificationQueue outgoing(*list_, ClientRegisterSettings(), nullptr);
  outgoing.SetRelayQueue(&relays);

  ForwardedClientMessage forwarded = Forwarded(12, 4711);
  outgoing.ForwardMessage(forwarded);
  outgoing.QueueActionDownloadPing(77);
  std::map<RelayNotificationTarget, std::shared_ptr<RelayNotificationBatch>> batches;
  while (auto batch = relays.TakeNextBatch()) batches[batch->target] = batch;

  const RelayNotificationTarget child{RelayNotificationTarget::ChildRelay, ChildID};
  const RelayNotificationTarget agent{RelayNotificationTarget::Halyard, 0};
  ASSERT_EQ(batches.count(child), 1u);
  ASSERT_EQ(batches[child]->notification.forwarded.size(), 1u);
  EXPECT_EQ(batches[child]->notification.forwarded.begin()->path, (std::vector<std::uint64_t>{OwnID}))
      << "the message carries this relay on its path";
  EXPECT_EQ(batches[child]->notification.indexedDownloads, (std::set<std::uint32_t>{77}));
  ASSERT_EQ(batches.count(agent), 1u);
  EXPECT_EQ(batches[agent]->notification.indexedDownloads, (std::set<std::uint32_t>{77}));
  EXPECT_TRUE(batches[agent]->notification.forwarded.empty()) << "the message was for a computer below the child";
}

}  // namespace

}  // namespace relay_notification_queue_test
