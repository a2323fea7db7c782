/*
 * Keeps one open connection per child relay and writes frames to it. The map of entries and the
 * per-address counts change together under lock_, while writes and shutdowns run outside it on a
 * shared reference. A failed write removes the connection, so the next Send for that child returns
 * false until it connects again. Heartbeats take the same Send path, which also clears out dead
 * connections when there are no notifications.
 */
#include "notifications/persistent/PersistentRelayRelayConnections.h"

#include <algorithm>
#include <vector>

#include "notifications/persistent/PersistentLog.h"
#include "notifications/persistent/PersistentRelayFrames.h"

PersistentRelayRelayConnections::PersistentRelayRelayConnections(const PersistentConnectionSettings& settings)
    : settings_(settings) {
  // The limits of this set's own copy are cut here too, because a caller may pass settings that
  // did not come from Read.
  settings_.ClampLimits();
}

// The part is half of maxNumber, rounded down but at least 1: 1000 gives 500, and 1 gives 1, so
// that a single place can still be used.
bool PersistentRelayRelayConnections::PeerBelowPartLocked(const IPAddress& peer) const {
  const auto found = byPeer_.find(FairSharePeerKey::Of(peer));
  const std::uint64_t part = std::max<std::uint64_t>(1, settings_.maxNumber / 2);
  return found == byPeer_.end() || found->second < part;
}

bool PersistentRelayRelayConnections::HasRoomLocked(const IPAddress& peer) const {
  return entries_.size() < settings_.maxNumber && PeerBelowPartLocked(peer);
}

// The count is lowered first, because the address is read from the entry about to go. An address
// that reaches 0 leaves byPeer_, which keeps that map no larger than entries_.
void PersistentRelayRelayConnections::EraseLocked(
    std::unordered_map<std::uint64_t, std::shared_ptr<HeldConnection>>::iterator entry) {
  const auto peer = byPeer_.find(FairSharePeerKey::Of(entry->second->Peer()));
  if (peer != byPeer_.end() && --peer->second == 0) byPeer_.erase(peer);
  entries_.erase(entry);
}

bool PersistentRelayRelayConnections::HasRoomFor(std::uint64_t computerID, const IPAddress& peer) {
  const std::lock_guard<std::mutex> hold(lock_);
  const auto found = entries_.find(computerID);
  if (found == entries_.end()) return HasRoomLocked(peer);
  // The child's own connection makes way for its new one: from another
  // address, that address needs room in its part.
  return FairSharePeerKey::Of(found->second->Peer()) == FairSharePeerKey::Of(peer) || PeerBelowPartLocked(peer);
}

bool PersistentRelayRelayConnections::AddConnection(std::shared_ptr<HeldConnection> connection,
                                                    std::uint64_t computerID) {
  if (!settings_.enabled || !connection) return false;
  // The old connection goes first, so that its place and its address's part are free when room is
  // checked below. It stays gone even if the new one is then refused.
  if (RemoveConnection(computerID)) {
    LogPersistentDebug("Removed existing persistent connection to relay " + std::to_string(computerID) +
             " before adding new connection");
  }
  {
    const std::lock_guard<std::mutex> hold(lock_);
    if (!HasRoomLocked(connection->Peer())) return false;
    // Copied before the move below, after which connection can no longer be asked for its address.
    const IPAddress peer = connection->Peer();
    // Another thread may have added the same ID since the removal; its connection then stays and
    // this one is refused.
    if (!entries_.emplace(computerID, std::move(connection)).second) return false;
    ++byPeer_[FairSharePeerKey::Of(peer)];
  }
  LogPersistentDebug("Added relay persistent connection to " + std::to_string(computerID));
  return true;
}

bool PersistentRelayRelayConnections::RemoveConnection(std::uint64_t computerID) {
  std::shared_ptr<HeldConnection> removed;
  {
    const std::lock_guard<std::mutex> hold(lock_);
    const auto found = entries_.find(computerID);
    if (found == entries_.end()) return false;
    removed = found->second;
    EraseLocked(found);
  }
  // Shut down after lock_ is released, so that ending one connection does not hold up the others.
  removed->Shutdown();
  return true;
}

bool PersistentRelayRelayConnections::Send(std::uint64_t computerID, std::string_view frame) {
  std::shared_ptr<HeldConnection> connection;
  {
    const std::lock_guard<std::mutex> hold(lock_);
    const auto found = entries_.find(computerID);
    if (found == entries_.end()) return false;
    // This reference keeps the connection alive during the write, even if another thread removes
    // the entry meanwhile.
    connection = found->second;
  }
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(frame.data());
  if (connection->IsAlive() && connection->WriteAll(bytes, frame.size(), writeDeadline_)) {
    LogPersistentDebug("Sent persistent message to relay " + std::to_string(computerID));
    return true;
  }
  connection->Shutdown();
  {
    const std::lock_guard<std::mutex> hold(lock_);
    const auto found = entries_.find(computerID);
    // The child may have reconnected during the failed write; comparing the pointers keeps its new
    // connection in the set.
    if (found != entries_.end() && found->second == connection) EraseLocked(found);
  }
  LogPersistentDebug("Removed persistent connection to relay " + std::to_string(computerID));
  return false;
}

bool PersistentRelayRelayConnections::SendNotification(std::uint64_t computerID, std::string_view deflated) {
  return Send(computerID, SerializePersistentRelayMessage(PersistentRelayMessage::Notification, deflated));
}

std::uint64_t PersistentRelayRelayConnections::GetConnectionCount() {
  const std::lock_guard<std::mutex> hold(lock_);
  return entries_.size();
}

void PersistentRelayRelayConnections::SendHeartbeats(Event& stop) {
  // The IDs are copied out because Send takes lock_ itself, and a std::mutex must not be locked
  // twice by one thread.
  std::vector<std::uint64_t> ids;
  {
    const std::lock_guard<std::mutex> hold(lock_);
    for (const auto& [id, connection] : entries_) ids.push_back(id);
  }
  std::sort(ids.begin(), ids.end());
  for (std::uint64_t id : ids) {
    if (stop.Wait(0)) return;
    try {
      (void)Send(id, PersistentRelayHeartbeatFrame());
    } catch (...) {
      LogPersistentDebug("Persistent connection keep alive ping failed for client " + std::to_string(id));
    }
  }
}
