#include "foundation/net/FairShares.h"

#include <algorithm>

PeerStanding::PeerStanding(const PeerStanding& other)
    : address_(other.address_), judge_(other.judge_), verdict_(other.verdict_.load(std::memory_order_acquire)) {}

PeerStanding& PeerStanding::operator=(const PeerStanding& other) {
  address_ = other.address_;
  judge_ = other.judge_;
  verdict_.store(other.verdict_.load(std::memory_order_acquire), std::memory_order_release);
  return *this;
}

PeerStanding PeerStanding::Judged(const IPAddress& address, PeerRank rank) {
  PeerStanding standing(address, nullptr);
  standing.verdict_.store(static_cast<std::int8_t>(rank), std::memory_order_release);
  return standing;
}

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
  const auto found = byPeer_.find(FairSharePeerKey::Of(address));
  return found == byPeer_.end() ? 0 : found->second.asStranger + found->second.asRelay;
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

bool FairShareLimit::TryTake(const FairSharePeerKey& key, std::uint64_t amount, PeerRank rank, bool parted) {
  const std::lock_guard<std::mutex> hold(lock_);
  if (!Fits(strangers_ + relays_ + own_, amount, shape_.capacity)) return false;
  if (rank == PeerRank::Own) {
    own_ += amount;
    return true;
  }
  if (!Fits(strangers_ + relays_, amount, shape_.RoomOf(PeerRank::RelayBelow))) return false;
  const auto found = byPeer_.find(key);
  const std::uint64_t peerHeld = found == byPeer_.end() ? 0 : found->second.asStranger + found->second.asRelay;
  const bool relay = rank == PeerRank::RelayBelow;
  if (!relay && !Fits(strangers_, amount, shape_.RoomOf(PeerRank::Stranger))) return false;
  if (parted && !Fits(peerHeld, amount, shape_.PartOf(rank))) return false;
  (relay ? relays_ : strangers_) += amount;
  if (parted && amount > 0) {
    PeerHeld& held = found == byPeer_.end() ? byPeer_[key] : found->second;
    (relay ? held.asRelay : held.asStranger) += amount;
  }
  return true;
}

void FairShareLimit::Give(const FairSharePeerKey& key, std::uint64_t amount, PeerRank rank, bool parted) noexcept {
  if (amount == 0) return;
  const std::lock_guard<std::mutex> hold(lock_);
  std::uint64_t& total = rank == PeerRank::Own ? own_ : rank == PeerRank::RelayBelow ? relays_ : strangers_;
  total -= std::min(amount, total);
  if (parted && rank != PeerRank::Own) Repart(key, amount, rank, false);
}

void FairShareLimit::Repart(const FairSharePeerKey& key, std::uint64_t amount, PeerRank rank, bool parted) noexcept {
  // Called with the lock held (Give) or through the hold, which takes it.
  if (amount == 0 || rank == PeerRank::Own) return;
  if (parted) {
    PeerHeld& held = byPeer_[key];
    (rank == PeerRank::RelayBelow ? held.asRelay : held.asStranger) += amount;
    return;
  }
  const auto found = byPeer_.find(key);
  if (found == byPeer_.end()) return;
  std::uint64_t& held = rank == PeerRank::RelayBelow ? found->second.asRelay : found->second.asStranger;
  held -= std::min(amount, held);
  if (found->second.asStranger == 0 && found->second.asRelay == 0) byPeer_.erase(found);
}

std::uint64_t FairShareLimit::PeerHeldLocked(const FairSharePeerKey& key) const noexcept {
  const auto found = byPeer_.find(key);
  return found == byPeer_.end() ? 0 : found->second.asStranger + found->second.asRelay;
}

bool FairShareLimit::AtPart(const FairSharePeerKey& key, PeerRank rank) const {
  if (rank == PeerRank::Own) return false;
  const std::lock_guard<std::mutex> hold(lock_);
  return PeerHeldLocked(key) >= shape_.PartOf(rank);
}

FairShareHold::FairShareHold(FairShareLimit& limit, const PeerStanding& who, bool parted)
    : limit_(limit), who_(who), key_(FairSharePeerKey::Of(who.Address())), parted_(parted) {}

bool FairShareHold::TryTake(std::uint64_t amount) {
  // A peer whose rank is known takes at once in it; the others first as a
  // stranger, so the common take costs no judgement.
  PeerRank rank = who_.KnownRank();
  bool taken = limit_.TryTake(key_, amount, rank, parted_);
  // Judged outside the limit's lock: the judge may take locks of its own.
  if (!taken && !who_.IsJudged()) {
    rank = who_.Rank();
    if (rank != PeerRank::Stranger) taken = limit_.TryTake(key_, amount, rank, parted_);
  }
  if (!taken) return false;
  (rank == PeerRank::Own ? asOwn_ : rank == PeerRank::RelayBelow ? asRelay_ : asStranger_) += amount;
  return true;
}

void FairShareHold::Give(std::uint64_t amount) noexcept {
  // Back in the reverse order of taking: a hold takes in its rank only once
  // its stranger's room is used up.
  for (const PeerRank rank : {PeerRank::Own, PeerRank::RelayBelow, PeerRank::Stranger}) {
    std::uint64_t& held = rank == PeerRank::Own ? asOwn_ : rank == PeerRank::RelayBelow ? asRelay_ : asStranger_;
    const std::uint64_t back = std::min(amount, held);
    limit_.Give(key_, back, rank, parted_);
    held -= back;
    amount -= back;
  }
}

void FairShareHold::SetParted(bool parted) noexcept {
  if (parted == parted_) return;
  {
    const std::lock_guard<std::mutex> hold(limit_.lock_);
    limit_.Repart(key_, asStranger_, PeerRank::Stranger, parted);
    limit_.Repart(key_, asRelay_, PeerRank::RelayBelow, parted);
  }
  parted_ = parted;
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
  if (fits) parted_ = true;
  return fits;
}

bool FairShareHold::PartAs(PeerRank rank) {
  const std::lock_guard<std::mutex> hold(limit_.lock_);
  if (rank != PeerRank::Own &&
      !Fits(limit_.PeerHeldLocked(key_), asStranger_ + asRelay_, limit_.shape_.PartOf(rank))) {
    return false;
  }
  limit_.Repart(key_, asStranger_, PeerRank::Stranger, true);
  limit_.Repart(key_, asRelay_, PeerRank::RelayBelow, true);
  return true;
}

bool FairShareHold::PeerAtPart() const { return limit_.AtPart(key_, who_.KnownRank()); }
