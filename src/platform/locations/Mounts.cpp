/*
 * Finds the mount that holds a path by streaming a mount table through a field splitter and
 * comparing device numbers from stat(2). ParseFile does the reading and splitting; MtabFormat or
 * MountInfoFormat collects the fields of a line and appends one MountEntry when the line ends.
 * ReadMountTable picks the source, MountForPath searches the result, and GetVolumeUUID asks a
 * library loaded at run time about the entry's device.
 */
#include "platform/locations/Mounts.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/files/FileErrors.h"
#include "platform/files/FileStats.h"

namespace {

constexpr std::size_t kChunk = 1024;

// Splits a mount table into fields (single spaces or tabs separate them, so
// two in a row make an empty field) and lines (CR or LF end them), across
// read(2) chunks, and hands each field and each line end to the format.
template <class Format>
bool ParseFile(const std::string& path, Format& format) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return false;
  char chunk[kChunk];
  // The field and its index live outside the read loop, so a field cut by a chunk boundary goes on
  // growing with the next chunk.
  std::string field;
  int index = 0;
  bool ok = true;
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Entries from lines already read stay in the table. ParseMtab clears them, also those
      // ParseMountInfo left behind before the fallback.
      ok = false;
      break;
    }
    if (n == 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      const char c = chunk[i];
      if (c == '\r' || c == '\n') {
        // The last field of a line has no separator after it, so it is handed over here, before
        // LineEnd. A blank line, or the LF of a CR LF pair, produces one empty field and a LineEnd
        // whose entry AddEntry drops.
        format.Field(index, field);
        format.LineEnd();
        field.clear();
        index = 0;
      } else if (c == ' ' || c == '\t') {
        format.Field(index, field);
        field.clear();
        ++index;
      } else {
        field.push_back(c);
      }
    }
  }
  ::close(fd);
  // A last line without a line end is dropped.
  return ok;
}

void AddEntry(MountTable& table, const std::string& device, const std::string& mountPoint, const std::string& type,
              const std::string& options) {
  if (device.empty() || mountPoint.empty()) return;
  table.emplace_back(device, mountPoint, type, options);
}

// device mount-point type options (further fields ignored)
struct MtabFormat {
  explicit MtabFormat(MountTable& t) : table(t) {}
  MountTable& table;
  std::string device, mountPoint, type, options;

  void Field(int index, const std::string& text) {
    switch (index) {
      case 0: device = text; break;
      case 1: mountPoint = text; break;
      case 2: type = text; break;
      case 3: options = text; break;
      default: break;
    }
  }
  void LineEnd() {
    AddEntry(table, device, mountPoint, type, options);
    device.clear();
    mountPoint.clear();
    type.clear();
    options.clear();
  }
};

// mount-ID parent-ID major:minor root mount-point mount-options [optional
// fields...] - type source super-options
struct MountInfoFormat {
  // Mount point and mount options have fixed indexes, but the number of optional fields varies, so
  // from there on the phase decides what a field means. In "36 35 98:0 / /mnt rw shared:1 - ext4
  // /dev/sda1 rw,discard" the fields after "-" become the type, the source and more options,
  // giving "rw,discard" in all.
  enum Phase { kSkip, kOptional, kType, kSource, kSuperOptions, kRest };

  explicit MountInfoFormat(MountTable& t) : table(t) {}
  MountTable& table;
  Phase phase = kSkip;
  std::string mountPoint, type, source;
  std::vector<std::string> tokens;  // mount and super options, without repeats

  // Keeps the first occurrence of each option in order: "rw,noatime" followed by "rw,discard"
  // leaves rw, noatime, discard. Empty pieces between commas are skipped.
  void AddTokens(const std::string& text) {
    std::size_t start = 0;
    while (start <= text.size()) {
      std::size_t comma = text.find(',', start);
      if (comma == std::string::npos) comma = text.size();
      std::string token = text.substr(start, comma - start);
      bool known = false;
      for (const std::string& t : tokens) known = known || t == token;
      if (!token.empty() && !known) tokens.push_back(std::move(token));
      start = comma + 1;
    }
  }

  void Field(int index, const std::string& text) {
    if (phase == kSkip) {
      if (index == 4) mountPoint = text;
      if (index == 5) {
        AddTokens(text);
        phase = kOptional;
      }
      return;
    }
    switch (phase) {
      case kOptional:
        if (text == "-") phase = kType;
        break;
      case kType:
        type = text;
        phase = kSource;
        break;
      case kSource:
        source = text;
        phase = kSuperOptions;
        break;
      case kSuperOptions:
        AddTokens(text);
        phase = kRest;
        break;
      default:
        break;
    }
  }
  void LineEnd() {
    std::string options;
    for (const std::string& t : tokens) {
      if (!options.empty()) options.push_back(',');
      options += t;
    }
    AddEntry(table, source, mountPoint, type, options);
    // A line may end in any phase, so the state is reset here and a short line cannot shift the
    // fields of the next one.
    phase = kSkip;
    mountPoint.clear();
    type.clear();
    source.clear();
    tokens.clear();
  }
};

bool ParseMountInfo(const std::string& path, MountTable& table) {
  table.clear();
  MountInfoFormat format(table);
  return ParseFile(path, format);
}

void ParseMtab(const std::string& path, MountTable& table) {
  table.clear();
  MtabFormat format(table);
  if (!ParseFile(path, format)) table.clear();
}

bool DeviceOf(const char* path, dev_t& device) {
  struct stat st;
  if (::stat(path, &st) != 0) return false;
  device = st.st_dev;
  return true;
}

}  // namespace

std::int32_t MountKindOfType(const std::string& type) {
  if (type == "autofs") return kAutomounter;
  // A prefix test, so "nfs4" counts as well; a type shorter than three characters simply does not
  // match.
  if (type.compare(0, 3, "nfs") == 0) return kNetworkMount;
  for (const char* optical : {"hsfs", "cdfs", "cdrfs", "subfs"}) {
    if (type == optical) return kOpticalMount;
  }
  for (const char* removable : {"pcsf", "fd", "msdos", "usbfs", "usbdevfs"}) {
    if (type == removable) return kRemovableMount;
  }
  return kLocalMount;
}

MountEntry::MountEntry(const std::string& mp, std::int32_t k) : mountPoint(mp), kind(k), found(true) {}

MountEntry::MountEntry(const char* mp, std::int32_t k) : mountPoint(mp == nullptr ? "" : mp), kind(k), found(true) {}

MountEntry::MountEntry(const std::string& dev, const std::string& mp, const std::string& type, const std::string& opts)
    : mountPoint(mp), kind(MountKindOfType(type)), found(true), device(dev), fileSystemType(type), options(opts) {}

bool IsMtabNotPlainFile(const std::string& mtabPath) {
  FileStats st;
  FileStats::Query(st, FileLocation(MakeRef(mtabPath)));
  return st.RawKind() != FileStats::kEntry;
}

void ReadMountTable(MountTable& table, const MountTableFiles& files) {
  // Falling back to mtab takes a failed open or read. A mountinfo that reads well but yields no
  // entries leaves the table empty.
  if (IsMtabNotPlainFile(files.mtab) && ParseMountInfo(files.mountinfo, table)) return;
  ParseMtab(files.mtab, table);
}

MountEntry MountForPath(const FileLocation& location, const MountTableFiles& files) {
  MountEntry result;
  const std::string path(AsStringView(location.PathBytes()));
  dev_t device;
  // A NUL inside the path would end it early at c_str(), and stat(2) would answer for a different
  // path. The path must also exist, or the empty entry is returned.
  if (path.find('\0') != std::string::npos || !DeviceOf(path.c_str(), device)) return result;
  MountTable table;
  ReadMountTable(table, files);
  for (const MountEntry& entry : table) {
    if (entry.kind == kNetworkMount) {
      const std::string& mp = entry.mountPoint;
      // The character after the mount point must be a slash: "/home/a" holds "/home/a/x" but not
      // "/home/ab". The text is tested before the mount point is passed to stat(2), which can
      // block while a network server does not answer.
      const bool under = path == mp || (path.compare(0, mp.size(), mp) == 0 && path.size() > mp.size() &&
                                        path[mp.size()] == '/');
      if (!under) continue;
    } else if (entry.kind != kLocalMount) {
      continue;
    }
    dev_t mountDevice;
    if (!DeviceOf(entry.mountPoint.c_str(), mountDevice)) continue;
    // The loop runs on after a match, so when one device is mounted at /data and on a later line
    // at /srv, the result is /srv.
    if (mountDevice == device) result = entry;
  }
  return result;
}

std::string GetVolumeUUID(const MountEntry& entry, const char* libraryName) {
  void* library = ::dlopen(libraryName, RTLD_NOW | RTLD_GLOBAL);
  if (library == nullptr) throw FailedLoadLibblkid();
  using GetTagValue = char* (*)(void* cache, const char* tag, const char* device);
  ::dlerror();
  // dlsym reports failure through dlerror, which the call above has emptied of older errors;
  // otherwise a stale message would be taken for a failure of this lookup.
  auto get = reinterpret_cast<GetTagValue>(::dlsym(library, "blkid_get_tag_value"));
  if (get == nullptr || ::dlerror() != nullptr) {
    ::dlclose(library);
    throw BlkIdDlsymFailure();
  }
  std::string uuid;
  char* value = get(nullptr, "UUID", entry.device.c_str());
  if (value != nullptr) {
    // Copied before the string is freed and the library unloaded.
    uuid = value;
    // The library hands over a string the caller must free.
    std::free(value);
  }
  ::dlclose(library);
  return uuid;
}

bool RootVolumeHasUUID(const MountTableFiles& files) {
  const MountEntry root = MountForPath(FileLocation(MakeRef("/")), files);
  // Without an entry for "/" the library is not loaded at all. Exceptions from GetVolumeUUID pass
  // through, so a missing library shows as FailedLoadLibblkid rather than false.
  if (!root.found) return false;
  return !GetVolumeUUID(root).empty();
}
