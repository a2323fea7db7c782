#pragma once
// The settings both persistent-connection sets read once, when they are
// built (section VLTRelay / PersistentConnection, scope 2).
//
//   PersistentConnectionSettings settings = PersistentConnectionSettings::Read();
//   if (settings.enabled) ...
#include <cstdint>

struct PersistentConnectionSettings {
  // Limits above this are cut to it (a stored negative number reads as a
  // large one and is cut too).
  static constexpr std::uint32_t LimitCeiling = 20000;

  bool enabled = false;
  // Live client connections per persistent subnet, and in all.
  std::uint32_t numberPerSubnet = 3;
  std::uint32_t maxNumber = 1000;
  // Heartbeat interval in seconds, announced to every taker.
  std::uint32_t keepAliveSeconds = 600;

  // Reads Enabled, NumberPerSubnet, MaxNumber and KeepAliveSeconds; logs
  // every cut limit, and the first enabled set of the process says so.
  static PersistentConnectionSettings Read();
  // Cuts both limits to the ceiling, logging each cut.
  void ClampLimits();
};
