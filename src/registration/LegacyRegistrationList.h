#pragma once
// The registration list file of older relays: one computer per line, fields
// separated by single TABs (a CR or LF also ends a field), fields 1 to 4
// required and 5 to 17 optional, later fields ignored. Only the one-time move
// into the registration database reads it.
//
//   1 computer id   2 address ("Relay:" prefix allowed)   3 number
//   4 registration time   5 number   6 flag   7 number   8 is relay
//   9 parent id   10 number   11 64-bit number   12 flag   13 number
//   14 subnet   15 hardware address   16 wake-on-LAN forwarder   17 proxy device
#include <cstdint>
#include <map>
#include <optional>

#include "foundation/net/IPAddress.h"
#include "foundation/net/IPSubnet.h"
#include "foundation/text/UStringRef.h"

class FileLocation;

struct LegacyRegistration {
  std::uint64_t ComputerID = 0;
  IPAddress Address;
  bool RelayPrefix = false;
  std::uint32_t Field3 = 0;
  std::uint32_t RegistrationTime = 0;  // seconds since 1970
  std::uint32_t Field5 = 0;
  bool Field6 = false;
  std::uint32_t Field7 = 0;
  bool IsRelay = false;
  std::uint64_t ParentID = 0;
  std::uint32_t Field10 = 0;
  std::uint64_t Field11 = 0;
  bool Field12 = false;
  std::uint32_t Field13 = 0;
  std::optional<IPSubnet> Subnet;
  std::optional<std::uint64_t> MACAddress;
  bool IsWakeOnLANForwarder = false;
  bool IsProxyDevice = false;
};

// Throws the failure of the first bad field (NotANumeral, NumeralTooLarge,
// NotAnIPAddress, NotAnIPSubnet, NotAMACAddress, ...).
LegacyRegistration ParseRegistrationListLine(UStringRef<UTF8> line);
// Every valid line by computer id; a later line for the same id wins. An
// invalid line is logged ("critical") and skipped; empty lines are passed
// over. Failures to read the file pass on.
std::map<std::uint64_t, LegacyRegistration> ReadRegistrationListFile(const FileLocation& file);
