#pragma once
// The configuration files of the product's components, as one emulated
// registry.
//
// Each component installed on the machine keeps its settings in an INI-style
// file under /var/opt (format: settings/IniDictionary.h). A registry key path
// becomes a section: the path percent-encoded, letters, digits and "_ -[\]"
// left as they are ("Software\Veltro\My.Key" -> "Software\Veltro\My%2eKey").
// Each named value of the key is an entry of that section.
//
// The store keeps one parsed dictionary per file, re-reads a file as soon as
// it changes on disk, answers lookups across the files in a fixed order, and
// writes to the relay's own file only, replacing it atomically. A missing
// relay file is created from the copy beside it with ".default" appended.
//
//   CopiedUString<UTF8> port;
//   if (ReadConfigValue(MakeRef("Software\\Veltro\\KeystoneClient\\Settings\\Client\\_VLTRelay_HTTPServer_PortNumber"),
//                       MakeRef("value"), port)) { ... }
//
// Lookups. Entries other than "value" and "effective date" come from the
// first file holding them, in the order client, relay, plug-in portal, server,
// web reports, web UI, quillon. "value" and "effective date" form a record:
// each is reported only when no file of higher priority holds the other, so a
// date from the client's file hides a value from the relay's file.
//
// All functions may be called from any thread; one recursive mutex guards the
// dictionaries. Fixed paths are placed under $VLT_ROOT when it is set.
#include <cstdint>
#include <memory>
#include <string>

#include "foundation/text/UString.h"
#include "foundation/text/UStringRef.h"

class IniDictionary;
struct stat;

// Whether another component's file may be believed: only when nobody but its
// owner, root or this process's user, can change it, since its entries take
// precedence over the relay's own. Empty when it may; otherwise why not
// ("it is writable by every user"), for the line that reports the refusal.
std::string ComponentFileDistrust(const struct stat& status);

// Re-reads every configuration file that changed since it was last read
// (modification time, size or identity). Cheap when nothing changed.
void ReloadConfigFiles();

// Re-reads what changed (as ReloadConfigFiles) and returns a count that grows
// whenever the settings in memory may have changed since: a file read again,
// a write, a batch, a reset. Equal counts mean every setting reads as it did,
// so a value derived from settings can be kept until the count moves:
//
//   if (cached.count != ConfigFilesChangeCount()) cached = Derive();
std::uint64_t ConfigFilesChangeCount();

// The text of an entry; false (and an empty text) when no file holds it.
// `fromClient`, when given, tells whether the client's file supplied it.
bool ReadSettingRecord(UStringRef<UTF8> keyPath, UStringRef<UTF8> entry, CopiedUString<UTF8>& text,
                       bool* fromClient = nullptr);
bool ReadConfigValue(UStringRef<UTF8> keyPath, UStringRef<UTF8> entry, CopiedUString<UTF8>& text,
                     bool* fromClient = nullptr);

// Numeric reads: true only when the entry is found and its whole text is a
// decimal numeral in range (the signed form takes one leading '+' or '-');
// otherwise the output is left unchanged.
bool ReadConfigUInt32(UStringRef<UTF8> keyPath, UStringRef<UTF8> entry, std::uint32_t& value);
bool ReadConfigInt64(UStringRef<UTF8> keyPath, UStringRef<UTF8> entry, std::int64_t& value);
bool ReadConfigUInt64(UStringRef<UTF8> keyPath, UStringRef<UTF8> entry, std::uint64_t& value);

// Sets an entry in the relay's file and rewrites it atomically. False, with
// the file and the values in memory unchanged, when there is no relay file,
// the rewrite fails or the entry name could not be read back from a file
// (empty, line breaks, '=', surrounding blanks, a leading '[', ';' or '#').
bool WriteConfigValue(UStringRef<UTF8> keyPath, UStringRef<UTF8> entry, UStringRef<UTF8> text);
bool WriteConfigUInt32(UStringRef<UTF8> keyPath, UStringRef<UTF8> entry, std::uint32_t value);
bool WriteConfigInt64(UStringRef<UTF8> keyPath, UStringRef<UTF8> entry, std::int64_t value);
bool WriteConfigUInt64(UStringRef<UTF8> keyPath, UStringRef<UTF8> entry, std::uint64_t value);
// Removes an entry from the relay's file the same way. A section left
// without entries disappears from the file.
bool RemoveConfigValue(UStringRef<UTF8> keyPath, UStringRef<UTF8> entry);

// Holds the store's lock across a batch of changes:
//
//   ConfigFilesGuard guard;
//   LockConfigFiles(guard);
//   for (std::int32_t pos = 0; NextConfigSection(pos, name);) RemoveConfigValueLocked(...);
//   WriteRelayConfigAndUnlock(guard);
//
// If the final rewrite fails, the batch's changes are dropped from memory
// too. A guard destroyed without WriteRelayConfigAndUnlock also drops them.
class ConfigFilesGuard {
 public:
  ConfigFilesGuard();
  ~ConfigFilesGuard();
  ConfigFilesGuard(const ConfigFilesGuard&) = delete;
  ConfigFilesGuard& operator=(const ConfigFilesGuard&) = delete;

 private:
  friend void LockConfigFiles(ConfigFilesGuard&);
  friend bool WriteRelayConfigAndUnlock(ConfigFilesGuard&);
  bool locked_ = false;
  // The relay's dictionary as it was when the batch began, and which reading
  // of the file it belongs to.
  std::unique_ptr<IniDictionary> before_;
  std::uint64_t generation_ = 0;
};
void LockConfigFiles(ConfigFilesGuard& guard);
// Changes the relay's dictionary only; the caller holds a guard.
bool RemoveConfigValueLocked(UStringRef<UTF8> keyPath, UStringRef<UTF8> entry);
// Rewrites the relay's file and releases the guard; false when the rewrite
// failed (the batch's changes are then dropped).
bool WriteRelayConfigAndUnlock(ConfigFilesGuard& guard);

// Enumerates section names (percent-decoded) of the client's file, the
// relay's (or the server's while there is no relay file), the web reports'
// and the plug-in portal's, in that order; a section in several files comes
// once per file. `position` is a cursor: start with 0 and pass back what the
// previous call left in it.
bool NextConfigSection(std::int32_t& position, CopiedUString<UTF8>& name);

// Whether the client's own file holds the entry, as last loaded (no reload).
bool IsInClientConfigFile(UStringRef<UTF8> keyPath, UStringRef<UTF8> entry);
// The entry from the relay's own file only, as last loaded (no reload).
bool ReadRelayConfigValue(UStringRef<UTF8> keyPath, UStringRef<UTF8> entry, CopiedUString<UTF8>& text);

// The section name of a key path.
CopiedUString<UTF8> ConfigSectionName(UStringRef<UTF8> keyPath);

// Forgets every dictionary and resolves the fixed paths again (under the
// current $VLT_ROOT). For tests, which give each case its own root.
void ResetConfigFilesForTesting();
