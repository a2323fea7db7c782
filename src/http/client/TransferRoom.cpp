/*
 * Hands out places for transfers from a fair-share limit and gives them back when a Place is
 * destroyed. Take tries at once, then waits on a condition variable that a returned place signals,
 * while TakeWaitingOn tries just once. Both report a refusal through TellRefusal, which limits how
 * often it logs, and then throw TransferRoomFull.
 */
#include "http/client/TransferRoom.h"

#include <algorithm>
#include <string>

#include "foundation/errors/LogSeam.h"
#include "foundation/system/Clock.h"
#include "platform/net/OpenFileLimit.h"

namespace {

// The default MaxConnections: what the transfers follow before start-up
// sized them.
constexpr std::uint64_t UnsizedConnections = 2048;

constexpr std::int64_t TellEveryMicroseconds = 60'000'000;

// A stopping relay is noticed this often by a waiting taker.
constexpr std::chrono::milliseconds StopCheck{250};

}  // namespace

std::uint64_t TransferBound() {
  const std::optional<ConnectionSizing> sizing = PublishedConnectionSizing();
  return sizing ? sizing->bounds.transfers : TransfersFor(UnsizedConnections);
}

TransferRoom::TransferRoom(std::uint64_t capacity) : limit_(FairShareLimit::QuarterShape(capacity)) {}

TransferRoom::Place::~Place() {
  // The share is given back before anyone is woken; in the other order a woken taker could try
  // again, still find the room full and go back to sleep.
  hold_.GiveAll();
  room_.Freed();
}

void TransferRoom::Freed() {
  if (waiting_.load(std::memory_order_acquire) == 0) return;
  // Under the lock: a taker between its refused take and its wait sees the
  // place given back, or is waiting when it is told.
  const std::lock_guard<std::mutex> hold(lock_);
  freed_.notify_all();
}

std::unique_ptr<TransferRoom::Place> TransferRoom::Take(const PeerStanding& who, Interruptor* interruptor,
                                                        std::chrono::milliseconds wait) {
  // Declared first and so destroyed last: when this function throws, the lock is released and the
  // waiting count lowered before the destructor of Place runs, which may itself take the lock.
  auto place = std::make_unique<Place>(*this, who);
  if (place->hold_.TryTake(1)) return place;
  const auto until = std::chrono::steady_clock::now() + wait;
  waiting_.fetch_add(1, std::memory_order_acq_rel);
  struct Waiting {
    std::atomic<std::uint32_t>& count;
    ~Waiting() { count.fetch_sub(1, std::memory_order_acq_rel); }
  } waiting{waiting_};
  std::unique_lock<std::mutex> hold(lock_);
  for (;;) {
    // Tried again under the lock, since a place may have been given back after the first attempt.
    // Even a wait of zero gets this second try.
    if (place->hold_.TryTake(1)) return place;
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) break;
    // Sleeps to the deadline or for 250 ms, whichever is sooner, so a missed wake-up only delays
    // the next try.
    freed_.wait_until(hold, std::min(until, now + StopCheck));
    if (interruptor != nullptr) {
      // Check runs without the lock, so other takers and returning places are not held up by it,
      // and it may leave by exception.
      hold.unlock();
      interruptor->Check();
      hold.lock();
    }
  }
  hold.unlock();
  TellRefusal(who, wait);
  throw TransferRoomFull(std::string("No transfer to the parent could start: the ") + std::to_string(Capacity()) +
                         " the relay holds at once, or the part of them one address holds, are all taken");
}

std::unique_ptr<TransferRoom::Place> TransferRoom::TakeWaitingOn(const PeerStanding& peer,
                                                                 FairShareReclaimer* reclaimer) {
  auto place = std::make_unique<Place>(*this, peer, true);
  if (!place->hold_.TryTake(1)) {
    TellRefusal(peer, std::chrono::milliseconds::zero());
    throw TransferRoomFull(std::string("No transfer could start: the ") + std::to_string(Capacity()) +
                           " the relay holds at once are taken, or the part of them the address " +
                           std::string(AsStringView(peer.Address().ToText().Text())) + " holds");
  }
  // Only once it holds: the whole time it lasts, the transfer waits on its
  // peer.
  place->SetReclaimable(reclaimer);
  return place;
}

void TransferRoom::TellRefusal(const PeerStanding& who, std::chrono::milliseconds waited) {
  std::uint64_t refused = 0;
  {
    // Of refusals at 0, 10, 20 and 70 seconds, the first is logged with a count of 1, the next two
    // are only counted, and the last is logged with 3.
    const std::lock_guard<std::mutex> hold(tellLock_);
    ++untold_;
    const std::int64_t now = MonotonicMicroseconds();
    if (lastTold_ && now - *lastTold_ < TellEveryMicroseconds) return;
    lastTold_ = now;
    refused = untold_;
    untold_ = 0;
  }
  if (!IsLogCategoryEnabled("critical")) return;
  LogMessage("critical") << "The transfers to the parent the relay holds at once (" << Capacity()
                         << ") were all taken, or the part of them one address holds: a request of "
                         << who.Address().ToText().Text() << " found no place within "
                         << static_cast<std::int64_t>(waited.count()) << " ms (" << refused
                         << " refused since the last such line)";
}
