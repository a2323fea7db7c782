// The relay's judge of its peers: this machine, the parent, the relays above
// as far as the settings name them, and the tree, answered from what its own
// thread last found.
#include "relay/server/RelayPeerJudge.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <initializer_list>
#include <stdexcept>
#include <vector>

#include "relay/ProcessSupport.h"

namespace relay_peer_judge_test {

namespace {

std::vector<IPAddress> Addresses(std::initializer_list<const char*> texts) {
  std::vector<IPAddress> addresses;
  for (const char* text : texts) addresses.emplace_back(MakeRef(text));
  return addresses;
}

TEST(RelayPeerJudge, TellsThisMachineTheParentAndTheRelaysAbove) {
  const RelayPeerJudge judge([](const IPAddress& address) { return address == IPAddress(MakeRef("10.0.0.5")); },
                             [] { return Addresses({"192.0.2.50", "2001:db8::50"}); }, Addresses({"192.0.2.60"}),
                             [] { return Addresses({"203.0.113.7"}); });
  ASSERT_TRUE(judge.WaitForFirstRefresh(std::chrono::seconds(20)));
  struct Case {
    const char* address;
    bool thisMachine;
    bool parent;
    bool above;
    PeerRank rank;
  };
  const Case cases[] = {
      {"127.0.0.1", true, false, false, PeerRank::Own},
      {"::1", true, false, false, PeerRank::Own},
      {"::ffff:127.0.0.1", true, false, false, PeerRank::Own},
      {"192.0.2.60", true, false, false, PeerRank::Own},
      {"192.0.2.50", false, true, true, PeerRank::Own},
      {"::ffff:192.0.2.50", false, true, true, PeerRank::Own},
      {"2001:db8::50", false, true, true, PeerRank::Own},
      // Above the parent, yet not of the tree: it never sends to this relay.
      {"203.0.113.7", false, false, true, PeerRank::Stranger},
      {"10.0.0.5", false, false, false, PeerRank::RelayBelow},
      {"10.0.0.6", false, false, false, PeerRank::Stranger},
      // Another loopback address stands for another machine.
      {"127.0.0.2", false, false, false, PeerRank::Stranger},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    const IPAddress address(MakeRef(c.address));
    EXPECT_EQ(judge.IsThisMachine(address), c.thisMachine);
    EXPECT_EQ(judge.IsParent(address), c.parent);
    EXPECT_EQ(judge.IsAbove(address), c.above);
    EXPECT_EQ(judge.Rank(address), c.rank);
  }
}

// A resolver that fails for a while leaves the addresses found before: a
// name that cannot be resolved now does not make the parent a stranger.
TEST(RelayPeerJudge, AListThatCannotBeHadNowKeepsWhatItHad) {
  std::atomic<int> parentCalls{0};
  std::atomic<int> aboveCalls{0};
  RelayPeerJudge judge(
      nullptr,
      [&] {
        if (parentCalls++ > 0) throw std::runtime_error("no resolver");
        return Addresses({"192.0.2.50"});
      },
      {},
      [&] {
        if (aboveCalls++ > 0) throw std::runtime_error("no resolver");
        return Addresses({"203.0.113.7"});
      });
  ASSERT_TRUE(judge.WaitForFirstRefresh(std::chrono::seconds(20)));
  // Each refresh asks both; a third ask begins only once the second refresh
  // has put what it found in place.
  for (int asked = 2; asked <= 3; ++asked) {
    judge.RefreshNow();
    ASSERT_TRUE(relaytest::EventuallyTrue([&] { return parentCalls.load() >= asked; }));
  }
  EXPECT_TRUE(judge.IsParent(IPAddress(MakeRef("192.0.2.50"))));
  EXPECT_TRUE(judge.IsAbove(IPAddress(MakeRef("203.0.113.7"))));
}

}  // namespace

}  // namespace relay_peer_judge_test
