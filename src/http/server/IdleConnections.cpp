#include "http/server/IdleConnections.h"

void IdleConnections::Add(int fd, const FairSharePeerKey& peer, PeerRank counted) {
  if (fd < 0) return;
  if (static_cast<std::size_t>(fd) >= links_.size()) links_.resize(static_cast<std::size_t>(fd) + 64);
  Link& link = links_[static_cast<std::size_t>(fd)];
  if (link.linked) return;
  Chain& chain = byPeer_[peer];
  Chain& ranked = RankChain(counted);
  link = Link{true, peer, all_.newest, -1, chain.newest, -1, counted, ranked.newest, -1, ++adds_};
  if (ranked.newest >= 0) links_[static_cast<std::size_t>(ranked.newest)].newerOfRank = fd;
  if (ranked.oldest < 0) ranked.oldest = fd;
  ranked.newest = fd;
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
  Chain& ranked = RankChain(link.counted);
  (link.olderOfRank >= 0 ? links_[static_cast<std::size_t>(link.olderOfRank)].newerOfRank : ranked.oldest) =
      link.newerOfRank;
  (link.newerOfRank >= 0 ? links_[static_cast<std::size_t>(link.newerOfRank)].olderOfRank : ranked.newest) =
      link.olderOfRank;
  const auto found = byPeer_.find(link.peer);
  if (found != byPeer_.end()) {
    Chain& chain = found->second;
    (link.olderOfPeer >= 0 ? links_[static_cast<std::size_t>(link.olderOfPeer)].newerOfPeer : chain.oldest) =
        link.newerOfPeer;
    (link.newerOfPeer >= 0 ? links_[static_cast<std::size_t>(link.newerOfPeer)].olderOfPeer : chain.newest) =
        link.olderOfPeer;
    if (chain.oldest < 0) byPeer_.erase(found);
  }
  link = Link{};
  --count_;
}

int IdleConnections::Newer(int fd) const noexcept {
  if (fd < 0 || static_cast<std::size_t>(fd) >= links_.size()) return -1;
  return links_[static_cast<std::size_t>(fd)].newer;
}

int IdleConnections::OldestOf(const FairSharePeerKey& peer) const noexcept {
  const auto found = byPeer_.find(peer);
  return found == byPeer_.end() ? -1 : found->second.oldest;
}

int IdleConnections::OldestCountedAs(PeerRank counted) const noexcept {
  return byRank_[static_cast<std::size_t>(counted) - 1].oldest;
}

int IdleConnections::NewerCountedAs(int fd) const noexcept {
  if (fd < 0 || static_cast<std::size_t>(fd) >= links_.size()) return -1;
  return links_[static_cast<std::size_t>(fd)].newerOfRank;
}

bool IdleConnections::FellIdleBefore(int a, int b) const noexcept {
  return links_[static_cast<std::size_t>(a)].order < links_[static_cast<std::size_t>(b)].order;
}
