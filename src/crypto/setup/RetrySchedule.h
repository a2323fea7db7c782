#pragma once
// Randomized retry schedules: when a periodic job runs next, with jitter so
// that many relays do not hit their parent at the same moment, and with a
// growing back-off after repeated failures.
//
//   RandomizedRetrySchedule s;
//   s.Init(30 * Second, 300 * Second, 3600 * Second, lastFailure, lastSuccess);
//   ...
//   if (ok) s.Succeeded(now); else s.Failed(now);
//   SleepUntil(s.NextRunTime());
//
// After a success the next run comes between 15/16 of the period and the
// full period later. The first failure after a success waits base plus a
// random part (up to half the base); each further failure waits 1.25 to 1.75
// times the time since the previous failure, at least base and at most the
// maximum. All times are signed 64-bit microseconds.
#include <cstdint>

// A random value in [0, n) (0 for n = 0), scaled from 32 random bits. It is
// for spreading only: when the crypto generator fails it falls back to a
// time-seeded C library generator instead of failing. Tokens, keys and
// identifiers must use RandomBytes and friends, which throw instead.
std::int64_t RandomFraction(std::int64_t n);
double RandomFractionOf(double n);

class RandomizedRetrySchedule {
 public:
  void Init(std::int64_t base, std::int64_t maximum, std::int64_t period, std::int64_t lastFailure,
            std::int64_t lastSuccess);
  // Keeps the next run time when it still lies inside the window of the new
  // intervals, else draws it again.
  void SetIntervals(std::int64_t base, std::int64_t maximum, std::int64_t period);
  void Succeeded(std::int64_t now);
  // A failure older than the last one is ignored.
  void Failed(std::int64_t now);
  // A next run time already passed becomes now plus up to base.
  void NotBefore(std::int64_t now);
  // Puts the schedule right after the system clock moved (reads the clock).
  void Repair();
  void Repair(std::int64_t now);

  std::int64_t NextRunTime() const { return nextRun_; }
  std::int64_t LastFailure() const { return lastFailure_; }
  std::int64_t LastSuccess() const { return lastSuccess_; }

 private:
  bool AfterFailure() const { return lastSuccess_ < lastFailure_; }
  bool InsideWindow() const;
  void Draw();
  std::int64_t RandomPeriod() const;
  std::int64_t RandomBackoff() const;

  std::int64_t base_ = 0;
  std::int64_t maximum_ = 0;
  std::int64_t period_ = 0;
  std::int64_t lastFailure_ = 0;
  std::int64_t lastSuccess_ = 0;
  std::int64_t nextRun_ = 0;
};
