// The room for the relay's transfers: strangers together never take the
// tree's part, the relay's own work takes from the whole; a taker without
// room waits for a place given back, and after its wait is refused, which
// the log says at most once a minute.
#include "http/client/TransferRoom.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <vector>

#include "foundation/system/Interruptor.h"
#include "http/client/ClientTestSupport.h"

namespace transfer_room_test {

namespace {

using Place = std::unique_ptr<TransferRoom::Place>;

// A room of four whose strangers' three places are taken.
struct FullForStrangers {
  TransferRoom room{4};
  std::vector<Place> held;
  FullForStrangers();
};

PeerStanding Stranger(const char* address) {
  return PeerStanding::Judged(IPAddress(MakeRef(address)), PeerRank::Stranger);
}
const PeerStanding OwnWork = PeerStanding::Judged(IPAddress(), PeerRank::Own);

constexpr std::chrono::milliseconds NoWait{0};
// Far beyond any hand-over between two threads: a hang, not a timing.
constexpr std::chrono::milliseconds LongWait{60'000};

FullForStrangers::FullForStrangers() {
  for (int i = 0; i < 3; ++i) held.push_back(room.Take(Stranger("192.0.2.1"), nullptr, NoWait));
}

// Stops a waiting take once `stop` is set.
class FlagInterruptor : public Interruptor {
 public:
  void Check() override {
    if (stop.load()) throw StopRequest();
  }
  std::atomic<bool> stop{false};
};

// A transfer waits on the parent, not on its peer: one address (an office
// behind a NAT) takes what strangers together may, never the quarter kept
// for the tree, which the relay's own work takes.
TEST(TransferRoom, StrangersHoldTheirRoomAndTheRelaysOwnWorkTheRest) {
  TransferRoom room(8);
  std::vector<Place> held;
  for (int i = 0; i < 4; ++i) held.push_back(room.Take(Stranger("192.0.2.1"), nullptr, NoWait));
  held.push_back(room.Take(Stranger("192.0.2.2"), nullptr, NoWait));
  held.push_back(room.Take(Stranger("192.0.2.1"), nullptr, NoWait));
  EXPECT_THROW(room.Take(Stranger("192.0.2.3"), nullptr, NoWait), TransferRoomFull)
      << "strangers together never the tree's part";
  EXPECT_EQ(room.InUse(), 6u);
  EXPECT_EQ(room.HeldByPeer(IPAddress(MakeRef("192.0.2.1"))), 0u) << "no peer's own part is taken";
  held.push_back(room.Take(OwnWork, nullptr, NoWait));
  held.push_back(room.Take(OwnWork, nullptr, NoWait));
  EXPECT_THROW(room.Take(OwnWork, nullptr, NoWait), TransferRoomFull) << "and the room is the room";
  held.clear();
  EXPECT_EQ(room.InUse(), 0u) << "every place is given back as it ends";
}

TEST(TransferRoom, AWaitingTakerGetsThePlaceGivenBack) {
  FullForStrangers full;
  std::future<Place> waiting =
      std::async(std::launch::async, [&] { return full.room.Take(Stranger("192.0.2.2"), nullptr, LongWait); });
  full.held.front().reset();
  Place second = waiting.get();
  ASSERT_TRUE(second);
  EXPECT_EQ(full.room.InUse(), 3u);
}

TEST(TransferRoom, AWaitEndsWhenTheRelayStops) {
  FullForStrangers full;
  FlagInterruptor stopping;
  std::future<void> waiting = std::async(std::launch::async, [&] {
    (void)full.room.Take(Stranger("192.0.2.1"), &stopping, LongWait);
  });
  stopping.stop = true;
  EXPECT_THROW(waiting.get(), StopRequest);
}

TEST(TransferRoom, RefusalsAreToldAtMostOnceAMinute) {
  clienttest::LogCapture log;
  FullForStrangers full;
  for (int i = 0; i < 3; ++i) EXPECT_THROW(full.room.Take(Stranger("192.0.2.1"), nullptr, NoWait), TransferRoomFull);
  const std::vector<std::string> told = log->Matching("critical", "The transfers to the parent the relay holds at once");
  ASSERT_EQ(told.size(), 1u);
  EXPECT_NE(told.front().find("a request of 192.0.2.1 found no place"), std::string::npos) << told.front();
}

}  // namespace

}  // namespace transfer_room_test
