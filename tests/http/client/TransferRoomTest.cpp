// The room for the relay's transfers: one stranger holds at most its part,
// strangers together never the tree's, the relay's own work takes from the
// whole; a taker without room waits for a place given back, and after its
// wait is refused, which the log says at most once a minute.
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

PeerStanding Stranger(const char* address) {
  return PeerStanding::Judged(IPAddress(MakeRef(address)), PeerRank::Stranger);
}
const PeerStanding OwnWork = PeerStanding::Judged(IPAddress(), PeerRank::Own);

constexpr std::chrono::milliseconds NoWait{0};
// Far beyond any hand-over between two threads: a hang, not a timing.
constexpr std::chrono::milliseconds LongWait{60'000};

// Stops a waiting take once `stop` is set.
class FlagInterruptor : public Interruptor {
 public:
  void Check() override {
    if (stop.load()) throw StopRequest();
  }
  std::atomic<bool> stop{false};
};

TEST(TransferRoom, StrangersHoldTheirPartsAndTheRelaysOwnWorkTheRest) {
  // A quarter kept for the tree, a quarter the most one stranger holds.
  TransferRoom room(8);
  std::vector<Place> held;
  held.push_back(room.Take(Stranger("192.0.2.1"), nullptr, NoWait));
  held.push_back(room.Take(Stranger("192.0.2.1"), nullptr, NoWait));
  EXPECT_THROW(room.Take(Stranger("192.0.2.1"), nullptr, NoWait), TransferRoomFull) << "one stranger's part";
  held.push_back(room.Take(Stranger("192.0.2.2"), nullptr, NoWait));
  held.push_back(room.Take(Stranger("192.0.2.2"), nullptr, NoWait));
  held.push_back(room.Take(Stranger("192.0.2.3"), nullptr, NoWait));
  held.push_back(room.Take(Stranger("192.0.2.3"), nullptr, NoWait));
  EXPECT_THROW(room.Take(Stranger("192.0.2.4"), nullptr, NoWait), TransferRoomFull)
      << "strangers together never the tree's part";
  EXPECT_EQ(room.InUse(), 6u);
  held.push_back(room.Take(OwnWork, nullptr, NoWait));
  held.push_back(room.Take(OwnWork, nullptr, NoWait));
  EXPECT_THROW(room.Take(OwnWork, nullptr, NoWait), TransferRoomFull) << "and the room is the room";
  EXPECT_EQ(room.HeldByPeer(IPAddress(MakeRef("192.0.2.1"))), 2u);
  held.clear();
  EXPECT_EQ(room.InUse(), 0u) << "every place is given back as it ends";
}

TEST(TransferRoom, AWaitingTakerGetsThePlaceGivenBack) {
  TransferRoom room(4);
  Place first = room.Take(Stranger("192.0.2.1"), nullptr, NoWait);
  std::future<Place> waiting =
      std::async(std::launch::async, [&] { return room.Take(Stranger("192.0.2.1"), nullptr, LongWait); });
  first.reset();
  Place second = waiting.get();
  ASSERT_TRUE(second);
  EXPECT_EQ(room.HeldByPeer(IPAddress(MakeRef("192.0.2.1"))), 1u);
}

TEST(TransferRoom, AWaitEndsWhenTheRelayStops) {
  TransferRoom room(4);
  const Place held = room.Take(Stranger("192.0.2.1"), nullptr, NoWait);
  FlagInterruptor stopping;
  std::future<void> waiting = std::async(std::launch::async, [&] {
    (void)room.Take(Stranger("192.0.2.1"), &stopping, LongWait);
  });
  stopping.stop = true;
  EXPECT_THROW(waiting.get(), StopRequest);
}

TEST(TransferRoom, RefusalsAreToldAtMostOnceAMinute) {
  clienttest::LogCapture log;
  TransferRoom room(4);
  const Place held = room.Take(Stranger("192.0.2.1"), nullptr, NoWait);
  for (int i = 0; i < 3; ++i) EXPECT_THROW(room.Take(Stranger("192.0.2.1"), nullptr, NoWait), TransferRoomFull);
  const std::vector<std::string> told = log->Matching("critical", "The transfers to the parent the relay holds at once");
  ASSERT_EQ(told.size(), 1u);
  EXPECT_NE(told.front().find("a request of 192.0.2.1 found no place"), std::string::npos) << told.front();
}

}  // namespace

}  // namespace transfer_room_test
