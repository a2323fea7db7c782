#pragma once
// The identity data in "/var/opt/VLTCommon" that the key of protected values
// rests on, shared by the product's components on one machine:
//
// - the host identity file "VLTHostname.id": an XML list of the host names
//   each component has run under. The relay records its current name there
//   whenever it derives its key, reads it to find former names whose keys
//   still open old values, and prunes its former names at start-up;
// - four identity files ("VLTShared.id", "VLTLib.id", "VLTDeploy.id",
//   "VLTComm.id") written once per installation; the low byte of each one's
//   modification time (in seconds) is one byte of a random 32-bit number that
//   goes into the key.
//
// Two lock files, ".HostIDAccess" and ".IDAccess" (taken through
// FileWriteLock, so on disk as ".HostIDAccess.write" and so on), keep the
// components' processes apart; a lock within the process keeps threads
// apart. A lock that cannot be had within 10 seconds fails the operation
// (IdentityFileLockTimeout) rather than let two writers meet.
//
// Every path lies under VLT_ROOT when that is set.
#include <cstdint>
#include <vector>

#include "foundation/errors/Exceptions.h"
#include "foundation/text/UString.h"
#include "platform/locations/FileLocation.h"

// "Timed out waiting for the lock {path}".
class IdentityFileLockTimeout : public ExceptionPL {
 public:
  explicit IdentityFileLockTimeout(const FileLocation& lock);
};
// The host identity file could not be read or is not XML:
// "The host identity file {path} cannot be read: {reason}".
class HostIdentityFileUnreadable : public ExceptionPL {
 public:
  HostIdentityFileUnreadable(const FileLocation& file, UStringRef<UTF8> reason);
};

// One host name and the components that ran under it, in recording order.
// Names compare byte for byte.
struct HostRecord {
  CopiedUString<UTF8> host;
  std::vector<CopiedUString<UTF8>> components;
};
using HostRecordList = std::vector<HostRecord>;

FileLocation IdentityFolder();
FileLocation HostIdentityFileLocation();
// The four identity files, in the order their bytes make the number (most
// significant first), which is also the order they are written in.
std::vector<FileLocation> IdentityFileLocations();

// Replaces the list with the file's records. A missing file gives an empty
// list, so does a document whose root is not "Hostnames". A "Component"
// before any "Name" in a "Host" goes under the empty host name.
// HostIdentityFileUnreadable when the file cannot be read or parsed.
void LoadHostIdentity(const FileLocation& location, HostRecordList& list);
// Writes the list as the XML document through a new file renamed over the
// old one, so a failure leaves the old file whole. Mode 0600.
void SaveHostIdentity(const FileLocation& location, const HostRecordList& list);
void SaveHostIdentityFile(const FileLocation& location, const HostRecordList& list);
// True when the list changed: the component was added to the host's first
// record, or a new record was appended.
bool AddHostComponent(UStringRef<UTF8> host, UStringRef<UTF8> component, HostRecordList& list);
// Removes the component from every record of another host, then every such
// record left without components. True when a component was removed.
bool RemoveComponentFromOtherHosts(UStringRef<UTF8> host, UStringRef<UTF8> component, HostRecordList& list);

// Records the pair in the host identity file (creating folder and file when
// missing); the file is rewritten only when the pair is new.
void RecordHostComponent(UStringRef<UTF8> host, UStringRef<UTF8> component);
// Removes "Relay" from the records of every host name but the current one.
// Nothing happens when the folder does not exist.
void PruneRelayHostNames();
// The records of the host identity file; empty when the folder is missing.
HostRecordList ListKnownHosts();

// The decimal text of the identity files' number. When "VLTComm.id" is
// missing, writes all four (FileFoundError, with nothing written, when one of
// the others is still there) and makes the folder 0500. A missing file other
// than "VLTComm.id" raises FileItemError for it; files that exist are never
// rewritten.
CopiedUString<UTF8> IdentityFilesValue();
// One identity file: 504 bytes of notice, "ID = " and random digits, a line
// feed; its modification time is now with a random low byte; mode 0400.
void WriteIdentityFile(const FileLocation& location);

// Modes 0600 (host identity file), 0400 (identity files) and 0500 (folder)
// for what exists, under the locks; nothing is reported.
void RestrictHostIdentityFile();
void RestrictIdentityFiles();
void RestrictAllIdentityFiles();
