#pragma once
// AddressPartedRecords: what the relay keeps of each computer (by computer
// ID), bounded in all, with a part per address (FairSharePeerKey: an IPv4
// address, an IPv6 /64). What is kept is made on a computer's own word (its
// registration says it is a relay) or by its answers, and one address may
// claim any number of computers: with a list shared first come, first
// served, the oldest dropped first, one address's claims would push every
// other address's records out. So when the records are full, a newcomer
// takes the room of the address holding most, its oldest record, and only
// where that address still holds at least what the newcomer's address then
// holds; else the newcomer's own address makes way, its oldest record. Only
// where every address holds one record, the newcomer's none, the oldest of
// all makes way: so many addresses are no handful, and the newest word is
// the likeliest to matter. One address's claims then only ever push out its
// own records, and a handful of addresses never push out another's.
//
//   AddressPartedRecords<ChildAnswers> records(10'000);
//   if (ChildAnswers* child = records.Make(id, address)) child->Answered(took);
//   const ChildAnswers* known = records.Find(id);
//
// "Oldest" is by when a record was last made or found through Make, so a
// record in use outlives those of computers heard of once. Every step is
// O(log n) in the records held: no walk of them. Records are keyed by
// computer ID unless another key is given (an address of the part's own).
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <unordered_map>
#include <utility>

#include "foundation/net/FairShares.h"
#include "foundation/net/IPAddress.h"

template <class Value, class Key = std::uint64_t, class KeyHash = std::hash<Key>>
class AddressPartedRecords {
 public:
  explicit AddressPartedRecords(std::size_t capacity) : capacity_(capacity) {}

  Value* Find(const Key& id) {
    const auto found = entries_.find(id);
    return found == entries_.end() ? nullptr : &found->second.value;
  }
  const Value* Find(const Key& id) const {
    const auto found = entries_.find(id);
    return found == entries_.end() ? nullptr : &found->second.value;
  }
  bool Contains(const Key& id) const { return entries_.contains(id); }

  // The record of `id`, counted in the part of `address` (moved there when
  // it was counted elsewhere: the computer registered from another
  // address), now the newest of that part. Made empty when there was none,
  // in room made as said above; null only when no record is kept at all
  // (a capacity of 0).
  Value* Make(const Key& id, const IPAddress& address) {
    const FairSharePeerKey peer = FairSharePeerKey::Of(address);
    if (const auto found = entries_.find(id); found != entries_.end()) {
      Entry& entry = found->second;
      Unlink(entry);
      entry.peer = peer;
      Link(id, entry);
      return &entry.value;
    }
    if (capacity_ == 0) return nullptr;
    if (entries_.size() >= capacity_) MakeRoomFor(peer);
    Entry& entry = entries_.emplace(id, Entry{Value(), peer, 0}).first->second;
    Link(id, entry);
    return &entry.value;
  }

  void Erase(const Key& id) {
    const auto found = entries_.find(id);
    if (found == entries_.end()) return;
    Unlink(found->second);
    entries_.erase(found);
  }

  std::size_t Size() const { return entries_.size(); }
  // The part `id` is counted in; null when it has no record.
  const FairSharePeerKey* PeerOf(const Key& id) const {
    const auto found = entries_.find(id);
    return found == entries_.end() ? nullptr : &found->second.peer;
  }
  // Records counted in the part of `address`.
  std::size_t HeldBy(const IPAddress& address) const {
    const auto part = parts_.find(FairSharePeerKey::Of(address));
    return part == parts_.end() ? 0 : part->second.size();
  }

 private:
  struct Entry {
    Value value;
    FairSharePeerKey peer;
    std::uint64_t order;  // in its part: lower is older
  };
  using SizeAndPeer = std::pair<std::size_t, FairSharePeerKey>;
  // A part: its records by age, oldest first.
  using Part = std::map<std::uint64_t, Key>;  // order -> ID

  void Link(const Key& id, Entry& entry) {
    Part& part = parts_[entry.peer];
    if (!part.empty()) bySize_.erase({part.size(), entry.peer});
    entry.order = nextOrder_++;
    part.emplace(entry.order, id);
    all_.emplace(entry.order, id);
    bySize_.emplace(part.size(), entry.peer);
  }

  void Unlink(const Entry& entry) {
    const auto found = parts_.find(entry.peer);
    Part& part = found->second;
    bySize_.erase({part.size(), entry.peer});
    part.erase(entry.order);
    all_.erase(entry.order);
    if (part.empty()) {
      parts_.erase(found);
    } else {
      bySize_.emplace(part.size(), entry.peer);
    }
  }

  // Drops the oldest record of the address holding most, where it keeps at
  // least what `peer` holds after its newcomer; else `peer`'s own oldest;
  // else (every address holds one, `peer` none) the oldest of all.
  void MakeRoomFor(const FairSharePeerKey& peer) {
    const auto own = parts_.find(peer);
    const std::size_t held = own == parts_.end() ? 0 : own->second.size();
    const auto& [most, holder] = *bySize_.rbegin();
    Key oldest{};
    if (most >= held + 2) {
      oldest = parts_.find(holder)->second.begin()->second;
    } else if (held != 0) {
      oldest = own->second.begin()->second;
    } else {
      oldest = all_.begin()->second;
    }
    Erase(oldest);
  }

  std::size_t capacity_;
  std::unordered_map<Key, Entry, KeyHash> entries_;
  std::unordered_map<FairSharePeerKey, Part, FairSharePeerKeyHash> parts_;
  // The parts by how many records each holds.
  std::set<SizeAndPeer> bySize_;
  // Every record by age, oldest first.
  std::map<std::uint64_t, Key> all_;  // order -> ID
  std::uint64_t nextOrder_ = 1;
};
