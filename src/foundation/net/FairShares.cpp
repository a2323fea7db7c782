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

PeerStanding PeerStanding::Judged(const IPAddress& address, bool tree) {
  PeerStanding standing(address, nullptr);
  standing.verdict_.store(tree ? Tree : Stranger, std::memory_order_release);
  return standing;
}

bool PeerStanding::IsTree() const {
  const std::int8_t known = verdict_.load(std::memory_order_acquire);
  if (known != Unjudged) return known == Tree;
  bool tree = false;
  try {
    tree = judge_ != nullptr && judge_->IsTree(address_);
  } catch (...) {
    // A judge that cannot tell leaves the peer a stranger.
  }
  // Two threads may judge at once; both reach the same verdict.
  verdict_.store(tree ? Tree : Stranger, std::memory_order_release);
  return tree;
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
  return strangers_ + tree_;
}

std::uint64_t FairShareLimit::HeldByStrangers() const {
  const std::lock_guard<std::mutex> hold(lock_);
  return strangers_;
}

std::uint64_t FairShareLimit::HeldByPeer(const IPAddress& address) const {
  const std::lock_guard<std::mutex> hold(lock_);
  const auto found = byPeer_.find(FairSharePeerKey::Of(address));
  return found == byPeer_.end() ? 0 : found->second;
}

FairShareLimit::Taken FairShareLimit::TryTake(const FairSharePeerKey& key, std::uint64_t amount, bool tree) {
  const std::lock_guard<std::mutex> hold(lock_);
  const std::uint64_t used = strangers_ + tree_;
  if (used > shape_.capacity || amount > shape_.capacity - used) return Taken::No;
  if (tree) {
    tree_ += amount;
    return Taken::AsTree;
  }
  const std::uint64_t strangerRoom =
      shape_.capacity > shape_.treeReserve ? shape_.capacity - shape_.treeReserve : 0;
  if (strangers_ > strangerRoom || amount > strangerRoom - strangers_) return Taken::No;
  const auto found = byPeer_.find(key);
  const std::uint64_t peerHeld = found == byPeer_.end() ? 0 : found->second;
  if (peerHeld > shape_.perPeer || amount > shape_.perPeer - peerHeld) return Taken::No;
  if (amount == 0) return Taken::AsStranger;
  strangers_ += amount;
  if (found == byPeer_.end()) {
    byPeer_.emplace(key, amount);
  } else {
    found->second += amount;
  }
  return Taken::AsStranger;
}

void FairShareLimit::GiveStranger(const FairSharePeerKey& key, std::uint64_t amount) noexcept {
  if (amount == 0) return;
  const std::lock_guard<std::mutex> hold(lock_);
  strangers_ -= std::min(amount, strangers_);
  const auto found = byPeer_.find(key);
  if (found == byPeer_.end()) return;
  if (found->second <= amount) {
    byPeer_.erase(found);
  } else {
    found->second -= amount;
  }
}

void FairShareLimit::GiveTree(std::uint64_t amount) noexcept {
  if (amount == 0) return;
  const std::lock_guard<std::mutex> hold(lock_);
  tree_ -= std::min(amount, tree_);
}

FairShareHold::FairShareHold(FairShareLimit& limit, const PeerStanding& who)
    : limit_(limit), who_(who), key_(FairSharePeerKey::Of(who.Address())) {}

bool FairShareHold::TryTake(std::uint64_t amount) {
  // A peer known to be of the tree is not judged again, nor counted against
  // the strangers' room.
  FairShareLimit::Taken taken = limit_.TryTake(key_, amount, who_.KnownTree());
  // Judged outside the limit's lock: the judge may take locks of its own.
  if (taken == FairShareLimit::Taken::No && !who_.KnownTree() && who_.IsTree()) {
    taken = limit_.TryTake(key_, amount, true);
  }
  switch (taken) {
    case FairShareLimit::Taken::AsStranger:
      asStranger_ += amount;
      return true;
    case FairShareLimit::Taken::AsTree:
      asTree_ += amount;
      return true;
    default:
      return false;
  }
}

void FairShareHold::Give(std::uint64_t amount) noexcept {
  // Back in the reverse order of taking: a hold takes as the tree's only
  // once its stranger's room is used up.
  const std::uint64_t fromTree = std::min(amount, asTree_);
  limit_.GiveTree(fromTree);
  asTree_ -= fromTree;
  const std::uint64_t fromStranger = std::min(amount - fromTree, asStranger_);
  limit_.GiveStranger(key_, fromStranger);
  asStranger_ -= fromStranger;
}
