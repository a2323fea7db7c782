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
// connections.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "notifications/persistent/HeldConnection.h"
#include "notifications/persistent/PersistentConnectionSettings.h"
#include "platform/threads/Event.h"

class PersistentRelayRelayConnections {
 public:
  explicit PersistentRelayRelayConnections(const PersistentConnectionSettings& settings);
  PersistentRelayRelayConnections(const PersistentRelayRelayConnections&) = delete;
  PersistentRelayRelayConnections& operator=(const PersistentRelayRelayConnections&) = delete;

  bool IsEnabled() const { return settings_.enabled; }
  // Whether one more child could be held (the child's own earlier
  // connection does not count).
  bool HasRoomFor(std::uint64_t computerID);
  // Replaces the child's earlier connection; false when disabled or full.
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
  PersistentConnectionSettings settings_;
  std::int64_t writeDeadline_ = HeldConnection::DefaultWriteDeadlineMicroseconds;
  std::mutex lock_;
  std::unordered_map<std::uint64_t, std::shared_ptr<HeldConnection>> entries_;  // lock_
};
