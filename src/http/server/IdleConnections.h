#pragma once
// IdleConnections: the server's idle kept-alive connections, linked through
// their descriptors in the order they fell idle, all together and per peer
// (FairSharePeerKey). The one that waited longest, and a peer's own, are
// found without a walk of the connections: a peer's idle one makes way for
// its new one, and the server looks for them on its own thread whenever
// that happens, however many are open.
//
//   IdleConnections idle;
//   idle.Add(fd, FairSharePeerKey::Of(peer));   // fell idle
//   const int oldest = idle.OldestOf(FairSharePeerKey::Of(peer));
//   idle.Remove(fd);                             // a byte came, or it closed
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

  // Links `fd` (not linked yet) as the newest idle connection, of all and
  // of `peer`.
  void Add(int fd, const FairSharePeerKey& peer);
  // Unlinks `fd` when it is linked.
  void Remove(int fd) noexcept;
  std::size_t Count() const noexcept { return count_; }
  // The connection that waited longest; -1 when none is idle.
  int Oldest() const noexcept { return all_.oldest; }
  // The peer's connection that waited longest; -1 when it has none idle.
  int OldestOf(const FairSharePeerKey& peer) const noexcept;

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
  };

  std::vector<Link> links_;  // by descriptor
  Chain all_;
  // Only peers with an idle connection.
  std::unordered_map<FairSharePeerKey, Chain, FairSharePeerKeyHash> byPeer_;
  std::size_t count_ = 0;
};
