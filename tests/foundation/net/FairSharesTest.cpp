#include "foundation/net/FairShares.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

// Judges the addresses it was given of the tree, and counts how often it is
// asked.
class ListJudge : public PeerJudge {
 public:
  explicit ListJudge(std::vector<std::string> tree) {
    for (const std::string& text : tree) tree_.emplace_back(MakeRef(text));
  }
  bool IsTree(const IPAddress& address) const override {
    ++asked;
    for (const IPAddress& a : tree_)
      if (a == address) return true;
    return false;
  }
  mutable int asked = 0;

 private:
  std::vector<IPAddress> tree_;
};

TEST(FairShareLimitTest, QuarterShapesLeaveEveryoneSomethingAndKeepTheTreesRoom) {
  const struct {
    std::uint64_t capacity, reserve, perPeer;
  } cases[] = {{0, 0, 1}, {1, 0, 1}, {2, 1, 1}, {4, 1, 1}, {10, 2, 3}, {250, 62, 63}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.capacity);
    const FairShareLimit::Shape shape = FairShareLimit::QuarterShape(c.capacity);
    EXPECT_EQ(shape.capacity, c.capacity);
    EXPECT_EQ(shape.treeReserve, c.reserve);
    EXPECT_EQ(shape.perPeer, c.perPeer);
  }
}

// Each step takes from one peer; the table says whether it is taken and
// what the limit holds after it. Capacity 100, 40 kept for the tree, 25 per
// stranger peer.
TEST(FairShareLimitTest, TakesFollowThePartsOfPeersStrangersAndTheTree) {
  ListJudge judge({"10.0.0.1", "2001:db8:1::1"});
  FairShareLimit limit({100, 40, 25});
  struct Step {
    const char* peer;
    std::uint64_t amount;
    bool taken;
    std::uint64_t inUse;
    const char* why;
  };
  const Step steps[] = {
      {"192.0.2.1", 25, true, 25, "a stranger's whole part"},
      {"192.0.2.1", 1, false, 25, "one more is past it"},
      {"::ffff:192.0.2.1", 1, false, 25, "the same host in its IPv6 form"},
      {"2001:db8::1", 20, true, 45, "an IPv6 host"},
      {"2001:db8::2", 6, false, 45, "its /64 is one peer"},
      {"2001:db8::2", 5, true, 50, ""},
      {"2001:db8:0:1::1", 10, true, 60, "another /64 is another peer"},
      {"192.0.2.2", 1, false, 60, "strangers hold the 60 they may"},
      {"10.0.0.1", 30, true, 90, "the tree takes from the rest"},
      {"2001:db8:1::1", 10, true, 100, "so does every peer of the tree"},
      {"10.0.0.1", 1, false, 100, "the capacity bounds the tree too"},
  };
  std::vector<std::unique_ptr<FairShareHold>> holds;
  for (const Step& step : steps) {
    SCOPED_TRACE(std::string(step.peer) + " " + std::to_string(step.amount) + " " + step.why);
    holds.push_back(std::make_unique<FairShareHold>(limit, PeerStanding(IPAddress(MakeRef(step.peer)), &judge)));
    EXPECT_EQ(holds.back()->TryTake(step.amount), step.taken);
    EXPECT_EQ(limit.InUse(), step.inUse);
  }
  EXPECT_EQ(limit.HeldByStrangers(), 60u);
  EXPECT_EQ(limit.HeldByPeer(IPAddress(MakeRef("2001:db8::9"))), 25u);
  holds.clear();
  EXPECT_EQ(limit.InUse(), 0u) << "every hold gives back what it took";
  EXPECT_EQ(limit.HeldByStrangers(), 0u);
  EXPECT_EQ(limit.HeldByPeer(IPAddress(MakeRef("192.0.2.1"))), 0u);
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

}  // namespace
