#include "crypto/setup/RetrySchedule.h"

#include <cstdlib>
#include <limits>

#include "crypto/setup/CurrentTime.h"
#include "crypto/setup/RandomNumbers.h"

namespace {

// A uniform fraction in [0, 1).
double UnitFraction() {
  try {
    return static_cast<double>(RandomUInt32()) * 0x1p-32;
  } catch (...) {
    // Jitter must never stop a schedule: fall back to the C library.
    unsigned seed = static_cast<unsigned>(CurrentLocalTimePoint() % 2147483647);
    return static_cast<double>(rand_r(&seed)) * 0x1p-31;
  }
}

}  // namespace

std::int64_t RandomFraction(std::int64_t n) { return static_cast<std::int64_t>(UnitFraction() * static_cast<double>(n)); }

double RandomFractionOf(double n) { return UnitFraction() * n; }

std::int64_t RandomizedRetrySchedule::RandomPeriod() const { return period_ - RandomFraction(period_ / 16); }

std::int64_t RandomizedRetrySchedule::RandomBackoff() const {
  const std::int64_t spread = maximum_ < base_ + base_ / 2 ? maximum_ - base_ : base_ / 2;
  return base_ + RandomFraction(spread);
}

void RandomizedRetrySchedule::Draw() {
  nextRun_ = AfterFailure() ? lastFailure_ + RandomBackoff() : lastSuccess_ + RandomPeriod();
}

bool RandomizedRetrySchedule::InsideWindow() const {
  if (AfterFailure()) return nextRun_ >= lastFailure_ + base_ && nextRun_ <= lastFailure_ + maximum_;
  return nextRun_ <= lastSuccess_ + period_;
}

void RandomizedRetrySchedule::Init(std::int64_t base, std::int64_t maximum, std::int64_t period,
                                   std::int64_t lastFailure, std::int64_t lastSuccess) {
  base_ = base;
  maximum_ = maximum;
  period_ = period;
  lastFailure_ = lastFailure;
  lastSuccess_ = lastSuccess;
  Draw();
}

void RandomizedRetrySchedule::SetIntervals(std::int64_t base, std::int64_t maximum, std::int64_t period) {
  base_ = base;
  maximum_ = maximum;
  period_ = period;
  if (!InsideWindow()) Draw();
}

void RandomizedRetrySchedule::Succeeded(std::int64_t now) {
  if (now > lastSuccess_) lastSuccess_ = now;
  if (now >= lastFailure_) {
    lastFailure_ = now;
    nextRun_ = lastSuccess_ + RandomPeriod();
  }
}

void RandomizedRetrySchedule::Failed(std::int64_t now) {
  if (now < lastFailure_) return;
  std::int64_t delay;
  if (AfterFailure()) {
    // Back off by 1.25 to 1.75 times the time since the previous failure.
    const std::int64_t e = now - lastFailure_;
    std::int64_t lower = e + e / 4;
    std::int64_t upper = e + e / 2 + e / 4;
    if (lower < base_) lower = base_;
    if (upper < base_) upper = base_;
    if (maximum_ < lower) {
      delay = maximum_;
    } else if (maximum_ < upper) {
      delay = lower + RandomFraction(maximum_ - lower);
    } else {
      delay = lower + RandomFraction(upper - lower);
    }
  } else {
    delay = RandomBackoff();
  }
  lastFailure_ = now;
  nextRun_ = now + delay;
}

void RandomizedRetrySchedule::NotBefore(std::int64_t now) {
  if (nextRun_ < now) nextRun_ = now + RandomFraction(base_);
}

void RandomizedRetrySchedule::Repair() { Repair(CurrentLocalTimePoint()); }

void RandomizedRetrySchedule::Repair(std::int64_t now) {
  if (now < lastFailure_ || now < lastSuccess_) {
    // The clock went back: the remembered times mean nothing any more.
    lastFailure_ = std::numeric_limits<std::int64_t>::min();
    lastSuccess_ = std::numeric_limits<std::int64_t>::min();
    if (nextRun_ > now + base_) nextRun_ = now + RandomFraction(base_);
  } else if (nextRun_ > now + base_ && !InsideWindow()) {
    Draw();
  }
  NotBefore(now);
}
