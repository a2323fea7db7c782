#pragma once
// The DMZ tunnel settings, shared by both ends of a tunnel and by the relay
// requester. A relay in a DMZ (ChildEnable) cannot reach its parent; the
// inner relay (ParentEnable) opens a connection to it instead, which then
// carries the DMZ relay's traffic to its parent. Settings of VLTRelay / DMZ:
//   ParentEnable, ChildEnable            0 (off)
//   ConnectionKeepAliveSeconds           60
//   PlumberServerPort                    the HTTP server port + 1
//   ChildRelayHosts                      comma-separated hosts (inner relay only)
//   ParentRelay (internal)               the inner relay a DMZ relay serves now
//   ParentRelayIPs                       who may open a tunnel; empty: anyone
// plus the tunnel state the ends publish for the requester: whether a DMZ
// relay's local tunnel listener is up, and the tunnel's local address.
//
//   const DMZConfiguration& dmz = GetDMZConfiguration();   // read once per process
//   for (const auto& url : dmz.childRelayURLs) ...          // "https://host:52311"
//
// Changes of the settings apply at the next start, but for ParentRelayIPs,
// read at every tunnel request.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "foundation/text/UString.h"
#include "foundation/text/UStringRef.h"

class DMZConfiguration {
 public:
  DMZConfiguration() = default;
  DMZConfiguration(const DMZConfiguration&) = delete;
  DMZConfiguration& operator=(const DMZConfiguration&) = delete;

  // Reads the settings; on a DMZ relay also empties ParentRelay (a relay
  // forgets at start the parent it served before).
  void Load();

  bool parentEnabled = false;
  bool childEnabled = false;
  std::int64_t keepAliveInterval = 60'000'000;  // microseconds
  std::vector<CopiedUString<UTF8>> childRelayURLs;
  std::uint16_t httpPort = 52311;
  std::uint16_t plumberServerPort = 52312;

  // Writes ParentRelay (ConfigurationStringWriteError on failure) and keeps it.
  void SetParentRelay(UStringRef<UTF8> address);
  void ClearParentRelay() { SetParentRelay(MakeRef("")); }
  CopiedUString<UTF8> GetParentRelay() const;
  bool HasNoChildRelays() const { return childRelayURLs.empty(); }

  // Published by the tunnel ends, read by request threads.
  void SetTunnelLocalAddress(UStringRef<UTF8> address);
  CopiedUString<UTF8> GetTunnelLocalAddress() const;
  void SetServerUp(bool up) { serverUp_.store(up); }
  bool IsServerUp() const { return serverUp_.load(); }

 private:
  mutable std::mutex textLock_;
  CopiedUString<UTF8> parentRelay_;
  CopiedUString<UTF8> tunnelLocalAddress_;
  std::atomic<bool> serverUp_{false};
};

// The process's record, loaded by the first call.
DMZConfiguration& GetDMZConfiguration();
// Test seam: the next GetDMZConfiguration loads the settings again.
void ReloadDMZConfigurationForTesting();

// VLTRelay / DMZ / key as a 32-bit number, the default when absent.
std::uint32_t ReadDMZNumberSetting(UStringRef<UTF8> key, std::uint32_t defaultValue);
// VLTRelay / DMZ / key split at ",", each piece trimmed, empty pieces dropped.
std::vector<CopiedUString<UTF8>> ReadDMZListSetting(UStringRef<UTF8> key);
// The addresses that may take the tunnel over, read afresh; who may is
// decided by IsListedTunnelPeer (http/tunnel/DMZTakeOver.h).
std::vector<CopiedUString<UTF8>> ReadParentRelayIPs();
