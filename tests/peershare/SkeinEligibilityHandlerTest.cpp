#include "peershare/SkeinEligibilityHandler.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <vector>

#include "PeerShareTestSupport.h"
#include "peershare/SkeinNotifier.h"

namespace skein_eligibility_handler_test {

namespace {

using peertest::RecordingNotifier;
using peertest::Subnet;

SkeinClientInfo Client(std::uint64_t id, std::uint32_t priority) {
  SkeinClientInfo c;
  c.id = id;
  c.priority = priority;
  return c;
}

SkeinRequestInfo Info(const char* hash, const char* subnet, SkeinPayloadType type = SkeinPayloadType::DownloadFile,
                      std::int32_t siteVersion = -1) {
  SkeinMessagePayload m(type);
  m.hash = CopiedUString<UTF8>(MakeRef(hash));
  m.siteVersion = siteVersion;
  return SkeinRequestInfo(m, Subnet(subnet));
}

TEST(SkeinElection, HighestPriorityThenLowestIdAndNeverAPassiveClient) {
  struct Case {
    const char* name;
    std::vector<SkeinClientInfo> clients;
    std::uint64_t elected;  // 0: nobody
  };
  const Case cases[] = {
      {"5, 9, 9 with ids 40, 30, 20", {Client(40, 5), Client(30, 9), Client(20, 9)}, 20},
      {"priority 1 beats 0 whatever the ids", {Client(1, 0), Client(99, 1)}, 99},
      {"all passive", {Client(1, 0), Client(2, 0)}, 0},
      {"empty", {}, 0},
      {"largest id alone", {Client(18446744073709551615u, 3)}, 18446744073709551615u},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<SkeinClientInfo> winner = SkeinEligibilityHandler::ElectPeer(c.clients);
    EXPECT_EQ(winner ? winner->id : 0, c.elected);
  }
}

TEST(SkeinRequestKeys, OneKeyPerHashAndSubnetWhateverTheKind) {
  EXPECT_EQ(Info("h", "10.0.0.0/8").Key(), Info("h", "10.0.0.0/8", SkeinPayloadType::GatherSite, 7).Key());
  EXPECT_NE(Info("h", "10.0.0.0/8").Key(), Info("h", "10.0.0.0/16").Key());
  EXPECT_NE(Info("h", "10.0.0.0/8").Key(), Info("h", "11.0.0.0/8").Key());
  EXPECT_NE(Info("h", "10.0.0.0/8").Key(), Info("H", "10.0.0.0/8").Key());
  EXPECT_EQ(SkeinEligibilityHandler::RequestKey(Info("s", "10.0.0.0/8", SkeinPayloadType::GatherSite, -1)),
            "site \"s\" version 4294967295 in subnet 10.0.0.0/8");
  EXPECT_EQ(SkeinEligibilityHandler::RequestKey(Info("f", "10.1.0.0/16")), "file \"f\" in subnet 10.1.0.0/16");
}

class EligibilityPhases : public ::testing::Test {
 protected:
  EligibilityPhases() : phases_(notifier_, [this] { return now_; }, [this] { return length_; }, false) {}
  void Advance(std::int64_t seconds) {
    now_ += seconds * 1'000'000;
    phases_.EndDuePhases();
  }

  RecordingNotifier notifier_;
  std::int64_t now_ = 1'000'000;
  std::uint32_t length_ = 30;
  SkeinEligibilityHandler phases_;
};

TEST_F(EligibilityPhases, ThePhaseEndsAtItsTimeWithTheElectedClientNotified) {
  const SkeinRequestInfo info = Info("h", "10.0.0.0/8");
  phases_.StartEligibilityTimer(info);
  phases_.AddEligibleClient(info, Client(40, 5));
  phases_.AddEligibleClient(info, Client(30, 9));
  phases_.AddEligibleClient(info, Client(30, 1));  // listed once, with its first priority
  EXPECT_TRUE(phases_.HasNoWinnerInfo(info));
  Advance(29);
  EXPECT_TRUE(phases_.IsEligibilityPhaseOngoing(info));
  EXPECT_TRUE(notifier_.Take().empty());
  Advance(1);
  EXPECT_FALSE(phases_.IsEligibilityPhaseOngoing(info));
  EXPECT_EQ(notifier_.Take(), (std::vector<std::string>{"file:30:h"}));
  EXPECT_TRUE(phases_.IsWinner(info, 30));
  EXPECT_FALSE(phases_.IsWinner(info, 40));
  EXPECT_FALSE(phases_.AreAllEligibleClientsPassive(info));
  phases_.RemoveWinner(info);
  EXPECT_TRUE(phases_.HasNoWinnerInfo(info));
}

TEST_F(EligibilityPhases, AllPassiveClientsAreNotifiedAndTheOutcomeHasNoWinner) {
  const SkeinRequestInfo info = Info("s", "10.0.0.0/8", SkeinPayloadType::GatherSite, 3);
  phases_.StartEligibilityTimer(info);
  phases_.AddEligibleClient(info, Client(2, 0));
  phases_.AddEligibleClient(info, Client(1, 0));
  Advance(30);
  EXPECT_EQ(notifier_.Take(), (std::vector<std::string>{"site:2:s", "site:1:s"}));
  EXPECT_TRUE(phases_.AreAllEligibleClientsPassive(info));
  EXPECT_FALSE(phases_.HasNoWinnerInfo(info));
}

TEST_F(EligibilityPhases, ARestartReplacesTheTimerAndThePhaseEndsOnce) {
  const SkeinRequestInfo info = Info("h", "10.0.0.0/8");
  peertest::ScopedLines log;
  phases_.StartEligibilityTimer(info);
  phases_.AddEligibleClient(info, Client(1, 3));
  Advance(20);
  phases_.StartEligibilityTimer(info);
  phases_.AddEligibleClient(info, Client(2, 4));
  EXPECT_TRUE(log.Lines().Has("critical|Generic exception caught handling the eligibility for file \"h\""));
  Advance(10);
  EXPECT_TRUE(notifier_.Take().empty());
  Advance(20);
  EXPECT_EQ(notifier_.Take(), (std::vector<std::string>{"file:2:h"}));
}

TEST_F(EligibilityPhases, AClientAddedAfterItsPhaseJoinsTheNextOne) {
  const SkeinRequestInfo info = Info("h", "10.0.0.0/8");
  length_ = 0;
  phases_.StartEligibilityTimer(info);
  phases_.EndDuePhases();  // ended before the asker was added: nobody elected
  EXPECT_TRUE(phases_.HasNoWinnerInfo(info));
  phases_.AddEligibleClient(info, Client(5, 1));
  phases_.StartEligibilityTimer(info);
  phases_.EndDuePhases();
  EXPECT_TRUE(phases_.IsWinner(info, 5));
}

TEST_F(EligibilityPhases, OutcomesEndAfterTheirLifetimeAndTheOldestGoesPastTheCap) {
  SkeinEligibilityHandler phases(notifier_, [this] { return now_; }, [] { return 0u; }, false, [] { return 300u; }, 2);
  const auto elect = [&](const SkeinRequestInfo& info, std::uint64_t id) {
    phases.StartEligibilityTimer(info);
    phases.AddEligibleClient(info, Client(id, 5));
    phases.EndDuePhases();
    now_ += 1'000'000;
  };
  const SkeinRequestInfo a = Info("a", "10.0.0.0/8"), b = Info("b", "10.0.0.0/8"), c = Info("c", "10.0.0.0/8");
  elect(a, 1);
  elect(b, 2);
  EXPECT_TRUE(phases.IsWinner(a, 1));
  elect(c, 3);
  EXPECT_TRUE(phases.HasNoWinnerInfo(a)) << "the oldest goes for the third";
  EXPECT_TRUE(phases.IsWinner(b, 2));
  EXPECT_TRUE(phases.IsWinner(c, 3));
  // b was recorded 2 s before c; each lives 300 s.
  now_ += 298'000'000;
  EXPECT_TRUE(phases.IsWinner(b, 2));
  now_ += 1'000'000;
  EXPECT_TRUE(phases.HasNoWinnerInfo(b));
  EXPECT_TRUE(phases.IsWinner(c, 3));
  now_ += 2'000'000;
  EXPECT_TRUE(phases.HasNoWinnerInfo(c));
}

// The loop thread on the real clock: phases of length 0 end at once.
class ThrowingNotifier : public SkeinNotifier {
 public:
  void NotifySkeinFile(std::uint64_t, UStringRef<UTF8> hash) override {
    if (AsStringView(hash) == "bad") throw std::runtime_error("queue full");
    done.set_value();
  }
  void NotifySkeinSite(std::uint64_t, UStringRef<UTF8>) override {}
  std::promise<void> done;
};

TEST(EligibilityLoop, AFailingPhaseEndIsLoggedAndTheLoopGoesOn) {
  peertest::ScopedLines log;
  ThrowingNotifier notifier;
  std::future<void> done = notifier.done.get_future();
  SkeinEligibilityHandler phases(notifier, SkeinEligibilityHandler::SteadyClock(), [] { return 0u; });
  const SkeinRequestInfo bad = Info("bad", "10.0.0.0/8");
  const SkeinRequestInfo good = Info("good", "10.0.0.0/8");
  phases.AddEligibleClient(bad, Client(1, 1));
  phases.AddEligibleClient(good, Client(2, 1));
  phases.StartEligibilityTimer(bad);
  phases.StartEligibilityTimer(good);
  ASSERT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_TRUE(log.Lines().Has("critical|Eligibility phase failed: queue full"));
}

TEST(EligibilityLoop, StoppingDoesNotWaitForAPendingPhase) {
  RecordingNotifier notifier;
  const SkeinRequestInfo info = Info("h", "10.0.0.0/8");
  {
    // A phase of 136 years: waiting for it would hang the test.
    SkeinEligibilityHandler phases(notifier, SkeinEligibilityHandler::SteadyClock(), [] { return 4294967295u; });
    phases.StartEligibilityTimer(info);
    phases.AddEligibleClient(info, Client(1, 1));
  }
  EXPECT_TRUE(notifier.Take().empty());
}

}  // namespace

}  // namespace skein_eligibility_handler_test
