#pragma once
// RegistrationAddressIndex: the computers registered at each address, kept
// beside the registration list so that "which computer (which relay) is
// registered at this address?" costs a hash lookup, not a walk of a list
// that may hold a hundred thousand computers. The HTTP server's thread asks
// it for every take of a shared limit that a peer's room as a stranger
// refuses, and for every request that names an address through a DMZ
// tunnel, so it has a lock of its own: the list's long walks (notification
// targets, copies of every registration, the permanent expiry's database
// work) never make it wait.
//
// A computer is at the address its registration came from: the address it
// sends from, by which the server ranks a peer and judges an address named
// through a tunnel. Its persistent address is not looked at: it is the
// computer's own word on where it can be reached, and a registration that
// names another host's address must not give that host a relay's standing.
// An IPv4-mapped address is at its IPv4 form. For each address the index
// keeps the computers there ordered by registration time, all of them and
// the relays apart, the relays by the way they came: directly, or through
// which DMZ tunnel (its far end). The list tells it of every entry it adds,
// replaces or removes, under the list's lock; expiry needs no telling, for a
// lookup passes over registrations older than the cut-off it is given, and
// the newest one at an address is the one looked at.
//
// It also keeps each computer's registration time, so that "is this
// computer registered, and not expired?" (asked by the server's client
// check before a request reaches a plug-in) is a hash lookup under this
// lock, never a wait on the list's.
//
//   RegistrationAddressIndex index;
//   index.Replace(old, entry);                       // old: null for a new computer
//   index.Find(address, true, cutoff);               // a relay there, or 0
//   index.HasRelayOutside(named, tunnelFarEnd, cutoff);
//   index.IsRegistered(computerID, cutoff);
#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#include "foundation/net/IPAddress.h"

struct ClientRegistration;

class RegistrationAddressIndex {
 public:
  // `entry` replaces `old` (null: a computer new to the list).
  void Replace(const ClientRegistration* old, const ClientRegistration& entry);
  void Remove(const ClientRegistration& entry);
  void Clear();

  // The computer (with `relaysOnly`, the relay) registered last from the
  // address, at `cutoff` or later; of those
  // registered at one moment the lowest ID. 0 when there is none.
  std::uint64_t Find(const IPAddress& address, bool relaysOnly, std::int64_t cutoff) const;
  // Whether a relay registered at `cutoff` or later is at the address by
  // any way but through the DMZ tunnel whose far end is `tunnel`: directly,
  // or through another tunnel.
  bool HasRelayOutside(const IPAddress& address, const IPAddress& tunnel, std::int64_t cutoff) const;
  // Whether the computer is in the list with a registration at `cutoff` or
  // later.
  bool IsRegistered(std::uint64_t computerID, std::int64_t cutoff) const;

  // The addresses it holds computers at; and how many registrations the
  // lookups looked at so far (what they cost, for tests).
  std::size_t Addresses() const;
  std::uint64_t LookupSteps() const { return lookupSteps_.load(std::memory_order_relaxed); }

 private:
  // An address as IPAddress::IsIdentical tells addresses apart (the
  // family, the 16 bytes and the zone), an IPv4-mapped one as its IPv4 form.
  using Key = std::array<std::uint8_t, 1 + 16 + IPAddress::ZoneCapacity>;
  struct KeyHash {
    std::size_t operator()(const Key& key) const noexcept;
  };
  static Key KeyOf(const IPAddress& address);

  // One registration: when, and which computer. The last of a set is the
  // newest, and of the newest the lowest ID.
  struct Stamp {
    std::int64_t time = 0;
    std::uint64_t id = 0;
    bool operator<(const Stamp& other) const {
      return time != other.time ? time < other.time : id > other.id;
    }
  };
  using Stamps = std::set<Stamp>;
  // The relays that came through one DMZ tunnel.
  struct TunnelRelays {
    Key tunnel{};
    Stamps stamps;
  };
  struct AtAddress {
    Stamps computers;
    Stamps directRelays;
    // Few: one per tunnel the relays at this address came through.
    std::vector<TunnelRelays> tunnelRelays;
    bool Empty() const { return computers.empty() && directRelays.empty() && tunnelRelays.empty(); }
  };

  // The key an entry is at.
  static Key PlaceOf(const ClientRegistration& entry);
  void Insert(const Key& place, const ClientRegistration& entry);
  void Erase(const Key& place, const ClientRegistration& entry);
  // The newest of the stamps, when it is at `cutoff` or later.
  std::optional<Stamp> Newest(const Stamps& stamps, std::int64_t cutoff) const;

  mutable std::mutex lock_;
  std::unordered_map<Key, AtAddress, KeyHash> byAddress_;
  // Each computer's registration time.
  std::unordered_map<std::uint64_t, std::int64_t> registeredAt_;
  mutable std::atomic<std::uint64_t> lookupSteps_{0};
};
