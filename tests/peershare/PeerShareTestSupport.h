#pragma once
// Pieces shared by the peer-sharing tests: a registration list held in
// memory, a notifier that records what it was asked to send, and a log sink
// that keeps the lines.
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "foundation/errors/LogSeam.h"
#include "peershare/SkeinNotifier.h"
#include "registration/ClientRegistrationList.h"

namespace peertest {

inline IPSubnet Subnet(const char* text) { return IPSubnet::Parse(MakeRef(text)); }
inline IPAddress Address(const char* text) { return IPAddress(MakeRef(text)); }

class MemoryRegistrations : public ClientRegistrationList {
 public:
  // A current registration at `address` in `subnet`; with `persistent` the
  // address and subnet are recorded as the persistent ones too.
  void Add(std::uint64_t id, const char* address, const char* subnet, bool persistent = true) {
    std::lock_guard<std::mutex> hold(mutex_);
    ClientRegistration& r = entries_[id];
    r.ComputerID = id;
    r.Address = Address(address);
    r.Subnet = Subnet(subnet);
    if (persistent) {
      r.PersistentIPAddress = Address(address);
      r.PersistentSubnet = Subnet(subnet);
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

// "file:<id>:<hash>" or "site:<id>:<hash>" per notification, in order.
class RecordingNotifier : public SkeinNotifier {
 public:
  void NotifySkeinFile(std::uint64_t id, UStringRef<UTF8> hash) override { Note("file", id, hash); }
  void NotifySkeinSite(std::uint64_t id, UStringRef<UTF8> hash) override { Note("site", id, hash); }
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> hold(mutex_);
    return std::exchange(sent_, {});
  }

 private:
  void Note(const char* kind, std::uint64_t id, UStringRef<UTF8> hash) {
    std::lock_guard<std::mutex> hold(mutex_);
    sent_.push_back(std::string(kind) + ":" + std::to_string(id) + ":" + std::string(AsStringView(hash)));
  }
  std::mutex mutex_;
  std::vector<std::string> sent_;
};

class LineRecorder : public LogSink {
 public:
  bool IsEnabled(UStringRef<UTF8>) override { return true; }
  void Dispatch(UStringRef<UTF8> category, UStringRef<UTF8> message, bool) override {
    std::lock_guard<std::mutex> hold(mutex_);
    lines_.push_back(std::string(AsStringView(category)) + "|" + std::string(AsStringView(message)));
  }
  bool Has(const std::string& text) {
    std::lock_guard<std::mutex> hold(mutex_);
    for (const std::string& l : lines_) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

class ScopedLines {
 public:
  ScopedLines() : sink_(std::make_shared<LineRecorder>()), previous_(InstallLogSink(sink_)) {}
  ~ScopedLines() { InstallLogSink(previous_); }
  LineRecorder& Lines() { return *sink_; }

 private:
  std::shared_ptr<LineRecorder> sink_;
  std::shared_ptr<LogSink> previous_;
};

}  // namespace peertest
