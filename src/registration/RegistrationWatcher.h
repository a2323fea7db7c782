#pragma once
// RegistrationWatcher: told of every registration the relay's registration
// list records, as it is recorded. A computer that registers is running and
// reachable again, so whoever keeps something back for it until then (the
// news for a child relay that could not be delivered) sends it now instead
// of at its next try.
//
//   list.SetWatcher(&relayNotifications);   // at start-up
//   list.SetWatcher(nullptr);               // before the watcher goes
//
// Called on the registering request's thread after the list's lock is let
// go; it must return quickly and must not wait on the network.
#include <cstdint>

#include "foundation/net/IPAddress.h"

class RegistrationWatcher {
 public:
  virtual ~RegistrationWatcher() = default;
  // `relay`: the registration says the computer is a relay. `from`: the
  // address the registration came from, which the list records for it.
  virtual void ComputerRegistered(std::uint64_t computerID, bool relay, const IPAddress& from) = 0;
};
