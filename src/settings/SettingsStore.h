#pragma once
// The settings store: the registry-like view of the client-settings tree
// "Software\Veltro\KeystoneClient\Settings" in the configuration files, with
// dated settings.
//
// Every setting has a value and the time at which that value took effect
// (its effective date). A write or a deletion carries a date and takes effect
// only when no later date is stored; an equal date does not block it. A
// deletion removes the value and leaves its date behind, so an older write
// arriving later cannot bring the value back.
//
// A setting of subkey S and name N lives in the configuration section
// "Software\Veltro\KeystoneClient\Settings\S\N", entries "value" and
// "effective date" (the date-time text form, in the local zone):
//
//   UnixPlatform::UnixSettingStore& store = GetSettingStore();
//   bool newer = false;
//   store.SetValue(MakeRef("Client"), MakeRef("_VLTRelay_Skein_EligibilityTimeoutSeconds"), MakeRef("45"), when, &newer);
//   UnixSettingIterator it = store.FindSetting(MakeRef("Client"), MakeRef("_VLTRelay_Skein_EligibilityTimeoutSeconds"));
//   if (!it.AtEnd() && !it.Current().IsDeleted()) use(it.Current().GetValue());
//
// Reads search every configuration file (settings/ConfigurationFiles.h);
// writes go to the relay's own file, which is rewritten atomically each time.
//
// Settings of password kind (ProtectedSettingNames, in any ASCII case, since
// the files ignore case) are never kept in the configuration files: a dated
// write puts the value's protected form into the client's protected value
// store through the ProtectedSettingWriter, and the configuration file only
// records that, and when, the setting was set. Without a writer installed
// such writes are refused (ProtectedSettingRefused) rather than store a secret
// in clear.
//
// The store has no lock of its own; every read and write takes the
// configuration files' lock. A dated write is several calls in a row, so two
// threads writing one setting may interleave.
#include <climits>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "foundation/errors/Exceptions.h"
#include "foundation/text/UString.h"
#include "foundation/text/UStringRef.h"

using TimePoint = std::int64_t;

// The root of the dated settings.
inline constexpr std::string_view SettingsStoreRoot = "Software\\Veltro\\KeystoneClient\\Settings";
// The effective date of a setting that has none.
inline constexpr TimePoint NoEffectiveDate = INT64_MIN;

// A write or deletion of a setting of password kind through the store.
class ProtectedSettingRefused : public ExceptionPL {
 public:
  explicit ProtectedSettingRefused(UStringRef<UTF8> name);
};

// Stores the protected form of `value` under `protectedName` in the client's
// protected value store; true when it was stored. May throw (a value in the
// legacy form cannot be protected). protected/ProtectedSettings.h
// installs the real one at start-up.
using ProtectedSettingWriter = bool (*)(UStringRef<UTF8> protectedName, UStringRef<UTF8> value);
// Null removes it.
void SetProtectedSettingWriter(ProtectedSettingWriter writer);

// Setting name -> protected value name, for the 14 settings of password kind
// (names compared byte for byte).
const std::map<std::string, std::string, std::less<>>& ProtectedSettingNames();
bool IsProtectedSetting(UStringRef<UTF8> name);
// Only for names IsProtectedSetting accepts.
UStringRef<UTF8> ProtectedValueNameFor(UStringRef<UTF8> name);

// One dated setting, made for one operation. It reads each entry at most
// once and remembers what it read; it is not refreshed when the files change.
class UnixSetting {
 public:
  UnixSetting() = default;
  UnixSetting(UStringRef<UTF8> key, UStringRef<UTF8> name);

  // The section (key, '\', name), the key and the name.
  const CopiedUString<UTF8>& Section() const { return section_; }
  const CopiedUString<UTF8>& Key() const { return key_; }
  const CopiedUString<UTF8>& Name() const { return name_; }

  // The value text; empty when there is none (read once).
  const CopiedUString<UTF8>& GetValue();
  // The effective date, or NoEffectiveDate when there is none or its text
  // does not read as a date-time (read once).
  TimePoint GetEffectiveDate();
  // A value or an effective date is stored.
  bool Exists();
  // No value, but an effective date: the setting was deleted at that date.
  bool IsDeleted();
  // Whether the value came from the client's own configuration file.
  bool CameFromClientFile();

  // Dated write: nothing happens, `newer` is set and false returned when a
  // later date is stored. Otherwise writes the value, then the date; false
  // when a write fails (a failed value write leaves the date alone).
  bool SetValueIfNotOlder(UStringRef<UTF8> value, TimePoint date, bool* newer = nullptr);
  // Dated deletion: with a later date stored, `newer` is set and true
  // returned with nothing changed. Otherwise removes the value and writes the
  // date as the deletion's date; false when either step fails.
  bool DeleteIfNotOlder(TimePoint date, bool* newer = nullptr);
  // One entry, without the date rules.
  bool WriteValue(UStringRef<UTF8> value);
  bool WriteEffectiveDate(TimePoint date);

  // Removals; each rewrites the relay's file. RemoveEntries also removes the
  // plain entry (the setting's name in the section of its key) and answers
  // true only when all three removals succeed.
  bool RemoveDateEntry();
  bool RemoveValueEntry();
  bool RemoveEntries();
  // The same inside a batch: the caller holds a ConfigFilesGuard; only the
  // dictionary in memory changes until WriteRelayConfigAndUnlock.
  bool RemoveDateEntryLocked();
  bool RemoveValueEntryLocked();
  bool RemoveEntriesLocked();

 private:
  enum : std::int32_t { Unknown = 0, Yes = 1, No = 2 };
  bool ReadValue();
  bool ReadEffectiveDate();
  TimePoint Load();

  CopiedUString<UTF8> section_;
  CopiedUString<UTF8> key_;
  CopiedUString<UTF8> name_;
  std::int32_t existence_ = Unknown;
  std::int32_t deletion_ = Unknown;
  std::int32_t valueState_ = Unknown;  // Yes: read and found; No: absent
  CopiedUString<UTF8> value_;
  std::int32_t dateState_ = Unknown;  // Yes: present; No: absent or unreadable
  TimePoint effectiveDate_ = NoEffectiveDate;
  bool fromClient_ = false;
};

// A position in an enumeration of dated settings: the settings directly under
// one subkey, or every setting two levels below the root. A section present
// in several configuration files is produced once per file.
class UnixSettingIterator {
 public:
  UnixSettingIterator() = default;
  UnixSettingIterator(UStringRef<UTF8> root, UStringRef<UTF8> subkey);

  // An iterator standing on one setting, never advanced (FindSetting).
  static UnixSettingIterator On(UnixSetting setting, bool atEnd);

  bool AtEnd() const { return atEnd_; }
  UnixSetting& Current() { return current_; }
  const UnixSetting& Current() const { return current_; }
  // Moves to the next setting; sets AtEnd when there is none.
  void Advance();

 private:
  std::int32_t position_ = 0;
  CopiedUString<UTF8> root_;
  CopiedUString<UTF8> subkey_;
  bool atEnd_ = false;
  UnixSetting current_;
};

// The operations of a dated settings store. Subkeys and names are UTF-8; the
// key of a setting is the root, '\' and the subkey. Results are true on
// success.
template <class Iterator>
class SettingStore {
 public:
  virtual ~SettingStore() = default;
  // The settings directly under the subkey, positioned on the first.
  virtual Iterator EnumerateSubkey(UStringRef<UTF8> subkey) = 0;
  // An iterator on the setting; at end when it does not exist.
  virtual Iterator FindSetting(UStringRef<UTF8> subkey, UStringRef<UTF8> name) = 0;
  virtual bool SetValue(UStringRef<UTF8> subkey, UStringRef<UTF8> name, UStringRef<UTF8> value, TimePoint date,
                        bool* newer = nullptr) = 0;
  // The value only, the effective date unchanged (no date rules).
  virtual bool WriteValue(UStringRef<UTF8> subkey, UStringRef<UTF8> name, UStringRef<UTF8> value) = 0;
  // The date only, the value unchanged.
  virtual bool WriteEffectiveDate(UStringRef<UTF8> subkey, UStringRef<UTF8> name, TimePoint date) = 0;
  virtual bool DeleteValue(UStringRef<UTF8> subkey, UStringRef<UTF8> name, TimePoint date, bool* newer = nullptr) = 0;
  // Removes the effective dates of the subkey's settings.
  virtual bool ClearEffectiveDates(UStringRef<UTF8> subkey) = 0;
  // Removes every effective date of the store, in one rewrite.
  virtual bool ClearAllEffectiveDates() = 0;
  // Removes a setting's entries; true when it does not exist.
  virtual bool RemoveSetting(UStringRef<UTF8> subkey, UStringRef<UTF8> name) = 0;
  // Removes the subkey's settings whose names begin with the prefix (byte
  // comparison; the empty prefix matches all), in one rewrite.
  virtual bool RemoveSettingsWithPrefix(UStringRef<UTF8> subkey, UStringRef<UTF8> prefix) = 0;
  // Removes every setting of the subkey, in one rewrite.
  virtual bool RemoveSubkey(UStringRef<UTF8> subkey) = 0;
  virtual bool RemoveAllSettings() = 0;
  // Every setting two levels below the root, positioned on the first.
  virtual Iterator EnumerateAll() = 0;
};

namespace UnixPlatform {

// The store over the configuration files. Bulk operations first collect the
// settings they act on and then act, so removing entries never makes the
// enumeration skip a setting; each attempts every setting and answers true
// only when every single operation succeeded.
class UnixSettingStore : public SettingStore<UnixSettingIterator> {
 public:
  explicit UnixSettingStore(UStringRef<UTF8> root);

  UnixSettingIterator EnumerateSubkey(UStringRef<UTF8> subkey) override;
  UnixSettingIterator FindSetting(UStringRef<UTF8> subkey, UStringRef<UTF8> name) override;
  // For a setting of password kind: nothing changes when a later date is
  // stored; otherwise the value goes to the protected store first and only
  // when it was stored is the empty value written with the date (a secret the
  // store could not keep is not reported as set). ProtectedSettingRefused
  // without a writer.
  bool SetValue(UStringRef<UTF8> subkey, UStringRef<UTF8> name, UStringRef<UTF8> value, TimePoint date,
                bool* newer = nullptr) override;
  bool WriteValue(UStringRef<UTF8> subkey, UStringRef<UTF8> name, UStringRef<UTF8> value) override;
  bool WriteEffectiveDate(UStringRef<UTF8> subkey, UStringRef<UTF8> name, TimePoint date) override;
  // For a setting of password kind, the protected value is blanked first
  // (false, nothing changed, when that fails). ProtectedSettingRefused without
  // a writer.
  bool DeleteValue(UStringRef<UTF8> subkey, UStringRef<UTF8> name, TimePoint date, bool* newer = nullptr) override;
  bool ClearEffectiveDates(UStringRef<UTF8> subkey) override;
  bool ClearAllEffectiveDates() override;
  bool RemoveSetting(UStringRef<UTF8> subkey, UStringRef<UTF8> name) override;
  bool RemoveSettingsWithPrefix(UStringRef<UTF8> subkey, UStringRef<UTF8> prefix) override;
  bool RemoveSubkey(UStringRef<UTF8> subkey) override;
  bool RemoveAllSettings() override;
  UnixSettingIterator EnumerateAll() override;

  const CopiedUString<UTF8>& Root() const { return root_; }

 private:
  UnixSetting MakeSetting(UStringRef<UTF8> subkey, UStringRef<UTF8> name) const;

  CopiedUString<UTF8> root_;
};

}  // namespace UnixPlatform

// The process-wide store, rooted at SettingsStoreRoot.
UnixPlatform::UnixSettingStore& GetSettingStore();
