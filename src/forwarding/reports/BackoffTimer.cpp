/*
 * Computes when to try next from the times of the last event and the last success. The timer
 * counts as succeeding while lastEvent_ is not later than lastSuccess_, and this comparison
 * selects the regular period or the failure delay. Reports older than the last event leave the
 * schedule alone.
 */
#include "forwarding/reports/BackoffTimer.h"

#include <algorithm>
#include <ctime>

#include "crypto/setup/RandomNumbers.h"

BackoffTimer::BackoffTimer(std::int64_t minimum, std::int64_t maximum, std::int64_t period, std::int64_t lastEvent,
                           std::int64_t lastSuccess, Random random)
    : minimum_(minimum),
      maximum_(maximum),
      period_(period),
      lastEvent_(lastEvent),
      lastSuccess_(lastSuccess),
      random_(std::move(random)) {
  if (lastEvent_ <= lastSuccess_) {
    next_ = lastSuccess_ + period_ - Draw(period_ / 16);
  } else {
    next_ = lastEvent_ + minimum_ + Draw(std::min(minimum_ / 2, maximum_ - minimum_));
  }
}

std::int64_t BackoffTimer::Draw(std::int64_t bound) const {
  if (bound <= 0) return 0;
  if (random_) return random_(bound);
  double fraction;
  try {
    fraction = static_cast<double>(RandomUInt32()) / 4294967296.0;
  } catch (...) {
    unsigned seed = static_cast<unsigned>(std::time(nullptr) % 2147483647);
    fraction = static_cast<double>(rand_r(&seed)) / 2147483648.0;
  }
  return static_cast<std::int64_t>(fraction * static_cast<double>(bound));
}

void BackoffTimer::Succeeded(std::int64_t t) {
  lastSuccess_ = std::max(lastSuccess_, t);
  if (lastEvent_ > t) return;
  next_ = lastSuccess_ + period_ - Draw(period_ / 16);
  lastEvent_ = t;
}

void BackoffTimer::Failed(std::int64_t t) {
  if (lastEvent_ > t) return;
  std::int64_t delay;
  if (lastEvent_ <= lastSuccess_) {
    delay = minimum_ + Draw(std::min(minimum_ / 2, maximum_ - minimum_));
  } else {
    // The elapsed time includes the previous wait, which makes the delay grow. With limits of 6
    // and 3600 s, 8 s elapsed gives a low of 10 and a high of 14 s; 3000 s elapsed clamps both to
    // 3600, leaving no jitter.
    const std::int64_t e = t - lastEvent_;
    const std::int64_t rawLow = e + e / 4;
    const std::int64_t low = std::clamp(rawLow, minimum_, maximum_);
    const std::int64_t high = std::clamp(rawLow + e / 2, minimum_, maximum_);
    delay = low + Draw(high - low);
  }
  lastEvent_ = t;
  next_ = t + delay;
}

void BackoffTimer::EnsureDelay(std::int64_t t) {
  if (next_ < t) next_ = t + Draw(minimum_);
}
