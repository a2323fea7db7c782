#pragma once
// IdleConnections: the server's idle kept-alive connections, linked through
// their descriptors in the order they fell idle, all together, per peer
// (FairSharePeerKey) and per rank their connection is counted as (a stranger's,
// a relay's, this machine's). The one that waited longest, a peer's own and
// the oldest counted as a rank are found without a walk of the connections:
// the server looks for them on its own thread whenever a new connection
// needs room, however many are open.
//
//   IdleConnections idle;
//   idle.Add(fd, FairSharePeerKey::Of(peer), hold.CountedAs());  // fell idle
//   const int oldest = idle.OldestOf(FairSharePeerKey::Of(peer));
//   idle.Remove(fd);                             // a byte came, or it closed
#include <array>
#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "foundation/net/FairShares.h"

class IdleConnections {
 public:
  IdleConnections() = default;
  IdleConnections(const IdleConnections&) = delete;
  IdleConnections& operator=(const IdleConnections&) = delete;

  // Links `fd` (not linked yet) as the newest idle connection, of all, of
  // `peer` and of those counted as `counted`.
  void Add(int fd, const FairSharePeerKey& peer, PeerRank counted = PeerRank::Stranger);
  // Unlinks `fd` when it is linked.
  void Remove(int fd) noexcept;
  std::size_t Count() const noexcept { return count_; }
  // The connection that waited longest; -1 when none is idle.
  int Oldest() const noexcept { return all_.oldest; }
  // The one that fell idle next after `fd`; -1 after the newest.
  int Newer(int fd) const noexcept;
  // The peer's connection that waited longest; -1 when it has none idle.
  int OldestOf(const FairSharePeerKey& peer) const noexcept;
  // The connection counted as `counted` that waited longest, and the one of
  // the same count that fell idle next after `fd`; -1 when there is none.
  int OldestCountedAs(PeerRank counted) const noexcept;
  int NewerCountedAs(int fd) const noexcept;
  // Whether linked `a` fell idle before linked `b`.
  bool FellIdleBefore(int a, int b) const noexcept;

 private:
  struct Chain {
    int oldest = -1;
    int newest = -1;
  };
  struct Link {
    bool linked = false;
    FairSharePeerKey peer;
    int older = -1;
    int newer = -1;
    int olderOfPeer = -1;
    int newerOfPeer = -1;
    PeerRank counted = PeerRank::Stranger;
    int olderOfRank = -1;
    int newerOfRank = -1;
    // When it fell idle, in Adds.
    std::uint64_t order = 0;
  };

  Chain& RankChain(PeerRank counted) noexcept { return byRank_[static_cast<std::size_t>(counted) - 1]; }

  std::vector<Link> links_;  // by descriptor
  Chain all_;
  // Only peers with an idle connection.
  std::unordered_map<FairSharePeerKey, Chain, FairSharePeerKeyHash> byPeer_;
  std::array<Chain, 3> byRank_;
  std::size_t count_ = 0;
  std::uint64_t adds_ = 0;
};
