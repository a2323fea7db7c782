/*
 * Tells where the program's directories and databases are, from three base locations and a fixed
 * tree of names below them. A getter locks the one Slots record, and DerivedLocked fills the
 * wanted slot by climbing through BaseOf until it reaches a base; later calls return a copy of the
 * cached path. A base must therefore be set before anything derived from it is asked for, or the
 * getter throws. The remaining functions build and classify names, read dates out of them, and
 * delete below the data directory.
 */
#include "platform/locations/WellKnownLocations.h"

#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <vector>

#include "foundation/text/LocaleText.h"
#include "foundation/numbers/Numerals.h"
#include "foundation/text/RawByteText.h"
#include "platform/locations/FileNameChecks.h"
#include "platform/files/FileOperations.h"
#include "platform/files/FileRetry.h"
#include "platform/files/FileStats.h"

namespace {

// The values index both Slots::derived and the name list in LocationNameOf, so the two orders must
// match. kDerivedCount sizes both arrays and has to stay last.
enum Derived : int {
  kClientUIProgram,
  kTriggerClientUIProgram,
  kData,
  kGlobal,
  kReference,
  kUISupport,
  kUICache,
  kUISession,
  kOptions,
  kAddSiteBitmap,
  kLogs,
  kActionHistory,
  kPowerHistory,
  kUserSettings,
  kRelayChain,
  kDerivedCount
};

// Every slot of the process. One lock guards them all, so two threads using a
// location for the first time at once cannot both fill (and free) its slot.
// The record itself is never destroyed: threads still running at exit find
// empty slots, not freed memory.
struct Slots {
  std::mutex lock;
  std::optional<FileLocation> install;
  std::optional<FileLocation> storage;
  std::optional<FileLocation> lib;
  std::optional<FileLocation> derived[kDerivedCount];
};

Slots& TheSlots() {
  static Slots* slots = [] {
    auto* s = new Slots;
    // Registered once, together with the creation of the record.
    std::atexit(ReleaseWellKnownLocations);
    return s;
  }();
  return *slots;
}

// The functions ending in Locked expect the caller to hold s.lock. The mutex is not recursive, so
// calling a public getter from one of them would deadlock. They return copies because a slot may
// be reset as soon as the lock is released.
FileLocation StorageLocked(Slots& s) {
  if (!s.storage) throw UnsetStorageLocation();
  return *s.storage;
}

FileLocation LibLocked(Slots& s) {
  if (!s.lib) throw UnsetLibLocation();
  return *s.lib;
}

FileLocation DerivedLocked(Slots& s, Derived which);

// Gives the parent of a derived location, filling the parent's slot on the way. For kLogs the
// climb goes through kGlobal and kData to the storage location, which makes
// storage/__VLTData/__Global/Logs.
FileLocation BaseOf(Slots& s, Derived which) {
  switch (which) {
    case kClientUIProgram:
    case kTriggerClientUIProgram:
      if (!s.install) throw UnsetInstallLocation();
      // The client programs lie beside the install location, not inside it: with /opt/app/bin
      // installed, the parent /opt/app holds them.
      return s.install->Parent();
    case kData:
      return StorageLocked(s);
    case kGlobal:
    case kUISupport:
    case kUICache:
    case kUISession:
      return DerivedLocked(s, kData);
    case kReference:
      return LibLocked(s);
    // An enumerator without a case of its own ends up below __Global.
    default:
      return DerivedLocked(s, kGlobal);
  }
}

const char* LocationNameOf(Derived which) {
  static const char* const kNames[kDerivedCount] = {
      "XVLTClientUI", "TriggerClientUI", "__VLTData",        "__Global",         "Reference",
      "__UISupport",  "__UICache",       "__UISession",      "Options",          "addsite.bmp",
      "Logs",         "ActionHistory.db", "PowerHistory.db", "UserSettings.db", "RelayChain",
  };
  return kNames[which];
}

// A failure to compute the location leaves the slot empty, so the next call
// tries again.
FileLocation DerivedLocked(Slots& s, Derived which) {
  std::optional<FileLocation>& slot = s.derived[which];
  // A filled slot is not computed again. Setting another storage location after kData was first
  // used moves neither the data directory nor what is later derived from it, until
  // ReleaseWellKnownLocations empties the slots.
  if (!slot) slot = FileLocation::Child(BaseOf(s, which), MakeRef(LocationNameOf(which)));
  return *slot;
}

FileLocation Derive(Derived which) {
  Slots& s = TheSlots();
  std::lock_guard<std::mutex> hold(s.lock);
  return DerivedLocked(s, which);
}

// The getter that supplied the directory has already released the lock, so disk work and retries
// here do not hold up other threads asking for locations.
FileLocation Ensure(const FileLocation& directory) {
  if (!Exists(directory)) ForceDirectoryExistenceWithRetry(directory);
  return directory;
}

// An empty name counts too, since it does not name an entry of its own.
bool IsDotName(const FileName& name) {
  const UStringRef<Binary8Bit> b = name.Bytes();
  return b.IsEmpty() || (b.Length() == 1 && b[0] == '.') || (b.Length() == 2 && b[0] == '.' && b[1] == '.');
}

// Uses nothing but the name of the location; its own directory plays no part. With ".tmp",
// 20240305.log becomes 20240305.tmp in the given directory.
FileLocation WithExtension(const FileLocation& directory, const FileLocation& location, const char* extension) {
  CopiedUString<UTF8> name = location.GetName().WithoutLastExtension();
  name.AppendText(MakeRef(extension));
  return FileLocation::Child(directory, name.Ref());
}

// Composes the path without creating the Logs directory; EnsureLogsDirectory does that.
// LogsDirectory takes the slot lock itself, so this must not be called with the lock held.
FileLocation DailyLog(std::uint32_t year, std::uint32_t month, std::uint32_t day, const char* extension) {
  CopiedUString<UTF8> name = DateStampName(year, month, day);
  name.AppendText(MakeRef(extension));
  return FileLocation::Child(LogsDirectory(), name.Ref());
}

}  // namespace

// ---- base locations --------------------------------------------------------

void SetInstallLocation(const FileLocation& location) {
  Slots& s = TheSlots();
  std::lock_guard<std::mutex> hold(s.lock);
  s.install = location;
}

void SetStorageLocation(const FileLocation& location) {
  Slots& s = TheSlots();
  std::lock_guard<std::mutex> hold(s.lock);
  s.storage = location;
}

void SetLibLocation(const FileLocation& location) {
  Slots& s = TheSlots();
  std::lock_guard<std::mutex> hold(s.lock);
  s.lib = location;
}

// Unlike StorageLocation and LibLocation, an unset location gives an empty optional here instead
// of an exception.
std::optional<FileLocation> InstallLocation() {
  Slots& s = TheSlots();
  std::lock_guard<std::mutex> hold(s.lock);
  return s.install;
}

FileLocation StorageLocation() {
  Slots& s = TheSlots();
  std::lock_guard<std::mutex> hold(s.lock);
  return StorageLocked(s);
}

FileLocation LibLocation() {
  Slots& s = TheSlots();
  std::lock_guard<std::mutex> hold(s.lock);
  return LibLocked(s);
}

// Empties the base locations as well as the derived ones, so afterwards the bases have to be set
// again before the getters work.
void ReleaseWellKnownLocations() {
  Slots& s = TheSlots();
  std::lock_guard<std::mutex> hold(s.lock);
  s.install.reset();
  s.storage.reset();
  s.lib.reset();
  for (std::optional<FileLocation>& slot : s.derived) slot.reset();
}

// ---- derived locations -----------------------------------------------------

FileLocation ClientUIProgramLocation() { return Derive(kClientUIProgram); }
FileLocation TriggerClientUIProgramLocation() { return Derive(kTriggerClientUIProgram); }
FileLocation DataDirectory() { return Derive(kData); }
FileLocation GlobalDirectory() { return Derive(kGlobal); }
FileLocation ReferenceDirectory() { return Derive(kReference); }
FileLocation UISupportDirectory() { return Derive(kUISupport); }
FileLocation UICacheDirectory() { return Derive(kUICache); }
FileLocation UISessionDirectory() { return Derive(kUISession); }
FileLocation OptionsLocation() { return Derive(kOptions); }
FileLocation AddSiteBitmapLocation() { return Derive(kAddSiteBitmap); }
FileLocation LogsDirectory() { return Derive(kLogs); }
FileLocation ActionHistoryDatabaseLocation() { return Derive(kActionHistory); }
FileLocation PowerHistoryDatabaseLocation() { return Derive(kPowerHistory); }
FileLocation UserSettingsDatabaseLocation() { return Derive(kUserSettings); }
FileLocation RelayChainDirectory() { return Derive(kRelayChain); }

FileLocation EnsureDataDirectory() { return Ensure(DataDirectory()); }
FileLocation EnsureGlobalDirectory() { return Ensure(GlobalDirectory()); }
FileLocation EnsureLogsDirectory() { return Ensure(LogsDirectory()); }
FileLocation EnsureRelayChainDirectory() { return Ensure(RelayChainDirectory()); }

// Goes from parent to child and stops at the first failure, leaving the directories made so far in
// place. An unset storage location also gives false, since the exception is caught here.
bool EnsureStorageDirectories() {
  try {
    EnsureDataDirectory();
    EnsureGlobalDirectory();
    EnsureLogsDirectory();
    EnsureRelayChainDirectory();
    return true;
  } catch (...) {
    return false;
  }
}

// ---- locations inside the tree and names -----------------------------------

void DeleteInsideDataDirectory(const FileLocation& location) {
  if (location.IsEmpty()) return;
  const FileLocation data = DataDirectory();
  // A location outside the data directory is ignored, and the caller is not told.
  if (!data.Contains(location)) return;
  // Containment above is judged on the text. The system resolves ".." after
  // following a symbolic link, so "data/link/../x" or "data/link/x" with
  // link pointing elsewhere would reach outside: the location must be the
  // data directory followed by plain names, none of the directories between
  // them a link.
  std::vector<FileLocation> between;
  // Climbs from the location to the data directory and gathers the directories strictly between
  // them: for data/a/b/c these are b and a. The last name, c, is checked for its form but not
  // gathered.
  for (FileLocation at = location; FileLocation::Compare(at, data) != 0;) {
    // One empty, "." or ".." name on the way ends the call with nothing deleted. The root test
    // ends a climb that does not meet the data directory, which would otherwise go on forever.
    if (IsDotName(at.GetName()) || at.IsRoot()) return;
    at = at.Parent();
    if (FileLocation::Compare(at, data) != 0) between.push_back(at);
  }
  for (const FileLocation& directory : between) {
    FileStats st;
    // A directory that cannot be queried counts like a link: the whole call is given up before
    // anything is deleted.
    if (FileStats::Query(st, directory) != 0 || st.RawKind() != FileStats::kEntry || !st.IsDirectory()) return;
  }
  DeleteRecursiveIfExists(location);
}

// The name is a directory directly below the data directory: "a" gives __VLTData/a/_clientui.ico.
FileLocation ClientUIIconLocation(UStringRef<UTF8> name) {
  return FileLocation::Child(FileLocation::Child(DataDirectory(), name), MakeRef("_clientui.ico"));
}

CopiedUString<UTF8> DateStampName(std::uint32_t year, std::uint32_t month, std::uint32_t day) {
  // The widths 4, 2 and 2 give the YYYYMMDD form that ParseDateStampName takes apart again: 2024,
  // 3, 5 becomes 20240305.
  CopiedUString<UTF8> name(UnsignedNumeral32(year, 4).Text());
  name.AppendText(UnsignedNumeral32(month, 2).Text());
  name.AppendText(UnsignedNumeral32(day, 2).Text());
  return name;
}

FileLocation DailyLogLocation(std::uint32_t year, std::uint32_t month, std::uint32_t day) {
  return DailyLog(year, month, day, ".log");
}

FileLocation DailyLogBackupLocation(std::uint32_t year, std::uint32_t month, std::uint32_t day) {
  return DailyLog(year, month, day, ".bkg");
}

bool ParseDateStampName(const FileLocation& location, std::int32_t& year, std::int32_t& month, std::int32_t& day) {
  const CopiedUString<UTF8> name = location.GetName().WithoutLastExtension();
  std::uint64_t n = 0;
  // Checks that the name is a numeral, not its length or the calendar: "99.log" returns true with
  // 0, 0 and 99, so callers judge the values themselves. On false the three results are untouched.
  if (ParseUnsignedNumeral64(name.Ref(), n) != NumeralValid) return false;
  // Splits by decimal places: 20240305 / 10000 is 2024, the remainder 305 / 100 is 3, and 20240305
  // % 100 is 5.
  year = static_cast<std::int32_t>(n / 10000);
  month = static_cast<std::int32_t>((n % 10000) / 100);
  day = static_cast<std::int32_t>(n % 100);
  return true;
}

FileLocation LocationWithTmpExtension(const FileLocation& directory, const FileLocation& location) {
  return WithExtension(directory, location, ".tmp");
}

FileLocation LocationWithDatExtension(const FileLocation& directory, const FileLocation& location) {
  return WithExtension(directory, location, ".dat");
}

FileLocation OFileLocation(const FileLocation& directory) {
  return FileLocation::Child(directory, MakeRef("__ofile.htm"));
}

// The result is a name that IsReservedName recognises, unless the text begins with "ok".
FileLocation DoubleUnderscoreLocation(const FileLocation& directory, UStringRef<UTF8> text) {
  CopiedUString<UTF8> name(MakeRef("__"));
  name.AppendText(text);
  return FileLocation::Child(directory, name.Ref());
}

FileLocation ChildFromFileName(const FileLocation& directory, const FileName& name) {
  // Child takes UTF-8 text, so the bytes of a raw name have to pass the UTF-8 requirement first.
  if (name.IsRaw()) return FileLocation::Child(directory, RequireRepresentableAsUTF8(name.Raw().Ref()));
  return FileLocation::Child(directory, name.Text().Ref());
}

// Cuts off everything up to the first slash or backslash: "a/b/c" gives "b/c", and "a/" gives an
// empty range. Text without a separator comes back whole, less one trailing NUL. The result points
// into the caller's bytes and must not outlive them.
UStringRef<UTF8> TextAfterFirstSeparator(UStringRef<UTF8> text) {
  const std::uint8_t* begin = text.Begin();
  const std::uint8_t* end = text.End();
  if (begin < end && end[-1] == 0) --end;
  for (const std::uint8_t* p = begin; p < end; ++p) {
    if (*p == '/' || *p == '\\') return UStringRef<UTF8>(p + 1, end);
  }
  return UStringRef<UTF8>(begin, end);
}

bool IsReservedName(const FileLocation& location) {
  const FileName name = location.GetName();
  // "__x" is reserved, while names beginning with "__ok" are exempt.
  return name.HasPrefix(MakeRef("__"), true) && !name.HasPrefix(MakeRef("__ok"), true);
}

bool IsSkippedReservedName(const FileLocation& location) {
  if (!IsReservedName(location)) return false;
  // "__metadata" is reserved yet not skipped. The whole name is compared as bytes, so
  // "__metadata2" is still skipped.
  return !(location.GetName().Bytes() == MakeRef<Binary8Bit>("__metadata"));
}

FileLocation CurrentDirectoryLocation() {
  char buffer[4096];
  // getcwd fails when the directory has been removed or its path with the NUL exceeds the buffer;
  // the empty location then stands for an unknown directory.
  if (::getcwd(buffer, sizeof buffer) == nullptr) return FileLocation();
  return FileLocation::FromString(Local8BitToUTF8(MakeRef<Local8Bit>(buffer)));
}
