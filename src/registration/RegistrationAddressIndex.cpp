/*
 * Keeps, for each address, time-ordered sets of the registrations made from it, and for each
 * computer its registration time, and answers lookups from these. Keys are built before the lock
 * is taken; Insert, Erase and Newest take no lock themselves and rely on the caller holding it. An
 * entry is found again by its address, time and ID, so whoever changes or drops one must pass it
 * in exactly as it was inserted.
 */
#include "registration/RegistrationAddressIndex.h"

#include <algorithm>
#include <cstring>

#include "registration/ClientRegistrationList.h"

std::size_t RegistrationAddressIndex::KeyHash::operator()(const Key& key) const noexcept {
  // FNV-1a over the key's bytes.
  std::uint64_t hash = 0xCBF29CE484222325ull;
  for (const std::uint8_t byte : key) {
    hash ^= byte;
    hash *= 0x100000001B3ull;
  }
  return static_cast<std::size_t>(hash);
}

RegistrationAddressIndex::Key RegistrationAddressIndex::KeyOf(const IPAddress& address) {
  // An IPv4-mapped address is its IPv4 host: a peer, or an address named
  // through a tunnel, may come in either form, and is one host as the
  // shared limits count it (FairSharePeerKey).
  IPAddress plain = address;
  plain.UnmapIPv4();
  // Starts zeroed because comparison and hash both cover the whole array: bytes behind a short
  // zone must be equal for equal addresses.
  Key key{};
  key[0] = plain.IsIPv6() ? 1 : 0;
  // Byte 0 is the family, bytes 1 to 16 the address, and the zone starts at 17.
  std::memcpy(key.data() + 1, plain.Bytes(), 16);
  const UStringRef<UTF8> zone = plain.Zone();
  const std::size_t length = std::min<std::size_t>(zone.Length(), IPAddress::ZoneCapacity);
  // An empty zone may have no bytes to point at, and memcpy must not be given a null pointer even
  // for length 0.
  if (length > 0) std::memcpy(key.data() + 17, zone.Begin(), length);
  return key;
}

RegistrationAddressIndex::Key RegistrationAddressIndex::PlaceOf(const ClientRegistration& entry) {
  // The address the registration came from, never its persistent address:
  // that one is the computer's own word on where it can be reached, and
  // earns nobody who sends from there the computer's standing.
  return KeyOf(entry.Address);
}

void RegistrationAddressIndex::Insert(const Key& place, const ClientRegistration& entry) {
  AtAddress& at = byAddress_[place];
  const Stamp stamp{entry.RegistrationTime, entry.ComputerID};
  at.computers.insert(stamp);
  // A client is kept in computers alone. A relay is also in one further set: the direct one or
  // that of its tunnel.
  if (!entry.IsRelay) return;
  if (!entry.DMZTunnel) {
    at.directRelays.insert(stamp);
    return;
  }
  const Key tunnel = KeyOf(*entry.DMZTunnel);
  auto found = std::find_if(at.tunnelRelays.begin(), at.tunnelRelays.end(),
                            [&tunnel](const TunnelRelays& relays) { return relays.tunnel == tunnel; });
  if (found == at.tunnelRelays.end()) found = at.tunnelRelays.insert(at.tunnelRelays.end(), TunnelRelays{tunnel, {}});
  found->stamps.insert(stamp);
}

void RegistrationAddressIndex::Erase(const Key& place, const ClientRegistration& entry) {
  const auto at = byAddress_.find(place);
  if (at == byAddress_.end()) return;
  const Stamp stamp{entry.RegistrationTime, entry.ComputerID};
  at->second.computers.erase(stamp);
  if (entry.IsRelay) {
    // The entry's tunnel is not consulted: erasing a stamp from a set that lacks it does nothing,
    // so trying them all finds it.
    at->second.directRelays.erase(stamp);
    std::vector<TunnelRelays>& tunnels = at->second.tunnelRelays;
    for (TunnelRelays& relays : tunnels) relays.stamps.erase(stamp);
    // Emptied tunnels must go, or Empty() would stay false and the address would never leave the
    // map.
    tunnels.erase(std::remove_if(tunnels.begin(), tunnels.end(),
                                 [](const TunnelRelays& relays) { return relays.stamps.empty(); }),
                  tunnels.end());
  }
  if (at->second.Empty()) byAddress_.erase(at);
}

void RegistrationAddressIndex::Replace(const ClientRegistration* old, const ClientRegistration& entry) {
  const Key place = PlaceOf(entry);
  const std::optional<Key> oldPlace = old != nullptr ? std::optional<Key>(PlaceOf(*old)) : std::nullopt;
  const std::lock_guard<std::mutex> hold(lock_);
  // Erase comes before Insert: when both entries have the same address, time and ID, the other
  // order would delete the stamp just inserted. Doing both under one lock keeps a lookup from
  // finding the computer missing in between.
  if (oldPlace) Erase(*oldPlace, *old);
  Insert(place, entry);
  if (old != nullptr && old->ComputerID != entry.ComputerID) registeredAt_.erase(old->ComputerID);
  registeredAt_[entry.ComputerID] = entry.RegistrationTime;
}

void RegistrationAddressIndex::Remove(const ClientRegistration& entry) {
  const Key place = PlaceOf(entry);
  const std::lock_guard<std::mutex> hold(lock_);
  Erase(place, entry);
  registeredAt_.erase(entry.ComputerID);
}

void RegistrationAddressIndex::Clear() {
  const std::lock_guard<std::mutex> hold(lock_);
  byAddress_.clear();
  registeredAt_.clear();
}

std::optional<RegistrationAddressIndex::Stamp> RegistrationAddressIndex::Newest(const Stamps& stamps,
                                                                               std::int64_t cutoff) const {
  if (stamps.empty()) return std::nullopt;
  lookupSteps_.fetch_add(1, std::memory_order_relaxed);
  const Stamp& newest = *stamps.rbegin();
  // The set is ordered by time, so when its last stamp is too old, all of them are. One look
  // replaces a walk.
  if (newest.time < cutoff) return std::nullopt;
  return newest;
}

std::uint64_t RegistrationAddressIndex::Find(const IPAddress& address, bool relaysOnly, std::int64_t cutoff) const {
  const Key key = KeyOf(address);
  const std::lock_guard<std::mutex> hold(lock_);
  const auto at = byAddress_.find(key);
  if (at == byAddress_.end()) return 0;
  if (!relaysOnly) {
    const std::optional<Stamp> newest = Newest(at->second.computers, cutoff);
    return newest ? newest->id : 0;
  }
  std::optional<Stamp> best = Newest(at->second.directRelays, cutoff);
  for (const TunnelRelays& relays : at->second.tunnelRelays) {
    const std::optional<Stamp> newest = Newest(relays.stamps, cutoff);
    // A later time wins, and at equal times the lower ID: of (100, ID 7) and (100, ID 3) the
    // result is 3.
    if (newest && (!best || *best < *newest)) best = newest;
  }
  return best ? best->id : 0;
}

bool RegistrationAddressIndex::HasRelayOutside(const IPAddress& address, const IPAddress& tunnel,
                                               std::int64_t cutoff) const {
  const Key key = KeyOf(address);
  const Key through = KeyOf(tunnel);
  const std::lock_guard<std::mutex> hold(lock_);
  const auto at = byAddress_.find(key);
  if (at == byAddress_.end()) return false;
  if (Newest(at->second.directRelays, cutoff)) return true;
  for (const TunnelRelays& relays : at->second.tunnelRelays)
    if (relays.tunnel != through && Newest(relays.stamps, cutoff)) return true;
  return false;
}

bool RegistrationAddressIndex::IsRegistered(std::uint64_t computerID, std::int64_t cutoff) const {
  const std::lock_guard<std::mutex> hold(lock_);
  const auto found = registeredAt_.find(computerID);
  // The cut-off itself still counts as registered, as in Newest.
  return found != registeredAt_.end() && found->second >= cutoff;
}

std::size_t RegistrationAddressIndex::Addresses() const {
  const std::lock_guard<std::mutex> hold(lock_);
  return byAddress_.size();
}
