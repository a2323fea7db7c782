#pragma once
// Where a tunnel end publishes what the relay's parent requester reads: the
// local address of the tunnel's connection, the inner relay a DMZ relay
// serves, and whether the DMZ relay's local listener is up. The process's
// publisher writes the DMZ settings record; tests record instead.
#include <chrono>
#include <cstdint>

#include "foundation/text/UStringRef.h"

class DMZConfiguration;

class TunnelStatePublisher {
 public:
  virtual ~TunnelStatePublisher() = default;
  virtual void SetTunnelLocalAddress(UStringRef<UTF8> address) = 0;
  virtual void SetParentRelay(UStringRef<UTF8> address) = 0;
  virtual void SetServerUp(bool up) = 0;
};

// Publishes into the process's DMZ settings record.
TunnelStatePublisher& ProcessTunnelState();

// How often a tube pings its peer, and how long it waits for the peer's
// ping before it gives the tunnel up (twice the period).
struct TubeTiming {
  std::chrono::nanoseconds pingPeriod{std::chrono::seconds(60)};
  std::chrono::nanoseconds keepAliveTimeout{std::chrono::seconds(120)};

  // From the keep-alive interval of the settings record (microseconds).
  static TubeTiming FromSettings(const DMZConfiguration& dmz);
  static TubeTiming FromPeriod(std::chrono::nanoseconds period) { return {period, period * 2}; }
};
