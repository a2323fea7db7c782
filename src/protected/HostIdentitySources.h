#pragma once
// The machine-bound inputs of the key that protects password values: the
// identity of the volume mounted at "/", the relay's host name, the component
// name "Relay", a one-byte digest of a file's modification time, and the
// owner-only protection of the identity files.
//
//   CopiedUString<UTF8> volume = RootVolumeIdentity();   // a UUID text, or the fallback
//   CopiedUString<UTF8> host = RelayHostName();          // also recorded in VLTHostname.id
//
// Where the host name and the volume UUID come from is a HostIdentitySource;
// the relay asks the system, tests install their own so that nothing depends
// on the machine they run on.
#include <cstdint>
#include <string>

#include "foundation/text/UString.h"
#include "platform/locations/FileLocation.h"

class HostIdentitySource {
 public:
  virtual ~HostIdentitySource() = default;
  // The local host name (UTF-8).
  virtual CopiedUString<UTF8> HostName() = 0;
  // The "UUID" tag of the device mounted at "/", in the local 8-bit
  // encoding; empty when there is none (no mount of "/", no libblkid).
  virtual std::string RootVolumeUUID() = 0;
};

// The source in use: the system's unless SetHostIdentitySource installed one.
HostIdentitySource& GetHostIdentitySource();
// Installs a source (borrowed, it must outlive its use); null restores the
// system's. Set before any key is derived: the process-wide key keeps what it
// saw first.
void SetHostIdentitySource(HostIdentitySource* source);

// The 36 characters used as the volume identity when "/" has none. Part of
// the key material of every protected value: it never changes.
CopiedUString<UTF8> FallbackVolumeIdentity();

// The volume identity of "/": its UUID without surrounding white space, or
// FallbackVolumeIdentity. Never fails.
CopiedUString<UTF8> RootVolumeIdentity();
// The local host name; records it for RelayComponentName in the host identity
// file first (protected/IdentityFiles.h), whose errors pass on.
CopiedUString<UTF8> RelayHostName();
// "Relay".
const CopiedUString<UTF8>& RelayComponentName();

// The low eight bits of the location's modification time in whole seconds.
// The mapped file exception when the query fails; FileItemError when nothing
// is there.
std::uint8_t ModificationTimeByte(const FileLocation& location);
// Mode 0400 for whatever is at the location; nothing is reported.
void RestrictToOwnerRead(const FileLocation& location);
