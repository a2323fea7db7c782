#include "notifications/persistent/RelayPersistentHandler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>

#include "PersistentTestSupport.h"
#include "notifications/IncomingNotificationQueue.h"
#include "notifications/persistent/PersistentRelayFrames.h"
#include "sites/archives/ZlibFilters.h"

namespace relay_persistent_handler_test {

namespace {

using persisttest::Peer;

constexpr std::int64_t Second = 1'000'000;

std::string NotificationFrame(const std::string& json) {
  return SerializePersistentRelayMessage(PersistentRelayMessage::Notification, ZlibCompressText(ByteRange(json)));
}

// The child's end of a persistent connection over a socket pair, read by a
// handler whose idle wait is short and whose clock the test drives.
class HandlerFixture : public ::testing::Test {
 protected:
  // `tickStep`: how much later the clock is each time the handler looks at
  // it (0: only the test moves it).
  std::unique_ptr<RelayPersistentHandler> StartHandler(Peer& peer, std::uint32_t heartbeatSeconds,
                                                       std::int64_t tickStep = 0) {
    RelayPersistentHandler::ReadConnection connection;
    auto socket = std::make_shared<Socket>(peer.TakeSocket());
    connection.fd = socket->Descriptor();
    connection.owner = socket;
    PersistentHandlerTiming timing;
    timing.idleWaitMicroseconds = 2000;
    timing.clock = [this, tickStep] { return now_.fetch_add(tickStep) + tickStep; };
    return std::make_unique<RelayPersistentHandler>(std::move(connection), incoming_, stop_, lost_, heartbeatSeconds,
                                                    timing);
  }

  std::unique_ptr<RelayNotification> NextNotification() {
    if (!incoming_.GetEvent().Wait(10 * Second)) return nullptr;
    return incoming_.TakePending();
  }

  Peer peer_;
  IncomingNotificationQueue incoming_;
  Event stop_;
  Event lost_;
  std::atomic<std::int64_t> now_{0};
};

TEST_F(HandlerFixture, NotificationsGoToTheIncomingQueueAndABadOneIsSkipped) {
  const auto handler = StartHandler(peer_, 10);
  peer_.Write(PersistentRelayHeartbeatFrame() + NotificationFrame(R"({"indexedDownloads":[5]})"));
  auto first = NextNotification();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->indexedDownloads, (std::set<std::uint32_t>{5}));

  peer_.Write(SerializePersistentRelayMessage(PersistentRelayMessage::Notification, "garbage") +
              NotificationFrame(R"({"indexedDownloads":[6]})"));
  auto second = NextNotification();
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->indexedDownloads, (std::set<std::uint32_t>{6}));
  EXPECT_FALSE(lost_.Wait(0));
}

TEST_F(HandlerFixture, TheConnectionIsGivenUpAndTheRequesterToldWhenItCannotGoOn) {
  struct Case {
    const char* name;
    std::function<void(Peer&)> act;
    std::uint32_t heartbeatSeconds;
    std::int64_t tickStep;
  };
  const Case cases[] = {
      {"unknown message kind", [](Peer& p) { p.Write(std::string("\x02\0\0\0\0\0\0\0", 8)); }, 0, 0},
      {"a length far above any notification", [](Peer& p) { p.Write(std::string("\0\0\0\0\xff\xff\xff\x7f", 8)); }, 0,
       0},
      {"the parent closed the connection", [](Peer& p) { p.Close(); }, 0, 0},
      // Silent for four heartbeat deadlines (16 s each at interval 10): the
      // parent vanished without closing the connection.
      {"a silent parent", [](Peer&) {}, 10, 16 * Second},
  };
  for (const Case& c : cases) {
    Peer peer;
    lost_.Reset();
    const auto handler = StartHandler(peer, c.heartbeatSeconds, c.tickStep);
    c.act(peer);
    EXPECT_TRUE(lost_.Wait(10 * Second)) << c.name;
    EXPECT_TRUE(peer.fd() < 0 || peer.SeesEnd()) << c.name << ": the connection is closed";
  }
}

TEST_F(HandlerFixture, MessagesWithoutHeartbeatsEndTheConnectionAfterFourOverdueLooks) {
  struct Case {
    const char* name;
    bool heartbeats;
  };
  for (const Case c : {Case{"notifications only", false}, Case{"a heartbeat with each", true}}) {
    Peer peer;
    lost_.Reset();
    const auto handler = StartHandler(peer, 10);
    // Each round the clock moves past the deadline (10 s + 5 s) once, so a
    // round adds at most one miss.
    int lostAt = 0;
    for (int round = 1; round <= 12 && lostAt == 0; ++round) {
      now_ += 16 * Second;
      peer.Write((c.heartbeats ? PersistentRelayHeartbeatFrame() : std::string()) +
                 NotificationFrame(R"({"indexedDownloads":[)" + std::to_string(round) + "]}"));
      Event* woken = Event::WaitForEither(lost_, incoming_.GetEvent(), 10 * Second);
      ASSERT_NE(woken, nullptr) << c.name << " round " << round;
      if (woken == &lost_) lostAt = round;
      (void)incoming_.TakePending();
    }
    if (c.heartbeats) {
      EXPECT_EQ(lostAt, 0) << c.name;
    } else {
      EXPECT_GE(lostAt, 4) << c.name;
    }
  }
}

TEST_F(HandlerFixture, DestroyingTheHandlerEndsItsThreadAndTheConnection) {
  auto handler = StartHandler(peer_, 0);
  handler.reset();
  EXPECT_TRUE(peer_.SeesEnd());
  EXPECT_FALSE(lost_.Wait(0)) << "leaving on request is no loss";
}

}  // namespace

}  // namespace relay_persistent_handler_test
