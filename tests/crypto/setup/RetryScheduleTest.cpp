/*
 * Checks the run times that a randomized retry schedule picks after success, failure, clock
 * changes and new intervals. Times are passed in as plain numbers, so no test waits or reads a
 * clock. As the results are random, the tests assert the bounds of a window and repeat the draw
 * where one sample would say little.
 */
#include "crypto/setup/RetrySchedule.h"

#include <gtest/gtest.h>

#include <limits>

#include "crypto/setup/internal/RandomSource.h"

namespace {

// Times are counted in millionths of a second, so 87500000 below means 87.5 s.
constexpr std::int64_t Second = 1000000;

TEST(RandomFraction, StaysInRange) {
  // An empty range gives 0, although 0 is not below the limit here.
  EXPECT_EQ(RandomFraction(0), 0);
  for (int i = 0; i < 200; ++i) {
    const std::int64_t v = RandomFraction(1000);
    EXPECT_GE(v, 0);
    EXPECT_LT(v, 1000);
    const double d = RandomFractionOf(2.5);
    EXPECT_GE(d, 0.0);
    EXPECT_LT(d, 2.5);
  }
}

// A schedule must go on without the generator, so here a failing source still yields a value in
// range and no exception.
TEST(RandomFraction, FallsBackWhenTheGeneratorFails) {
  const RandomByteSource previous = SetRandomByteSource([](unsigned char*, std::size_t) { return 0; });
  const std::int64_t v = RandomFraction(1000);
  SetRandomByteSource(previous);
  EXPECT_GE(v, 0);
  EXPECT_LT(v, 1000);
}

TEST(RetrySchedule, SuccessRunsAgainWithinTheLastSixteenthOfThePeriod) {
  for (int i = 0; i < 50; ++i) {
    RandomizedRetrySchedule s;
    s.Init(30 * Second, 300 * Second, 1600 * Second, 0, 0);
    s.Succeeded(10000 * Second);
    // A sixteenth of 1600 s is 100 s, so the run falls between 1500 s and 1600 s after the
    // success.
    EXPECT_GE(s.NextRunTime(), (10000 + 1500) * Second);
    EXPECT_LE(s.NextRunTime(), (10000 + 1600) * Second);
  }
}

TEST(RetrySchedule, FailuresBackOff) {
  for (int i = 0; i < 50; ++i) {
    RandomizedRetrySchedule s;
    s.Init(30 * Second, 300 * Second, 3600 * Second, 0, 0);
    const std::int64_t t1 = 5000 * Second;
    s.Failed(t1);  // the first failure after a success: base plus up to half of it
    EXPECT_GE(s.NextRunTime(), t1 + 30 * Second);
    EXPECT_LT(s.NextRunTime(), t1 + 45 * Second);
    const std::int64_t t2 = t1 + 60 * Second;
    s.Failed(t2);  // 1.25 to 1.75 times the time since the previous failure
    EXPECT_GE(s.NextRunTime(), t2 + 75 * Second);
    EXPECT_LT(s.NextRunTime(), t2 + 105 * Second);
    const std::int64_t t3 = t2 + 1000 * Second;
    s.Failed(t3);  // capped at the maximum
    // 1000 s since the previous failure would give 1250 s to 1750 s. Both ends exceed the 300 s
    // maximum, so the result is exact and not a range.
    EXPECT_EQ(s.NextRunTime(), t3 + 300 * Second);
    const std::int64_t before = s.NextRunTime();
    s.Failed(t2);  // older than the last failure: ignored
    EXPECT_EQ(s.NextRunTime(), before);
  }
}

TEST(RetrySchedule, BackoffBetweenLowerBoundAndMaximum) {
  RandomizedRetrySchedule s;
  // The fourth argument is the time of the last failure. 70 s pass until the next one, which gives
  // 1.25 x 70 = 87.5 and 1.75 x 70 = 122.5.
  s.Init(30 * Second, 100 * Second, 3600 * Second, 1000 * Second, 0);  // failing already
  s.Failed(1070 * Second);  // lower 87.5 s, upper 122.5 s, maximum 100 s
  EXPECT_GE(s.NextRunTime(), 1070 * Second + 87500000);
  EXPECT_LT(s.NextRunTime(), 1070 * Second + 100 * Second);
}

TEST(RetrySchedule, NotBeforeMovesAPassedRunTime) {
  RandomizedRetrySchedule s;
  s.Init(30 * Second, 300 * Second, 3600 * Second, 0, 0);
  s.NotBefore(100000 * Second);
  // The new time is spread over the 30 s base interval, not set to the given moment itself.
  EXPECT_GE(s.NextRunTime(), 100000 * Second);
  EXPECT_LT(s.NextRunTime(), 100030 * Second);
}

TEST(RetrySchedule, RepairAfterTheClockWentBack) {
  RandomizedRetrySchedule s;
  s.Init(30 * Second, 300 * Second, 3600 * Second, 0, 50000 * Second);
  s.Repair(1000 * Second);
  // A last success at 50000 s lies in the future once the clock reads 1000 s, so it is forgotten
  // and a run is due within the base interval.
  EXPECT_EQ(s.LastSuccess(), std::numeric_limits<std::int64_t>::min());
  EXPECT_GE(s.NextRunTime(), 1000 * Second);
  EXPECT_LT(s.NextRunTime(), 1030 * Second);
}

TEST(RetrySchedule, SetIntervalsKeepsARunTimeInsideTheNewWindow) {
  RandomizedRetrySchedule s;
  s.Init(30 * Second, 300 * Second, 3600 * Second, 0, 1000 * Second);
  const std::int64_t next = s.NextRunTime();
  s.SetIntervals(30 * Second, 300 * Second, 7200 * Second);
  EXPECT_EQ(s.NextRunTime(), next);
  // With the success at 1000 s, a 60 s period ends at 1060 s, so the later run time is pulled in.
  s.SetIntervals(30 * Second, 300 * Second, 60 * Second);
  EXPECT_LE(s.NextRunTime(), 1060 * Second);
}

}  // namespace
