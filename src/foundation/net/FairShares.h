#pragma once
// Limits that requests share, parted fairly among the peers that take from
// them.
//
// A bound taken first come, first served is one a single stranger can take
// whole: it opens as many requests as the bound allows, sends a byte now and
// then, and the tree's own traffic (the parent's news, the statuses of the
// relays below) is refused for as long as it goes on. So every limit that
// requests share (the JSON memory budget, a plug-in's threads, the server's
// connections, a tunnel's streams) is a FairShareLimit, and a taker's room
// follows what the relay knows of it (PeerRank):
// - a taker takes what it holds now (bytes received or built, a thread
//   running), never what a header says it will need;
// - one stranger peer holds at most `perPeer`; a peer is an IPv4 address or
//   an IPv6 /64, the block one host is usually given, so that rotating
//   through the addresses of one's own block gains nothing;
// - strangers together hold at most `capacity - treeReserve`;
// - a relay registered below says so of itself (its registration's flag),
//   so it earns a part, not the whole: one such peer holds at most
//   `perRelay`, and strangers and relays below together hold at most
//   `capacity - ownReserve`;
// - only what the relay knows by itself, this machine and its parent, takes
//   from the whole capacity, without a part per peer (the parent's one large
//   notification may need most of a budget).
//
// A hold is "parted" while what it holds makes no progress of its own (a
// body still arriving, a connection waiting for its next request): then it
// counts against its peer's part. An unparted hold (a request being served
// at full speed) counts only in the rooms: computers behind one address (an
// office NAT) are many honest requests, not one slow stranger. An answer
// its client has stopped taking waits on that client too, but it is the
// relay's work, not work the peer owes: the computers of a site behind one
// address downloading over a slow link hold many such answers at once. So
// it waits outside its part (FairShareWaitsIn::PartOrRooms): it is its
// peer's waiting work when a room is full (below), and never the reason the
// peer's newcomer is refused while the room has space.
//
// Parts alone do not keep a handful of peers from taking a room between
// them, each within its part. So when a room is full, a newcomer may be
// served from work that waits on another peer: a hold whose owner says it
// may be ended to make room (SetReclaimable) is reclaimed, its room is the
// newcomer's at once, and its owner ends the work in its own time (closes
// the connection, answers the request 503). Work waits on its peer in one
// of two ways:
// - stalled (an idle kept-alive connection, an answer awaited past its
//   usual time): nothing is lost by ending it;
// - under way at the peer's pace (a head, a handshake or a body arriving,
//   an answer the client has stopped taking): ending it loses what was
//   done.
// The newcomer is served from the peer holding most waiting: of its work,
// the stalled goes first, the one stalled longest, then the work under
// way, the one gone longest without progress (Progressed), so a download
// whose reader paused outlives its address's idle connections. It is taken
// only where that peer still holds at least what the newcomer's own peer
// will hold waiting after the take (for holds of one, as connections are:
// where that peer holds at least two more than the newcomer's). So a take
// never turns the two peers' order and is never taken back in turn: k
// peers never keep a (k+1)-th out, while honest slow peers that hold one
// each keep their places (the late ones are refused, as they would be
// without the rule), peers holding as much never take from one another,
// and in bytes a peer behind by less than the body it would end is
// refused, however small its step. Where that takes nothing, stalled work
// still makes way for a newcomer whose peer holds less waiting, from the
// peer holding most among those with stalled work, the one stalled longest
// first; a peer holding as much does not end another's idle connections to
// come in.
// What a peer holds at full speed (a document whose body is in, its tree
// being built) makes nobody wait, and neither shields it nor counts against
// a newcomer. The peer holding most is found from an index (a heap of the
// peers by what they hold waiting, and between peers holding as much by how
// long their oldest waiting work has gone without progress), never by a
// walk, and is judged first: this machine's and the parent's work is never
// reclaimed. A stranger newcomer short of the strangers' room takes only
// what others hold as strangers' (a relay's idle connections would free none
// of it); short of the room it shares with the relays below, from whichever
// of them holds most. With room to spare nothing is reclaimed: one heavy
// peer still takes all its parts allow. This machine and the parent, short
// of the whole capacity, take from the peer holding most whatever it holds.
//
// Who the peer is is asked of a PeerJudge, and only when a take would be
// refused as a stranger's: the common take costs no judgement.
//
//   FairShareLimit threads(FairShareLimit::QuarterShape(250));
//   FairShareHold hold(threads, request->standing);
//   if (!hold.TryTake(1)) return Busy();   // given back when `hold` ends
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "foundation/net/IPAddress.h"

// What the relay knows of a peer, from the least room to the most.
enum class PeerRank : std::int8_t {
  // Anybody else: clients, unknown hosts.
  Stranger = 1,
  // A relay registered below: it said so itself, so it earns a relay's part.
  RelayBelow = 2,
  // This machine or the parent: known from the relay's own addresses and
  // settings, and only these take from the whole room.
  Own = 3,
};

// Tells a peer's rank: this machine and the parent from the relay's own
// knowledge, relays registered below from the registrations.
class PeerJudge {
 public:
  virtual ~PeerJudge() = default;
  // Called on any thread, the server's among them: answers from memory and
  // never waits on the network or a disk.
  virtual PeerRank Rank(const IPAddress& address) const = 0;
};

// The 16 bytes that key a peer's part: an IPv4 address whole, an IPv6
// address's /64 (zone dropped).
struct FairSharePeerKey {
  std::uint64_t high = 0;
  std::uint64_t low = 0;
  static FairSharePeerKey Of(const IPAddress& address);
  auto operator<=>(const FairSharePeerKey&) const = default;
};

struct FairSharePeerKeyHash {
  std::size_t operator()(const FairSharePeerKey& key) const noexcept {
    return static_cast<std::size_t>(key.high * 0x9E3779B97F4A7C15ull ^ key.low);
  }
};

// One request's (or connection's) peer as the shared limits see it: the
// address that counts (the connection's own peer, or for a tunnel stream
// the address the tunnel's far end vouches for; never an address a header
// of the request itself names), judged at most once. Copies carry the
// verdict judged so far.
class PeerStanding {
 public:
  // A stranger at 0.0.0.0, judged by nobody.
  PeerStanding() = default;
  PeerStanding(const IPAddress& address, const PeerJudge* judge) : address_(address), judge_(judge) {}
  PeerStanding(const PeerStanding& other);
  PeerStanding& operator=(const PeerStanding& other);

  // A standing whose rank is given, not judged.
  static PeerStanding Judged(const IPAddress& address, PeerRank rank);
  // The same, counted in the part the relay's own knowledge gives it (a
  // child relay's listener: an IPv6 address of its own where the child
  // answered there), not the one its address alone gives.
  static PeerStanding Judged(const IPAddress& address, PeerRank rank, const FairSharePeerKey& part);

  const IPAddress& Address() const { return address_; }
  // The key of the part it counts in.
  FairSharePeerKey PartKey() const;
  // Who judges the peer (null: nobody).
  const PeerJudge* Judge() const { return judge_; }
  // Asks the judge on first use; without a judge, a stranger.
  PeerRank Rank() const;
  // This machine or the parent.
  bool IsOwn() const { return Rank() == PeerRank::Own; }
  // The rank when it was judged already; a stranger's when not yet.
  PeerRank KnownRank() const;
  bool IsJudged() const { return verdict_.load(std::memory_order_acquire) != Unjudged; }

 private:
  static constexpr std::int8_t Unjudged = 0;

  IPAddress address_;
  const PeerJudge* judge_ = nullptr;
  mutable std::atomic<std::int8_t> verdict_{Unjudged};
  // The part given, where the address alone does not say it.
  bool ownPart_ = false;
  FairSharePeerKey part_;
};

class FairShareLimit;

// Whether a reclaimable hold waits on its peer only while it is parted, or
// also outside its peer's part (FairShareHold::SetReclaimable).
enum class FairShareWaitsIn : std::uint8_t {
  // Work its peer still owes (a request head, a TLS handshake, a body
  // arriving): it waits only while parted, and counts in the peer's part.
  Part,
  // Work the relay owes its peer and the peer is slow to take (an answer
  // its client has stopped reading): it waits parted or not, as the peer's
  // waiting work that a full room may take back, and counts in the peer's
  // part only while it is parted for another reason.
  PartOrRooms,
};

// How the work of a reclaimable hold waits on its peer (see above).
enum class FairShareWaiting : std::uint8_t {
  // Going on at the peer's pace: taken after its peer's stalled work, and
  // only where its peer keeps at least what the newcomer's will hold.
  InProgress,
  // Nothing going on: a newcomer whose peer holds less waiting may take it.
  Stalled,
};

// The owner of work a hold stands for that waits on its peer and may be
// ended to make room for another peer (FairShareHold::SetReclaimable).
class FairShareReclaimer {
 public:
  // Called on the thread whose take needed the room, with the limit's lock
  // held, once the hold has given back all it held (later takes of it are
  // refused): must neither wait nor call into the limit. The owner ends the
  // work in its own time.
  virtual void Reclaim(const FairShareLimit& limit) noexcept = 0;

 protected:
  ~FairShareReclaimer() = default;
};

class FairShareHold;

class FairShareLimit {
 public:
  struct Shape {
    std::uint64_t capacity = 0;
    // Strangers together hold at most capacity minus this.
    std::uint64_t treeReserve = 0;
    // The most one stranger peer holds (parted).
    std::uint64_t perPeer = 0;
    // Kept for this machine and the parent: strangers and relays below
    // together hold at most capacity minus this. At most treeReserve.
    std::uint64_t ownReserve = 0;
    // The most one relay below holds (parted), what it took as a stranger
    // included; below perPeer it is perPeer.
    std::uint64_t perRelay = 0;

    // The most one peer of `rank` holds parted (this machine and the parent:
    // the capacity, with no part), and the room that rank shares with those
    // below it.
    std::uint64_t PartOf(PeerRank rank) const noexcept;
    std::uint64_t RoomOf(PeerRank rank) const noexcept;
  };

  // The usual parting of a limit: strangers together three quarters and
  // one stranger a quarter; relays below with strangers seven eighths and
  // one relay half; at least one unit each where the capacity allows, and a
  // capacity of one is everybody's.
  static Shape QuarterShape(std::uint64_t capacity);

  // `name` tells the limit in log lines ("connections").
  explicit FairShareLimit(Shape shape, std::string name = {}) : shape_(shape), name_(std::move(name)) {}
  FairShareLimit(const FairShareLimit&) = delete;
  FairShareLimit& operator=(const FairShareLimit&) = delete;
  ~FairShareLimit() = default;

  // Changes the parting; what is held stays held (a smaller capacity only
  // refuses new takes until enough is given back).
  void Reshape(Shape shape);
  Shape GetShape() const;
  const std::string& Name() const { return name_; }
  // Before the limit is shared: the name is read without the lock.
  void SetName(std::string name) { name_ = std::move(name); }

  std::uint64_t InUse() const;
  std::uint64_t HeldByStrangers() const;
  // What the peer at the address (its /64 for IPv6) holds parted, as a
  // stranger and as a relay below.
  std::uint64_t HeldByPeer(const IPAddress& address) const;
  // What the peer holds in holds that may be reclaimed.
  std::uint64_t WaitingOf(const IPAddress& address) const;
  // What all peers but this machine and the parent hold in holds that may
  // be reclaimed: room a newcomer may still find when the limit is full.
  std::uint64_t Reclaimable() const;
  // How many holds were reclaimed for newcomers since the limit was made.
  std::uint64_t Reclaims() const;

 private:
  friend class FairShareHold;

  // Why a take does not fit: its peer's own part, or a room it shares.
  enum class Shortage : std::uint8_t { None, Part, Strangers, Shared, Capacity };

  // A waiting hold is on up to four lists of its peer, each from the one
  // gone longest without progress to the newest: its peer's waiting holds
  // that count as a stranger's, all of them, and of those the stalled ones.
  // Each list has a heap of the peers whose list is not empty (this machine
  // and the parent never are), by what the peer holds waiting (as strangers,
  // or in all), and between peers holding as much by how long the oldest on
  // the list has gone without progress.
  enum WaitList : std::uint8_t { StrangersWaiting, AllWaiting, StrangersStalled, AllStalled, WaitLists };
  static constexpr std::size_t NotInHeap = static_cast<std::size_t>(-1);
  struct HoldList {
    FairShareHold* oldest = nullptr;
    FairShareHold* newest = nullptr;
  };

  struct Peer {
    FairSharePeerKey key;
    // One of its addresses, to judge it by.
    IPAddress address;
    // Held parted, as a stranger and as a relay below.
    std::uint64_t asStranger = 0;
    std::uint64_t asRelay = 0;
    // Held by waiting holds (reclaimable): parted ones, and those waiting
    // outside the part, which count in the rooms only.
    std::uint64_t waitingStranger = 0;
    std::uint64_t waitingRelay = 0;
    HoldList waiting[WaitLists];
    // What the limit knows of it: 0 not judged yet, else a PeerRank.
    std::int8_t known = 0;
    std::size_t slot[WaitLists] = {NotInHeap, NotInHeap, NotInHeap, NotInHeap};
    std::uint64_t heapKey[WaitLists] = {0, 0, 0, 0};
  };
  using Peers = std::unordered_map<FairSharePeerKey, Peer, FairSharePeerKeyHash>;

  // All with the lock held.
  // Takes `amount` for the hold in `rank`; with `reclaim`, makes room from
  // waiting work when a room is short (unlocking to judge a peer).
  bool Take(FairShareHold& hold, std::uint64_t amount, PeerRank rank, bool reclaim,
            std::unique_lock<std::mutex>& lock);
  // One step towards room for `amount` more of the hold, short as
  // `shortage` says: reclaims a waiting hold (Reclaimed), or judges the peer
  // whose work would be taken first (Judged); None when there is nothing
  // the rule lets it take.
  enum class Step : std::uint8_t { None, Reclaimed, Judged };
  Step MakeRoom(FairShareHold& hold, PeerRank rank, Shortage shortage, std::uint64_t amount,
                std::unique_lock<std::mutex>& lock);
  // Judges `peer` (unlocking to ask the judge), for a newcomer of `hold`.
  void JudgeLocked(FairShareHold& hold, Peer& peer, std::unique_lock<std::mutex>& lock);
  Shortage Check(const FairSharePeerKey& key, std::uint64_t amount, PeerRank rank, bool parted) const noexcept;
  std::uint64_t PeerHeldLocked(const FairSharePeerKey& key) const noexcept;
  // Counts `amount` more for the hold in `rank`: in the limit, in the hold,
  // and in its peer's part while it is parted (making the peer's record
  // when it has none).
  void CountLocked(FairShareHold& hold, std::uint64_t amount, PeerRank rank);
  // Gives back `amount` the hold counts in `rank` (at most what it holds).
  void GiveLocked(FairShareHold& hold, std::uint64_t amount, PeerRank rank) noexcept;
  // Moves what the hold counts in `rank` in or out of its peer's part.
  void RepartLocked(FairShareHold& hold, std::uint64_t amount, PeerRank rank, bool parted);
  // Brings the hold's places on the waiting lists in step with what it
  // holds and how it waits; `progressed` makes it the newest on them.
  void Sync(FairShareHold& hold, bool progressed = false) noexcept;
  void Link(Peer& peer, FairShareHold& hold, WaitList list) noexcept;
  void Unlink(Peer& peer, FairShareHold& hold, WaitList list) noexcept;
  void Reclaim(FairShareHold& hold) noexcept;
  void SetKnown(Peer& peer, PeerRank rank) noexcept;
  void EraseIfEmpty(const FairSharePeerKey& key) noexcept;
  Peer& PeerOf(const FairShareHold& hold);
  void HeapUpdate(Peer& peer) noexcept;
  void HeapUpdate(Peer& peer, WaitList heap) noexcept;
  // Whether `a` is reclaimed from before `b`.
  static bool Above(const Peer& a, const Peer& b, WaitList heap) noexcept;
  void HeapSwap(WaitList heap, std::size_t a, std::size_t b) noexcept;
  void HeapUp(WaitList heap, std::size_t at) noexcept;
  void HeapDown(WaitList heap, std::size_t at) noexcept;

  mutable std::mutex lock_;
  Shape shape_;
  std::string name_;
  std::uint64_t strangers_ = 0;
  std::uint64_t relays_ = 0;
  std::uint64_t own_ = 0;
  // Only peers that hold something parted or waiting: never more entries
  // than the capacity.
  Peers byPeer_;
  std::vector<Peer*> heaps_[WaitLists];
  std::uint64_t reclaimable_ = 0;
  std::uint64_t reclaims_ = 0;
  // Counts the times holds came to wait or made progress, to order them.
  std::uint64_t stamps_ = 0;
};

// What one taker holds of a limit, given back when it ends. Belongs to one
// thread at a time; the limit outlives it. What it holds is kept under the
// limit's lock, as a take for another peer may reclaim it.
class FairShareHold {
 public:
  // Parted from the start unless told otherwise.
  FairShareHold(FairShareLimit& limit, const PeerStanding& who, bool parted = true);
  ~FairShareHold();
  FairShareHold(const FairShareHold&) = delete;
  FairShareHold& operator=(const FairShareHold&) = delete;

  // Takes `amount` more; false takes nothing. A take that would pass the
  // peer's room as a stranger asks the judge for its rank, and takes as a
  // relay below or from the whole capacity when it has one. A take short
  // of a room reclaims waiting work as the limit's rule allows (the work of
  // the peer holding most, its stalled work first, where that peer keeps at
  // least what the newcomer's will hold; else stalled work). Always false
  // once reclaimed.
  [[nodiscard]] bool TryTake(std::uint64_t amount);
  // Gives back part of what is held (at most all of it).
  void Give(std::uint64_t amount) noexcept;
  void GiveAll() noexcept;
  std::uint64_t Held() const noexcept;
  const PeerStanding& Standing() const { return who_; }
  // The highest rank the hold took in (a stranger's while it holds
  // nothing): a hold taken as a stranger's frees only strangers' room, even
  // when its peer turns out to be a relay below.
  PeerRank CountedAs() const noexcept;

  // Whether what is held counts against the peer's part. A hold leaves its
  // part when what it holds makes progress, and comes back into it (even
  // past the part: only new takes are refused) when it waits again.
  bool Parted() const noexcept { return parted_; }
  void SetParted(bool parted) noexcept;
  // Brings what is held into the peer's part only where the part has room
  // for it beside what the peer holds there already; false leaves it out.
  // For a hold that waits again once it made progress and must not take its
  // peer past the part (a kept-alive connection that goes idle). Always true
  // for this machine and the parent, and for a hold already parted. A part
  // that would refuse a peer not judged yet (taken as a stranger's) asks the
  // judge first, as a take does.
  [[nodiscard]] bool TryPart();
  // Whether the peer holds its whole part for its rank as judged so far
  // (never for this machine or the parent).
  bool PeerAtPart() const;
  // Judges the peer now, and counts what is held as a stranger's in the
  // rank judged: a connection admitted unjudged that comes to wait for its
  // client again waits as what it is, a relay's or this machine's, and a
  // stranger newcomer short of the strangers' room finds it no stranger's.
  void Rerank();

  // While `reclaimer` is set and the hold is parted (or, `in` PartOrRooms,
  // parted or not), what it holds waits on its peer, as `how` says, and may
  // be reclaimed for a newcomer (see FairShareLimit); null makes it the
  // owner's until set again. The reclaimer must outlive its setting: set
  // null before it ends.
  void SetReclaimable(FairShareReclaimer* reclaimer, FairShareWaiting how = FairShareWaiting::InProgress,
                      FairShareWaitsIn in = FairShareWaitsIn::Part) noexcept;
  // The work went on (bytes of its peer arrived, or the peer took bytes):
  // of its peer's waiting work it is now the last to be taken.
  void Progressed() noexcept;
  // Whether it was reclaimed: it holds nothing and takes nothing more.
  bool Reclaimed() const noexcept;
  // Reclaims one waiting hold as a take of one short of the capacity would:
  // room for what the limit does not count (the descriptor a connection
  // needs).
  bool ReclaimOne();

 private:
  friend class FairShareLimit;

  // Brings what is held into the part of `rank` where it fits.
  bool PartAs(PeerRank rank);

  FairShareLimit& limit_;
  PeerStanding who_;
  const FairSharePeerKey key_;
  // Written under the limit's lock, by the owner only (parted_ and the
  // reclaimer's settings) or also by a reclaiming take (the rest).
  bool parted_ = true;
  std::uint64_t asStranger_ = 0;
  std::uint64_t asRelay_ = 0;
  std::uint64_t asOwn_ = 0;
  FairShareReclaimer* reclaimer_ = nullptr;
  FairShareWaiting how_ = FairShareWaiting::InProgress;
  FairShareWaitsIn waitsIn_ = FairShareWaitsIn::Part;
  bool reclaimed_ = false;
  // Its places on the limit's waiting lists (FairShareLimit::WaitList), and
  // what it counts there.
  struct Link {
    FairShareHold* older = nullptr;
    FairShareHold* newer = nullptr;
    bool in = false;
  };
  Link links_[FairShareLimit::WaitLists];
  // When it came to wait or last made progress, on the limit's count.
  std::uint64_t stamp_ = 0;
  std::uint64_t linkedStranger_ = 0;
  std::uint64_t linkedRelay_ = 0;
};
