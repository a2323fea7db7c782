#pragma once
// The pace a request body must keep, judged on the sender's own slowness;
// and its counterpart for an answer, AnswerStall (below): when the client
// has stopped taking the answer's bytes.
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
  // The waiting the sender has in hand, in microseconds: at most the
  // window (or the grace time), below 0 once spent. With no minimum rate
  // the bytes add nothing and only the waiting takes from it.
  std::int64_t Left() const { return allowance_; }

 private:
  // Not const: a pace moves with what it belongs to (a lingering
  // connection in the server's list).
  std::uint64_t rate_;
  // The most waiting the allowance may hold: the window, or the grace time
  // when that is longer.
  std::int64_t ceiling_;
  std::int64_t allowance_;
};

// Whether an answer waits on its client: it has bytes to give, and the
// client's socket has taken none of them for a moment. An answer that waits
// so waits on the client: its connection's place (and a plug-in's thread
// that writes it) may make way at a full room of the limits requests share
// (FairShares.h). It stays out of the client's part of them: it is the
// relay's work, which the client is only slow to take, and the computers of
// a site behind one address downloading over a slow link hold many such
// answers at once.
// Bytes the client takes again are progress; the answer flows again once
// the client has taken bytes for a whole moment with no gap of a moment.
//
//   AnswerStall stall(now);
//   stall.Held(now);          // bytes wait, the socket took none (Waits)
//   stall.Took(now);          // the socket took bytes (Progressed, Flows)
//   stall.Restart(now);       // a wait that is not the client's (a throttle)
//
// The moment is a second: about TCP's own longest stall on a working link
// (a lost segment goes again within the retransmission time-out, which
// starts at one second), and short enough that an address's answers left
// unread wait on it before many more of its connections are counted. A
// reader slow enough that its socket reports room less often than that (a
// few KiB a second against a large send buffer) counts as waiting while it
// reads: that costs it nothing while the room has space, as only a full
// room takes work, only where that evens the shares, and each take of its
// client puts its answer last among its address's waiting work. Belongs to
// one answer.
class AnswerStall {
 public:
  static constexpr std::int64_t Moment = 1000000;
  enum class Change : std::uint8_t {
    None,
    // The answer came to wait on its client.
    Waits,
    // It still waits, and its client took bytes.
    Progressed,
    // It no longer waits: its client takes the bytes steadily again.
    Flows,
  };

  explicit AnswerStall(std::int64_t now) : lastTaken_(now), runStart_(now) {}

  bool Waiting() const { return waiting_; }
  // Bytes were there to give at `now` and the client took none.
  Change Held(std::int64_t now);
  // The client took bytes at `now`.
  Change Took(std::int64_t now);
  // The time until `now` is not the client's (the answer's own pace held
  // its bytes back).
  void Restart(std::int64_t now);

 private:
  // When the client last took bytes (or the time that counts began).
  std::int64_t lastTaken_;
  // When the client's present run of takes began, none a moment apart.
  std::int64_t runStart_;
  bool waiting_ = false;
};
