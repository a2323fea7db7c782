#pragma once
// TransferRoom: the transfers the relay holds at once towards its parent and
// other servers, parted fairly among the peers they are made for.
//
// Every transfer holds descriptors while it runs (its connection and the
// wake-up pair of its transfer handle), and a transfer to a slow parent runs
// for as long as the parent takes to answer. Left unbounded, strangers whose
// registrations wait on such a parent take the descriptors the relay's own
// files, database and configuration need, and this machine's own requests.
// So the transfers are a FairShareLimit sized at start-up beside the
// connections (ConnectionBounds::transfers):
// - a transfer made while a plug-in serves a request (ServedPeer) is that
//   request's peer's, within the rooms of its rank: strangers together never
//   take the part kept for the tree, nor relays below the part kept for
//   this machine and the parent. It counts in no peer's own part: it waits
//   on the parent, not on its peer, so computers behind one address whose
//   registrations wait on a slow parent are not one slow stranger;
// - a transfer of the relay's own work (its tasks, the gather, download and
//   upload threads) is the tree's, taken from the whole room;
// - a transfer that waits on a peer of its own, not on the parent (the news
//   POSTed to a child relay, whose answer may never come), is that peer's
//   (TakeWaitingOn): it counts in the peer's part and in the rooms of its
//   rank, so such peers together never take the room kept for this machine
//   and the parent. Its place is its own for the time its peer takes to
//   answer, which the caller knows (HTTPRequestOptions::waitsOnGrace; the
//   news for a child relay learns it from the child's answers, and gives a
//   child not heard from yet the whole answer wait), so honest slow peers
//   that outnumber the places never take one another's; once its answer is
//   awaited past that, it has stalled: when the room is full, a newcomer
//   whose peer holds less takes back the place that stalled longest
//   (FairShareLimit). Its owner is told, and ends the transfer
//   (TransferReclaimed);
// - a taker that finds no room waits for a place (holding no descriptor)
//   up to the time a transfer may go without progress; then it is refused.
//   A started exchange, whose thread carries many, is refused at once: its
//   caller keeps it waiting its turn (the news for the child relays keeps
//   the children refused in turns, RelayNotificationQueue).
//
//   TransferRoom room(89);
//   const std::unique_ptr<TransferRoom::Place> place = room.Take(who, interruptor);
//   ... the transfer ...                // the place is given back as it ends
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "foundation/errors/Exceptions.h"
#include "foundation/net/FairShares.h"
#include "foundation/system/Interruptor.h"

// No place for a transfer came within the wait: nothing was sent.
class TransferRoomFull : public NonDumpableExceptionPL {
 public:
  using NonDumpableExceptionPL::NonDumpableExceptionPL;
};

// The place of a transfer that waited on its peer was taken back for another
// peer's transfer: it ended there, unanswered.
class TransferReclaimed : public NonDumpableExceptionPL {
 public:
  using NonDumpableExceptionPL::NonDumpableExceptionPL;
};

// ConnectionBounds::transfers as start-up sized it (PublishedConnectionSizing),
// or as built in before it did (the transfers for the default MaxConnections).
std::uint64_t TransferBound();

class TransferRoom {
 public:
  // How long a taker waits for a place: the time a transfer may go without
  // progress (the transfers' inactivity limit).
  static constexpr std::chrono::milliseconds DefaultWait{30'000};

  // One transfer's place, given back when it ends (on any thread).
  class Place {
   public:
    // Parted: it counts in `who`'s part (a transfer that waits on `who`).
    Place(TransferRoom& room, const PeerStanding& who, bool parted = false)
        : room_(room), hold_(room.limit_, who, parted) {}
    // Makes a place taken for a transfer that waits on its peer one that
    // may be taken back (TakeWaitingOn), or no longer (null). On the thread
    // that holds the place.
    // A transfer is made reclaimable only once its answer is awaited past
    // the time its peer takes: it has stalled, and nothing is lost by ending
    // it that a later try would not bring.
    void SetReclaimable(FairShareReclaimer* reclaimer) noexcept {
      hold_.SetReclaimable(reclaimer, FairShareWaiting::Stalled);
    }
    ~Place();
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;

   private:
    friend class TransferRoom;
    TransferRoom& room_;
    FairShareHold hold_;
  };

  explicit TransferRoom(std::uint64_t capacity);
  TransferRoom(const TransferRoom&) = delete;
  TransferRoom& operator=(const TransferRoom&) = delete;

  // A place for a transfer made for `who`. Waits up to `wait` while the
  // room, or `who`'s part of it, is full, asking `interruptor` (when given)
  // whether to stop; throws TransferRoomFull when no place came.
  std::unique_ptr<Place> Take(const PeerStanding& who, Interruptor* interruptor,
                              std::chrono::milliseconds wait = DefaultWait);
  // A place for a transfer that waits on `peer`, not on the parent: counted
  // in `peer`'s part, and, with a `reclaimer` (or once Place::SetReclaimable
  // gives it one), taken back for a newcomer's transfer when the room is
  // full and `peer` holds most. `reclaimer` is then told, on the newcomer's
  // thread with the room's lock held (it must neither wait nor call into
  // the room); it must outlive its setting. Never waits: throws
  // TransferRoomFull at once when there is no place.
  std::unique_ptr<Place> TakeWaitingOn(const PeerStanding& peer, FairShareReclaimer* reclaimer);

  std::uint64_t Capacity() const { return limit_.GetShape().capacity; }
  std::uint64_t InUse() const { return limit_.InUse(); }
  std::uint64_t HeldByPeer(const IPAddress& address) const { return limit_.HeldByPeer(address); }
  // Places that may be taken back now (FairShareLimit::Reclaimable).
  std::uint64_t Reclaimable() const { return limit_.Reclaimable(); }
  // Takers waiting for a place now.
  std::uint32_t Waiting() const { return waiting_.load(std::memory_order_acquire); }

 private:
  void Freed();
  void TellRefusal(const PeerStanding& who, std::chrono::milliseconds waited);

  FairShareLimit limit_;
  std::mutex lock_;
  std::condition_variable freed_;
  std::atomic<std::uint32_t> waiting_{0};
  // Refusals are told at most once a minute, with how many there were.
  std::mutex tellLock_;
  std::optional<std::int64_t> lastTold_;
  std::uint64_t untold_ = 0;
};
