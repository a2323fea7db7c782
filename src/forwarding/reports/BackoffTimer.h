#pragma once
// BackoffTimer: a jittered retry schedule. While things succeed, the next
// attempt comes about one period after the last success (a little earlier,
// by a random sixteenth); after a failure it comes after the minimum delay
// plus jitter, and each further failure grows the wait by about half, up to
// the maximum. All values are microseconds.
//
//   BackoffTimer timer(6 * OneSecond, 3600 * OneSecond, 3 * OneSecond, now, now);
//   timer.Failed(now);          // next attempt in 6 to 9 s
//   timer.NextTime();
#include <cstdint>
#include <functional>

class BackoffTimer {
 public:
  // Uniform in [0, bound); the default draws from the cryptographic random
  // generator.
  using Random = std::function<std::int64_t(std::int64_t bound)>;

  BackoffTimer(std::int64_t minimum, std::int64_t maximum, std::int64_t period, std::int64_t lastEvent,
               std::int64_t lastSuccess, Random random = {});

  void Succeeded(std::int64_t t);
  void Failed(std::int64_t t);
  // An attempt that is already overdue waits a random part of the minimum.
  void EnsureDelay(std::int64_t t);

  std::int64_t NextTime() const { return next_; }
  std::int64_t LastSuccess() const { return lastSuccess_; }
  std::int64_t LastEvent() const { return lastEvent_; }

 private:
  std::int64_t Draw(std::int64_t bound) const;

  std::int64_t minimum_;
  std::int64_t maximum_;
  std::int64_t period_;
  std::int64_t lastEvent_;
  std::int64_t lastSuccess_;
  std::int64_t next_;
  Random random_;
};
