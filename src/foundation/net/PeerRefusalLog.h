#pragma once
// PeerRefusalLog: when a peer is turned away by a limit requests share (its
// part of a plug-in's threads, of the connections, of the memory for JSON),
// the operator must learn of it at the default level: computers behind one
// address (an office NAT, a VPN concentrator) meet a part that a setting
// lifts, and the line names it. One line per refused request would let a
// stranger flood the log, so each peer (an IPv4 address or an IPv6 /64, as
// the parts count it) is told of at most once a minute per limit.
//
//   PeerRefusalLog refusals;
//   if (refusals.Due(peer, MonotonicMicroseconds())) LogMessage("critical") << ...;
//
// It remembers at most RememberedPeers peers: with more refused within a
// minute, the ones beyond are not told of until the minute of the oldest is
// over (the log has said enough by then). Safe on any thread.
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <unordered_map>

#include "foundation/net/FairShares.h"
#include "foundation/net/IPAddress.h"

class PeerRefusalLog {
 public:
  // Microseconds between two lines about one peer.
  static constexpr std::int64_t Interval = 60000000;
  static constexpr std::size_t RememberedPeers = 4096;

  PeerRefusalLog() = default;
  PeerRefusalLog(const PeerRefusalLog&) = delete;
  PeerRefusalLog& operator=(const PeerRefusalLog&) = delete;

  // Whether a line about `peer` is due at `now` (MonotonicMicroseconds, or
  // a test's clock); when it is, the line counts as written.
  bool Due(const IPAddress& peer, std::int64_t now);

 private:
  std::mutex lock_;
  std::unordered_map<FairSharePeerKey, std::int64_t, FairSharePeerKeyHash> told_;
  // When the told peers were last swept for the ones whose minute is over.
  std::int64_t swept_ = 0;
  bool everSwept_ = false;
};
