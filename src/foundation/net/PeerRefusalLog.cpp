#include "foundation/net/PeerRefusalLog.h"

#include <iterator>

bool PeerRefusalLog::Due(const IPAddress& peer, std::int64_t now) {
  const FairSharePeerKey key = FairSharePeerKey::Of(peer);
  const std::lock_guard<std::mutex> hold(lock_);
  const auto found = told_.find(key);
  if (found != told_.end()) {
    if (now - found->second < Interval) return false;
    found->second = now;
    return true;
  }
  if (told_.size() >= RememberedPeers) {
    // A sweep walks every peer told of: at most once a minute, so a stream
    // of refusals of ever new peers costs no walk each.
    if (everSwept_ && now - swept_ < Interval) return false;
    everSwept_ = true;
    swept_ = now;
    for (auto at = told_.begin(); at != told_.end();) at = now - at->second >= Interval ? told_.erase(at) : std::next(at);
    if (told_.size() >= RememberedPeers) return false;
  }
  told_.emplace(key, now);
  return true;
}
