#include "http/server/TimeDebtThrottle.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "foundation/system/Clock.h"

namespace {

constexpr double Ln2 = 0.69314718055994530942;
// The waits are computed to this resolution.
constexpr double WaitResolution = 10.0;
// The iteration converges far sooner under the decaying-debt cap; this only
// keeps a rounding accident from looping.
constexpr int MaximumIterations = 1000;
// A partial or full send repeated this often shrinks or grows the chunk.
constexpr std::uint32_t AdaptAfter = 20;

}  // namespace

std::int64_t SaturatingAdd(std::int64_t a, std::int64_t b) {
  std::int64_t sum;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

TimeDebt TimeDebtPolicy::Penalty(std::int64_t, std::uint64_t, std::uint64_t) { return TimeDebt{20000, 0}; }

TimeDebtDataThrottle::TimeDebtDataThrottle(std::int64_t halfLife, std::uint64_t minimumChunk,
                                           std::uint64_t maximumChunk, std::int64_t minimumDelay,
                                           std::int64_t maximumLinearDebt, double convergenceFactor,
                                           ThrottleClock clock)
    : decayConstant_(-Ln2 / static_cast<double>(halfLife)),
      maximumDecayingDebt_(static_cast<std::uint32_t>((1.0 - 1.0 / convergenceFactor) /
                                                      (Ln2 / static_cast<double>(halfLife)))),
      minimumChunk_(minimumChunk),
      maximumChunk_(maximumChunk),
      minimumDelay_(minimumDelay),
      maximumLinearDebt_(maximumLinearDebt),
      clock_(clock ? clock : &MonotonicMicroseconds),
      chunk_(minimumChunk),
      budget_(minimumChunk) {}

void TimeDebtDataThrottle::Start() {
  linearDebt_ = 0;
  decayingDebt_ = 0;
  chunk_ = minimumChunk_;
  lastCall_ = clock_();
  nextSendTime_ = lastCall_;
  largestSend_ = 0;
  shrinkCount_ = 0;
  growCount_ = 0;
  budget_ = chunk_;
  if (policy_) policy_->Start();
}

void TimeDebtDataThrottle::End() {
  if (policy_) policy_->End();
}

void TimeDebtDataThrottle::AddDebt(std::int64_t linear, std::int64_t decaying) {
  linearDebt_ = SaturatingAdd(linearDebt_, linear);
  decayingDebt_ = SaturatingAdd(decayingDebt_, decaying);
  if (linearDebt_ < 0) {
    // Time beyond the linear debt pays off the decaying debt one for one.
    decayingDebt_ = SaturatingAdd(decayingDebt_, linearDebt_);
    linearDebt_ = 0;
  }
  linearDebt_ = std::min(linearDebt_, maximumLinearDebt_);
  decayingDebt_ = std::min<std::int64_t>(decayingDebt_, static_cast<std::int64_t>(maximumDecayingDebt_));
  decayingDebt_ = std::max<std::int64_t>(decayingDebt_, 0);
}

std::uint32_t TimeDebtDataThrottle::Wait() const {
  // The wait t solves t = L + D - D * e^(k t): the linear debt plus what is
  // left of the decaying debt once t has passed. Fixed-point iteration from
  // t = L; the cap on D keeps |k| D below 1, so it converges.
  const double linear = static_cast<double>(linearDebt_);
  const double decaying = static_cast<double>(decayingDebt_);
  const double sum = linear + decaying;
  double t = linear;
  double next = t;
  for (int i = 0; i < MaximumIterations; ++i) {
    next = sum - decaying * std::exp(decayConstant_ * t);
    const bool done = next - t < WaitResolution;
    t = next;
    if (done) break;
  }
  const double wait = std::max(0.0, std::min(sum, next));
  return wait >= 4294967295.0 ? 4294967295u : static_cast<std::uint32_t>(wait);
}

void TimeDebtDataThrottle::RecordSent(std::int64_t now, std::uint64_t sent, std::uint64_t offered) {
  const std::uint64_t budget = budget_;
  AddDebt(SaturatingAdd(lastCall_, -now), 0);
  lastCall_ = now;
  if (policy_) {
    const TimeDebt debt = policy_->Penalty(now, sent, offered);
    AddDebt(debt.linear, debt.decaying);
  }
  const std::int64_t wait = Wait();

  // A connection that keeps taking only part of what is offered, always the
  // same largest amount, cannot take a chunk this big: halve it, for good.
  if (sent > largestSend_) {
    largestSend_ = sent;
    shrinkCount_ = sent < budget ? 1 : 0;
  } else if (sent < budget && sent == largestSend_) {
    if (++shrinkCount_ >= AdaptAfter) {
      if (chunk_ / 2 >= minimumChunk_) chunk_ /= 2;
      shrinkCount_ = 0;
      maximumChunk_ = chunk_;
    }
  }
  // Whole chunks sent with short waits: the pace allows bigger ones.
  if (wait < minimumDelay_ && sent == chunk_) {
    if (++growCount_ >= AdaptAfter) {
      if (chunk_ * 2 <= maximumChunk_) chunk_ *= 2;
      growCount_ = 0;
    }
  }

  if (sent >= budget) {
    budget_ = chunk_;
    nextSendTime_ = SaturatingAdd(now, wait);
    if (minimumRate_ > 0) {
      const double floorBytes = static_cast<double>(wait) * minimumRate_;
      if (static_cast<double>(sent) < std::floor(floorBytes)) {
        nextSendTime_ = SaturatingAdd(now, static_cast<std::int64_t>(static_cast<double>(sent) / minimumRate_));
      }
    }
  } else {
    budget_ = budget - sent;
    nextSendTime_ = SaturatingAdd(now, std::max(minimumDelay_, wait));
  }
}
