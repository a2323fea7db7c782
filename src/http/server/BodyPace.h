#pragma once
// The pace a request body must keep, judged on the sender's own slowness.
//
// A body's sender has an allowance of waiting: it starts with the grace
// time, every byte that arrives adds its time at the minimum rate (500 bytes
// add a second at 500 bytes a second), up to the window, and every moment
// the server waits for the sender's bytes takes from it. Once the allowance
// is spent the body is too slow. Only waiting for bytes counts: while a
// handler waits on anything else (a lock, the disk, the parent), a sender
// whose bytes are there already is charged nothing, and bytes that came
// meanwhile are read before it is judged. The window keeps the judgement
// recent: what a sender sent long ago pays for a window of waiting at most,
// so a burst at the start does not buy hours of trickling, while an honest
// sender that keeps the rate may still stall for a window's time.
//
//   BodyPace pace(grace, rate, window);
//   pace.Arrived(n);          // bytes read
//   pace.Waited(took);        // microseconds spent waiting for more
//   if (pace.Spent()) ...     // too slow
//
// A minimum rate of 0 switches the pace off. Belongs to one request.
#include <cstdint>

class BodyPace {
 public:
  BodyPace(std::int64_t grace, std::uint64_t minimumRate, std::int64_t window);

  void Arrived(std::uint64_t bytes);
  void Waited(std::int64_t microseconds);
  // Whether the sender made the server wait longer than its bytes allow.
  bool Spent() const { return rate_ != 0 && allowance_ < 0; }

 private:
  const std::uint64_t rate_;
  // The most waiting the allowance may hold: the window, or the grace time
  // when that is longer.
  const std::int64_t ceiling_;
  std::int64_t allowance_;
};
