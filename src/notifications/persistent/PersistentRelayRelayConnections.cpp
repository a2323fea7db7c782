#include "notifications/persistent/PersistentRelayRelayConnections.h"

#include <algorithm>
#include <vector>

#include "notifications/persistent/PersistentLog.h"
#include "notifications/persistent/PersistentRelayFrames.h"

PersistentRelayRelayConnections::PersistentRelayRelayConnections(const PersistentConnectionSettings& settings)
    : settings_(settings) {
  settings_.ClampLimits();
}

bool PersistentRelayRelayConnections::HasRoomFor(std::uint64_t computerID) {
  const std::lock_guard<std::mutex> hold(lock_);
  return entries_.count(computerID) != 0 || entries_.size() < settings_.maxNumber;
}

bool PersistentRelayRelayConnections::AddConnection(std::shared_ptr<HeldConnection> connection,
                                                    std::uint64_t computerID) {
  if (!settings_.enabled || !connection) return false;
  if (RemoveConnection(computerID)) {
    LogPersistentDebug("Removed existing persistent connection to relay " + std::to_string(computerID) +
             " before adding new connection");
  }
  {
    const std::lock_guard<std::mutex> hold(lock_);
    if (entries_.size() >= settings_.maxNumber) return false;
    if (!entries_.emplace(computerID, std::move(connection)).second) return false;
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
    removed = std::move(found->second);
    entries_.erase(found);
  }
  removed->Shutdown();
  return true;
}

bool PersistentRelayRelayConnections::Send(std::uint64_t computerID, std::string_view frame) {
  std::shared_ptr<HeldConnection> connection;
  {
    const std::lock_guard<std::mutex> hold(lock_);
    const auto found = entries_.find(computerID);
    if (found == entries_.end()) return false;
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
    if (found != entries_.end() && found->second == connection) entries_.erase(found);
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
