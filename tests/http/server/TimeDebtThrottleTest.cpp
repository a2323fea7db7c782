/*
 * Checks how sending is paced by time debt: after a send is recorded, a policy charges a penalty,
 * and the throttle turns it into the next send time and the number of bytes to offer. The first
 * tests drive the throttle with a default or a fixed policy, the next ones ask the dynamic policy
 * directly, and the last one joins both. Time comes from a settable clock and from the times
 * passed in, so nothing sleeps and the numbers are exact. Times are in microseconds and rates in
 * bytes per microsecond.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "http/server/DynamicThrottlePolicy.h"
#include "http/server/TimeDebtThrottle.h"

namespace {

// Shared by all tests of this file, so each test or its fixture sets it before use and does not
// rely on what an earlier one left.
std::int64_t fakeNow = 0;
std::int64_t FakeClock() { return fakeNow; }

// A policy that charges what the test sets.
class FixedPolicy : public TimeDebtPolicy {
 public:
  // Ignores the send and returns the current value of the field, so a test can change the charge
  // between two sends.
  TimeDebt Penalty(std::int64_t, std::uint64_t, std::uint64_t) override { return debt; }
  TimeDebt debt;
};

// The tests below show three of these values at work: 2048 is the first chunk, the minimum delay
// is the wait after a partial send, and 10000000 caps the linear debt.
TimeDebtDataThrottle MakeThrottle(std::int64_t minimumDelay = 50000) {
  return TimeDebtDataThrottle(15000000, 2048, 1048576, minimumDelay, 10000000, 10.0, &FakeClock);
}

TEST(TimeDebtThrottleTest, DefaultPolicySendsEveryTwentyMillisecondsAndGrowsTheChunk) {
  fakeNow = 1000;
  TimeDebtPolicy policy;
  auto throttle = MakeThrottle();
  throttle.SetPolicy(&policy);
  throttle.Start();
  EXPECT_EQ(throttle.NextSendTime(), 1000);
  EXPECT_EQ(throttle.SendBudget(), 2048u);
  std::vector<std::uint64_t> chunks;
  for (int i = 0; i < 100; ++i) {
    const std::int64_t at = throttle.NextSendTime();
    const std::uint64_t budget = throttle.SendBudget();
    // The whole budget is sent just when it is due, so these count as full sends with short waits,
    // the condition for the chunk to grow.
    throttle.RecordSent(at, budget, budget);
    EXPECT_EQ(throttle.NextSendTime() - at, 20000) << i;
    // Entry i is the budget after i + 1 sends. The 20th send doubles 2048 to 4096, and 100 sends
    // make five doublings: 2048 * 32 = 65536.
    chunks.push_back(throttle.SendBudget());
  }
  EXPECT_EQ(chunks[18], 2048u);
  EXPECT_EQ(chunks[19], 4096u) << "doubled after twenty full sends with short waits";
  EXPECT_EQ(chunks[39], 8192u);
  EXPECT_EQ(chunks[99], 65536u);
}

TEST(TimeDebtThrottleTest, WaitsFollowTheLinearAndDecayingDebt) {
  struct Case {
    std::int64_t linear, decaying;
    // A range and not one value, because the test leaves open how much of the decaying debt enters
    // the wait. It fixes the ends: no less than the linear debt and no more than both together.
    std::int64_t lowest, highest;
  };
  const std::vector<Case> cases = {
      {300000, 0, 300000, 300000},        // no decaying debt: the linear debt
      {0, 5000000, 0, 0},                 // no linear debt: no wait at all
      {1000000, 5000000, 1000000, 6000000},  // in between
      {20000000, 0, 10000000, 10000000},  // capped linear debt
  };
  for (const Case& c : cases) {
    fakeNow = 0;
    FixedPolicy policy;
    auto throttle = MakeThrottle();
    throttle.SetPolicy(&policy);
    throttle.Start();
    policy.debt = TimeDebt{c.linear, c.decaying};
    throttle.RecordSent(0, 2048, 2048);
    // The send was recorded at time 0, so the next send time is the wait itself.
    const std::int64_t wait = throttle.NextSendTime();
    EXPECT_GE(wait, c.lowest) << c.linear << "/" << c.decaying;
    EXPECT_LE(wait, c.highest) << c.linear << "/" << c.decaying;
  }
  auto throttle = MakeThrottle();
  EXPECT_EQ(throttle.MaximumDecayingDebt(), 19476383u);
  FixedPolicy policy;
  throttle.SetPolicy(&policy);
  throttle.Start();
  policy.debt = TimeDebt{0, 100000000};
  // A charge of 100000000 is far above the maximum, so the debt must stop at the maximum.
  throttle.RecordSent(0, 10, 10);
  EXPECT_EQ(throttle.DecayingDebt(), 19476383);
  // A policy may also charge negative amounts, which pay debt back. Both debts stop at 0, so no
  // credit builds up for later sends.
  policy.debt = TimeDebt{-5, -100000000};
  throttle.RecordSent(0, 10, 10);
  EXPECT_EQ(throttle.DecayingDebt(), 0) << "never negative";
  EXPECT_EQ(throttle.LinearDebt(), 0);
}

TEST(TimeDebtThrottleTest, PartialSendsWaitTheMinimumDelayAndShrinkTheChunkForGood) {
  fakeNow = 0;
  FixedPolicy policy;  // no debt at all
  auto throttle = MakeThrottle();
  throttle.SetPolicy(&policy);
  throttle.Start();
  // Grow the chunk to 4096 first.
  for (int i = 0; i < 20; ++i) throttle.RecordSent(0, throttle.SendBudget(), throttle.SendBudget());
  ASSERT_EQ(throttle.Chunk(), 4096u);
  // The socket keeps taking 3000 of the 4096 offered, then the rest.
  std::int64_t now = 0;
  // The arguments are the time, the bytes taken and the bytes offered. 3000 of 4096 leaves 1096,
  // which stays the budget until the chunk is finished.
  throttle.RecordSent(now, 3000, 4096);
  EXPECT_EQ(throttle.NextSendTime(), 50000) << "a partial send waits the minimum delay";
  EXPECT_EQ(throttle.SendBudget(), 1096u) << "the rest of the chunk";
  throttle.RecordSent(now, 1096, 1096);
  // Starts at 1 because the round above was the first. This makes 20 rounds with a partial send,
  // the number after which the chunk is halved.
  for (int i = 1; i < 20; ++i) {
    now += 50000;
    throttle.RecordSent(now, 3000, 4096);
    throttle.RecordSent(now, throttle.SendBudget(), throttle.SendBudget());
  }
  EXPECT_EQ(throttle.Chunk(), 2048u);
  EXPECT_EQ(throttle.MaximumChunk(), 2048u);
  // 60 full sends would otherwise be three doublings, to 16384. The lowered maximum holds the
  // chunk at 2048.
  for (int i = 0; i < 60; ++i) throttle.RecordSent(now, throttle.SendBudget(), throttle.SendBudget());
  EXPECT_EQ(throttle.Chunk(), 2048u) << "never grows beyond the halved size";
}

TEST(TimeDebtThrottleTest, TheMinimumRateCutsLongWaitsOfFullSends) {
  fakeNow = 0;
  FixedPolicy policy;
  policy.debt = TimeDebt{10000000, 0};
  auto throttle = MakeThrottle();
  throttle.SetPolicy(&policy);
  // At 0.001 bytes per microsecond, 2048 bytes may take 2048000 µs at most. That is shorter than
  // the 10000000 µs of debt, so the minimum rate decides.
  throttle.SetMinimumRate(0.001);
  throttle.Start();
  throttle.RecordSent(0, 2048, 2048);
  EXPECT_EQ(throttle.NextSendTime(), 2048000);
}

class DynamicPolicyTest : public ::testing::Test {
 protected:
  // The policy member is built before this body runs. The clock is therefore set back before Start
  // and Begin, so that they don't see an earlier test's time.
  DynamicPolicyTest() {
    fakeNow = 0;
    policy.Start();
    policy.Begin();
  }
  DynamicThrottlePolicy policy{&FakeClock};
};

TEST_F(DynamicPolicyTest, WithoutReportsItIsAPlainRateLimiter) {
  EXPECT_EQ(policy.Penalty(0, 100000, 100000).linear, 0) << "no limit set";
  policy.SetMaximumRate(0.1);  // 100000 bytes per second
  const TimeDebt debt = policy.Penalty(10, 2048, 2048);
  // 2048 bytes at 0.1 bytes per microsecond take 20480 µs. Everything offered was sent, so no
  // decaying debt is added.
  EXPECT_EQ(debt.linear, 20480);
  EXPECT_EQ(debt.decaying, 0);
  // A rate of 0 is raised to a small floor, which keeps divisions by the rate finite. The fraction
  // is held between 0.001 and 1 in the same way.
  policy.SetMaximumRate(0);
  EXPECT_DOUBLE_EQ(policy.MaximumRate(), 0.0001024);
  policy.SetFraction(0);
  EXPECT_DOUBLE_EQ(policy.Fraction(), 0.001);
  policy.SetFraction(5);
  EXPECT_DOUBLE_EQ(policy.Fraction(), 1.0);
}

TEST_F(DynamicPolicyTest, UnsentBytesCostTheNotSendingPenalty) {
  policy.SetMaximumRate(1.0);  // one byte per microsecond
  // A full send that makes 4000 the largest size so far, which the penalties below are built on.
  policy.Penalty(0, 4000, 4000);
  const TimeDebt partial = policy.Penalty(0, 1000, 4000);
  // 1000 µs for the bytes that went at this rate, plus 4000 for not sending the rest.
  EXPECT_EQ(partial.linear, 1000 + 4000);
  EXPECT_EQ(partial.decaying, 3000 + 100 * 4000) << "offered at least twice what went, all within the largest";
  const TimeDebt none = policy.Penalty(0, 0, 2000);
  // Nothing went, so only the 4000 remains. It comes from the largest send and not from this offer
  // of 2000.
  EXPECT_EQ(none.linear, 4000);
  EXPECT_EQ(none.decaying, 2000 + 100 * 4000);
}

TEST_F(DynamicPolicyTest, ReportsEstimateTheBandwidthAndLatenessCountsOnce) {
  policy.SetMaximumRate(1000.0);
  // Two sends of 10000 bytes, 10 ms apart; each arrives 5 ms after it left
  // (client clock offset by 1,000,000), reports reach the relay 1 ms later.
  policy.Penalty(0, 10000, 10000);
  policy.Penalty(10000, 10000, 10000);
  fakeNow = 6000;
  policy.Arrival(0, 10000, 1005000);
  EXPECT_GT(policy.BandwidthEstimate(), 1.0) << "10000 bytes in about 6 ms";
  // The report arrives at 6000 for a record sent at 0. The client's clock offset does not enter
  // into it.
  EXPECT_EQ(policy.RoundTrip(), 6000);
  EXPECT_GE(policy.CapacityEstimate(), 552u);
  const double bandwidth = policy.BandwidthEstimate();
  fakeNow = 16000;
  policy.Arrival(10000, 10000, 1015000);
  EXPECT_GE(policy.BandwidthEstimate(), bandwidth) << "never falls within a transfer";
  EXPECT_EQ(policy.BytesArrived(), 20000u);
  // The maximum rate of 1000 is set high enough not to hold the target below the estimate.
  EXPECT_DOUBLE_EQ(policy.TargetRate(), policy.BandwidthEstimate());

  // A report spanning two records, or claiming more than was sent, estimates
  // nothing; the bytes arrived never exceed the bytes sent.
  const double before = policy.BandwidthEstimate();
  // Bytes 5000 to 14999 lie half in the first record and half in the second, so no single send
  // time belongs to them.
  policy.Arrival(5000, 10000, 1016000);
  policy.Arrival(0, 1u << 30, 1017000);
  EXPECT_EQ(policy.BandwidthEstimate(), before);
  EXPECT_EQ(policy.BytesArrived(), 20000u);
}

TEST_F(DynamicPolicyTest, LateDataCostsDecayingDebtByHowLateItWas) {
  policy.SetMaximumRate(1000.0);
  policy.SetFraction(0.5);
  // Three sends of 1000 bytes; the first sets the minimum delay (1000 µs)
  // and a bandwidth of about 1 byte/µs (c = about 1000 µs per record).
  policy.Penalty(0, 1000, 1000);
  // The sends are 100 ms apart, so each record's delay stands alone and is not caused by the one
  // before it.
  policy.Penalty(100000, 1000, 1000);
  policy.Penalty(200000, 1000, 1000);
  fakeNow = 1000;
  policy.Arrival(0, 1000, 1000);
  const double bandwidth = policy.BandwidthEstimate();
  // The time one record of 1000 bytes takes at the estimated bandwidth, used as the unit of
  // lateness.
  const std::int64_t c = static_cast<std::int64_t>(1000 / bandwidth);
  // The second record arrives 6 transmission times late: the top penalty.
  fakeNow = 101000 + 6 * c;
  // Sent at 100000 with a minimum delay of 1000, the record was due at 101000. What lies beyond
  // that, 6 * c, is its lateness.
  policy.Arrival(1000, 1000, 101000 + 6 * c);
  // Its lateness is committed only by a report on a newer record.
  EXPECT_LT(policy.Penalty(300000, 0, 0).decaying, 1000);
  fakeNow = 201000;
  policy.Arrival(2000, 1000, 201000);
  // Sending 0 of 0 bytes adds no cost of its own, so the result shows the debt for the late
  // record.
  const TimeDebt debt = policy.Penalty(300001, 0, 0);
  // With the fraction at 0.5 the factor is 20 * 20 = 400, so a transmission time near 1000 µs
  // gives a debt of about 400000 µs.
  const std::int64_t expected = static_cast<std::int64_t>((10 / 0.5) * (10 / 0.5) * std::max<std::int64_t>(
      static_cast<std::int64_t>(1000 / policy.BandwidthEstimate()), 1));
  EXPECT_GT(bandwidth, 0.5);
  EXPECT_NEAR(static_cast<double>(debt.decaying), static_cast<double>(expected), expected * 0.01 + 1);
  EXPECT_EQ(policy.Penalty(300002, 0, 0).decaying, 0) << "counted once";
}

TEST(DynamicTimeDebtThrottleTest, ArrivalBytesReachThePolicy) {
  fakeNow = 0;
  DynamicTimeDebtThrottle pacing(&FakeClock);
  pacing.Start();
  // Must come before the report, because bytes count as arrived only up to what was sent. It also
  // shows that the throttle passes its sends on to the policy, which BytesSent confirms below.
  pacing.Throttle().RecordSent(0, 2048, 2048);
  const std::uint8_t stream[] = {0, 0, 0, 0x08, 0, 0, 0, 0, 100};
  pacing.Arrivals().ReceiveRange(stream, stream + sizeof stream);
  EXPECT_EQ(pacing.Policy().BytesArrived(), 2048u);
  EXPECT_EQ(pacing.Policy().BytesSent(), 2048u);
}

}  // namespace
