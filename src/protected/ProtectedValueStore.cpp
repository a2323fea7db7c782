#include "protected/ProtectedValueStore.h"

#include <sys/stat.h>

#include <array>
#include <memory>
#include <optional>
#include <string_view>

#include "encoding/ICUConverter.h"
#include "encoding/TextEncodings.h"
#include "platform/files/FileErrors.h"
#include "platform/files/FileOperations.h"
#include "platform/files/FileSinks.h"
#include "platform/files/FileStats.h"
#include "platform/threads/Locks.h"
#include "platform/locations/RootedPath.h"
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

// Loads the file into an absent slot; the caller holds the lock.
void LoadSlotLocked(Slot& slot, const std::string& path) {
  if (slot == nullptr) slot = LoadIniFile(path);
}

// Looks the name up in the store at `path` through `slot`. Empty for a
// missing file, name or value and for text that does not convert. With
// fresh, the slot is emptied afterwards.
CopiedUString<UTF8> ReadProtectedValue(const std::string& path, Slot& slot, UStringRef<UTF8> name, bool fresh) {
  CopiedUString<UTF8> result;
  if (name.IsEmpty()) return result;
  if (!Exists(FileLocation(MakeRef(path)))) return result;
  RecursiveLockGuard held(Store().lock);
  LoadSlotLocked(slot, path);
  if (slot == nullptr) return result;
  try {
    std::string key = StoredName(name, HasHighByte(View(name)));
    key.append(ValueSuffix);
    if (const std::string* stored = slot->Get(key)) result = FromStoredBytes(*stored);
  } catch (...) {
    result.Clear();
  }
  if (fresh) slot.reset();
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
  const std::string text = FormatIniFile(dictionary);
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

}  // namespace

std::string ProtectedStorePath(std::int32_t kind) {
  if (kind < 0 || kind > PortalProtectedStore) return std::string();
  return SlotPath(kind);
}

bool SetProtectedValue(std::int32_t kind, UStringRef<UTF8> name, UStringRef<UTF8> value) {
  if (kind < 0 || kind > PortalProtectedStore || name.IsEmpty()) return false;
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
          // Another component made it first: it is loaded as it stands.
        }
      }
      LoadSlotLocked(slot, path);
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

bool SetRelayProtectedValue(UStringRef<UTF8> name, UStringRef<UTF8> value) {
  return SetProtectedValue(RelayProtectedStore, name, value);
}

CopiedUString<UTF8> GetProtectedValue(UStringRef<UTF8> name, bool fresh) {
  for (const std::int32_t slotIndex : LookupOrder) {
    CopiedUString<UTF8> found;
    if (fresh) {
      Slot privateSlot;
      found = ReadProtectedValue(SlotPath(slotIndex), privateSlot, name, true);
    } else {
      found = ReadProtectedValue(SlotPath(slotIndex), Store().slots[static_cast<std::size_t>(slotIndex)], name, false);
    }
    if (!found.IsEmpty()) return found;
  }
  return CopiedUString<UTF8>();
}

void RunProtectedValuePass(std::int32_t kind, const ProtectedValueTransformation& transformation) {
  if (kind < 0 || kind > PortalProtectedStore) return;
  const std::string path = SlotPath(kind);
  Slot dictionary;
  (void)ReadProtectedValue(path, dictionary, MakeRef("EmptyKey"), false);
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
  return !ReadProtectedValue(SlotPath(ClientProtectedStore), privateSlot, name, true).IsEmpty();
}

void ForgetProtectedStoreCaches() {
  Caches& caches = Store();
  RecursiveLockGuard held(caches.lock);
  for (Slot& slot : caches.slots) slot.reset();
}
