// The room for the relay's transfers: strangers together never take the
// tree's part, the relay's own work takes from the whole; a taker without
// room waits for a place given back, and after its wait is refused, which
// the log says at most once a minute. A transfer that waits on a child
// relay is the child's, and makes way when the room is full.
#include "http/client/TransferRoom.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <future>
#include <memory>
#include <string>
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

// Tells whether a place waiting on a child was taken back.
struct TakenBack : FairShareReclaimer {
  void Reclaim(const FairShareLimit&) noexcept override { told = true; }
  bool told = false;
};

// POSTs to child relays that never answer (a network cut) wait on the
// children, not on the parent: each child's place is its own, at its own
// address. Children together hold at most the relays' room, never the places
// kept for this machine and the parent; a POST taken reclaimable has
// stalled, and once the room is full a newcomer whose peer holds less takes
// back the place that stalled longest at once, and the child's owner is
// told. A room of 89 (the transfers at the
// usual limit of 1,024 open files): relays 78, this machine 11.
TEST(TransferRoom, ChildrenThatDoNotAnswerHoldTheirOwnPlacesAndMakeWayWhenTheRoomIsFull) {
  TransferRoom room(89);
  std::vector<std::unique_ptr<TakenBack>> children;
  std::vector<Place> places;
  const auto told = [&] {
    std::size_t n = 0;
    for (const auto& child : children) n += child->told ? 1 : 0;
    return n;
  };
  const auto childAt = [](std::size_t i) {
    return PeerStanding::Judged(
        IPAddress(MakeRef("10.9." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1))),
        PeerRank::RelayBelow);
  };
  const auto takeForChild = [&](const PeerStanding& child) {
    children.push_back(std::make_unique<TakenBack>());
    places.push_back(room.TakeWaitingOn(child, children.back().get()));
  };

  for (std::size_t i = 0; i < 100; ++i) {
    SCOPED_TRACE("child " + std::to_string(i));
    ASSERT_NO_THROW(takeForChild(childAt(i))) << "a child holding none takes a silent child's place";
    EXPECT_EQ(told(), i < 78 ? 0u : i - 77) << "only a full room takes a place back";
    EXPECT_EQ(room.InUse(), std::min<std::size_t>(i + 1, 78));
  }
  for (std::size_t i = 0; i < 100; ++i)
    EXPECT_EQ(children[i]->told, i < 22) << "child " << i << ": the places that waited longest go first";
  for (int i = 0; i < 11; ++i)
    ASSERT_NO_THROW(places.push_back(room.Take(OwnWork, nullptr, NoWait))) << "the place kept for this machine";
  EXPECT_EQ(told(), 22u) << "this machine's own room took nothing back";

  // The room is full: the silent children's POSTs have stalled, and each
  // newcomer whose peer holds less takes the place of the one that stalled
  // longest; a child's peer that holds one already holds as much, and is
  // refused.
  const auto aChildHoldingOne = [&] {
    std::size_t i = 0;
    while (children[i]->told) ++i;
    return childAt(i);
  };
  const struct {
    const char* newcomer;
    std::function<void()> take;
    bool taken;
  } newcomers[] = {
      {"a live child", [&] { takeForChild(childAt(500)); }, true},
      {"a stranger's registration forwarded to the parent",
       [&] { places.push_back(room.Take(Stranger("192.0.2.1"), nullptr, NoWait)); }, true},
      {"this machine's own transfer", [&] { places.push_back(room.Take(OwnWork, nullptr, NoWait)); }, true},
      {"a second POST to a child holding one", [&] { takeForChild(aChildHoldingOne()); }, false},
  };
  for (const auto& n : newcomers) {
    SCOPED_TRACE(n.newcomer);
    const std::size_t before = told();
    if (n.taken) {
      ASSERT_NO_THROW(n.take());
    } else {
      EXPECT_THROW(n.take(), TransferRoomFull);
    }
    EXPECT_EQ(told(), before + (n.taken ? 1 : 0));
    EXPECT_EQ(room.InUse(), 89u);
  }
  EXPECT_FALSE(children[100]->told) << "the live child's place, the newest, was taken while older ones waited";
  places.clear();
  EXPECT_EQ(room.InUse(), 0u) << "every place is given back as it ends, a taken-back one included";
}

}  // namespace

}  // namespace transfer_room_test
