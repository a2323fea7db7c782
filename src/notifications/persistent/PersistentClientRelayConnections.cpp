/*
 * Keeps the map of held connections and picks the one that carries a message. AddConnection,
 * AdmissionCode and CheckEligibility first drop the computer's earlier entry and then ask
 * CheckLimits, which also clears dead entries it meets while counting. Send uses the computer's
 * own entry, or wraps the datagram for the entries CollectSubnetPeers returns; a failed write
 * leads through DropConnection to RequestReconnects, which calls Send again. The map lock is not
 * recursive, so methods copy what they need from the map and release it before calling another
 * method that locks.
 */
#include "notifications/persistent/PersistentClientRelayConnections.h"

#include <algorithm>
#include <string>

#include "crypto/setup/RandomNumbers.h"
#include "notifications/persistent/PersistentLog.h"
#include "notifications/ClientMessageDatagram.h"
#include "registration/ClientRegisterSettings.h"
#include "registration/ClientRegistrationList.h"

namespace {

// Appends the highest byte first, with shifts of 24, 16, 8 and 0: the value 26 becomes the bytes
// 0, 0, 0, 26.
void PutBigEndian32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

// The datagram of one message, empty when it cannot be encoded.
std::vector<std::uint8_t> EncodeDatagram(const ClientMessage& message, std::uint32_t sequence) {
  std::uint8_t buffer[ClientDatagramCapacity];
  std::uint8_t* position = buffer;
  // The encoder moves `position` past the bytes it wrote, so the range from `buffer` to `position`
  // is exactly the datagram.
  if (!EncodeClientMessage(position, buffer + sizeof buffer, message, sequence)) return {};
  return std::vector<std::uint8_t>(buffer, position);
}

}  // namespace

// The fixed part takes 21 bytes: 5 of text and four 32-bit numbers. With an 8-character address
// and a 40-byte datagram the length fields hold 8 and 36, and the result is 21 + 8 + 40 = 69
// bytes. Both fields are computed from the full lengths, before anything is cut to fit.
std::vector<std::uint8_t> WrapForwardedMessage(const std::uint8_t* datagram, std::size_t length,
                                               std::uint32_t sequence, const IPAddress& targetAddress) {
  const auto text = targetAddress.ToText();
  const std::string address(AsStringView(text.Text()));
  std::vector<std::uint8_t> out;
  out.reserve(ClientDatagramCapacity);
  out.insert(out.end(), {'V', 'L', 'T', '1', '3'});
  PutBigEndian32(out, sequence);
  PutBigEndian32(out, 26);
  PutBigEndian32(out, static_cast<std::uint32_t>(address.size()));
  // The inner length without its trailer; wraps for an empty datagram, as
  // clients expect.
  PutBigEndian32(out, static_cast<std::uint32_t>(length) - 4u);
  const std::size_t addressRoom = std::min(address.size(), ClientDatagramCapacity - out.size());
  out.insert(out.end(), address.begin(), address.begin() + static_cast<std::ptrdiff_t>(addressRoom));
  // Measured after the address is in, so the address takes its room first and the datagram gets
  // what is left.
  const std::size_t innerRoom = std::min(length, ClientDatagramCapacity - out.size());
  out.insert(out.end(), datagram, datagram + innerRoom);
  return out;
}

PersistentClientRelayConnections::PersistentClientRelayConnections(ClientRegistrationList& registrations,
                                                                   const PersistentConnectionSettings& settings)
    : registrations_(registrations), settings_(settings) {
  // Clamps this object's own copy; the limit checks below read that copy, not the caller's
  // settings.
  settings_.ClampLimits();
}

// Tests subnet, per-subnet limit and total limit in that order, so a client that fails both limits
// is told ServedBySubnet. The result also carries the subnet and mismatch flag that AddConnection
// stores in the new entry. Takes the map lock inside its helpers, so it must be called without it.
PersistentClientRelayConnections::Limits PersistentClientRelayConnections::CheckLimits(std::uint64_t computerID,
                                                                                       const IPAddress& peer) {
  Limits limits;
  IPAddress registered;
  std::optional<IPAddress> persistent;
  std::optional<IPSubnet> subnet;
  if (!registrations_.GetAddresses(computerID, registered, persistent, subnet) || !subnet) {
    LogPersistentDebug("Failed adding a persistent connection to " + std::to_string(computerID) +
             ". No subnet information found for this computer.");
    // The code is still its initial NoSubnet here.
    return limits;
  }
  limits.subnet = *subnet;
  // Set only when a valid persistent address is registered and the connection comes from a
  // different one. Without such an address there is nothing to compare, and the flag stays false.
  limits.addressMismatch = persistent && persistent->IsValid() && !(*persistent == peer);
  // The count covers connections already held, without the new one: with a limit of 2, one live
  // match lets the client pass and two refuse it. Counting also erases dead matches, which lowers
  // the total tested next.
  if (CountSubnetConnections(limits.addressMismatch, peer, limits.subnet) >= settings_.numberPerSubnet) {
    LogPersistentDebug("Client " + std::to_string(computerID) + " will be served by an existing persistent connection.");
    limits.code = PersistentEligibility::ServedBySubnet;
    return limits;
  }
  if (GetConnectionCount() >= settings_.maxNumber) {
    LogPersistentDebug("Cannot open persistent connection to " + std::to_string(computerID) +
             ". Maximum number of persistent connections has been reached for this relay.");
    limits.code = PersistentEligibility::RelayFull;
    return limits;
  }
  limits.code = PersistentEligibility::Eligible;
  return limits;
}

// Counts the live entries that share a limit with the given peer and erases the dead ones among
// them. Entries that do not match are not probed, so a dead connection of another subnet stays in
// the map and in GetConnectionCount.
std::uint32_t PersistentClientRelayConnections::CountSubnetConnections(bool addressMismatch, const IPAddress& peer,
                                                                       const IPSubnet& subnet) {
  std::uint32_t count = 0;
  const std::lock_guard<std::mutex> hold(lock_);
  for (auto it = entries_.begin(); it != entries_.end();) {
    const Entry& entry = it->second;
    // The same subnet alone is not enough: either neither side has a mismatch, or both came from
    // one address. If only the newcomer is mismatched, an entry counts only when its peer equals
    // the newcomer's address.
    const bool matches =
        SameSubnet(entry.subnet, subnet) && ((!entry.addressMismatch && !addressMismatch) || entry.peer == peer);
    if (!matches) {
      ++it;
      continue;
    }
    if (entry.connection->IsAlive()) {
      ++count;
      ++it;
      continue;
    }
    entry.connection->Shutdown();
    LogPersistentDebug("Removed persistent connection to client " + std::to_string(it->first));
    // erase returns the next valid iterator; advancing the erased one would be undefined.
    it = entries_.erase(it);
  }
  return count;
}

int PersistentClientRelayConnections::AdmissionCode(std::uint64_t computerID, const IPAddress& peer) {
  if (!settings_.enabled) return PersistentEligibility::Disabled;
  // The computer's own earlier connection does not count against it: it is
  // replaced when the new one is held.
  std::shared_ptr<HeldConnection> own;
  {
    const std::lock_guard<std::mutex> hold(lock_);
    const auto found = entries_.find(computerID);
    if (found != entries_.end()) own = found->second.connection;
  }
  if (own) RemoveConnection(computerID);
  return CheckLimits(computerID, peer).code;
}

// A false return leaves the offered connection open, and closing it is up to the caller. The
// computer's earlier connection is gone by then, because it is removed before the limits are
// checked so that it does not count against its successor.
bool PersistentClientRelayConnections::AddConnection(std::shared_ptr<HeldConnection> connection,
                                                     std::uint64_t computerID) {
  if (!settings_.enabled || !connection) return false;
  if (RemoveConnection(computerID)) {
    LogPersistentDebug("Removed existing persistent connection to client " + std::to_string(computerID) +
             " before adding new connection");
  }
  const Limits limits = CheckLimits(computerID, connection->Peer());
  if (limits.code != PersistentEligibility::Eligible) return false;
  {
    const std::lock_guard<std::mutex> hold(lock_);
    Entry entry;
    entry.peer = connection->Peer();
    entry.subnet = limits.subnet;
    entry.addressMismatch = limits.addressMismatch;
    // Must come after the Peer() calls above, since the move leaves `connection` null.
    entry.connection = std::move(connection);
    // An entry that appeared meanwhile stays; the newcomer goes.
    if (!entries_.emplace(computerID, std::move(entry)).second) return false;
  }
  LogPersistentDebug("Added client persistent connection to " + std::to_string(computerID));
  return true;
}

bool PersistentClientRelayConnections::RemoveConnection(std::uint64_t computerID) {
  std::shared_ptr<HeldConnection> removed;
  {
    const std::lock_guard<std::mutex> hold(lock_);
    const auto found = entries_.find(computerID);
    if (found == entries_.end()) return false;
    // Taking the pointer out before the erase keeps the connection object alive for Shutdown,
    // which runs after the map lock is released.
    removed = std::move(found->second.connection);
    entries_.erase(found);
  }
  removed->Shutdown();
  return true;
}

void PersistentClientRelayConnections::DropConnection(std::uint64_t computerID,
                                                      const std::shared_ptr<HeldConnection>& connection) {
  connection->Shutdown();
  std::vector<std::uint64_t> recent;
  {
    const std::lock_guard<std::mutex> hold(lock_);
    const auto found = entries_.find(computerID);
    // Compares the pointer, not just the ID: if the computer has reconnected since the caller
    // copied its entry, the newer connection stays and no reconnects are requested.
    if (found == entries_.end() || found->second.connection != connection) return;
    const Entry& entry = found->second;
    // recentCount goes on growing past the three slots. After one recorded target only the first
    // slot is read; after five, all three.
    const std::uint64_t served = std::min<std::uint64_t>(entry.recentCount, 3);
    recent.assign(entry.recentTargets.begin(), entry.recentTargets.begin() + static_cast<std::ptrdiff_t>(served));
    entries_.erase(found);
  }
  LogPersistentDebug("Removed persistent connection to client " + std::to_string(computerID));
  // Runs without the map lock because Send takes it. The entry is already erased, so these
  // messages cannot choose the dropped connection again.
  RequestReconnects(recent);
}

// Send may itself meet a dead connection and come back here through DropConnection. Each such
// round has erased an entry first, so the nesting shrinks the map as it goes. Computers that
// cannot be reached over a held connection are passed over.
void PersistentClientRelayConnections::RequestReconnects(const std::vector<std::uint64_t>& computers) {
  for (std::uint64_t computer : computers) {
    LogPersistentDebug("Sending request to open a persistent connection to client " + std::to_string(computer));
    const std::uint32_t sequence = RandomUInt32();
    const std::vector<std::uint8_t> datagram = EncodeDatagram(MakeNotification28(), sequence);
    if (!datagram.empty()) (void)Send(datagram.data(), datagram.size(), sequence, computer);
  }
}

// The earlier connection is closed even when the answer turns out to be a refusal. The notice goes
// out only for Eligible, and an exception while sending it is logged without changing the returned
// code.
int PersistentClientRelayConnections::CheckEligibility(std::uint64_t computerID, const IPAddress& clientAddress) {
  if (!settings_.enabled) return PersistentEligibility::Disabled;
  if (RemoveConnection(computerID)) {
    LogPersistentDebug("Removed existing persistent connection to client " + std::to_string(computerID) +
             " during check eligibility");
  }
  const int code = CheckLimits(computerID, clientAddress).code;
  if (code != PersistentEligibility::Eligible) return code;
  try {
    if (eligibleNotice_) {
      eligibleNotice_(computerID);
    } else {
      const ClientRegisterSettings settings;
      UDPMessageSender sender(settings.GetIntSetting("UDPMessagePort", 52311), 3);
      (void)sender.Send(MakeNotification25(), computerID, false, registrations_, nullptr);
    }
  } catch (...) {
    LogPersistentDebug("Could not tell client " + std::to_string(computerID) +
                       " that it may open a persistent connection");
  }
  return code;
}

std::uint64_t PersistentClientRelayConnections::GetConnectionCount() {
  const std::lock_guard<std::mutex> hold(lock_);
  return entries_.size();
}

std::vector<std::pair<std::uint64_t, PersistentClientRelayConnections::Entry>>
PersistentClientRelayConnections::CollectSubnetPeers(std::uint64_t computerID, IPAddress& target) {
  std::vector<std::pair<std::uint64_t, Entry>> peers;
  // Zero also marks an unused slot in recentTargets, so it cannot stand for a real target.
  if (computerID == 0) return peers;
  IPAddress registered;
  std::optional<IPAddress> persistent;
  std::optional<IPSubnet> subnet;
  if (!registrations_.GetAddresses(computerID, registered, persistent, subnet) || !persistent || !subnet) return peers;
  target = *persistent;
  // The mirror of the test in CheckLimits, with the target's registered address in place of a
  // connection's peer, as the target has no connection here.
  const bool targetMismatch = persistent->IsValid() && !(*persistent == registered);
  const std::lock_guard<std::mutex> hold(lock_);
  for (auto& [id, entry] : entries_) {
    const bool qualifies = SameSubnet(entry.subnet, *subnet) &&
                           ((!entry.addressMismatch && !targetMismatch) || entry.peer == registered);
    if (!qualifies) continue;
    if (std::find(entry.recentTargets.begin(), entry.recentTargets.end(), computerID) == entry.recentTargets.end()) {
      // Overwrites the oldest slot once the ring is full: after targets 11, 12 and 13, target 14
      // has 3 % 3 = 0 and replaces 11. A target already in the ring is not added again, so it does
      // not push out others.
      entry.recentTargets[entry.recentCount % 3] = computerID;
      ++entry.recentCount;
    }
    // A copy, whose shared pointer keeps the connection usable after the lock is released, even if
    // the entry is erased meanwhile.
    peers.emplace_back(id, entry);
  }
  return peers;
}

// Walks a copied list, since DropConnection changes the map during the loop. The first complete
// write ends it; an entry that fails is dropped before the next is tried.
bool PersistentClientRelayConnections::SendToFirstLive(const std::vector<std::pair<std::uint64_t, Entry>>& entries,
                                                       const std::uint8_t* bytes, std::size_t length) {
  for (const auto& [id, entry] : entries) {
    if (entry.connection->IsAlive() && entry.connection->WriteAll(bytes, length, writeDeadline_)) {
      LogPersistentDebug("Sent TCP message to client " + std::to_string(id));
      return true;
    }
    DropConnection(id, entry.connection);
  }
  return false;
}

bool PersistentClientRelayConnections::Send(const std::uint8_t* bytes, std::size_t length, std::uint32_t sequence,
                                            std::uint64_t computerID) {
  if (!settings_.enabled || computerID == registrations_.GetComputerID()) return false;
  std::vector<std::pair<std::uint64_t, Entry>> own;
  {
    const std::lock_guard<std::mutex> hold(lock_);
    const auto found = entries_.find(computerID);
    if (found != entries_.end()) own.emplace_back(computerID, found->second);
  }
  // A computer with an entry of its own gets no second try through its subnet in this call, even
  // if its connection turns out to be dead.
  if (!own.empty()) return SendToFirstLive(own, bytes, length);
  IPAddress target;
  const auto peers = CollectSubnetPeers(computerID, target);
  if (peers.empty()) return false;
  const std::vector<std::uint8_t> wrapped = WrapForwardedMessage(bytes, length, sequence, target);
  return SendToFirstLive(peers, wrapped.data(), wrapped.size());
}

// Copies the IDs first because Send takes the map lock, then sends in ascending ID order. An
// exception for one computer is logged and the rest still get their message.
void PersistentClientRelayConnections::SendKeepAlives(Event& stop) {
  std::vector<std::uint64_t> ids;
  {
    const std::lock_guard<std::mutex> hold(lock_);
    ids.reserve(entries_.size());
    for (const auto& [id, entry] : entries_) ids.push_back(id);
  }
  std::sort(ids.begin(), ids.end());
  for (std::uint64_t id : ids) {
    if (stop.Wait(0)) return;
    try {
      const std::uint32_t sequence = RandomUInt32();
      const std::vector<std::uint8_t> datagram =
          EncodeDatagram(MakeNotification27(settings_.keepAliveSeconds), sequence);
      (void)Send(datagram.data(), datagram.size(), sequence, id);
    } catch (...) {
      LogPersistentDebug("Persistent connection keep alive ping failed for client " + std::to_string(id));
    }
  }
}
