#pragma once
// PersistentRelayRelayConnections: the connections that child relays hold
// open to this relay, keyed by the child's computer ID. The relay
// notification queue offers each child's deflated notification here first
// and posts it to the child's "notify" path only when no connection takes
// it; a heartbeat frame goes to every connection each KeepAliveSeconds.
//
//   PersistentRelayRelayConnections relays(PersistentConnectionSettings::Read());
//   relays.AddConnection(std::make_shared<HeldConnection>(std::move(socket)), childID);
//   if (!relays.SendNotification(childID, packed)) Post(packed);
//
// Every frame is written whole (or the connection is dropped), under the
// connection's own lock, so frames of the notifier and of the heartbeat
// never interleave. Like the client set, it holds at most MaxNumber
// connections. A child is a relay by its registration's own word, which
// anybody can give for as many computer IDs as it likes: the connections
// from one address (an IPv6 /64) hold at most half of them, so that one
// peer that claims to be many relays leaves the others room.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "foundation/net/FairShares.h"
#include "notifications/persistent/HeldConnection.h"
#include "notifications/persistent/PersistentConnectionSettings.h"
#include "platform/threads/Event.h"

class PersistentRelayRelayConnections {
 public:
  explicit PersistentRelayRelayConnections(const PersistentConnectionSettings& settings);
  PersistentRelayRelayConnections(const PersistentRelayRelayConnections&) = delete;
  PersistentRelayRelayConnections& operator=(const PersistentRelayRelayConnections&) = delete;

  bool IsEnabled() const { return settings_.enabled; }
  // Whether one more child could be held from `peer` (the child's own
  // earlier connection does not count).
  bool HasRoomFor(std::uint64_t computerID, const IPAddress& peer);
  // Replaces the child's earlier connection; false when disabled, full, or
  // when the connection's address holds its part.
  bool AddConnection(std::shared_ptr<HeldConnection> connection, std::uint64_t computerID);
  bool RemoveConnection(std::uint64_t computerID);
  // One whole frame to the child's connection; false when it holds none or
  // the connection failed (then it is dropped).
  bool Send(std::uint64_t computerID, std::string_view frame);
  // A notification already deflated, framed and sent.
  bool SendNotification(std::uint64_t computerID, std::string_view deflated);
  std::uint64_t GetConnectionCount();
  // Body of the periodic task "PersistentRelayConnectionHeartbeat".
  void SendHeartbeats(Event& stop);
  void SetWriteDeadlineForTesting(std::int64_t microseconds) { writeDeadline_ = microseconds; }

 private:
  // Called with lock_ held: whether the address holds less than its part,
  // and whether the set has room for one more from it besides.
  bool PeerBelowPartLocked(const IPAddress& peer) const;
  bool HasRoomLocked(const IPAddress& peer) const;
  void EraseLocked(std::unordered_map<std::uint64_t, std::shared_ptr<HeldConnection>>::iterator entry);

  PersistentConnectionSettings settings_;
  std::int64_t writeDeadline_ = HeldConnection::DefaultWriteDeadlineMicroseconds;
  std::mutex lock_;
  std::unordered_map<std::uint64_t, std::shared_ptr<HeldConnection>> entries_;  // lock_
  // How many of entries_ each address holds.
  std::unordered_map<FairSharePeerKey, std::uint64_t, FairSharePeerKeyHash> byPeer_;  // lock_
};
