#include "protected/ProtectedValueStore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>
#include <optional>
#include <string_view>

#include "encoding/ICUConverter.h"
#include "encoding/TextEncodings.h"
#include "foundation/errors/LogSeam.h"
#include "platform/files/FileErrors.h"
#include "platform/files/FileOperations.h"
#include "platform/files/FileSinks.h"
#include "platform/files/FileStats.h"
#include "platform/threads/Locks.h"
#include "platform/locations/RootedPath.h"
#include "settings/ConfigurationFiles.h"
#include "settings/IniDictionary.h"

namespace {

constexpr std::int32_t ServerSlot = 4;
constexpr std::int32_t SlotCount = 5;

// Indexed by store kind; the server's file has the last slot.
constexpr std::array<const char*, SlotCount> StorePaths = {
    "/var/opt/VLTRelay/vltrelay.obf", "/var/opt/VLTTallylineServer/vlttallyline.obf",
    "/var/opt/VLTClient/vltclient.obf", "/var/opt/VLTGantry/vltrelay.obf", "/var/opt/VLTServer/vltserver.obf"};

// The order in which lookups visit the stores; the portal's is never read.
constexpr std::array<std::int32_t, 4> LookupOrder = {ClientProtectedStore, ServerSlot, RelayProtectedStore,
                                                     WebReportsProtectedStore};

constexpr std::string_view ValueSuffix = ":value";

using Slot = std::unique_ptr<IniDictionary>;

struct Caches {
  RecursiveLock lock;
  std::array<Slot, SlotCount> slots;
  // Per slot: its file's refusal was logged, and no version of the file has
  // been accepted since. Keeps the refusal to one line however often the
  // value is asked for.
  std::array<bool, SlotCount> refusalLogged{};
};

Caches& Store() {
  static Caches* caches = new Caches;  // lookups may come during exit
  return *caches;
}

std::string SlotPath(std::int32_t slot) { return UnixPlatform::RootedPath(StorePaths[static_cast<std::size_t>(slot)]); }

bool HasHighByte(std::string_view bytes) {
  for (const char c : bytes) {
    if (static_cast<unsigned char>(c) > 127) return true;
  }
  return false;
}

std::string_view View(UStringRef<UTF8> text) { return AsStringView(text); }

// UTF-8 to the deployment character set: characters it cannot hold become
// substitutes, malformed UTF-8 fails (ICUResult or CharacterSetResult).
std::string ToDeploymentSet(UStringRef<UTF8> text) {
  ICUConverter converter(GetQdtEncodingName(), InvalidCharacterAction::Substitute, true);
  CopiedUString<Binary8Bit> out;
  const CharacterSetResult result = converter.FromUTF8(text, out);
  if (result.code > 0) throw result;
  return std::string(AsStringView(out.Ref()));
}

// Stored bytes to UTF-8: text made only of bytes up to 127 is UTF-8 as it
// stands; anything else was stored in the deployment character set.
// (The file's percent escapes were undone when it was read.)
CopiedUString<UTF8> FromStoredBytes(std::string_view bytes) {
  if (!HasHighByte(bytes)) return CopiedUString<UTF8>(MakeRef(bytes));
  ICUConverter converter(GetQdtEncodingName(), InvalidCharacterAction::Stop, true);
  CopiedUString<UTF8> out;
  const auto* b = reinterpret_cast<const std::uint8_t*>(bytes.data());
  const CharacterSetResult result = converter.ToUTF8(b, b + bytes.size(), out);
  if (result.code > 0) throw result;
  return out;
}

// The dictionary key of a name as written: converted when the name or the
// value holds a byte above 127.
std::string StoredName(UStringRef<UTF8> name, bool convert) {
  return convert ? ToDeploymentSet(name) : std::string(View(name));
}

// A store of another component comes first in the lookups, so it is
// believed on the same terms as that component's configuration file: a file
// anyone may write, or a stranger's, would put its values in place of the
// relay's secrets. The relay's own store is the relay's to look after.
bool IsOtherComponentsStore(std::int32_t slot) { return slot != RelayProtectedStore; }

// The store file's dictionary, read through one descriptor so that the file
// whose owner and mode were judged is the file that is read. Null when it
// cannot be read or is refused; a refusal not logged before leaves its line
// in `refusal`, which the caller logs once it lets go of the lock.
std::unique_ptr<IniDictionary> LoadStoreFileLocked(std::int32_t slotIndex, const std::string& path,
                                                   std::string& refusal) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct FileCloser {
    int fd;
    ~FileCloser() { ::close(fd); }
  } closer{fd};
  struct stat status {};
  if (::fstat(fd, &status) != 0) return nullptr;
  bool& refusalLogged = Store().refusalLogged[static_cast<std::size_t>(slotIndex)];
  if (IsOtherComponentsStore(slotIndex)) {
    const std::string distrust = ComponentFileDistrust(status);
    if (!distrust.empty()) {
      if (!refusalLogged) refusal = "Ignoring protected value file '" + path + "': " + distrust;
      refusalLogged = true;
      return nullptr;
    }
  }
  refusalLogged = false;
  std::string bytes;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return nullptr;
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  return ParseIniText(bytes);
}

// Loads the file into an absent slot; the caller holds the lock.
void LoadSlotLocked(Slot& slot, std::int32_t slotIndex, const std::string& path, std::string& refusal) {
  if (slot == nullptr) slot = LoadStoreFileLocked(slotIndex, path, refusal);
}

// Logs a refusal found under the lock. Called without the lock: the log
// writers may read settings of their own.
void LogRefusal(const std::string& refusal) {
  if (!refusal.empty()) LogLine("critical", refusal);
}

// Looks the name up in the store of slot `slotIndex` at `path` through
// `slot`. Empty for a missing or refused file, a missing name or value and
// for text that does not convert. With fresh, the slot is emptied afterwards.
CopiedUString<UTF8> ReadProtectedValue(std::int32_t slotIndex, const std::string& path, Slot& slot,
                                       UStringRef<UTF8> name, bool fresh) {
  CopiedUString<UTF8> result;
  if (name.IsEmpty()) return result;
  if (!Exists(FileLocation(MakeRef(path)))) return result;
  std::string refusal;
  {
    RecursiveLockGuard held(Store().lock);
    LoadSlotLocked(slot, slotIndex, path, refusal);
    if (slot != nullptr) {
      try {
        std::string key = StoredName(name, HasHighByte(View(name)));
        key.append(ValueSuffix);
        if (const std::string* stored = slot->Get(key)) result = FromStoredBytes(*stored);
      } catch (...) {
        result.Clear();
      }
      if (fresh) slot.reset();
    }
  }
  LogRefusal(refusal);
  return result;
}

// The store file's mode bits, owner and group, or a new empty file's.
struct FileOwnership {
  mode_t mode = 0600;
  uid_t user = 0;
  gid_t group = 0;
  bool known = false;
};

bool WriteStoreFile(const std::string& path, const IniDictionary& dictionary) {
  // Before anything is made on disk: a name no file gives back throws.
  const std::string text = FormatIniFile(dictionary);
  const FileLocation target(MakeRef(path));
  FileOwnership kept;
  FileStats stats;
  if (FileStats::Query(stats, target) == 0 && stats.Exists()) {
    kept.mode = stats.Target().st_mode & 07777;
    kept.user = stats.Target().st_uid;
    kept.group = stats.Target().st_gid;
    kept.known = true;
  }
  // A uniquely named file beside the store, flushed and renamed over it: no
  // predictable name to plant a link on, and a crash at any moment leaves
  // either the old store or the new one.
  FileReplacingDataSink sink;
  sink.SetLocations(target, target.Parent());
  sink.Begin();
  const FileLocation temporary = sink.TemporaryLocation();
  // The mode is right before a single value byte is written.
  SetFileMode(temporary, kept.mode);
  const auto* b = reinterpret_cast<const std::uint8_t*>(text.data());
  sink.ReceiveRange(b, b + text.size());
  FileStats written;
  const bool ownerDiffers = FileStats::Query(written, temporary) == 0 && kept.known &&
                            (written.Target().st_uid != kept.user || written.Target().st_gid != kept.group);
  sink.End();
  if (ownerDiffers) {
    try {
      SetFileOwner(target, kept.user, kept.group);
    } catch (...) {
      // The store is written; its owner stays the writer's.
    }
  }
  return true;
}

// SetProtectedValue under the lock; a refusal of the store file to log is
// left in `refusal`. A store the lookups would not believe is not written
// either: the write would keep its owner and mode and hand the new value to
// whoever may change or read the file.
bool StoreProtectedValue(std::int32_t kind, UStringRef<UTF8> name, UStringRef<UTF8> value, std::string& refusal) {
  Caches& caches = Store();
  RecursiveLockGuard held(caches.lock);
  try {
    const std::string path = SlotPath(kind);
    Slot& slot = caches.slots[static_cast<std::size_t>(kind)];
    if (slot == nullptr) {
      if (!Exists(FileLocation(MakeRef(path)))) {
        // The store starts as an empty file only its owner may read.
        try {
          CreateFile(FileLocation(MakeRef(path)), 0600);
        } catch (const FileFoundError&) {
          // Another component made it first: it is judged and loaded as it stands.
        }
      }
      LoadSlotLocked(slot, kind, path, refusal);
      if (slot == nullptr) return false;
    }
    const bool convert = HasHighByte(View(name)) || HasHighByte(View(value));
    const std::string storedName = StoredName(name, convert);
    const std::string storedValue = convert ? ToDeploymentSet(value) : std::string(View(value));

    // The change is made on a copy that replaces the cache only once the
    // file holds it: a failed write must not leave a value in memory that
    // later reads (and the next write) would take as stored.
    IniDictionary changed(*slot);
    changed.Set(storedName, std::nullopt);
    changed.Set(storedName + std::string(ValueSuffix), storedValue);
    if (!WriteStoreFile(path, changed)) return false;
    *slot = std::move(changed);
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace

std::string ProtectedStorePath(std::int32_t kind) {
  if (kind < 0 || kind > PortalProtectedStore) return std::string();
  return SlotPath(kind);
}

bool SetProtectedValue(std::int32_t kind, UStringRef<UTF8> name, UStringRef<UTF8> value) {
  if (kind < 0 || kind > PortalProtectedStore || name.IsEmpty()) return false;
  std::string refusal;
  const bool stored = StoreProtectedValue(kind, name, value, refusal);
  LogRefusal(refusal);
  return stored;
}

bool SetRelayProtectedValue(UStringRef<UTF8> name, UStringRef<UTF8> value) {
  return SetProtectedValue(RelayProtectedStore, name, value);
}

CopiedUString<UTF8> GetProtectedValue(UStringRef<UTF8> name, bool fresh) {
  for (const std::int32_t slotIndex : LookupOrder) {
    CopiedUString<UTF8> found;
    if (fresh) {
      Slot privateSlot;
      found = ReadProtectedValue(slotIndex, SlotPath(slotIndex), privateSlot, name, true);
    } else {
      found = ReadProtectedValue(slotIndex, SlotPath(slotIndex), Store().slots[static_cast<std::size_t>(slotIndex)],
                                 name, false);
    }
    if (!found.IsEmpty()) return found;
  }
  return CopiedUString<UTF8>();
}

void RunProtectedValuePass(std::int32_t kind, const ProtectedValueTransformation& transformation) {
  if (kind < 0 || kind > PortalProtectedStore) return;
  const std::string path = SlotPath(kind);
  Slot dictionary;
  (void)ReadProtectedValue(kind, path, dictionary, MakeRef("EmptyKey"), false);
  if (dictionary == nullptr) return;
  for (std::int32_t i = 0; i < dictionary->Count(); ++i) {
    const std::string& key = dictionary->KeyAt(i);
    const std::string_view keyView(key);
    const std::size_t cut = keyView.rfind(ValueSuffix);
    // Section entries (no ":value") hold no value; values under other entry
    // names are not the store's.
    if (cut == std::string_view::npos) continue;
    const std::string* value = dictionary->ValueAt(i);
    CopiedUString<UTF8> text;
    try {
      text = FromStoredBytes(value == nullptr ? std::string_view() : std::string_view(*value));
    } catch (const std::bad_alloc&) {
      throw;
    } catch (...) {
      continue;  // not readable as text: nothing a transformation could do
    }
    const CopiedUString<UTF8> result = transformation(text.Ref());
    if (result.IsEmpty()) continue;
    CopiedUString<UTF8> name;
    try {
      name = FromStoredBytes(keyView.substr(0, cut));
    } catch (const std::bad_alloc&) {
      throw;
    } catch (...) {
      continue;
    }
    (void)SetProtectedValue(kind, name.Ref(), result.Ref());
  }
}

bool ProtectedStoreExists(std::int32_t kind) {
  if (kind < 0 || kind > ClientProtectedStore) return false;
  return Exists(FileLocation(MakeRef(SlotPath(kind))));
}

bool HasClientProtectedValue(UStringRef<UTF8> name) {
  Slot privateSlot;
  return !ReadProtectedValue(ClientProtectedStore, SlotPath(ClientProtectedStore), privateSlot, name, true).IsEmpty();
}

void ForgetProtectedStoreCaches() {
  Caches& caches = Store();
  RecursiveLockGuard held(caches.lock);
  for (Slot& slot : caches.slots) slot.reset();
  caches.refusalLogged.fill(false);
}
