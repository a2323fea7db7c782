#pragma once
// Mounted file systems: which mount holds a path, and the volume UUID of a
// mount's device. The kernel's mount table is read afresh on every call (no
// caching), from /etc/mtab when it is a plain file, otherwise from
// /proc/self/mountinfo with /etc/mtab as the fallback. The UUID comes from the
// block-device identification library (libblkid), which is not linked: it is
// loaded by name for each query and unloaded again, so a host without it
// still runs.
//
//   MountEntry root = MountForPath(FileLocation(MakeRef("/")));
//   if (root.found) uuid = GetVolumeUUID(root);
//
// Texts are taken from the table as they stand (escapes such as \040 are not
// decoded). Not made for concurrent calls: callers read mount tables from one
// thread at a time.
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/errors/Exceptions.h"
#include "platform/locations/FileLocation.h"

// libblkid could not be loaded, or has no blkid_get_tag_value.
VLT_DECLARE_EXCEPTION(FailedLoadLibblkid, DebuggableException);
VLT_DECLARE_EXCEPTION(BlkIdDlsymFailure, DebuggableException);

// How a mount is treated, from its file-system type.
enum MountKind : std::int32_t {
  kRemovableMount = 0,  // "pcsf", "fd", "msdos", "usbfs", "usbdevfs"
  kLocalMount = 1,      // anything not listed
  kNetworkMount = 2,    // a type beginning with "nfs"
  kOpticalMount = 3,    // "hsfs", "cdfs", "cdrfs", "subfs"
  kAutomounter = 4,     // "autofs"
};

// The kind of a file-system type name.
std::int32_t MountKindOfType(const std::string& fileSystemType);

struct MountEntry {
  // The empty entry: nothing found.
  MountEntry() = default;
  MountEntry(const std::string& mountPoint, std::int32_t kind);
  MountEntry(const char* mountPoint, std::int32_t kind);
  // One line of the mount table; the kind comes from the type.
  MountEntry(const std::string& device, const std::string& mountPoint, const std::string& type,
             const std::string& options);

  std::string mountPoint;
  std::int32_t kind = kLocalMount;
  bool found = false;
  std::string device;  // the mounted device or source
  std::string fileSystemType;
  std::string options;  // comma-separated
  std::string uuid;     // stays empty; see GetVolumeUUID
};

using MountTable = std::vector<MountEntry>;

// Where the mount tables are read from; tests point these at fixture files.
struct MountTableFiles {
  std::string mtab = "/etc/mtab";
  std::string mountinfo = "/proc/self/mountinfo";
};

// Replaces the table's content with the mounts of the system, in the order of
// the file's lines. Never raises: a missing or unreadable table gives an
// empty one.
void ReadMountTable(MountTable& table, const MountTableFiles& files = MountTableFiles());
// The last table entry that holds the location (a local mount on the same
// device; a network mount only when the path text lies under its mount
// point), or the empty entry.
MountEntry MountForPath(const FileLocation& location, const MountTableFiles& files = MountTableFiles());
// The "UUID" tag of the entry's device; empty when the library knows none.
std::string GetVolumeUUID(const MountEntry& entry, const char* libraryName = "libblkid.so.1");
// Whether the mount of "/" has a volume UUID.
[[nodiscard]] bool RootVolumeHasUUID(const MountTableFiles& files = MountTableFiles());
// True unless the mtab path is an entry that is not a symbolic link.
[[nodiscard]] bool IsMtabNotPlainFile(const std::string& mtabPath = "/etc/mtab");
