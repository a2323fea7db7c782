#pragma once
// MemoryRegistrationList: a registration list held in memory, for the
// peer-sharing tests and bench. It answers what the tracker asks of a
// registration list (entries, subnets, addresses, the persistent-address
// lookup, expiry) and nothing else.
//
//   peerfixture::MemoryRegistrationList list;
//   list.Add(7, "10.1.0.7", "10.1.0.0/16");   // current, with persistent address and subnet
//   list.Expire(7);                           // still listed, no longer registered
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "registration/ClientRegistrationList.h"

namespace peerfixture {

class MemoryRegistrationList : public ClientRegistrationList {
 public:
  // A current registration at `address` in `subnet`; with `persistent` the
  // address and subnet are recorded as the persistent ones too.
  void Add(std::uint64_t id, const char* address, const char* subnet, bool persistent = true) {
    std::lock_guard<std::mutex> hold(mutex_);
    ClientRegistration& r = entries_[id];
    r.ComputerID = id;
    r.Address = IPAddress(MakeRef(address));
    r.Subnet = IPSubnet::Parse(MakeRef(subnet));
    if (persistent) {
      r.PersistentIPAddress = IPAddress(MakeRef(address));
      r.PersistentSubnet = IPSubnet::Parse(MakeRef(subnet));
    }
  }
  ClientRegistration& Entry(std::uint64_t id) { return entries_[id]; }
  void Expire(std::uint64_t id) { expired_[id] = true; }
  void Remove(std::uint64_t id) { entries_.erase(id); }

  bool IsRegistered(std::uint64_t id) override {
    std::lock_guard<std::mutex> hold(mutex_);
    return entries_.count(id) != 0 && !expired_[id];
  }
  bool GetRegistration(std::uint64_t id, ClientRegistration& out) override {
    std::lock_guard<std::mutex> hold(mutex_);
    const auto found = entries_.find(id);
    if (found == entries_.end()) return false;
    out = found->second;
    return true;
  }
  bool GetSubnets(std::uint64_t id, std::optional<IPSubnet>& subnet,
                  std::optional<IPSubnet>& persistentSubnet) override {
    std::lock_guard<std::mutex> hold(mutex_);
    const auto found = entries_.find(id);
    if (found == entries_.end()) return false;
    subnet = found->second.Subnet;
    persistentSubnet = found->second.PersistentSubnet;
    return true;
  }
  bool GetAddresses(std::uint64_t id, IPAddress& address, std::optional<IPAddress>& persistent,
                    std::optional<IPSubnet>& persistentSubnet) override {
    std::lock_guard<std::mutex> hold(mutex_);
    const auto found = entries_.find(id);
    if (found == entries_.end()) return false;
    address = found->second.Address;
    persistent = found->second.PersistentIPAddress;
    persistentSubnet = found->second.PersistentSubnet;
    return true;
  }
  bool GetAddress(std::uint64_t id, IPAddress& address, bool preferPersistent) override {
    std::lock_guard<std::mutex> hold(mutex_);
    const auto found = entries_.find(id);
    if (found == entries_.end() || expired_[id]) return false;
    address = preferPersistent && found->second.PersistentIPAddress ? *found->second.PersistentIPAddress
                                                                    : found->second.Address;
    return true;
  }
  std::uint64_t FindComputerByPersistentAddress(const IPAddress& address) override {
    std::lock_guard<std::mutex> hold(mutex_);
    for (const auto& [id, e] : entries_) {
      if (e.PersistentIPAddress && e.PersistentIPAddress->IsIdentical(address) && !expired_[id]) return id;
    }
    return 0;
  }

  // Nothing below is used by the tracker.
  std::uint32_t GetReplicationServerID() override { return 0; }
  std::uint64_t Register(const RegistrationRequest&, const IPAddress&) override { return 0; }
  void DeleteRegistration(std::uint64_t) override {}
  std::uint32_t CountChildren(std::uint64_t, std::uint32_t) override { return 0; }
  std::uint32_t CountChildRelays(std::uint64_t) override { return 0; }
  bool HasRegistration(std::uint64_t id) override { return entries_.count(id) != 0; }
  bool IsRelay(std::uint64_t) override { return false; }
  bool IsChildOf(std::uint64_t, std::uint64_t) override { return false; }
  std::vector<std::uint64_t> GetRegisteredComputerIDs() override { return {}; }
  std::set<std::uint64_t> FilterRegistered(const std::vector<std::uint64_t>&) override { return {}; }
  std::vector<std::uint64_t> FilterUnknown(const std::vector<std::uint64_t>&) override { return {}; }
  std::pair<RegistrationRoute, std::uint64_t> GetRoute(std::uint64_t) override { return {}; }
  std::pair<RegistrationRoute, std::uint64_t> GetRoute(std::uint64_t, std::uint64_t) override { return {}; }
  NotificationTargets GetNotifyAllTargets() override { return {}; }
  NotificationTargets GetWakeOnLANForwarderTargets(const IPSubnet&) override { return {}; }
  RouteGroups GroupByRoute(const std::vector<ComputerVersion>&) override { return {}; }
  std::vector<ClientRegistration> GetAllRegistrations() override { return {}; }
  bool GetAddressAndCustomCA(std::uint64_t, IPAddress&, bool&) override { return false; }
  bool GetNotificationHost(std::uint8_t, CopiedUString<UTF8>&) override { return false; }
  void ApplyReplicationServerList() override {}
  std::uint64_t GetComputerID() override { return 1; }

 private:
  std::mutex mutex_;
  std::map<std::uint64_t, ClientRegistration> entries_;
  std::map<std::uint64_t, bool> expired_;
};

}  // namespace peerfixture
