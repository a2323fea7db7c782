#include "notifications/ChildPlacePolicy.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "foundation/net/IPAddress.h"

namespace child_place_policy_test {

namespace {

constexpr std::int64_t Second = 1'000'000;
using ID = ChildPlacePolicy::ChildID;
using Ending = ChildPlacePolicy::Ending;

IPAddress At(const std::string& text) { return IPAddress::ParseText(MakeRef(text)); }

// Whether a child goes in the quick line, whether a registration earned it a
// word turn, and how long its next POST keeps its place, from what its POSTs
// and registrations said. Only answers earn: one slow answer among quick ones
// is a moment, two among its last four are its pace; a POST that held the
// child's connection, handshake or request and got no answer is not quick
// until the child answers, counts as a slow one among its last four, and
// lengthens nothing; a POST taken back lengthens the next one's place to
// twice its wait, as a slow answer would. A child found down (it restarts)
// keeps what its answers earned. A registration earns a word turn where the
// last POST was answered, found the child down or there was none, and no
// place time ever. A child's next POST earned its place time (it is not
// taken back within it) where the child answered and held nothing
// unanswered since: a POST taken back, or one that found it down, was not
// the child's doing.
TEST(ChildAnswersTest, QuickLineWordTurnsAndPlaceTimesFollowTheAnswersAlone) {
  constexpr std::int64_t Within = Second;
  constexpr std::int64_t Floor = 5 * Second;
  constexpr std::int64_t SilentGrace = Second;
  constexpr std::int64_t AnswerWait = 30 * Second;
  enum class Kind { Answers, TakenBack, Held, TimedOut, FoundDown, Registers };
  struct Step {
    Kind kind;
    std::int64_t took = 0;
  };
  const Step atOnce{Kind::Answers, 30'000}, late{Kind::Answers, 1'500'000}, in7s{Kind::Answers, 7 * Second},
      in25s{Kind::Answers, 25 * Second}, held{Kind::Held}, timedOut{Kind::TimedOut}, foundDown{Kind::FoundDown},
      registers{Kind::Registers};
  struct Row {
    const char* name;
    std::vector<Step> steps;
    bool quick;
    bool word;
    std::int64_t placeTime;
    bool earned;
  };
  const Row rows[] = {
      {"not heard from", {}, false, false, AnswerWait, false},
      {"an answer at once", {atOnce}, true, false, Floor, true},
      {"one late answer and nothing else", {late}, false, false, Floor, true},
      {"a late answer after one at once", {atOnce, late}, true, false, Floor, true},
      {"four at once, then a late one", {atOnce, atOnce, atOnce, atOnce, late}, true, false, Floor, true},
      {"two late among its last four", {atOnce, late, atOnce, late}, false, false, Floor, true},
      {"four at once after two late", {late, late, atOnce, atOnce, atOnce, atOnce}, true, false, Floor, true},
      {"at once, then its POST taken back after 5 s", {atOnce, {Kind::TakenBack, 5 * Second}}, false, false,
       10 * Second, true},
      {"at once, then held to the answer wait", {atOnce, timedOut}, false, false, SilentGrace, false},
      {"at once, then its handshake held 0.8 s and let go", {atOnce, atOnce, atOnce, held}, false, false, Floor, false},
      {"... then registers", {atOnce, atOnce, atOnce, held, registers}, false, false, Floor, false},
      {"... then answers at once: one slow POST of four", {atOnce, atOnce, atOnce, held, atOnce}, true, false, Floor, true},
      {"answers at once and holds every other POST", {atOnce, held, atOnce, held, atOnce}, false, false, Floor, true},
      {"registers, not heard from before", {registers}, false, true, AnswerWait, false},
      {"registers again and again, not heard from before", {registers, registers, registers}, false, true,
       AnswerWait, false},
      {"at once, then registers", {atOnce, registers}, true, true, Floor, true},
      {"at once, then found down (it restarts)", {atOnce, foundDown}, true, false, Floor, true},
      {"at once, found down, then registers", {atOnce, foundDown, registers}, true, true, Floor, true},
      {"answers in 7 s, then registers", {in7s, registers}, false, true, 14 * Second, true},
      {"answers in 7 s, then found down, then registers", {in7s, foundDown, registers}, false, true, 14 * Second, true},
      {"answers in 7 s, its POST cut as it restarts, then registers", {in7s, held, registers}, false, false,
       14 * Second, false},
      {"answers in 7 s, cut as it restarts, found down, then registers", {in7s, held, foundDown, registers}, false,
       true, 14 * Second, false},
      {"answers in 7 s, then held to the answer wait", {in7s, timedOut}, false, false, SilentGrace, false},
      {"held to the answer wait, then found down, then registers", {timedOut, foundDown, registers}, false, true,
       AnswerWait, false},
      {"found down, not heard from before, then registers", {foundDown, registers}, false, true, AnswerWait, false},
      {"answers in 25 s, then registers", {in25s, in25s, registers}, false, true, AnswerWait, true},
      {"registers, then answers in 25 s", {registers, in25s}, false, false, AnswerWait, true},
      {"held to the answer wait, then registers again and again", {timedOut, registers, registers, registers}, false,
       false, SilentGrace, false},
      {"holds each handshake and lets it go, registering again and again", {held, registers, held, registers}, false,
       false, AnswerWait, false},
      {"registers, its POST taken back after 1 s, then registers again",
       {registers, {Kind::TakenBack, Second}, registers}, false, false, Floor, false},
      {"held to the answer wait, registers, then answers at once", {timedOut, registers, atOnce}, true, false, Floor, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ChildAnswers child;
    for (const Step& step : row.steps) {
      switch (step.kind) {
        case Kind::Answers: child.Answered(step.took); break;
        case Kind::TakenBack: child.TakenBack(step.took); break;
        case Kind::Held: child.Held(false); break;
        case Kind::TimedOut: child.Held(true); break;
        case Kind::FoundDown: child.FoundDown(); break;
        case Kind::Registers: (void)child.Registered(); break;
      }
    }
    EXPECT_EQ(child.AnswersWithin(Within), row.quick);
    EXPECT_EQ(child.registered, row.word);
    EXPECT_EQ(child.PlaceTime(Floor, SilentGrace, AnswerWait), row.placeTime);
    EXPECT_EQ(child.EarnedPlace(), row.earned);
  }
}

// A policy of a few places, on a clock the test gives each call.
class PolicyTest : public ::testing::Test {
 protected:
  ChildPlacePolicy Make(std::uint64_t places, std::uint64_t quickPlaces = 1, std::uint64_t wordPlaces = 0) {
    ChildPlaceLimits limits;
    limits.childPlaces = places;
    limits.quickPlaces = quickPlaces;
    limits.wordPlaces = wordPlaces;
    return ChildPlacePolicy(limits);
  }

  // A child with news tries for a place: granted, its POST started, or it
  // waits its turn. Returns the POST whose place it took back, if any.
  std::optional<ID> Try(ChildPlacePolicy& policy, ID id, const std::string& address, bool& placed) {
    std::optional<ID> takeBack;
    placed = policy.MayTakePlace(id, At(address), now, takeBack);
    if (placed) {
      policy.PostStarted(id, now + policy.PlaceTime(id));
    } else {
      policy.Wait(id, At(address), policy.NewTicket());
    }
    return takeBack;
  }
  bool Try(ChildPlacePolicy& policy, ID id, const std::string& address) {
    bool placed = false;
    (void)Try(policy, id, address, placed);
    return placed;
  }

  // The waiting children's turns while places come free: each turn's child
  // starts its POST, and the POST it took back (if any) ends.
  std::vector<ID> Turns(ChildPlacePolicy& policy, std::vector<ID>* takenBack = nullptr) {
    std::vector<ID> order;
    while (const std::optional<ChildPlacePolicy::Turn> turn = policy.NextTurn(now)) {
      order.push_back(turn->child);
      if (turn->takeBack && takenBack != nullptr) takenBack->push_back(*turn->takeBack);
      policy.PostStarted(turn->child, now + policy.PlaceTime(turn->child));
    }
    return order;
  }

  void Answer(ChildPlacePolicy& policy, ID id, const std::string& address, std::int64_t took) {
    policy.PostEnded(id, At(address), Ending::Answered, took);
    policy.GiveBack(id);
    policy.PlaceFreed();
  }

  std::int64_t now = 1'000 * Second;
};

// One address registers many computers as relays: with room to spare they
// take all the places free (nobody is refused for the room others might
// want), but a child of another address finds its place at once, taken back
// from the address holding most while it holds two more than the newcomer's
// address; children holding one place each (honest children, each at an
// address of its own) are never taken back within their place time, and the
// address's further computers wait behind every address holding less.
TEST_F(PolicyTest, AnAddressHoldingMostGivesPlacesBackUntilItHoldsNoMoreThanANewcomersAddressPlusOne) {
  // No place kept for quick children: every place is any child's.
  ChildPlacePolicy policy = Make(6, 0);
  const std::string claiming = "10.9.0.1";
  for (ID id = 100; id < 105; ++id) EXPECT_TRUE(Try(policy, id, claiming)) << "with room to spare, computer " << id;
  EXPECT_EQ(policy.HeldBy(At(claiming)), 5u);

  struct Newcomer {
    ID id;
    std::string address;
    bool placed;
    bool tookBack;
    std::size_t claimingHolds;
  };
  const Newcomer newcomers[] = {
      {1, "10.1.0.1", true, false, 5},  // the sixth place is free
      {2, "10.1.0.2", true, true, 4},   // 5 >= 0 + 2
      {3, "10.1.0.3", true, true, 3},
      {4, "10.1.0.4", true, true, 2},
      {5, "10.1.0.5", true, true, 1},   // 2 >= 0 + 2
      {6, "10.1.0.6", false, false, 1}, // 1 < 0 + 2: each holds one now
  };
  std::vector<ID> takenBack;
  for (const Newcomer& n : newcomers) {
    SCOPED_TRACE(n.address);
    bool placed = false;
    const std::optional<ID> taken = Try(policy, n.id, n.address, placed);
    EXPECT_EQ(placed, n.placed);
    EXPECT_EQ(taken.has_value(), n.tookBack);
    if (taken) takenBack.push_back(*taken);
    EXPECT_EQ(policy.HeldBy(At(claiming)), n.claimingHolds);
  }
  // The claiming address's POSTs went back oldest first (nearest their place
  // time), none of the honest children's.
  EXPECT_EQ(takenBack, (std::vector<ID>{100, 101, 102, 103}));

  // The claiming address's computers wait (their news came before the last
  // newcomer's), but the newcomer's address holds none: it goes first as a
  // place frees, then the address holding one gets its second only where no
  // child of an address holding less waits.
  for (ID id = 100; id < 104; ++id) policy.Wait(id, At(claiming), policy.NewTicket());
  policy.Wait(7, At("10.1.0.7"), policy.NewTicket());
  Answer(policy, 1, "10.1.0.1", Second);
  Answer(policy, 2, "10.1.0.2", Second);
  EXPECT_EQ(Turns(policy), (std::vector<ID>{6, 7}));
  Answer(policy, 3, "10.1.0.3", Second);
  EXPECT_EQ(Turns(policy), (std::vector<ID>{100}));
  EXPECT_EQ(policy.HeldBy(At(claiming)), 2u);
}

// A POST past its place time (its child takes longer than its answers say)
// holds no place of the children's any more: a waiting child starts beside
// it, taking nothing back (the relay's transfers, which time the child from
// its request gone out, take such a POST back when they are full). Within
// its time, a child holding one place keeps it against a newcomer holding
// none, and the quick places stay the quick children's.
TEST_F(PolicyTest, APostPastItsPlaceTimeHoldsNoPlaceOfTheChildren) {
  ChildPlacePolicy policy = Make(3, 1);
  // Children that answered in 2 s: their POSTs keep their places 5 s.
  for (ID id : {1, 2}) {
    const std::string address = "10.1.0." + std::to_string(id);
    ASSERT_TRUE(Try(policy, id, address));
    Answer(policy, id, address, 2 * Second);
    ASSERT_TRUE(Try(policy, id, address));
  }
  EXPECT_EQ(policy.SlowHeld(), 2u);
  // The third place is a quick one: a slow child waits for it.
  EXPECT_FALSE(Try(policy, 10, "10.1.0.10"));
  EXPECT_TRUE(Turns(policy).empty());
  now += 4 * Second;
  EXPECT_TRUE(Turns(policy).empty()) << "a POST within its place time was taken back";
  now += 2 * Second;
  // Both are past their time: the waiting child and a newcomer start beside
  // them, taking nothing back.
  std::vector<ID> takenBack;
  EXPECT_EQ(Turns(policy, &takenBack), (std::vector<ID>{10}));
  bool placed = false;
  EXPECT_EQ(Try(policy, 3, "10.1.0.3", placed), std::nullopt);
  EXPECT_TRUE(placed);
  EXPECT_TRUE(takenBack.empty());
  EXPECT_EQ(policy.Held(), 4u) << "the POSTs past their time are still in flight";
}

// The quick line's children (quick by their answers) go before the slow
// line's where a quick place is free, and the slow children's POSTs within
// their place time never hold the quick places. A registration is a word
// turn: before the slow line's other children, never in the quick line, and
// only where the child's last POST did not hold anything unanswered.
TEST_F(PolicyTest, WordTurnsGoFirstInTheSlowLineAndQuickChildrenKeepTheQuickPlaces) {
  ChildPlacePolicy policy = Make(3, 1);
  const ID quick = 1, slowA = 2, slowB = 3, word = 4, holder = 5, filler = 6;
  const auto address = [](ID id) { return "10.1.0." + std::to_string(id); };
  ASSERT_TRUE(Try(policy, quick, address(quick)));
  Answer(policy, quick, address(quick), 20'000);
  // The holder answered once, then held its handshake and let it go.
  ASSERT_TRUE(Try(policy, holder, address(holder)));
  Answer(policy, holder, address(holder), 20'000);
  ASSERT_TRUE(Try(policy, holder, address(holder)));
  policy.PostEnded(holder, At(address(holder)), Ending::Held, 800'000);
  policy.GiveBack(holder);
  EXPECT_FALSE(policy.AnswersQuickly(holder));

  // Two slow POSTs fill the slow places.
  ASSERT_TRUE(Try(policy, filler, address(filler)));
  ASSERT_TRUE(Try(policy, filler + 10, address(filler + 10)));
  for (ID id : {slowA, slowB}) EXPECT_FALSE(Try(policy, id, address(id)));
  EXPECT_FALSE(policy.Registered(holder, At(address(holder)), true, true)) << "a held POST's word earned a turn";
  EXPECT_FALSE(Try(policy, holder, address(holder)));
  EXPECT_TRUE(policy.Registered(word, At(address(word)), true, false));
  EXPECT_FALSE(Try(policy, word, address(word)));
  EXPECT_FALSE(Try(policy, quick, address(quick)));
  // The quick child takes the quick place at once; the others wait for the
  // slow places.
  EXPECT_EQ(Turns(policy), (std::vector<ID>{quick}));
  Answer(policy, filler, address(filler), 7 * Second);
  Answer(policy, filler + 10, address(filler + 10), 7 * Second);
  EXPECT_EQ(Turns(policy), (std::vector<ID>{word, slowA}));
  Answer(policy, word, address(word), 7 * Second);
  Answer(policy, slowA, address(slowA), 7 * Second);
  EXPECT_EQ(Turns(policy), (std::vector<ID>{slowB, holder}));
}

// The computers registered at one address share its listener: once a POST
// to one of them held something and got no answer, none of them that
// answered before is quick, so a hundred computers that answered at once
// cannot each hold a quick place once while the listener holds them; one
// that answers again is quick again, and a child of another address keeps
// its line.
TEST_F(PolicyTest, AnAddressThatHeldAPostUnansweredHasNoQuickComputerUntilOneAnswers) {
  ChildPlacePolicy policy = Make(8, 2);
  const std::string claiming = "10.9.0.1", own = "10.1.0.1";
  const ID first = 1, second = 2, third = 3, other = 9;
  for (ID id : {first, second, third}) {
    ASSERT_TRUE(Try(policy, id, claiming));
    Answer(policy, id, claiming, 2'000);
  }
  ASSERT_TRUE(Try(policy, other, own));
  Answer(policy, other, own, 2'000);
  for (ID id : {first, second, third, other}) EXPECT_TRUE(policy.AnswersQuickly(id)) << id;

  ASSERT_TRUE(Try(policy, first, claiming));
  policy.PostEnded(first, At(claiming), Ending::Held, 5 * Second);
  policy.GiveBack(first);
  for (ID id : {first, second, third}) EXPECT_FALSE(policy.AnswersQuickly(id)) << id;
  EXPECT_TRUE(policy.AnswersQuickly(other));

  ASSERT_TRUE(Try(policy, second, claiming));
  Answer(policy, second, claiming, 2'000);
  EXPECT_TRUE(policy.AnswersQuickly(second));
  EXPECT_FALSE(policy.AnswersQuickly(third)) << "an answer before the held POST made it quick again";
}

// Its computers already waiting in the quick line when that POST ends were
// put there by answers the listener no longer gives: they wait in the other
// lines from then on, keeping their tickets. Else, each in turn would take
// the place kept for quick children and hold it as the listener holds them
// all, while a child quick by its answers waits for a slow child's.
TEST_F(PolicyTest, AnAddressThatHeldAPostUnansweredHasNoComputerLeftInTheQuickLine) {
  ChildPlacePolicy policy = Make(2, 1);  // one slow place, one kept for quick children
  const std::string claiming = "10.9.0.1", own = "10.1.0.1";
  const ID live = 1, holder = 11, next = 12, slow = 50;
  for (ID id : {holder, next, live}) {
    const std::string& at = id == live ? own : claiming;
    ASSERT_TRUE(Try(policy, id, at));
    Answer(policy, id, at, 2'000);
  }
  ASSERT_TRUE(Try(policy, slow, "10.2.0.1"));
  ASSERT_TRUE(Try(policy, holder, claiming));
  EXPECT_FALSE(Try(policy, next, claiming));

  policy.PostEnded(holder, At(claiming), Ending::Held, 5 * Second);
  policy.GiveBack(holder);
  policy.PlaceFreed();
  EXPECT_EQ(Turns(policy), std::vector<ID>{}) << "a computer of the address that held its POST took the quick place";
  EXPECT_TRUE(policy.IsWaiting(next));
  // A quick child's news takes its turn behind the waiting computer's, and
  // has the quick place at once.
  ASSERT_FALSE(Try(policy, live, own));
  EXPECT_EQ(Turns(policy), std::vector<ID>{live}) << "the quick child waits for a slow child's answer";
}

// The marks of addresses whose POSTs held something unanswered are bounded
// as the answers kept are: past the bound the oldest mark goes (as the
// oldest answers do), so addresses without number cannot grow them, and a
// handful of addresses cannot push out another's newer mark.
TEST_F(PolicyTest, TheOldestMarkOfAnAddressThatHeldAPostGoesPastTheBound) {
  ChildPlaceLimits limits;
  limits.childPlaces = 8;
  limits.answerRecords = 3;
  ChildPlacePolicy policy(limits);
  const std::string marked = "10.9.0.1";
  const ID quick = 1, holder = 2;
  policy.PostEnded(quick, At(marked), Ending::Answered, 2'000);
  policy.PostEnded(holder, At(marked), Ending::Held, 5 * Second);
  ASSERT_FALSE(policy.AnswersQuickly(quick));
  // Three more addresses hold a POST unanswered; the quick child's record is
  // kept in use meanwhile, so only the marks' bound can make it quick again.
  for (ID id = 31; id <= 33; ++id) {
    EXPECT_FALSE(policy.AnswersQuickly(quick)) << "its address's mark went before the bound was passed";
    policy.Served(quick, At(marked));
    policy.PostEnded(id, At("10.3.0." + std::to_string(id)), Ending::Held, 5 * Second);
  }
  ASSERT_NE(policy.Find(quick), nullptr);
  EXPECT_TRUE(policy.AnswersQuickly(quick)) << "the oldest mark stayed past the bound";
}

// In the quick line a POST gives its place back at once, so the order alone
// parts the quick turns: an address with many quick computers, all with
// older news, takes turns with a quick child of an address of its own
// instead of going first with each of them.
TEST_F(PolicyTest, QuickTurnsGoRoundTheAddressesNotByTheOldestNews) {
  ChildPlacePolicy policy = Make(2, 1);
  const std::string claiming = "10.9.0.1", own = "10.1.0.1";
  const ID live = 1, filler = 50;
  const std::vector<ID> fleet = {11, 12, 13, 14, 15, 16};
  for (ID id : fleet) {
    ASSERT_TRUE(Try(policy, id, claiming));
    Answer(policy, id, claiming, 2'000);
  }
  ASSERT_TRUE(Try(policy, live, own));
  Answer(policy, live, own, 2'000);
  // A slow POST holds one place; the fleet's news waits first, the live
  // child's after it.
  ASSERT_TRUE(Try(policy, filler, "10.2.0.1"));
  ASSERT_TRUE(Try(policy, fleet[0], claiming));
  for (std::size_t i = 1; i < fleet.size(); ++i) EXPECT_FALSE(Try(policy, fleet[i], claiming));
  EXPECT_FALSE(Try(policy, live, own));
  // Each quick answer frees the one place for the next turn.
  std::vector<ID> order;
  Answer(policy, fleet[0], claiming, 2'000);
  for (int turn = 0; turn < 3; ++turn) {
    const std::vector<ID> next = Turns(policy);
    ASSERT_EQ(next.size(), 1u);
    order.push_back(next[0]);
    Answer(policy, next[0], next[0] == live ? own : claiming, 2'000);
  }
  EXPECT_EQ(order[0], live) << "the address that just had a quick turn went before the live child";
}

// Slow turns go round the addresses too: addresses whose computers have
// waited long, each taking a place as it frees, hold a child whose news came
// later back one turn each at most, not until every computer they hold
// waiting has had its turn.
TEST_F(PolicyTest, SlowTurnsGoRoundTheAddressesNotByTheOldestNews) {
  ChildPlacePolicy policy = Make(6, 1);  // five slow places
  const auto flooding = [](ID id) { return "10.8.0." + std::to_string(1 + id % 5); };
  constexpr ID FirstFlooding = 1000, Flooding = 50;
  const ID honest = 7;
  const std::string own = "10.6.0.7";
  policy.PostEnded(honest, At(own), Ending::Answered, 2 * Second);
  // Each address has held a POST unanswered: its computers have no word
  // turn. They take every slow place, one per address, and the rest of them
  // wait.
  for (ID id = 900; id < 905; ++id) policy.PostEnded(id, At(flooding(id)), Ending::Held, 8 * Second);
  for (ID id = FirstFlooding; id < FirstFlooding + Flooding; ++id) {
    (void)policy.Registered(id, At(flooding(id)), true, false);
    EXPECT_EQ(Try(policy, id, flooding(id)), id < FirstFlooding + 5) << id;
  }
  // Then news for the honest child.
  ASSERT_FALSE(Try(policy, honest, own));
  // The flood's POSTs hold unanswered one after another, each freeing its
  // place for the next turn.
  std::vector<ID> held;
  for (ID id = FirstFlooding; id < FirstFlooding + 5; ++id) held.push_back(id);
  int flooded = 0;
  bool honestWent = false;
  for (int turn = 0; turn < 20 && !honestWent; ++turn) {
    const ID ended = held.front();
    held.erase(held.begin());
    now += Second;
    policy.PostEnded(ended, At(flooding(ended)), Ending::Held, Second);
    policy.GiveBack(ended);
    policy.PlaceFreed();
    const std::vector<ID> next = Turns(policy);
    ASSERT_EQ(next.size(), 1u);
    if (next[0] == honest) {
      honestWent = true;
    } else {
      ++flooded;
      held.push_back(next[0]);
    }
  }
  EXPECT_TRUE(honestWent);
  EXPECT_LE(flooded, 5) << "an address that had a slow turn went again before the honest child";
}

// Computers that one address registers as relays, each with its word turn,
// wait behind the children of addresses holding fewer places, whatever their
// line: the address gets its next place only when no child of an address
// holding less waits, and a new child relay at an address of its own, with
// its word turn too, goes before the slow line's children.
TEST_F(PolicyTest, AnAddressHoldingPlacesHasItsWordTurnsAfterChildrenOfAddressesHoldingFewer) {
  ChildPlacePolicy policy = Make(4, 1, 1);  // two slow places, one word place, one quick
  const std::string claiming = "10.9.0.1";
  for (ID id = 100; id < 104; ++id) ASSERT_TRUE(policy.Registered(id, At(claiming), true, false));
  ASSERT_TRUE(Try(policy, 100, claiming));
  ASSERT_TRUE(Try(policy, 1, "10.1.0.1"));
  // A child relay registered at an address of its own takes the word place.
  ASSERT_TRUE(policy.Registered(2, At("10.1.0.2"), true, false));
  ASSERT_TRUE(Try(policy, 2, "10.1.0.2"));
  // The slow places and the word place are held: the claiming address's
  // other computers, an honest slow child and a new child relay wait.
  for (ID id = 101; id < 104; ++id) EXPECT_FALSE(Try(policy, id, claiming));
  EXPECT_FALSE(Try(policy, 3, "10.1.0.3"));
  ASSERT_TRUE(policy.Registered(4, At("10.1.0.4"), true, false));
  EXPECT_FALSE(Try(policy, 4, "10.1.0.4"));
  Answer(policy, 1, "10.1.0.1", 7 * Second);
  Answer(policy, 2, "10.1.0.2", 7 * Second);
  // The new child first, then the slow child; the claiming address's next
  // computer takes only the word place the slow child cannot, and gives a
  // place back for it.
  const std::vector<ID> turns = Turns(policy);
  const auto at = [&](ID id) { return std::find(turns.begin(), turns.end(), id) - turns.begin(); };
  ASSERT_LT(at(4), static_cast<std::ptrdiff_t>(turns.size()));
  ASSERT_LT(at(3), static_cast<std::ptrdiff_t>(turns.size()));
  EXPECT_LT(at(4), at(3));
  EXPECT_EQ(policy.HeldBy(At(claiming)), 1u);
  EXPECT_TRUE(policy.IsWaiting(102) && policy.IsWaiting(103));
}

// A quick child waits on nobody who may not take a place now. Its news
// waits after a computer nobody has heard from, at an address holding a
// place, whose news waited first: that computer goes after every child of
// an address holding none (being unheard earns it nothing beyond its
// address's part), and the quick child takes a quick place at once, as
// the slow children wait for slow ones.
TEST_F(PolicyTest, AQuickChildNeverWaitsOnAComputerNobodyHeardFromThatMayNotGoNow) {
  ChildPlacePolicy policy = Make(10, 2);  // eight slow places, two kept for quick children
  const std::string holding = "10.9.0.1", own = "10.1.0.1";
  const ID quick = 1, holder = 2, unheard = 3;
  const auto slowAt = [](ID id) { return "10.6.0." + std::to_string(id); };
  ASSERT_TRUE(Try(policy, quick, own));
  policy.Served(quick, At(own));
  Answer(policy, quick, own, 20'000);
  // Thirty slow children the relay has heard from, seven in flight.
  for (ID id = 10; id < 40; ++id) policy.PostEnded(id, At(slowAt(id)), Ending::Answered, 7 * Second);
  ASSERT_TRUE(Try(policy, holder, holding));
  for (ID id = 10; id < 17; ++id) ASSERT_TRUE(Try(policy, id, slowAt(id)));
  EXPECT_FALSE(Try(policy, unheard, holding));
  for (ID id = 17; id < 40; ++id) EXPECT_FALSE(Try(policy, id, slowAt(id)));
  EXPECT_FALSE(Try(policy, quick, own));

  std::vector<ID> turns = Turns(policy);
  EXPECT_EQ(turns, std::vector<ID>{quick}) << "the quick child waited while a quick place was free";
  // As the slow places free, the slow children of addresses holding none
  // go first, the unheard computer only after them.
  for (ID id = 10; id < 40 && policy.IsWaiting(unheard); ++id) {
    Answer(policy, id, slowAt(id), 7 * Second);
    const std::vector<ID> next = Turns(policy);
    turns.insert(turns.end(), next.begin(), next.end());
  }
  const auto at = [&](ID id) { return std::find(turns.begin(), turns.end(), id) - turns.begin(); };
  ASSERT_LT(at(unheard), static_cast<std::ptrdiff_t>(turns.size()));
  for (ID id = 17; id < 40; ++id) EXPECT_LT(at(id), at(unheard)) << "slow child " << id;
}

// Computers that one address registers past the answers the relay keeps
// push their own address's records out, never another's: a computer whose
// record went that way is one of its address's computers, not new. While
// its address has held a POST unanswered since its computers last
// answered, registering earns it no word turn, and no computer there is
// quick; an honest child relay registering for the first time at an
// address of its own has its word turn, and once a computer of the held
// address answers, a newcomer there has one again.
TEST_F(PolicyTest, AComputerWhoseRecordItsAddresssFloodPushedOutIsNotNew) {
  ChildPlaceLimits limits;
  limits.childPlaces = 8;
  limits.answerRecords = 4;
  ChildPlacePolicy policy(limits);
  const std::string flooding = "10.9.0.1";
  const ID held = 100;
  policy.PostEnded(held, At(flooding), Ending::Held, 8 * Second);
  for (ID id = 101; id < 120; ++id) {
    SCOPED_TRACE(id);
    EXPECT_FALSE(policy.Registered(id, At(flooding), true, false)) << "a computer of the held address earned a turn";
  }
  EXPECT_EQ(policy.Find(held), nullptr) << "the flood did not push out its own address's first record";
  EXPECT_FALSE(policy.Registered(held, At(flooding), true, false)) << "a computer whose record went is new again";
  EXPECT_TRUE(policy.Registered(7, At("10.1.0.7"), true, false)) << "an honest new child at its own address";

  policy.PostEnded(119, At(flooding), Ending::Answered, 20'000);
  EXPECT_TRUE(policy.Registered(120, At(flooding), true, false))
      << "a newcomer at an address whose computers answered again";
}

// A POST whose child answered, and has held nothing unanswered since, keeps
// its place for the time its answers earned, whatever its listener holds:
// here one listener (a site's child relays behind one address) holds every
// place, and a newcomer of an address holding none waits for the next
// place that frees, which is its. Only a POST that no answer earned its
// time gives its place back: its child never answered, or held its last
// POST unanswered. A take-back or a restart is not the child's doing and
// undoes nothing.
TEST_F(PolicyTest, OnlyAPostNoAnswerEarnedItsTimeGivesItsPlaceBack) {
  enum class Before { Answered, AnsweredThenTakenBack, AnsweredThenFoundDown, Never, AnsweredThenHeld, TimedOut };
  struct Row {
    const char* name;
    Before before;
    bool takenBack;
  };
  const Row rows[] = {
      {"answered in 7 s", Before::Answered, false},
      {"answered, then a POST taken back", Before::AnsweredThenTakenBack, false},
      {"answered, then found down (restarted)", Before::AnsweredThenFoundDown, false},
      {"never answered", Before::Never, true},
      {"answered, then held a handshake unanswered", Before::AnsweredThenHeld, true},
      {"held to the answer wait", Before::TimedOut, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ChildPlacePolicy policy = Make(4, 0);
    const std::string shared = "10.7.0.1", newcomer = "10.1.0.1";
    for (ID id = 10; id < 14; ++id) {
      switch (row.before) {
        case Before::Answered: policy.PostEnded(id, At(shared), Ending::Answered, 7 * Second); break;
        case Before::AnsweredThenTakenBack:
          policy.PostEnded(id, At(shared), Ending::Answered, 7 * Second);
          policy.PostEnded(id, At(shared), Ending::TakenBack, 3 * Second);
          break;
        case Before::AnsweredThenFoundDown:
          policy.PostEnded(id, At(shared), Ending::Answered, 7 * Second);
          policy.PostEnded(id, At(shared), Ending::FoundDown, 0);
          break;
        case Before::Never: break;
        case Before::AnsweredThenHeld:
          policy.PostEnded(id, At(shared), Ending::Answered, 7 * Second);
          policy.PostEnded(id, At(shared), Ending::Held, 8 * Second);
          break;
        case Before::TimedOut: policy.PostEnded(id, At(shared), Ending::TimedOut, 30 * Second); break;
      }
      ASSERT_TRUE(Try(policy, id, shared));
    }
    bool placed = false;
    const std::optional<ID> taken = Try(policy, 1, newcomer, placed);
    EXPECT_EQ(placed, row.takenBack);
    EXPECT_EQ(taken.has_value(), row.takenBack);
    if (row.takenBack) continue;
    // The next place that frees is the newcomer's, before the shared
    // listener's own waiting computers.
    policy.Wait(14, At(shared), policy.NewTicket());
    Answer(policy, 10, shared, 7 * Second);
    EXPECT_EQ(Turns(policy), std::vector<ID>{1});
  }
}

// A registration after a POST found the child down earns a word turn (a
// child relay that restarted gets its news at the next turn), so five
// addresses whose computers refuse every connection and register again
// and again earn word turns without end, holding no place (each POST ends
// at once). They hold a slow child back a turn per address at most: a
// slow place that frees goes to a slow child waiting once each address had
// a word turn since the slow child began to wait, and an honest child relay
// registering at an address of its own still goes before the slow children.
TEST_F(PolicyTest, WordTurnsEarnedAgainAndAgainHoldNoSlowChildBackMoreThanATurn) {
  ChildPlacePolicy policy = Make(6, 1, 1);  // four slow places, one word place, one quick
  const auto flooding = [](ID id) { return "10.9.0." + std::to_string(1 + id % 5); };
  const auto slowAt = [](ID id) { return "10.6.0." + std::to_string(id); };
  for (ID id = 10; id < 20; ++id) policy.PostEnded(id, At(slowAt(id)), Ending::Answered, 7 * Second);
  for (ID id = 10; id < 14; ++id) ASSERT_TRUE(Try(policy, id, slowAt(id)));
  for (ID id = 14; id < 20; ++id) ASSERT_FALSE(Try(policy, id, slowAt(id)));
  ID next = 1000;
  const auto flood = [&](int computers) {
    for (int i = 0; i < computers; ++i, ++next) {
      policy.PostEnded(next, At(flooding(next)), Ending::FoundDown, 0);
      ASSERT_TRUE(policy.Registered(next, At(flooding(next)), true, true));
      policy.Wait(next, At(flooding(next)), policy.NewTicket());
    }
  };
  flood(50);
  // Each slow place that frees: the turns go until a slow child has it, the
  // flood's POSTs each found down at once.
  for (ID answered = 10; answered < 16; ++answered) {
    SCOPED_TRACE("slow child " + std::to_string(answered) + " answered");
    Answer(policy, answered, slowAt(answered), 7 * Second);
    int flooded = 0;
    bool slowTook = false;
    for (int turns = 0; turns < 100; ++turns) {
      const std::optional<ChildPlacePolicy::Turn> turn = policy.NextTurn(now);
      if (!turn) break;
      if (turn->child < 1000) {
        policy.PostStarted(turn->child, now + policy.PlaceTime(turn->child));
        slowTook = true;
        break;
      }
      ++flooded;
      policy.PostEnded(turn->child, At(flooding(turn->child)), Ending::FoundDown, 0);
      policy.GiveBack(turn->child);
      flood(1);
    }
    EXPECT_TRUE(slowTook) << "no slow child took the place that freed";
    EXPECT_LE(flooded, 5) << "the flood's word turns went before the waiting slow children";
  }
  // A child relay registering for the first time goes at the next turn.
  ASSERT_TRUE(policy.Registered(7, At("10.1.0.7"), true, false));
  ASSERT_FALSE(Try(policy, 7, "10.1.0.7"));
  Answer(policy, 16, slowAt(16), 7 * Second);
  const std::optional<ChildPlacePolicy::Turn> turn = policy.NextTurn(now);
  ASSERT_TRUE(turn.has_value());
  EXPECT_EQ(turn->child, 7u);
}

// Listeners: one IPv4 address is one, however many of its computers
// answer. An IPv6 address counts in its /64's part until a computer there
// answers a POST: from then on it is a listener of its own (child relays
// at separate addresses of a site's network are served as relays at
// separate IPv4 addresses are), until a POST to any address of that /64 is
// held unanswered, and a registration never makes one.
TEST_F(PolicyTest, AddressesOfOneNetworkThatAnswerAreListenersOfTheirOwn) {
  ChildPlacePolicy policy = Make(40, 0);
  const auto v6 = [](ID id) { return "fd00:7::" + std::to_string(id); };
  const std::vector<ID> relays = {1, 2, 3, 4};
  for (ID id : relays) ASSERT_TRUE(policy.Registered(id, At(v6(id)), true, false));
  for (ID id : relays) ASSERT_TRUE(Try(policy, id, v6(id)));
  EXPECT_EQ(policy.HeldBy(At(v6(1))), 4u) << "addresses that never answered count in their /64";
  EXPECT_EQ(policy.HeldBy(At("fd00:7::99")), 4u);
  for (ID id : relays) Answer(policy, id, v6(id), 7 * Second);
  for (ID id : relays) ASSERT_TRUE(Try(policy, id, v6(id)));
  for (ID id : relays) EXPECT_EQ(policy.HeldBy(At(v6(id))), 1u) << v6(id);
  EXPECT_EQ(policy.HeldBy(At("fd00:7::99")), 0u) << "the /64's other addresses share its part";
  EXPECT_EQ(policy.HeldBy(At("fd00:8::1")), 0u);

  // One IPv4 address is one listener, whoever answers there.
  for (ID id = 20; id < 24; ++id) {
    ASSERT_TRUE(Try(policy, id, "10.7.0.1"));
    Answer(policy, id, "10.7.0.1", 7 * Second);
    ASSERT_TRUE(Try(policy, id, "10.7.0.1"));
  }
  EXPECT_EQ(policy.HeldBy(At("10.7.0.1")), 4u);

  // A POST to another address of the /64 holds its handshake unanswered:
  // the /64 counts once again, for the places taken from now on, until
  // each address answers again.
  for (ID id : relays) Answer(policy, id, v6(id), 7 * Second);
  policy.PostEnded(9, At("fd00:7::9"), Ending::Held, 8 * Second);
  for (ID id : {1, 2, 3}) ASSERT_TRUE(Try(policy, id, v6(id)));
  EXPECT_EQ(policy.HeldBy(At(v6(1))), 3u);
  Answer(policy, 1, v6(1), 7 * Second);
  ASSERT_TRUE(Try(policy, 1, v6(1)));
  EXPECT_EQ(policy.HeldBy(At(v6(1))), 1u) << "an address that answered again is its own listener again";
  EXPECT_EQ(policy.HeldBy(At(v6(2))), 2u);
}

}  // namespace

}  // namespace child_place_policy_test
