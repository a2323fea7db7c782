#include "foundation/net/FairShares.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

// Judges the addresses it was given this machine's or the parent's, and those
// given as relays relays below; counts how often it is asked.
class ListJudge : public PeerJudge {
 public:
  explicit ListJudge(std::vector<std::string> own, std::vector<std::string> relays = {}) {
    for (const std::string& text : own) own_.emplace_back(MakeRef(text));
    for (const std::string& text : relays) relays_.emplace_back(MakeRef(text));
  }
  PeerRank Rank(const IPAddress& address) const override {
    ++asked;
    for (const IPAddress& a : own_)
      if (a == address) return PeerRank::Own;
    for (const IPAddress& a : relays_)
      if (a == address) return PeerRank::RelayBelow;
    return PeerRank::Stranger;
  }
  mutable int asked = 0;

 private:
  std::vector<IPAddress> own_;
  std::vector<IPAddress> relays_;
};

struct Step {
  const char* peer;
  std::uint64_t amount;
  bool taken;
  std::uint64_t inUse;
  const char* why;
};

// Runs the steps, each a new hold of its peer, against one limit; the holds
// are given back at the end.
void RunSteps(FairShareLimit& limit, const PeerJudge& judge, const std::vector<Step>& steps) {
  std::vector<std::unique_ptr<FairShareHold>> holds;
  for (const Step& step : steps) {
    SCOPED_TRACE(std::string(step.peer) + " " + std::to_string(step.amount) + " " + step.why);
    holds.push_back(std::make_unique<FairShareHold>(limit, PeerStanding(IPAddress(MakeRef(step.peer)), &judge)));
    EXPECT_EQ(holds.back()->TryTake(step.amount), step.taken);
    EXPECT_EQ(limit.InUse(), step.inUse);
  }
  holds.clear();
  EXPECT_EQ(limit.InUse(), 0u) << "every hold gives back what it took";
  EXPECT_EQ(limit.HeldByStrangers(), 0u);
}

TEST(FairShareLimitTest, QuarterShapesLeaveEveryoneSomethingAndKeepTheTreesRoom) {
  const struct {
    std::uint64_t capacity, reserve, perPeer, ownReserve, perRelay;
  } cases[] = {{0, 0, 1, 0, 1},  {1, 0, 1, 0, 1},   {2, 1, 1, 1, 1},
               {4, 1, 1, 1, 2},  {10, 2, 3, 1, 5}, {250, 62, 63, 31, 125}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.capacity);
    const FairShareLimit::Shape shape = FairShareLimit::QuarterShape(c.capacity);
    EXPECT_EQ(shape.capacity, c.capacity);
    EXPECT_EQ(shape.treeReserve, c.reserve);
    EXPECT_EQ(shape.perPeer, c.perPeer);
    EXPECT_EQ(shape.ownReserve, c.ownReserve);
    EXPECT_EQ(shape.perRelay, c.perRelay);
    EXPECT_LE(shape.ownReserve, shape.treeReserve) << "relays below get at least the strangers' room";
  }
}

// Each step takes from one peer; the table says whether it is taken and
// what the limit holds after it. Capacity 100, 40 kept for the tree, 25 per
// stranger peer.
// What a refusal tells of: the part and the room of the refused peer's rank.
TEST(FairShareLimitTest, ThePartAndTheRoomOfARankAreThoseItsTakesMeet) {
  const struct {
    FairShareLimit::Shape shape;
    PeerRank rank;
    std::uint64_t part, room;
  } cases[] = {
      {{10, 2, 3, 1, 5}, PeerRank::Stranger, 3, 8},   {{10, 2, 3, 1, 5}, PeerRank::RelayBelow, 5, 9},
      {{10, 2, 3, 1, 5}, PeerRank::Own, 10, 10},      {{10, 2, 4, 1, 2}, PeerRank::RelayBelow, 4, 9},
      {{2, 3, 1, 3, 1}, PeerRank::Stranger, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.rank));
    EXPECT_EQ(c.shape.PartOf(c.rank), c.part);
    EXPECT_EQ(c.shape.RoomOf(c.rank), c.room);
  }
}

TEST(FairShareLimitTest, TakesFollowThePartsOfPeersStrangersAndTheTree) {
  ListJudge judge({"10.0.0.1", "2001:db8:1::1"});
  FairShareLimit limit({100, 40, 25});
  RunSteps(limit, judge,
           {
               {"192.0.2.1", 25, true, 25, "a stranger's whole part"},
               {"192.0.2.1", 1, false, 25, "one more is past it"},
               {"::ffff:192.0.2.1", 1, false, 25, "the same host in its IPv6 form"},
               {"2001:db8::1", 20, true, 45, "an IPv6 host"},
               {"2001:db8::2", 6, false, 45, "its /64 is one peer"},
               {"2001:db8::2", 5, true, 50, ""},
               {"2001:db8:0:1::1", 10, true, 60, "another /64 is another peer"},
               {"192.0.2.2", 1, false, 60, "strangers hold the 60 they may"},
               {"10.0.0.1", 30, true, 90, "this machine takes from the rest"},
               {"2001:db8:1::1", 10, true, 100, "so does the parent"},
               {"10.0.0.1", 1, false, 100, "the capacity bounds them too"},
           });
}

// A relay registered below said so itself: it earns a relay's part beyond
// the strangers' room, never the room kept for this machine and the parent.
// Capacity 100: strangers 60, one stranger 10, relays with strangers 80,
// one relay 30.
TEST(FairShareLimitTest, ARelayBelowHoldsItsPartAndNeverTheRoomOfThisMachineAndTheParent) {
  ListJudge judge({"10.0.0.1"}, {"10.0.0.8", "10.0.0.9"});
  const FairShareLimit::Shape shape{100, 40, 10, 20, 30};
  {
    SCOPED_TRACE("strangers first");
    FairShareLimit limit(shape);
    RunSteps(limit, judge,
             {
                 {"192.0.2.1", 10, true, 10, ""},
                 {"192.0.2.2", 10, true, 20, ""},
                 {"192.0.2.3", 10, true, 30, ""},
                 {"192.0.2.4", 10, true, 40, ""},
                 {"192.0.2.5", 10, true, 50, ""},
                 {"192.0.2.6", 10, true, 60, ""},
                 {"192.0.2.7", 1, false, 60, "the strangers' room is full"},
                 {"10.0.0.9", 20, true, 80, "a relay takes beyond it"},
                 {"10.0.0.8", 1, false, 80, "relays and strangers leave this machine's room"},
                 {"10.0.0.1", 20, true, 100, "which this machine takes"},
             });
  }
  {
    SCOPED_TRACE("a relay at its part");
    FairShareLimit limit(shape);
    RunSteps(limit, judge,
             {
                 {"10.0.0.9", 31, false, 0, "past a relay's part"},
                 {"10.0.0.9", 10, true, 10, "taken as a stranger's"},
                 {"10.0.0.9", 20, true, 30, "what it holds as a stranger counts in its part"},
                 {"10.0.0.9", 1, false, 30, "a relay's part is all it holds"},
                 {"10.0.0.8", 30, true, 60, "another relay has a part of its own"},
                 {"192.0.2.1", 10, true, 70, "a stranger beside them"},
                 {"192.0.2.2", 10, true, 80, ""},
                 {"192.0.2.3", 1, false, 80, "this machine's room is kept"},
                 {"10.0.0.1", 20, true, 100, ""},
             });
  }
}

// A peer's part is its address's (an IPv6 address's /64) unless the relay's
// own knowledge gives it another: child relays at their own addresses of
// one /64, each known to answer there, hold a relay's part each, while
// peers the address alone parts share the /64's.
TEST(FairShareLimitTest, AStandingGivenAPartOfItsOwnCountsThereNotInItsNetworks) {
  FairShareLimit limit(FairShareLimit::Shape{200, 40, 10, 20, 30});
  const auto at = [](const char* text) { return IPAddress(MakeRef(text)); };
  const auto own = [&](const char* text) {
    const IPAddress address = at(text);
    FairSharePeerKey key = FairSharePeerKey::Of(address);
    key.low = address.Bytes()[15];
    return PeerStanding::Judged(address, PeerRank::RelayBelow, key);
  };
  std::vector<std::unique_ptr<FairShareHold>> holds;
  const auto take = [&](const PeerStanding& who, std::uint64_t amount) {
    holds.push_back(std::make_unique<FairShareHold>(limit, who, true));
    return holds.back()->TryTake(amount);
  };
  EXPECT_TRUE(take(own("fd00:7::1"), 30));
  EXPECT_TRUE(take(own("fd00:7::2"), 30)) << "a listener of its own was counted in its /64's part";
  EXPECT_FALSE(take(own("fd00:7::2"), 1)) << "its own part is a relay's";
  EXPECT_TRUE(take(PeerStanding::Judged(at("fd00:7::3"), PeerRank::RelayBelow), 20));
  EXPECT_FALSE(take(PeerStanding::Judged(at("fd00:7::4"), PeerRank::RelayBelow), 11))
      << "the addresses its address alone parts share the /64's part";
  PeerStanding copied = PeerStanding::Judged(at("10.0.0.1"), PeerRank::Stranger);
  copied = own("fd00:7::9");
  EXPECT_EQ(copied.PartKey(), own("fd00:7::9").PartKey()) << "a copy keeps the part given";
  holds.clear();
  EXPECT_EQ(limit.InUse(), 0u);
}

// A hold is parted while what it holds waits on its peer; once it makes
// progress it counts only in the rooms, so many requests of one address
// served at once are not one stranger's part.
TEST(FairShareLimitTest, OnlyPartedHoldsCountAgainstThePeersPart) {
  ListJudge judge({}, {"10.0.0.9"});
  FairShareLimit limit({10, 2, 2, 1, 4});
  const PeerStanding nat(IPAddress(MakeRef("192.0.2.1")), &judge);
  FairShareHold waiting(limit, nat);
  ASSERT_TRUE(waiting.TryTake(2));
  EXPECT_TRUE(waiting.PeerAtPart());
  FairShareHold refused(limit, nat);
  EXPECT_FALSE(refused.TryTake(1)) << "a parted take past the part";
  std::vector<std::unique_ptr<FairShareHold>> served;
  for (int i = 0; i < 6; ++i) {
    served.push_back(std::make_unique<FairShareHold>(limit, nat, false));
    ASSERT_TRUE(served.back()->TryTake(1)) << i;
  }
  FairShareHold more(limit, nat, false);
  EXPECT_FALSE(more.TryTake(1)) << "unparted takes still stop at the strangers' room";
  EXPECT_EQ(limit.HeldByPeer(nat.Address()), 2u);
  // The waiting hold makes progress: the part is free for a new waiting one.
  waiting.SetParted(false);
  EXPECT_FALSE(waiting.PeerAtPart());
  EXPECT_EQ(limit.HeldByPeer(nat.Address()), 0u);
  served.pop_back();
  ASSERT_TRUE(refused.TryTake(1));
  EXPECT_EQ(limit.HeldByPeer(nat.Address()), 1u);
  // A served one waits again: it comes back into the part, past it if need
  // be, and only new takes are refused until it is given back.
  served.back()->SetParted(true);
  served.front()->SetParted(true);
  EXPECT_EQ(limit.HeldByPeer(nat.Address()), 3u);
  waiting.GiveAll();
  FairShareHold another(limit, nat);
  EXPECT_FALSE(another.TryTake(1)) << "the rooms have space, the part has none";
  served.clear();
  EXPECT_EQ(limit.HeldByPeer(nat.Address()), 1u);
  // A relay's unparted holds count in the rooms, never in its part.
  const PeerStanding relay(IPAddress(MakeRef("10.0.0.9")), &judge);
  refused.GiveAll();
  std::vector<std::unique_ptr<FairShareHold>> relayServed;
  for (int i = 0; i < 9; ++i) {
    relayServed.push_back(std::make_unique<FairShareHold>(limit, relay, false));
    ASSERT_TRUE(relayServed.back()->TryTake(1)) << i;
  }
  EXPECT_FALSE(FairShareHold(limit, relay, false).TryTake(1)) << "this machine's room is kept";
  EXPECT_EQ(limit.HeldByPeer(relay.Address()), 0u);
  relayServed.clear();
  EXPECT_EQ(limit.InUse(), 0u);
}

// Connections served at once took as strangers, unjudged (the common take);
// when they wait again, each comes into its peer's part as far as the part
// of the peer's rank allows: the judge is asked before a stranger's part
// refuses one, so a relay below keeps its part and this machine all.
TEST(FairShareLimitTest, AHoldTakenUnjudgedComesBackIntoThePartOfItsRank) {
  const struct {
    const char* peer;
    std::size_t parted;
  } cases[] = {{"192.0.2.1", 2}, {"10.0.0.9", 4}, {"10.0.0.1", 6}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.peer);
    ListJudge judge({"10.0.0.1"}, {"10.0.0.9"});
    FairShareLimit limit({10, 2, 2, 1, 4});
    const PeerStanding standing(IPAddress(MakeRef(c.peer)), &judge);
    std::vector<std::unique_ptr<FairShareHold>> holds;
    for (int i = 0; i < 6; ++i) {
      holds.push_back(std::make_unique<FairShareHold>(limit, standing, false));
      ASSERT_TRUE(holds.back()->TryTake(1));
    }
    EXPECT_EQ(judge.asked, 0) << "served at once, within the strangers' room";
    std::size_t parted = 0;
    for (const auto& hold : holds) parted += hold->TryPart() ? 1 : 0;
    EXPECT_EQ(parted, c.parted);
    EXPECT_EQ(judge.asked, 4) << "asked only for the holds a stranger's part refused";
  }
}

TEST(FairShareLimitTest, OnlyATakeRefusedToAStrangerAsksTheJudgeAndOnlyOnce) {
  ListJudge judge({"10.0.0.1"});
  FairShareLimit limit({10, 5, 2});
  FairShareHold parent(limit, PeerStanding(IPAddress(MakeRef("10.0.0.1")), &judge));
  ASSERT_TRUE(parent.TryTake(2));
  EXPECT_EQ(judge.asked, 0) << "within a stranger's part";
  ASSERT_TRUE(parent.TryTake(6));
  EXPECT_EQ(judge.asked, 1);
  ASSERT_TRUE(parent.TryTake(1));
  EXPECT_EQ(judge.asked, 1) << "a peer judged of the tree is not asked about again";
  EXPECT_EQ(limit.HeldByStrangers(), 2u) << "what it took as a stranger stays the strangers'";
  // Given back in the reverse order of taking: the tree's part first.
  parent.Give(7);
  EXPECT_EQ(limit.InUse(), 2u);
  EXPECT_EQ(limit.HeldByStrangers(), 2u);
  parent.Give(5);
  EXPECT_EQ(limit.InUse(), 0u);
  EXPECT_EQ(parent.Held(), 0u);
}

TEST(FairShareLimitTest, ASmallerShapeRefusesNewTakesUntilEnoughIsGivenBack) {
  FairShareLimit limit({10, 0, 10});
  FairShareHold hold(limit, PeerStanding());
  ASSERT_TRUE(hold.TryTake(8));
  limit.Reshape({5, 0, 5});
  EXPECT_FALSE(hold.TryTake(1));
  hold.Give(4);
  EXPECT_TRUE(hold.TryTake(1));
  EXPECT_EQ(limit.InUse(), 5u);
}

// Records which holds were reclaimed, by name, in order.
class ReclaimLog {
 public:
  class Reclaimer : public FairShareReclaimer {
   public:
    Reclaimer(ReclaimLog& log, std::string name) : log_(log), name_(std::move(name)) {}
    void Reclaim(const FairShareLimit&) noexcept override { log_.names.push_back(name_); }

   private:
    ReclaimLog& log_;
    std::string name_;
  };
  std::vector<std::string> names;
};

// A waiting hold of one peer: reclaimable while it holds.
struct Waiting {
  Waiting(FairShareLimit& limit, ReclaimLog& log, const PeerJudge& judge, const char* peer, std::string name)
      : reclaimer(log, std::move(name)), hold(limit, PeerStanding(IPAddress(MakeRef(peer)), &judge)) {
    hold.SetReclaimable(&reclaimer);
  }
  ReclaimLog::Reclaimer reclaimer;
  FairShareHold hold;
};

// When a room is full, a newcomer takes from the waiting holds of the peer
// holding most (among peers holding as much, the one whose work waited
// longest): its stalled work first, the one stalled longest, then its work
// under way, the one gone longest without progress. It takes only where
// that peer still holds at least what the newcomer's will hold after the
// take (for holds of one: at least two more than the newcomer's), so each
// take makes the shares more even and never turns their order: peers
// holding one each keep their places, and in bytes a peer behind by less
// than the body it would take is refused. Short of the strangers' room,
// only what a peer holds as a stranger's is taken. Each step is one new
// waiting hold taking its amount (one unless told); the table says whether
// it was taken and which holds were reclaimed for it. Capacity 12 unless
// told: strangers 8, one stranger 4; strangers and relays 10, one relay 6.
TEST(FairShareLimitTest, AtAFullRoomANewcomerTakesFromThePeerHoldingMostOnlyWhereThatEvensTheShares) {
  struct Step {
    const char* peer;
    const char* name;
    bool taken;
    std::vector<std::string> reclaimed;
    const char* why;
    FairShareWaiting how = FairShareWaiting::InProgress;
    std::uint64_t amount = 1;
  };
  constexpr FairShareWaiting Stalled = FairShareWaiting::Stalled;
  constexpr FairShareWaiting UnderWay = FairShareWaiting::InProgress;
  const struct {
    const char* scene;
    std::vector<Step> steps;
    FairShareLimit::Shape shape = {12, 4, 4, 2, 6};
  } scenes[] = {
      {"strangers",
       {
           {"192.0.2.1", "1a", true, {}, "room to spare: nothing is reclaimed"},
           {"192.0.2.1", "1b", true, {}, ""},
           {"192.0.2.1", "1c", true, {}, ""},
           {"192.0.2.1", "1d", true, {}, "a stranger's whole part"},
           {"192.0.2.2", "2a", true, {}, ""},
           {"192.0.2.2", "2b", true, {}, ""},
           {"192.0.2.3", "3a", true, {}, ""},
           {"192.0.2.3", "3b", true, {}, "the strangers' room is full"},
           {"192.0.2.4", "4a", true, {"1a"}, "the oldest of the peer holding most"},
           {"192.0.2.4", "4b", true, {"1b"}, "3 against 1"},
           {"192.0.2.2", "2c", false, {}, "a peer holding as much as any other is refused"},
       }},
      {"peers holding as much",
       {
           {"192.0.2.11", "a", true, {}, ""},
           {"192.0.2.12", "b", true, {}, ""},
           {"192.0.2.13", "c", true, {}, ""},
           {"192.0.2.14", "d", true, {}, ""},
           {"192.0.2.15", "e", true, {}, ""},
           {"192.0.2.16", "f", true, {}, ""},
           {"192.0.2.17", "g", true, {}, ""},
           {"192.0.2.18", "h", true, {}, "the strangers' room is full, one hold a peer"},
           {"192.0.2.19", "i", false, {}, "taking one of them would even nothing: refused"},
           {"192.0.2.20", "j", false, {}, "nor for the next newcomer"},
           {"192.0.2.11", "a2", false, {}, "nor for a peer that holds one already"},
       }},
      {"a peer two ahead",
       {
           {"192.0.2.31", "1a", true, {}, ""},
           {"192.0.2.31", "1b", true, {}, ""},
           {"192.0.2.32", "2a", true, {}, ""},
           {"192.0.2.32", "2b", true, {}, ""},
           {"192.0.2.33", "3a", true, {}, ""},
           {"192.0.2.33", "3b", true, {}, ""},
           {"192.0.2.34", "4a", true, {}, ""},
           {"192.0.2.34", "4b", true, {}, "the strangers' room is full, two holds a peer"},
           {"192.0.2.35", "5a", true, {"1a"}, "two against none: one each after the take"},
           {"192.0.2.35", "5b", false, {}, "two against one would only swap places"},
       }},
      {"a relay below with idle connections and unfinished heads",
       {
           {"10.0.0.9", "idle1", true, {}, ""},
           {"10.0.0.9", "idle2", true, {}, "judged a relay as it goes idle, below"},
           {"10.0.0.9", "head1", true, {}, "a head of the relay's, taken unjudged as a stranger's"},
           {"10.0.0.9", "head2", true, {}, ""},
           {"192.0.2.41", "s1", true, {}, ""},
           {"192.0.2.42", "s2", true, {}, ""},
           {"192.0.2.43", "s3", true, {}, ""},
           {"192.0.2.44", "s4", true, {}, ""},
           {"192.0.2.45", "s5", true, {}, ""},
           {"192.0.2.46", "s6", true, {}, "the strangers' room is full"},
           {"192.0.2.47", "s7", true, {"head1"}, "only what the relay holds as a stranger frees the strangers' room"},
       }},
      {"relays that came in as strangers",
       {
           {"10.0.0.9", "9a", true, {}, "taken unjudged, as a stranger's"},
           {"10.0.0.9", "9b", true, {}, ""},
           {"10.0.0.9", "9c", true, {}, ""},
           {"10.0.0.9", "9d", true, {}, ""},
           {"10.0.0.9", "9e", true, {}, "judged a relay past a stranger's part"},
           {"10.0.0.9", "9f", true, {}, "a relay's whole part"},
           {"10.0.0.8", "8a", true, {}, ""},
           {"10.0.0.8", "8b", true, {}, ""},
           {"10.0.0.8", "8c", true, {}, ""},
           {"192.0.2.7", "7a", true, {}, "the strangers' room, and the room shared with relays, are full"},
           {"192.0.2.5", "5a", true, {"9a"}, "a stranger takes the strangers' room a relay held as a stranger"},
           {"10.0.0.8", "8d", true, {"9b"}, "a relay short of the shared room takes from the peer holding most"},
           {"10.0.0.1", "own1", true, {}, "this machine takes the room kept for it"},
           {"10.0.0.1", "own2", true, {}, ""},
           {"10.0.0.1", "own3", true, {"9c"}, "at the capacity, this machine takes from the peer holding most"},
       }},
      {"a peer's stalled work goes before its work under way",
       {
           {"192.0.2.81", "download", true, {}, "an answer its reader stopped taking", UnderWay},
           {"192.0.2.81", "idle1", true, {}, "a kept-alive connection, idle", Stalled},
           {"192.0.2.81", "head", true, {}, "", UnderWay},
           {"192.0.2.81", "idle2", true, {}, "", Stalled},
           {"192.0.2.82", "2a", true, {}, ""},
           {"192.0.2.82", "2b", true, {}, ""},
           {"192.0.2.83", "3a", true, {}, ""},
           {"192.0.2.83", "3b", true, {}, "the strangers' room is full"},
           {"192.0.2.84", "n1", true, {"idle1"}, "ending an idle connection loses nothing"},
           {"192.0.2.85", "n2", true, {"idle2"}, ""},
           {"192.0.2.86", "n3", true, {"download"}, "then the work gone longest without progress"},
       }},
      {"a relay's stalled work goes first when short of the room shared with relays",
       {
           {"10.0.0.9", "9a", true, {}, "taken unjudged, as a stranger's"},
           {"10.0.0.9", "9b", true, {}, ""},
           {"10.0.0.9", "9c", true, {}, ""},
           {"10.0.0.9", "9d", true, {}, ""},
           {"10.0.0.9", "9e", true, {}, "judged a relay past a stranger's part; idle", Stalled},
           {"10.0.0.9", "9f", true, {}, "a relay's whole part"},
           {"192.0.2.7", "7a", true, {}, ""},
           {"192.0.2.7", "7b", true, {}, ""},
           {"10.0.0.8", "8a", true, {}, ""},
           {"10.0.0.8", "8b", true, {}, "the strangers' room, and the room shared with relays, are full"},
           {"10.0.0.8", "8c", true, {"9e"}, "the relay's idle work, though it counts in the relay's part only"},
       }},
      {"in bytes, a peer behind by less than a body",
       {
           {"192.0.2.91", "a1", true, {}, "bodies of 10", UnderWay, 10},
           {"192.0.2.91", "a2", true, {}, "", UnderWay, 10},
           {"192.0.2.91", "a3", true, {}, "", UnderWay, 10},
           {"192.0.2.92", "b1", true, {}, "", UnderWay, 10},
           {"192.0.2.92", "b2", true, {}, "", UnderWay, 10},
           {"192.0.2.92", "b3", true, {}, "", UnderWay, 4},
           {"192.0.2.93", "c1", true, {}, "the room is full: 30, 24 and 26", UnderWay, 26},
           {"192.0.2.92", "b4", false, {}, "a body of 10 for a step of 1 would leave 20 against 25", UnderWay, 1},
           {"192.0.2.91", "a4", false, {}, "nor does the peer holding most take from those behind", UnderWay, 1},
           {"192.0.2.94", "d1", true, {"a1"}, "a newcomer with little is served from the peer holding most",
            UnderWay, 5},
       },
       {80, 0, 50, 0, 50}},
  };
  for (const auto& scene : scenes) {
    SCOPED_TRACE(scene.scene);
    ListJudge judge({"10.0.0.1"}, {"10.0.0.8", "10.0.0.9"});
    FairShareLimit limit(scene.shape);
    ReclaimLog log;
    std::vector<std::unique_ptr<Waiting>> holds;
    for (const Step& step : scene.steps) {
      SCOPED_TRACE(std::string(step.name) + ": " + step.why);
      holds.push_back(std::make_unique<Waiting>(limit, log, judge, step.peer, step.name));
      holds.back()->hold.SetReclaimable(&holds.back()->reclaimer, step.how);
      log.names.clear();
      EXPECT_EQ(holds.back()->hold.TryTake(step.amount), step.taken);
      EXPECT_EQ(log.names, step.reclaimed);
      EXPECT_LE(limit.InUse(), scene.shape.capacity);
      // A kept-alive connection is judged as it goes idle, and waits as
      // what its peer is.
      if (std::string(step.name).rfind("idle", 0) == 0) holds.back()->hold.Rerank();
    }
    for (const auto& waiting : holds) {
      if (!waiting->hold.Reclaimed()) continue;
      EXPECT_EQ(waiting->hold.Held(), 0u);
      EXPECT_FALSE(waiting->hold.TryTake(1)) << "a reclaimed hold takes nothing more";
    }
    holds.clear();
    EXPECT_EQ(limit.InUse(), 0u);
    EXPECT_EQ(limit.Reclaimable(), 0u);
  }
}

// Two peers press each other in turns, as two relays below renewing their
// documents do: each fills its room with bodies, then its newest takes
// more in small steps. A take never leaves the peer it reclaimed from
// holding less waiting than the taker's peer, so neither ends the other's
// work only to have its own ended in turn. Bodies and steps of random
// sizes, from fixed seeds.
TEST(FairShareLimitTest, TwoPeersPressingEachOtherNeverTurnTheirOrder) {
  ListJudge judge({});
  const char* const peers[] = {"192.0.2.1", "192.0.2.2"};
  for (unsigned seed = 1; seed <= 40; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 random(seed);
    const auto between = [&random](std::uint64_t low, std::uint64_t high) {
      return std::uniform_int_distribution<std::uint64_t>(low, high)(random);
    };
    FairShareLimit limit({100, 0, 60, 0, 60});
    ReclaimLog log;
    std::vector<std::unique_ptr<Waiting>> holds;
    Waiting* newest[2] = {nullptr, nullptr};
    for (int turn = 0; limit.InUse() < 100; ++turn) {
      const int who = turn % 2;
      const std::uint64_t room = 60 - limit.WaitingOf(IPAddress(MakeRef(peers[who])));
      if (room == 0) continue;
      holds.push_back(std::make_unique<Waiting>(limit, log, judge, peers[who], "body"));
      newest[who] = holds.back().get();
      ASSERT_TRUE(newest[who]->hold.TryTake(std::min({between(1, 10), room, 100 - limit.InUse()})));
    }
    ASSERT_TRUE(log.names.empty()) << "the room was not full before";
    for (int turn = 0; turn < 60; ++turn) {
      const int who = turn % 2;
      if (newest[who]->hold.Reclaimed()) {
        holds.push_back(std::make_unique<Waiting>(limit, log, judge, peers[who], "renewed"));
        newest[who] = holds.back().get();
      }
      log.names.clear();
      (void)newest[who]->hold.TryTake(between(1, 3));
      if (log.names.empty()) continue;
      EXPECT_GE(limit.WaitingOf(IPAddress(MakeRef(peers[1 - who]))), limit.WaitingOf(IPAddress(MakeRef(peers[who]))))
          << "turn " << turn << ": the take turned the order";
    }
  }
}

// Work that has stalled (an idle kept-alive connection, an answer awaited
// past its usual time) loses nothing when it is ended: at a full room, where
// taking work under way would even nothing, a newcomer whose peer holds
// less waiting takes it, the one stalled longest first; a peer holding as
// much does not. This machine's stalled work, taken unjudged as a
// stranger's, stays. Among the waiting work of the peer holding most, the
// one gone longest without progress is taken. Capacity 12: strangers 8.
TEST(FairShareLimitTest, StalledWorkMakesWayForAnyNewcomerAndProgressKeepsAPlace) {
  ListJudge judge({"10.0.0.1"});
  {
    SCOPED_TRACE("stalled work");
    FairShareLimit limit({12, 4, 4, 2, 6});
    ReclaimLog log;
    std::vector<std::unique_ptr<Waiting>> holds;
    const auto add = [&](const char* peer, const char* name) {
      holds.push_back(std::make_unique<Waiting>(limit, log, judge, peer, name));
      log.names.clear();
      return holds.back()->hold.TryTake(1);
    };
    ASSERT_TRUE(add("10.0.0.1", "own"));
    holds.back()->hold.SetReclaimable(&holds.back()->reclaimer, FairShareWaiting::Stalled);
    for (const char* peer : {"192.0.2.51", "192.0.2.52", "192.0.2.53", "192.0.2.54", "192.0.2.55", "192.0.2.56",
                             "192.0.2.57"}) {
      ASSERT_TRUE(add(peer, peer));
    }
    holds[5]->hold.SetReclaimable(&holds[5]->reclaimer, FairShareWaiting::Stalled);  // 192.0.2.55
    holds[3]->hold.SetReclaimable(&holds[3]->reclaimer, FairShareWaiting::Stalled);  // 192.0.2.53
    EXPECT_TRUE(add("192.0.2.60", "new1"));
    EXPECT_EQ(log.names, std::vector<std::string>{"192.0.2.55"}) << "the work stalled longest, not this machine's";
    EXPECT_TRUE(add("192.0.2.61", "new2"));
    EXPECT_EQ(log.names, std::vector<std::string>{"192.0.2.53"});
    EXPECT_FALSE(add("192.0.2.62", "new3")) << "only work under way is left, one hold a peer";
    EXPECT_TRUE(log.names.empty());
    EXPECT_EQ(holds[0]->hold.Held(), 1u) << "this machine's work is never taken";
    holds[4]->hold.SetReclaimable(&holds[4]->reclaimer, FairShareWaiting::Stalled);  // 192.0.2.54
    EXPECT_FALSE(add("192.0.2.60", "new5")) << "a peer holding as much waiting does not end another's idle work";
    EXPECT_TRUE(log.names.empty());
    EXPECT_TRUE(add("192.0.2.64", "new6"));
    EXPECT_EQ(log.names, std::vector<std::string>{"192.0.2.54"});
    // Stalled work that goes on again is under way like any other.
    holds[6]->hold.SetReclaimable(&holds[6]->reclaimer, FairShareWaiting::Stalled);
    holds[6]->hold.SetReclaimable(&holds[6]->reclaimer, FairShareWaiting::InProgress);
    EXPECT_FALSE(add("192.0.2.63", "new4"));
    holds.clear();
    EXPECT_EQ(limit.InUse(), 0u);
    EXPECT_EQ(limit.Reclaimable(), 0u);
  }
  {
    SCOPED_TRACE("progress");
    FairShareLimit limit({12, 4, 4, 2, 6});
    ReclaimLog log;
    Waiting a(limit, log, judge, "192.0.2.70", "a");
    Waiting b(limit, log, judge, "192.0.2.70", "b");
    Waiting c(limit, log, judge, "192.0.2.70", "c");
    ASSERT_TRUE(a.hold.TryTake(1));
    ASSERT_TRUE(b.hold.TryTake(1));
    ASSERT_TRUE(c.hold.TryTake(1));
    std::vector<std::unique_ptr<Waiting>> others;
    for (const char* peer : {"192.0.2.71", "192.0.2.72", "192.0.2.73", "192.0.2.74", "192.0.2.75"}) {
      others.push_back(std::make_unique<Waiting>(limit, log, judge, peer, peer));
      ASSERT_TRUE(others.back()->hold.TryTake(1));
    }
    a.hold.Progressed();
    Waiting first(limit, log, judge, "192.0.2.76", "first");
    EXPECT_TRUE(first.hold.TryTake(1));
    EXPECT_EQ(log.names, std::vector<std::string>{"b"}) << "a made progress: b has gone longest without";
    Waiting second(limit, log, judge, "192.0.2.77", "second");
    EXPECT_TRUE(second.hold.TryTake(1));
    EXPECT_EQ(log.names, (std::vector<std::string>{"b", "c"}));
    EXPECT_EQ(limit.WaitingOf(IPAddress(MakeRef("192.0.2.70"))), 1u);
  }
}

// An answer its client has stopped reading waits on that client, but the
// relay owes it, not the client: a site behind one address downloading over
// a slow link holds many such answers, and they must not cost its next
// computer a connection while the room has space. So such a hold waits
// outside its peer's part: ranked with the peer's waiting work, and taken
// back for another address's newcomer at a full room like a head still
// arriving, while only what the peer still owes (heads, bodies) and its
// idle connections count in its part. Capacity 12: strangers 8, one
// stranger 4.
TEST(FairShareLimitTest, AnUnreadAnswerWaitsOnItsPeerOutsideItsPart) {
  struct Case {
    const char* why;
    std::uint64_t answers;  // the site's answers its clients stopped reading
    std::uint64_t heads;    // the site's connections whose head is coming
    std::uint64_t others;   // another address's heads coming
    bool progress;          // the site's first answer was then taken from
    const char* newcomer;
    bool idle;  // the newcomer is the site's served connection going idle
    bool taken;
    std::vector<std::string> reclaimed;
    std::uint64_t siteParted;  // what the site holds in its part after
  };
  const char* const site = "192.0.2.1";
  const Case cases[] = {
      {"unread answers fill the part: the site's next connection", 4, 0, 0, false, site, false, true, {}, 1},
      {"unread answers past the part", 6, 0, 0, false, site, false, true, {}, 1},
      {"the site's served connection goes idle beside them", 6, 0, 0, false, site, true, true, {}, 1},
      {"the site's heads beside them still fill its part", 3, 4, 0, false, site, false, false, {}, 4},
      {"heads below the part beside them", 3, 3, 0, false, site, false, true, {}, 4},
      {"at a full room another address takes the oldest unread answer",
       5, 0, 3, false, "192.0.2.3", false, true, {"answer1"}, 0},
      {"the answer taken from last is the last to go",
       5, 0, 3, true, "192.0.2.3", false, true, {"answer2"}, 0},
      {"at a full room the site takes nothing of its own", 5, 0, 3, false, site, false, false, {}, 0},
  };
  ListJudge judge({});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    FairShareLimit limit({12, 4, 4, 2, 6});
    ReclaimLog log;
    const PeerStanding standing(IPAddress(MakeRef(site)), &judge);
    std::vector<std::unique_ptr<Waiting>> holds;
    for (std::uint64_t i = 0; i < c.answers; ++i) {
      // Served at full speed until its client stops taking it.
      auto answer = std::make_unique<Waiting>(limit, log, judge, site, "answer" + std::to_string(i + 1));
      answer->hold.SetReclaimable(nullptr);
      answer->hold.SetParted(false);
      ASSERT_TRUE(answer->hold.TryTake(1));
      answer->hold.SetReclaimable(&answer->reclaimer, FairShareWaiting::InProgress, FairShareWaitsIn::PartOrRooms);
      holds.push_back(std::move(answer));
    }
    for (std::uint64_t i = 0; i < c.heads; ++i) {
      holds.push_back(std::make_unique<Waiting>(limit, log, judge, site, "head" + std::to_string(i + 1)));
      EXPECT_TRUE(holds.back()->hold.TryTake(1)) << "the site's head " << i + 1 << " was refused";
    }
    for (std::uint64_t i = 0; i < c.others; ++i) {
      holds.push_back(std::make_unique<Waiting>(limit, log, judge, "192.0.2.2", "other" + std::to_string(i + 1)));
      ASSERT_TRUE(holds.back()->hold.TryTake(1));
    }
    if (c.progress) holds.front()->hold.Progressed();
    EXPECT_EQ(limit.WaitingOf(standing.Address()), c.answers + c.heads) << "the unread answers wait on the site";
    EXPECT_EQ(limit.Reclaimable(), c.answers + c.heads + c.others);
    Waiting newcomer(limit, log, judge, c.newcomer, "newcomer");
    if (c.idle) {
      newcomer.hold.SetParted(false);
      ASSERT_TRUE(newcomer.hold.TryTake(1));
      EXPECT_EQ(newcomer.hold.TryPart(), c.taken);
    } else {
      EXPECT_EQ(newcomer.hold.TryTake(1), c.taken);
    }
    EXPECT_EQ(log.names, c.reclaimed);
    EXPECT_EQ(limit.HeldByPeer(standing.Address()), c.siteParted);
    holds.clear();
    newcomer.hold.GiveAll();
    EXPECT_EQ(limit.InUse(), 0u);
    EXPECT_EQ(limit.Reclaimable(), 0u);
    EXPECT_EQ(limit.WaitingOf(standing.Address()), 0u);
  }
}

// A document whose body is in and whose tree is being built holds its
// share at full speed: it makes nobody wait, so it neither keeps its peer
// from others' waiting work nor counts against it. A child relay building
// a large bulk registration takes room from claimed relays trickling
// theirs, however much of the budget its own tree holds already; what it
// holds waiting still counts. Capacity 100: strangers and relays 90, one
// relay 80.
TEST(FairShareLimitTest, WhatAPeerHoldsAtFullSpeedDoesNotKeepItFromOthersWaitingWork) {
  ListJudge judge({}, {"10.0.0.7", "10.0.0.8", "10.0.0.9"});
  FairShareLimit limit({100, 40, 30, 10, 80});
  ReclaimLog log;
  Waiting a1(limit, log, judge, "10.0.0.8", "a1");
  Waiting a2(limit, log, judge, "10.0.0.8", "a2");
  Waiting b1(limit, log, judge, "10.0.0.9", "b1");
  Waiting b2(limit, log, judge, "10.0.0.9", "b2");
  ASSERT_TRUE(a1.hold.TryTake(15));
  ASSERT_TRUE(a2.hold.TryTake(10));
  ASSERT_TRUE(b1.hold.TryTake(12));
  ASSERT_TRUE(b2.hold.TryTake(12));
  // The child's tree, its body in: parted, and nobody may end it.
  const PeerStanding child(IPAddress(MakeRef("10.0.0.7")), &judge);
  FairShareHold tree(limit, child);
  ASSERT_TRUE(tree.TryTake(41));
  EXPECT_TRUE(tree.TryTake(10)) << "the child holds more than any other, but none of it waiting";
  EXPECT_EQ(log.names, std::vector<std::string>{"a1"});
  // Its own trickling document counts only for what waits, beside its tree
  // of 51: against the 12 b keeps after a document of 12.
  Waiting trickle(limit, log, judge, "10.0.0.7", "trickle");
  log.names.clear();
  ASSERT_TRUE(trickle.hold.TryTake(5)) << "what a1 gave back";
  EXPECT_TRUE(log.names.empty());
  EXPECT_FALSE(trickle.hold.TryTake(8)) << "5 waiting and 8 more: the order would turn";
  EXPECT_TRUE(log.names.empty());
  EXPECT_TRUE(trickle.hold.TryTake(7)) << "5 waiting and 7 more: b keeps as much";
  EXPECT_EQ(log.names, std::vector<std::string>{"b1"});
}

// Only waiting work is reclaimed: holds served at full speed (unparted),
// holds nobody may end (no reclaimer) and this machine's, judged before any
// of it is taken though it came in unjudged as a stranger's, stay. A hold
// that waits again counts as the newest.
TEST(FairShareLimitTest, OnlyWaitingWorkOfPeersThatAreNotThisMachineIsReclaimed) {
  ListJudge judge({"10.0.0.1"});
  FairShareLimit limit({8, 4, 4, 2, 4});  // strangers 4
  ReclaimLog log;
  Waiting own(limit, log, judge, "10.0.0.1", "own");
  ASSERT_TRUE(own.hold.TryTake(2));  // within a stranger's part: unjudged
  EXPECT_EQ(judge.asked, 0);
  const PeerStanding served(IPAddress(MakeRef("192.0.2.1")), &judge);
  FairShareHold unparted(limit, served, false);
  ASSERT_TRUE(unparted.TryTake(1));
  FairShareHold mine(limit, served);  // nobody may end it
  ASSERT_TRUE(mine.TryTake(1));
  Waiting newcomer(limit, log, judge, "192.0.2.2", "new");
  EXPECT_FALSE(newcomer.hold.TryTake(1)) << "the strangers' room is full of work nobody may end";
  EXPECT_TRUE(log.names.empty());
  EXPECT_GE(judge.asked, 1) << "the peer holding most waiting was judged before anything was reclaimed";
  EXPECT_EQ(own.hold.Held(), 2u);

  Waiting a(limit, log, judge, "192.0.2.3", "a");
  Waiting b(limit, log, judge, "192.0.2.3", "b");
  own.hold.GiveAll();
  ASSERT_TRUE(a.hold.TryTake(1));
  ASSERT_TRUE(b.hold.TryTake(1));
  // `a` makes progress and waits again: `b` waited longer now.
  a.hold.SetParted(false);
  a.hold.SetParted(true);
  EXPECT_TRUE(newcomer.hold.TryTake(1));
  EXPECT_EQ(log.names, std::vector<std::string>{"b"});
  EXPECT_EQ(limit.WaitingOf(IPAddress(MakeRef("192.0.2.3"))), 1u);
}

// A hold taken unjudged as a stranger's and judged later counts in its
// rank: the strangers' room it held is theirs again, and a stranger short
// of that room no longer finds it.
TEST(FairShareLimitTest, ARerankedHoldLeavesTheStrangersRoom) {
  ListJudge judge({"10.0.0.1"}, {"10.0.0.9"});
  const struct {
    const char* peer;
    PeerRank counted;
    std::uint64_t strangers;
  } cases[] = {
      {"10.0.0.9", PeerRank::RelayBelow, 0}, {"10.0.0.1", PeerRank::Own, 0}, {"192.0.2.1", PeerRank::Stranger, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.peer);
    FairShareLimit limit({10, 2, 4, 1, 6});
    FairShareHold hold(limit, PeerStanding(IPAddress(MakeRef(c.peer)), &judge));
    ASSERT_TRUE(hold.TryTake(2));
    EXPECT_EQ(limit.HeldByStrangers(), 2u);
    hold.Rerank();
    EXPECT_EQ(hold.CountedAs(), c.counted);
    EXPECT_EQ(limit.HeldByStrangers(), c.strangers);
    EXPECT_EQ(limit.InUse(), 2u);
    hold.GiveAll();
    EXPECT_EQ(limit.InUse(), 0u);
  }
}

}  // namespace
