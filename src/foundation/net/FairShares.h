#pragma once
// Limits that requests share, parted fairly among the peers that take from
// them.
//
// A bound taken first come, first served is one a single stranger can take
// whole: it opens as many requests as the bound allows, sends a byte now and
// then, and the tree's own traffic (the parent's news, the statuses of the
// relays below) is refused for as long as it goes on. So every limit that
// requests share (the JSON memory budget, a plug-in's threads, the server's
// connections, a tunnel's streams) is a FairShareLimit:
// - a taker takes what it holds now (bytes received or built, a thread
//   running), never what a header says it will need;
// - one peer holds at most `perPeer` of it; a peer is an IPv4 address or an
//   IPv6 /64, the block one host is usually given, so that rotating through
//   the addresses of one's own block gains nothing;
// - strangers together hold at most `capacity - treeReserve`: the rest is
//   kept for the tree's own traffic, which no stranger can take;
// - the tree's own traffic takes from the whole capacity, without a part per
//   peer (the parent's one large notification may need most of a budget).
//
// Who is of the tree is asked of a PeerJudge, and only when a take would be
// refused as a stranger's: the common take costs no judgement.
//
//   FairShareLimit threads({.capacity = 250, .treeReserve = 62, .perPeer = 62});
//   FairShareHold hold(threads, request->standing);
//   if (!hold.TryTake(1)) return Busy();   // given back when `hold` ends
#include <atomic>
#include <cstdint>
#include <mutex>
#include <unordered_map>

#include "foundation/net/IPAddress.h"

// Tells the tree's own peers from strangers: this machine, the parent (and
// the relays above it), the relays registered below.
class PeerJudge {
 public:
  virtual ~PeerJudge() = default;
  // Called on any thread, the server's among them: answers from memory and
  // never waits on the network or a disk.
  virtual bool IsTree(const IPAddress& address) const = 0;
};

// One request's (or connection's) peer as the shared limits see it: the
// address that counts (the connection's own peer, or for a tunnel stream
// the tunnel's far end; never an address a header names), judged at most
// once. Copies carry the verdict judged so far.
class PeerStanding {
 public:
  // A stranger at 0.0.0.0, judged by nobody.
  PeerStanding() = default;
  PeerStanding(const IPAddress& address, const PeerJudge* judge) : address_(address), judge_(judge) {}
  PeerStanding(const PeerStanding& other);
  PeerStanding& operator=(const PeerStanding& other);

  // A standing whose verdict is given, not judged.
  static PeerStanding Judged(const IPAddress& address, bool tree);

  const IPAddress& Address() const { return address_; }
  // Asks the judge on first use; without a judge, a stranger.
  bool IsTree() const;
  // The verdict when it was judged already, without judging.
  bool KnownTree() const { return verdict_.load(std::memory_order_acquire) == Tree; }

 private:
  static constexpr std::int8_t Unjudged = 0;
  static constexpr std::int8_t Stranger = 1;
  static constexpr std::int8_t Tree = 2;

  IPAddress address_;
  const PeerJudge* judge_ = nullptr;
  mutable std::atomic<std::int8_t> verdict_{Unjudged};
};

// The 16 bytes that key a peer's part: an IPv4 address whole, an IPv6
// address's /64 (zone dropped).
struct FairSharePeerKey {
  std::uint64_t high = 0;
  std::uint64_t low = 0;
  static FairSharePeerKey Of(const IPAddress& address);
  bool operator==(const FairSharePeerKey&) const = default;
};

struct FairSharePeerKeyHash {
  std::size_t operator()(const FairSharePeerKey& key) const noexcept {
    return static_cast<std::size_t>(key.high * 0x9E3779B97F4A7C15ull ^ key.low);
  }
};

class FairShareLimit {
 public:
  struct Shape {
    std::uint64_t capacity = 0;
    // Kept for the tree: strangers together hold at most capacity minus this.
    std::uint64_t treeReserve = 0;
    // The most one stranger peer holds.
    std::uint64_t perPeer = 0;
  };

  // The usual parting of a limit: a quarter kept for the tree and a quarter
  // the most one stranger peer holds, at least one unit each where the
  // capacity allows; a capacity of one is everybody's.
  static Shape QuarterShape(std::uint64_t capacity);

  explicit FairShareLimit(Shape shape) : shape_(shape) {}
  FairShareLimit(const FairShareLimit&) = delete;
  FairShareLimit& operator=(const FairShareLimit&) = delete;

  // Changes the parting; what is held stays held (a smaller capacity only
  // refuses new takes until enough is given back).
  void Reshape(Shape shape);
  Shape GetShape() const;

  std::uint64_t InUse() const;
  std::uint64_t HeldByStrangers() const;
  // What strangers at the address (its /64 for IPv6) hold.
  std::uint64_t HeldByPeer(const IPAddress& address) const;

 private:
  friend class FairShareHold;

  // The take's outcome: refused, taken as a stranger's, or as the tree's.
  enum class Taken { No, AsStranger, AsTree };
  Taken TryTake(const FairSharePeerKey& key, std::uint64_t amount, bool tree);
  void GiveStranger(const FairSharePeerKey& key, std::uint64_t amount) noexcept;
  void GiveTree(std::uint64_t amount) noexcept;

  mutable std::mutex lock_;
  Shape shape_;
  std::uint64_t strangers_ = 0;
  std::uint64_t tree_ = 0;
  std::unordered_map<FairSharePeerKey, std::uint64_t, FairSharePeerKeyHash> byPeer_;
};

// What one taker holds of a limit, given back when it ends. Belongs to one
// thread at a time; the limit outlives it.
class FairShareHold {
 public:
  FairShareHold(FairShareLimit& limit, const PeerStanding& who);
  ~FairShareHold() { GiveAll(); }
  FairShareHold(const FairShareHold&) = delete;
  FairShareHold& operator=(const FairShareHold&) = delete;

  // Takes `amount` more; false takes nothing. A stranger's take that would
  // pass its part or the strangers' room asks the judge whether the taker
  // is of the tree, and takes from the whole capacity when it is.
  [[nodiscard]] bool TryTake(std::uint64_t amount);
  // Gives back part of what is held (at most all of it).
  void Give(std::uint64_t amount) noexcept;
  void GiveAll() noexcept { Give(Held()); }
  std::uint64_t Held() const noexcept { return asStranger_ + asTree_; }
  const PeerStanding& Standing() const { return who_; }

 private:
  FairShareLimit& limit_;
  PeerStanding who_;
  FairSharePeerKey key_;
  std::uint64_t asStranger_ = 0;
  std::uint64_t asTree_ = 0;
};
