#include "http/server/BodyPace.h"

#include <algorithm>

namespace {

// Far above any link; keeps a byte's share of a second within 64 bits.
constexpr std::uint64_t HighestRate = 1000000000000ull;

}  // namespace

BodyPace::BodyPace(std::int64_t grace, std::uint64_t minimumRate, std::int64_t window)
    : rate_(std::min(minimumRate, HighestRate)),
      ceiling_(std::max<std::int64_t>({grace, window, 0})),
      allowance_(std::max<std::int64_t>(grace, 0)) {}

void BodyPace::Arrived(std::uint64_t bytes) {
  if (rate_ == 0 || bytes == 0) return;
  const std::uint64_t room = static_cast<std::uint64_t>(ceiling_ - std::min(allowance_, ceiling_));
  // The time the bytes pay for, without overflow: once it passes the room
  // left, the rest does not matter.
  const std::uint64_t whole = bytes / rate_;
  if (whole >= room / 1000000 + 1) {
    allowance_ = ceiling_;
    return;
  }
  const std::uint64_t earned = whole * 1000000 + bytes % rate_ * 1000000 / rate_;
  allowance_ = earned >= room ? ceiling_ : allowance_ + static_cast<std::int64_t>(earned);
}

void BodyPace::Waited(std::int64_t microseconds) {
  if (microseconds <= 0) return;
  allowance_ -= microseconds;
}

AnswerStall::Change AnswerStall::Held(std::int64_t now) {
  if (waiting_ || now - lastTaken_ < Moment) return Change::None;
  waiting_ = true;
  return Change::Waits;
}

AnswerStall::Change AnswerStall::Took(std::int64_t now) {
  if (now - lastTaken_ >= Moment) runStart_ = now;
  lastTaken_ = now;
  if (!waiting_) return Change::None;
  if (now - runStart_ < Moment) return Change::Progressed;
  waiting_ = false;
  return Change::Flows;
}

void AnswerStall::Restart(std::int64_t now) {
  if (now - lastTaken_ >= Moment) runStart_ = now;
  lastTaken_ = now;
}
