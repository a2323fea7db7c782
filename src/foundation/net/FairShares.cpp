#include "foundation/net/FairShares.h"

#include <algorithm>

PeerStanding::PeerStanding(const PeerStanding& other)
    : address_(other.address_),
      judge_(other.judge_),
      verdict_(other.verdict_.load(std::memory_order_acquire)),
      ownPart_(other.ownPart_),
      part_(other.part_) {}

PeerStanding& PeerStanding::operator=(const PeerStanding& other) {
  address_ = other.address_;
  judge_ = other.judge_;
  verdict_.store(other.verdict_.load(std::memory_order_acquire), std::memory_order_release);
  ownPart_ = other.ownPart_;
  part_ = other.part_;
  return *this;
}

PeerStanding PeerStanding::Judged(const IPAddress& address, PeerRank rank) {
  PeerStanding standing(address, nullptr);
  standing.verdict_.store(static_cast<std::int8_t>(rank), std::memory_order_release);
  return standing;
}

PeerStanding PeerStanding::Judged(const IPAddress& address, PeerRank rank, const FairSharePeerKey& part) {
  PeerStanding standing = Judged(address, rank);
  standing.ownPart_ = true;
  standing.part_ = part;
  return standing;
}

FairSharePeerKey PeerStanding::PartKey() const { return ownPart_ ? part_ : FairSharePeerKey::Of(address_); }

PeerRank PeerStanding::Rank() const {
  const std::int8_t known = verdict_.load(std::memory_order_acquire);
  if (known != Unjudged) return static_cast<PeerRank>(known);
  PeerRank rank = PeerRank::Stranger;
  try {
    if (judge_ != nullptr) rank = judge_->Rank(address_);
  } catch (...) {
    // A judge that cannot tell leaves the peer a stranger.
    rank = PeerRank::Stranger;
  }
  // Two threads may judge at once; both reach the same verdict.
  verdict_.store(static_cast<std::int8_t>(rank), std::memory_order_release);
  return rank;
}

PeerRank PeerStanding::KnownRank() const {
  const std::int8_t known = verdict_.load(std::memory_order_acquire);
  return known == Unjudged ? PeerRank::Stranger : static_cast<PeerRank>(known);
}

FairSharePeerKey FairSharePeerKey::Of(const IPAddress& address) {
  const std::uint8_t* b = address.Bytes();
  auto word = [b](int from) {
    std::uint64_t value = 0;
    for (int i = from; i < from + 8; ++i) value = (value << 8) | b[i];
    return value;
  };
  const bool mapped = address.IsIPv6() && std::all_of(b, b + 10, [](std::uint8_t c) { return c == 0; }) &&
                      b[10] == 0xff && b[11] == 0xff;
  FairSharePeerKey key;
  if (address.IsIPv4() || mapped) {
    // The same host whichever form its address came in.
    key.low = word(8) & 0xffffffffull;
  } else {
    // Apart from every IPv4 key by the low word, which no IPv4 address has.
    key.high = word(0);
    key.low = ~0ull;
  }
  return key;
}

FairShareLimit::Shape FairShareLimit::QuarterShape(std::uint64_t capacity) {
  Shape shape;
  shape.capacity = capacity;
  shape.treeReserve = capacity >= 2 ? std::max<std::uint64_t>(1, capacity / 4) : 0;
  shape.perPeer = std::max<std::uint64_t>(1, (capacity + 3) / 4);
  shape.ownReserve = capacity >= 2 ? std::max<std::uint64_t>(1, capacity / 8) : 0;
  shape.perRelay = std::max(shape.perPeer, capacity / 2);
  return shape;
}

void FairShareLimit::Reshape(Shape shape) {
  const std::lock_guard<std::mutex> hold(lock_);
  shape_ = shape;
}

FairShareLimit::Shape FairShareLimit::GetShape() const {
  const std::lock_guard<std::mutex> hold(lock_);
  return shape_;
}

std::uint64_t FairShareLimit::InUse() const {
  const std::lock_guard<std::mutex> hold(lock_);
  return strangers_ + relays_ + own_;
}

std::uint64_t FairShareLimit::HeldByStrangers() const {
  const std::lock_guard<std::mutex> hold(lock_);
  return strangers_;
}

std::uint64_t FairShareLimit::HeldByPeer(const IPAddress& address) const {
  const std::lock_guard<std::mutex> hold(lock_);
  return PeerHeldLocked(FairSharePeerKey::Of(address));
}

std::uint64_t FairShareLimit::WaitingOf(const IPAddress& address) const {
  const std::lock_guard<std::mutex> hold(lock_);
  const auto found = byPeer_.find(FairSharePeerKey::Of(address));
  return found == byPeer_.end() ? 0 : found->second.waitingStranger + found->second.waitingRelay;
}

std::uint64_t FairShareLimit::Reclaimable() const {
  const std::lock_guard<std::mutex> hold(lock_);
  return reclaimable_;
}

std::uint64_t FairShareLimit::Reclaims() const {
  const std::lock_guard<std::mutex> hold(lock_);
  return reclaims_;
}

namespace {

// Whether `amount` more fits under `bound` beside `held` (held may already
// be past a bound a reshape lowered).
bool Fits(std::uint64_t held, std::uint64_t amount, std::uint64_t bound) {
  return held <= bound && amount <= bound - held;
}

std::uint64_t Room(std::uint64_t capacity, std::uint64_t reserve) {
  return capacity > reserve ? capacity - reserve : 0;
}

std::uint64_t& Counted(std::uint64_t& stranger, std::uint64_t& relay, std::uint64_t& own, PeerRank rank) {
  return rank == PeerRank::Own ? own : rank == PeerRank::RelayBelow ? relay : stranger;
}

}  // namespace

std::uint64_t FairShareLimit::Shape::PartOf(PeerRank rank) const noexcept {
  switch (rank) {
    case PeerRank::Own:
      return capacity;
    case PeerRank::RelayBelow:
      return std::max(perRelay, perPeer);
    default:
      return perPeer;
  }
}

std::uint64_t FairShareLimit::Shape::RoomOf(PeerRank rank) const noexcept {
  switch (rank) {
    case PeerRank::Own:
      return capacity;
    case PeerRank::RelayBelow:
      return Room(capacity, ownReserve);
    default:
      return Room(capacity, treeReserve);
  }
}

std::uint64_t FairShareLimit::PeerHeldLocked(const FairSharePeerKey& key) const noexcept {
  const auto found = byPeer_.find(key);
  return found == byPeer_.end() ? 0 : found->second.asStranger + found->second.asRelay;
}

FairShareLimit::Shortage FairShareLimit::Check(const FairSharePeerKey& key, std::uint64_t amount, PeerRank rank,
                                               bool parted) const noexcept {
  const std::uint64_t total = strangers_ + relays_ + own_;
  if (rank == PeerRank::Own) return Fits(total, amount, shape_.capacity) ? Shortage::None : Shortage::Capacity;
  // A peer at its own part makes no room from others: it waits on itself.
  if (parted && !Fits(PeerHeldLocked(key), amount, shape_.PartOf(rank))) return Shortage::Part;
  if (rank == PeerRank::Stranger && !Fits(strangers_, amount, shape_.RoomOf(PeerRank::Stranger))) {
    return Shortage::Strangers;
  }
  if (!Fits(strangers_ + relays_, amount, shape_.RoomOf(PeerRank::RelayBelow))) return Shortage::Shared;
  if (!Fits(total, amount, shape_.capacity)) return Shortage::Capacity;
  return Shortage::None;
}

FairShareLimit::Peer& FairShareLimit::PeerOf(const FairShareHold& hold) {
  const auto found = byPeer_.find(hold.key_);
  if (found != byPeer_.end()) return found->second;
  Peer& peer = byPeer_[hold.key_];
  peer.key = hold.key_;
  peer.address = hold.who_.Address();
  return peer;
}

void FairShareLimit::JudgeLocked(FairShareHold& hold, Peer& peer, std::unique_lock<std::mutex>& lock) {
  // Judged before anything of it is reclaimed: this machine or the parent
  // may have come in unjudged, as strangers do.
  const PeerJudge* judge = hold.who_.Judge();
  if (judge == nullptr) {
    SetKnown(peer, PeerRank::Stranger);
    return;
  }
  const FairSharePeerKey key = peer.key;
  const IPAddress address = peer.address;
  // Outside the lock: the judge may take locks of its own.
  lock.unlock();
  PeerRank judged = PeerRank::Stranger;
  try {
    judged = judge->Rank(address);
  } catch (...) {
    judged = PeerRank::Stranger;
  }
  lock.lock();
  const auto found = byPeer_.find(key);
  if (found != byPeer_.end() && found->second.known == 0) SetKnown(found->second, judged);
}

FairShareLimit::Step FairShareLimit::MakeRoom(FairShareHold& hold, PeerRank rank, Shortage shortage,
                                              std::uint64_t amount, std::unique_lock<std::mutex>& lock) {
  if (amount == 0) return Step::None;
  // Short of the strangers' room, only a stranger's work frees any.
  const bool strangersOnly = shortage == Shortage::Strangers;
  // What the newcomer's peer holds waiting, as the room it is short of
  // counts it; what it holds at full speed (a document whose body is in,
  // its tree being built) makes nobody wait, and does not count against
  // it. This machine and the parent take from whoever holds most.
  std::uint64_t newcomerWaits = 0;
  if (rank != PeerRank::Own) {
    const auto newcomer = byPeer_.find(hold.key_);
    if (newcomer != byPeer_.end()) {
      newcomerWaits = newcomer->second.waitingStranger + (strangersOnly ? 0 : newcomer->second.waitingRelay);
    }
  }
  const WaitList waitingList = strangersOnly ? StrangersWaiting : AllWaiting;
  const WaitList stalledList = strangersOnly ? StrangersStalled : AllStalled;
  Peer* from = nullptr;
  FairShareHold* victim = nullptr;
  if (!heaps_[waitingList].empty()) {
    // Of the peer holding most, its stalled work goes first (an idle
    // connection, a child's post past its time: ending it loses nothing),
    // the one stalled longest; then its work under way, the one gone
    // longest without progress. A paused download outlives its address's
    // idle connections.
    Peer& top = *heaps_[waitingList].front();
    FairShareHold* chosen = top.waiting[stalledList].oldest;
    if (chosen == nullptr) chosen = top.waiting[waitingList].oldest;
    const std::uint64_t most = top.heapKey[waitingList];
    const std::uint64_t freed =
        std::min(most, chosen->linkedStranger_ + (strangersOnly ? 0 : chosen->linkedRelay_));
    // Taken only where that peer still holds at least what the newcomer's
    // will hold after the take (for holds of one: two more than it holds
    // now). A take never turns the two peers' order, so the one taken from
    // never takes back in turn: peers holding one each keep their places,
    // peers holding as much never take from one another, and in bytes a
    // peer behind by less than the body it would end is refused. A peer
    // never takes its own work (it holds as much). Written so that nothing
    // overflows: an amount may be near 2^64.
    const std::uint64_t left = most - freed;
    if (rank == PeerRank::Own || (amount <= left && newcomerWaits <= left - amount)) {
      from = &top;
      victim = chosen;
    }
  }
  if (from == nullptr) {
    // Stalled work loses nothing when it is ended: it makes way for a
    // newcomer whose peer holds less waiting, from the peer holding most
    // among those with stalled work, the one stalled longest first. A peer
    // holding more does not churn through others' idle connections.
    if (heaps_[stalledList].empty()) return Step::None;
    Peer& top = *heaps_[stalledList].front();
    if (rank != PeerRank::Own && top.heapKey[stalledList] <= newcomerWaits) return Step::None;
    from = &top;
    victim = top.waiting[stalledList].oldest;
  }
  if (from->known == 0) {
    // Judged before anything of it is reclaimed: this machine or the
    // parent may have come in unjudged, as strangers do.
    JudgeLocked(hold, *from, lock);
    return Step::Judged;
  }
  Reclaim(*victim);
  return Step::Reclaimed;
}

bool FairShareLimit::Take(FairShareHold& hold, std::uint64_t amount, PeerRank rank, bool reclaim,
                          std::unique_lock<std::mutex>& lock) {
  for (;;) {
    if (hold.reclaimed_) return false;
    const Shortage shortage = Check(hold.key_, amount, rank, hold.parted_);
    if (shortage == Shortage::None) break;
    if (!reclaim || shortage == Shortage::Part) return false;
    // Each step reclaims a hold, judges a peer or takes this machine's
    // stalled work off the list: the loop ends.
    if (MakeRoom(hold, rank, shortage, amount, lock) == Step::None) return false;
  }
  CountLocked(hold, amount, rank);
  Sync(hold);
  return true;
}

void FairShareLimit::CountLocked(FairShareHold& hold, std::uint64_t amount, PeerRank rank) {
  Counted(strangers_, relays_, own_, rank) += amount;
  Counted(hold.asStranger_, hold.asRelay_, hold.asOwn_, rank) += amount;
  if (rank != PeerRank::Own && hold.parted_ && amount > 0) {
    Peer& peer = PeerOf(hold);
    (rank == PeerRank::RelayBelow ? peer.asRelay : peer.asStranger) += amount;
    if (rank == PeerRank::RelayBelow) SetKnown(peer, PeerRank::RelayBelow);
  } else if (rank == PeerRank::Own) {
    const auto found = byPeer_.find(hold.key_);
    if (found != byPeer_.end()) SetKnown(found->second, PeerRank::Own);
  }
}

void FairShareLimit::GiveLocked(FairShareHold& hold, std::uint64_t amount, PeerRank rank) noexcept {
  std::uint64_t& held = Counted(hold.asStranger_, hold.asRelay_, hold.asOwn_, rank);
  amount = std::min(amount, held);
  if (amount == 0) return;
  held -= amount;
  std::uint64_t& total = Counted(strangers_, relays_, own_, rank);
  total -= std::min(amount, total);
  if (hold.parted_ && rank != PeerRank::Own) {
    const auto found = byPeer_.find(hold.key_);
    if (found != byPeer_.end()) {
      std::uint64_t& parted = rank == PeerRank::RelayBelow ? found->second.asRelay : found->second.asStranger;
      parted -= std::min(amount, parted);
    }
  }
}

void FairShareLimit::RepartLocked(FairShareHold& hold, std::uint64_t amount, PeerRank rank, bool parted) {
  if (amount == 0 || rank == PeerRank::Own) return;
  if (parted) {
    Peer& peer = PeerOf(hold);
    (rank == PeerRank::RelayBelow ? peer.asRelay : peer.asStranger) += amount;
    return;
  }
  const auto found = byPeer_.find(hold.key_);
  if (found == byPeer_.end()) return;
  std::uint64_t& held = rank == PeerRank::RelayBelow ? found->second.asRelay : found->second.asStranger;
  held -= std::min(amount, held);
}

void FairShareLimit::Link(Peer& peer, FairShareHold& hold, WaitList list) noexcept {
  HoldList& on = peer.waiting[list];
  FairShareHold::Link& link = hold.links_[list];
  link.older = on.newest;
  link.newer = nullptr;
  (on.newest != nullptr ? on.newest->links_[list].newer : on.oldest) = &hold;
  on.newest = &hold;
  link.in = true;
}

void FairShareLimit::Unlink(Peer& peer, FairShareHold& hold, WaitList list) noexcept {
  HoldList& on = peer.waiting[list];
  FairShareHold::Link& link = hold.links_[list];
  (link.older != nullptr ? link.older->links_[list].newer : on.oldest) = link.newer;
  (link.newer != nullptr ? link.newer->links_[list].older : on.newest) = link.older;
  link.older = link.newer = nullptr;
  link.in = false;
}

void FairShareLimit::Sync(FairShareHold& hold, bool progressed) noexcept {
  const bool waiting = hold.reclaimer_ != nullptr &&
                       (hold.parted_ || hold.waitsIn_ == FairShareWaitsIn::PartOrRooms) && !hold.reclaimed_ &&
                       hold.asOwn_ == 0 && hold.asStranger_ + hold.asRelay_ > 0;
  // A linked hold's peer is kept while it is linked. A hold that comes to
  // wait outside its part may be the first its peer holds waiting or parted:
  // the peer's record is made for it.
  const auto found = byPeer_.find(hold.key_);
  if (found == byPeer_.end() && !waiting) return;
  Peer* record = nullptr;
  try {
    record = found != byPeer_.end() ? &found->second : &PeerOf(hold);
  } catch (...) {
    // No room for the record: the hold stays off the lists, its owner's.
    return;
  }
  Peer& peer = *record;
  const bool stalled = waiting && hold.how_ == FairShareWaiting::Stalled;
  const std::uint64_t stranger = waiting ? hold.asStranger_ : 0;
  const std::uint64_t relay = waiting ? hold.asRelay_ : 0;
  const bool want[WaitLists] = {stranger > 0, waiting, stalled && stranger > 0, stalled};
  bool joins = false;
  bool leaves = false;
  for (int list = 0; list < WaitLists; ++list) {
    joins = joins || (want[list] && !hold.links_[list].in);
    leaves = leaves || (!want[list] && hold.links_[list].in);
  }
  const bool grew = stranger > hold.linkedStranger_ || relay > hold.linkedRelay_;
  const bool moves = waiting && (progressed || joins || grew);
  if (!moves && !leaves && stranger == hold.linkedStranger_ && relay == hold.linkedRelay_) return;
  peer.waitingStranger = peer.waitingStranger - hold.linkedStranger_ + stranger;
  peer.waitingRelay = peer.waitingRelay - hold.linkedRelay_ + relay;
  hold.linkedStranger_ = stranger;
  hold.linkedRelay_ = relay;
  // Coming to wait, holding more (bytes of its peer arrived) and progress
  // make it the newest on every list it is on; leaving a list moves nothing
  // else.
  for (int list = 0; list < WaitLists; ++list) {
    if (hold.links_[list].in && (!want[list] || moves)) Unlink(peer, hold, static_cast<WaitList>(list));
  }
  if (moves) {
    hold.stamp_ = ++stamps_;
    for (int list = 0; list < WaitLists; ++list) {
      if (want[list]) Link(peer, hold, static_cast<WaitList>(list));
    }
  }
  HeapUpdate(peer);
}

void FairShareLimit::Reclaim(FairShareHold& hold) noexcept {
  const FairSharePeerKey key = hold.key_;
  for (const PeerRank rank : {PeerRank::Own, PeerRank::RelayBelow, PeerRank::Stranger}) {
    GiveLocked(hold, Counted(hold.asStranger_, hold.asRelay_, hold.asOwn_, rank), rank);
  }
  hold.reclaimed_ = true;
  Sync(hold);
  ++reclaims_;
  if (hold.reclaimer_ != nullptr) hold.reclaimer_->Reclaim(*this);
  EraseIfEmpty(key);
}

void FairShareLimit::SetKnown(Peer& peer, PeerRank rank) noexcept {
  // Only ever raised: what one hold of a peer was judged, the peer is.
  if (static_cast<std::int8_t>(rank) <= peer.known) return;
  peer.known = static_cast<std::int8_t>(rank);
  HeapUpdate(peer);
}

void FairShareLimit::EraseIfEmpty(const FairSharePeerKey& key) noexcept {
  const auto found = byPeer_.find(key);
  if (found == byPeer_.end()) return;
  Peer& peer = found->second;
  if (peer.asStranger != 0 || peer.asRelay != 0 || peer.waiting[AllWaiting].oldest != nullptr) return;
  peer.waitingStranger = peer.waitingRelay = 0;
  HeapUpdate(peer);
  byPeer_.erase(found);
}

void FairShareLimit::HeapUpdate(Peer& peer) noexcept {
  for (int heap = 0; heap < WaitLists; ++heap) HeapUpdate(peer, static_cast<WaitList>(heap));
}

void FairShareLimit::HeapUpdate(Peer& peer, WaitList heap) noexcept {
  // This machine's and the parent's work is never reclaimed. A relay's
  // work counted as a stranger's (taken before it was judged) holds the
  // strangers' room, and frees it when reclaimed. A peer is on a heap while
  // its list of it is not empty, by what it holds waiting as the list
  // counts it.
  std::uint64_t key = 0;
  if (peer.known != static_cast<std::int8_t>(PeerRank::Own) && peer.waiting[heap].oldest != nullptr) {
    key = heap == StrangersWaiting || heap == StrangersStalled ? peer.waitingStranger
                                                                : peer.waitingStranger + peer.waitingRelay;
  }
  const std::uint64_t before = peer.heapKey[heap];
  if (heap == AllWaiting) reclaimable_ = reclaimable_ - before + key;
  peer.heapKey[heap] = key;
  std::vector<Peer*>& entries = heaps_[heap];
  std::size_t at = peer.slot[heap];
  if (key == 0) {
    if (at == NotInHeap) return;
    const std::size_t last = entries.size() - 1;
    if (at != last) HeapSwap(heap, at, last);
    entries.pop_back();
    peer.slot[heap] = NotInHeap;
    if (at < entries.size()) {
      HeapUp(heap, at);
      HeapDown(heap, at);
    }
    return;
  }
  if (at == NotInHeap) {
    // The vector holds at most one place per peer holding something; its
    // growth is the only allocation, and is kept across peers.
    try {
      entries.push_back(&peer);
    } catch (...) {
      // Without a place the peer is only not found as holding most.
      peer.heapKey[heap] = 0;
      if (heap == AllWaiting) reclaimable_ -= key;
      return;
    }
    at = entries.size() - 1;
    peer.slot[heap] = at;
    HeapUp(heap, at);
    return;
  }
  // What it holds, or how long its oldest work has waited, changed: it
  // moves whichever way that takes it.
  HeapUp(heap, at);
  HeapDown(heap, peer.slot[heap]);
}

bool FairShareLimit::Above(const Peer& a, const Peer& b, WaitList heap) noexcept {
  if (a.heapKey[heap] != b.heapKey[heap]) return a.heapKey[heap] > b.heapKey[heap];
  // Between peers holding as much, the work that has gone longest without
  // progress goes first: it is the likeliest never to go on, and the work
  // that just went on (a request about to be answered) is spared.
  const FairShareHold* aOldest = a.waiting[heap].oldest;
  const FairShareHold* bOldest = b.waiting[heap].oldest;
  return (aOldest != nullptr ? aOldest->stamp_ : 0) < (bOldest != nullptr ? bOldest->stamp_ : 0);
}

void FairShareLimit::HeapSwap(WaitList heap, std::size_t a, std::size_t b) noexcept {
  std::vector<Peer*>& entries = heaps_[heap];
  std::swap(entries[a], entries[b]);
  entries[a]->slot[heap] = a;
  entries[b]->slot[heap] = b;
}

void FairShareLimit::HeapUp(WaitList heap, std::size_t at) noexcept {
  std::vector<Peer*>& entries = heaps_[heap];
  while (at > 0) {
    const std::size_t parent = (at - 1) / 2;
    if (!Above(*entries[at], *entries[parent], heap)) return;
    HeapSwap(heap, at, parent);
    at = parent;
  }
}

void FairShareLimit::HeapDown(WaitList heap, std::size_t at) noexcept {
  std::vector<Peer*>& entries = heaps_[heap];
  for (;;) {
    const std::size_t left = 2 * at + 1;
    if (left >= entries.size()) return;
    std::size_t larger = left;
    if (left + 1 < entries.size() && Above(*entries[left + 1], *entries[left], heap)) {
      larger = left + 1;
    }
    if (!Above(*entries[larger], *entries[at], heap)) return;
    HeapSwap(heap, at, larger);
    at = larger;
  }
}

FairShareHold::FairShareHold(FairShareLimit& limit, const PeerStanding& who, bool parted)
    : limit_(limit), who_(who), key_(who.PartKey()), parted_(parted) {}

FairShareHold::~FairShareHold() {
  GiveAll();
  SetReclaimable(nullptr);
}

bool FairShareHold::TryTake(std::uint64_t amount) {
  std::unique_lock<std::mutex> lock(limit_.lock_);
  // A peer whose rank is known takes at once in it; the others first as a
  // stranger, so the common take costs no judgement.
  const bool judged = who_.IsJudged();
  if (limit_.Take(*this, amount, who_.KnownRank(), judged, lock)) return true;
  if (judged || reclaimed_) return false;
  // Judged outside the limit's lock: the judge may take locks of its own.
  lock.unlock();
  const PeerRank rank = who_.Rank();
  lock.lock();
  return limit_.Take(*this, amount, rank, true, lock);
}

void FairShareHold::Give(std::uint64_t amount) noexcept {
  const std::lock_guard<std::mutex> lock(limit_.lock_);
  // Back in the reverse order of taking: a hold takes in its rank only once
  // its stranger's room is used up.
  for (const PeerRank rank : {PeerRank::Own, PeerRank::RelayBelow, PeerRank::Stranger}) {
    const std::uint64_t held = Counted(asStranger_, asRelay_, asOwn_, rank);
    const std::uint64_t back = std::min(amount, held);
    limit_.GiveLocked(*this, back, rank);
    amount -= back;
  }
  limit_.Sync(*this);
  limit_.EraseIfEmpty(key_);
}

void FairShareHold::GiveAll() noexcept { Give(static_cast<std::uint64_t>(-1)); }

std::uint64_t FairShareHold::Held() const noexcept {
  const std::lock_guard<std::mutex> lock(limit_.lock_);
  return asStranger_ + asRelay_ + asOwn_;
}

PeerRank FairShareHold::CountedAs() const noexcept {
  const std::lock_guard<std::mutex> lock(limit_.lock_);
  return asOwn_ > 0 ? PeerRank::Own : asRelay_ > 0 ? PeerRank::RelayBelow : PeerRank::Stranger;
}

bool FairShareHold::Reclaimed() const noexcept {
  const std::lock_guard<std::mutex> lock(limit_.lock_);
  return reclaimed_;
}

bool FairShareHold::ReclaimOne() {
  std::unique_lock<std::mutex> lock(limit_.lock_);
  for (;;) {
    if (reclaimed_) return false;
    switch (limit_.MakeRoom(*this, who_.KnownRank(), FairShareLimit::Shortage::Capacity, 1, lock)) {
      case FairShareLimit::Step::Reclaimed:
        return true;
      case FairShareLimit::Step::None:
        return false;
      default:
        break;
    }
  }
}

void FairShareHold::SetReclaimable(FairShareReclaimer* reclaimer, FairShareWaiting how, FairShareWaitsIn in) noexcept {
  // Only the owner writes them, so the owner reads them without the lock.
  if (reclaimer == reclaimer_ && how == how_ && in == waitsIn_) return;
  const std::lock_guard<std::mutex> lock(limit_.lock_);
  reclaimer_ = reclaimer;
  how_ = how;
  waitsIn_ = in;
  limit_.Sync(*this);
  // A hold that waited outside its part may have been all its peer's
  // record held.
  limit_.EraseIfEmpty(key_);
}

void FairShareHold::Progressed() noexcept {
  // Only a waiting hold has a place to move: the owner's reader of the
  // flag, the owner, wrote it last or saw a reclaim's write under the lock.
  if (reclaimer_ == nullptr || (!parted_ && waitsIn_ == FairShareWaitsIn::Part)) return;
  const std::lock_guard<std::mutex> lock(limit_.lock_);
  if (links_[FairShareLimit::AllWaiting].in) limit_.Sync(*this, true);
}

void FairShareHold::SetParted(bool parted) noexcept {
  // Only the owner writes it, so the owner reads it without the lock.
  if (parted == parted_) return;
  const std::lock_guard<std::mutex> lock(limit_.lock_);
  try {
    limit_.RepartLocked(*this, asStranger_, PeerRank::Stranger, parted);
    limit_.RepartLocked(*this, asRelay_, PeerRank::RelayBelow, parted);
  } catch (...) {
    // No room for the peer's record: it stays out of the part.
    return;
  }
  parted_ = parted;
  limit_.Sync(*this);
  limit_.EraseIfEmpty(key_);
}

bool FairShareHold::TryPart() {
  if (parted_) return true;
  // A connection admitted as a stranger's without judgement (the common
  // take) is judged before the stranger's part refuses it: a relay below
  // keeps its own part, this machine and the parent keep all they hold.
  bool fits = PartAs(who_.KnownRank());
  if (!fits && !who_.IsJudged()) {
    // Judged outside the limit's lock: the judge may take locks of its own.
    const PeerRank rank = who_.Rank();
    fits = rank != PeerRank::Stranger && PartAs(rank);
  }
  return fits;
}

bool FairShareHold::PartAs(PeerRank rank) {
  const std::lock_guard<std::mutex> lock(limit_.lock_);
  if (reclaimed_) return false;
  if (rank != PeerRank::Own &&
      !Fits(limit_.PeerHeldLocked(key_), asStranger_ + asRelay_, limit_.shape_.PartOf(rank))) {
    return false;
  }
  limit_.RepartLocked(*this, asStranger_, PeerRank::Stranger, true);
  limit_.RepartLocked(*this, asRelay_, PeerRank::RelayBelow, true);
  parted_ = true;
  limit_.Sync(*this);
  return true;
}

bool FairShareHold::PeerAtPart() const {
  const PeerRank rank = who_.KnownRank();
  if (rank == PeerRank::Own) return false;
  const std::lock_guard<std::mutex> lock(limit_.lock_);
  return limit_.PeerHeldLocked(key_) >= limit_.shape_.PartOf(rank);
}

void FairShareHold::Rerank() {
  // Judged outside the limit's lock: the judge may take locks of its own.
  const PeerRank rank = who_.Rank();
  if (rank == PeerRank::Stranger) return;
  const std::lock_guard<std::mutex> lock(limit_.lock_);
  if (reclaimed_ || asStranger_ == 0) return;
  const std::uint64_t moved = asStranger_;
  limit_.GiveLocked(*this, moved, PeerRank::Stranger);
  // Parted, what it held as a stranger's was in its peer's record, which
  // stays until EraseIfEmpty: counting it again allocates nothing.
  limit_.CountLocked(*this, moved, rank);
  limit_.Sync(*this);
  limit_.EraseIfEmpty(key_);
}
