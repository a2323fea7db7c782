/*
 * Keeps idle descriptors in two doubly linked lists at once, one of all connections and one per
 * peer, whose links lie in a vector indexed by descriptor. Add appends at the newest end of both
 * lists, so each oldest end is the longest waiter, and Remove joins the neighbours in both. After
 * Add of 5 and then 7 for one peer, OldestOf gives 5, and after Remove(5) it gives 7.
 */
#include "http/server/IdleConnections.h"

void IdleConnections::Add(int fd, const FairSharePeerKey& peer) {
  if (fd < 0) return;
  if (static_cast<std::size_t>(fd) >= links_.size()) links_.resize(static_cast<std::size_t>(fd) + 64);
  // Taken only after the resize, which may move every link.
  Link& link = links_[static_cast<std::size_t>(fd)];
  if (link.linked) return;
  Chain& chain = byPeer_[peer];
  link = Link{true, peer, all_.newest, -1, chain.newest, -1};
  if (all_.newest >= 0) links_[static_cast<std::size_t>(all_.newest)].newer = fd;
  if (all_.oldest < 0) all_.oldest = fd;
  all_.newest = fd;
  if (chain.newest >= 0) links_[static_cast<std::size_t>(chain.newest)].newerOfPeer = fd;
  if (chain.oldest < 0) chain.oldest = fd;
  chain.newest = fd;
  ++count_;
}

void IdleConnections::Remove(int fd) noexcept {
  if (fd < 0 || static_cast<std::size_t>(fd) >= links_.size()) return;
  Link& link = links_[static_cast<std::size_t>(fd)];
  if (!link.linked) return;
  (link.older >= 0 ? links_[static_cast<std::size_t>(link.older)].newer : all_.oldest) = link.newer;
  (link.newer >= 0 ? links_[static_cast<std::size_t>(link.newer)].older : all_.newest) = link.older;
  // The peer is read from the link, so this must come before the link is reset.
  const auto found = byPeer_.find(link.peer);
  if (found != byPeer_.end()) {
    Chain& chain = found->second;
    (link.olderOfPeer >= 0 ? links_[static_cast<std::size_t>(link.olderOfPeer)].newerOfPeer : chain.oldest) =
        link.newerOfPeer;
    (link.newerOfPeer >= 0 ? links_[static_cast<std::size_t>(link.newerOfPeer)].olderOfPeer : chain.newest) =
        link.olderOfPeer;
    // An empty chain is erased, so the map does not grow with peers that have gone.
    if (chain.oldest < 0) byPeer_.erase(found);
  }
  link = Link{};
  --count_;
}

int IdleConnections::OldestOf(const FairSharePeerKey& peer) const noexcept {
  const auto found = byPeer_.find(peer);
  return found == byPeer_.end() ? -1 : found->second.oldest;
}
