#pragma once
// Settings sections: one registry key seen as a set of named settings that
// are read and written by name as text, numbers, booleans or file locations.
//
// Two views:
// - VLTSubsectionSettings: a subkey of the dated settings store
//   (settings/SettingsStore.h); each write carries the current time as its
//   effective date. GetClientSettings() is the subkey "Client", the section
//   through which most of the relay reads its dated settings.
// - UnixPlatform::UnixVLTSubsectionStore: a key of the configuration files,
//   one entry per setting name, read and written directly.
//   GetGatherServiceSettings() is "Software\Veltro\Keystone Server\GatherService".
//
// Reading a missing setting is no error: reads report it through `found` and
// return an empty text, 0 or an empty location. Writes answer true on
// success. Nothing is cached: an edited configuration file shows at the next
// call.
//
//   std::uint32_t timeout;
//   ReadClientSettingNumber(MakeRef("_VLTRelay_Skein_EligibilityTimeoutSeconds"), timeout, 0, 4294967295u, 30);
//
// The readers with a range correct a value that is out of range or not a
// number and write the corrected value back (its effective date unchanged),
// so the configuration file shows what the relay uses.
#include <cstdint>

#include "foundation/text/UString.h"
#include "foundation/text/UStringRef.h"
#include "platform/locations/FileLocation.h"
#include "settings/SettingsStore.h"

class SubsectionStore {
 public:
  virtual ~SubsectionStore() = default;

  // The value's text, or an empty text and not found. `fromClient`, when
  // given, tells whether the client's own configuration file supplied it.
  virtual CopiedUString<UTF8> GetString(UStringRef<UTF8> name, bool& found, bool* fromClient = nullptr) = 0;
  // The dated view writes the value with the current time as its date.
  virtual bool SetString(UStringRef<UTF8> name, UStringRef<UTF8> text) = 0;
  // The value only; the dated view keeps the effective date.
  virtual bool SetStringKeepDate(UStringRef<UTF8> name, UStringRef<UTF8> text) = 0;
  // Found only when the value is an unsigned decimal numeral of 32 bits; 0 otherwise.
  virtual std::uint32_t GetNumber(UStringRef<UTF8> name, bool& found) = 0;
  virtual bool SetNumber(UStringRef<UTF8> name, std::uint32_t value) = 0;
  // The same for 64 bits.
  virtual std::uint64_t GetNumber64(UStringRef<UTF8> name, bool& found) = 0;
  virtual bool SetNumber64(UStringRef<UTF8> name, std::uint64_t value) = 0;
  // A signed decimal numeral (optional '+' or '-'); with flags holding 2, an
  // unsigned 64-bit numeral is accepted too and read as a signed bit pattern.
  virtual std::int64_t GetSignedNumber64(UStringRef<UTF8> name, bool& found, std::int32_t flags = 0) = 0;
  virtual bool SetSignedNumber64(UStringRef<UTF8> name, std::int64_t value) = 0;
  // The dated view accepts only 0 and 1 (another number is not found); the
  // plain view takes every number but 0 as true.
  virtual bool GetBool(UStringRef<UTF8> name, bool& found) = 0;
  virtual bool SetBool(UStringRef<UTF8> name, bool value) = 0;
  // A location made from the value's text (a trailing '/' dropped).
  virtual FileLocation GetLocation(UStringRef<UTF8> name, bool& found) = 0;
  // Writes the location's text; a raw-byte path that is not valid UTF-8
  // throws UnrepresentableBinaryStringU8 and nothing is written.
  virtual bool SetLocation(UStringRef<UTF8> name, const FileLocation& location) = 0;
  // Removes the effective dates of the section's settings (dated view only).
  virtual bool ClearEffectiveDates() = 0;
};

// The dated view of one subkey of a settings store (not owned).
template <class Store>
class VLTSubsectionSettings : public SubsectionStore {
 public:
  VLTSubsectionSettings(Store& store, UStringRef<UTF8> subkey) : store_(store), subkey_(subkey) {}

  CopiedUString<UTF8> GetString(UStringRef<UTF8> name, bool& found, bool* fromClient = nullptr) override;
  bool SetString(UStringRef<UTF8> name, UStringRef<UTF8> text) override;
  bool SetStringKeepDate(UStringRef<UTF8> name, UStringRef<UTF8> text) override;
  std::uint32_t GetNumber(UStringRef<UTF8> name, bool& found) override;
  bool SetNumber(UStringRef<UTF8> name, std::uint32_t value) override;
  std::uint64_t GetNumber64(UStringRef<UTF8> name, bool& found) override;
  bool SetNumber64(UStringRef<UTF8> name, std::uint64_t value) override;
  std::int64_t GetSignedNumber64(UStringRef<UTF8> name, bool& found, std::int32_t flags = 0) override;
  bool SetSignedNumber64(UStringRef<UTF8> name, std::int64_t value) override;
  bool GetBool(UStringRef<UTF8> name, bool& found) override;
  bool SetBool(UStringRef<UTF8> name, bool value) override;
  FileLocation GetLocation(UStringRef<UTF8> name, bool& found) override;
  bool SetLocation(UStringRef<UTF8> name, const FileLocation& location) override;
  bool ClearEffectiveDates() override;

  const CopiedUString<UTF8>& Subkey() const { return subkey_; }

 private:
  Store& store_;
  CopiedUString<UTF8> subkey_;
};

extern template class VLTSubsectionSettings<SettingStore<UnixSettingIterator> >;

namespace UnixPlatform {

// The plain view of one key of the configuration files.
class UnixVLTSubsectionStore : public SubsectionStore {
 public:
  explicit UnixVLTSubsectionStore(UStringRef<UTF8> key) : key_(key) {}

  CopiedUString<UTF8> GetString(UStringRef<UTF8> name, bool& found, bool* fromClient = nullptr) override;
  bool SetString(UStringRef<UTF8> name, UStringRef<UTF8> text) override;
  bool SetStringKeepDate(UStringRef<UTF8> name, UStringRef<UTF8> text) override;
  std::uint32_t GetNumber(UStringRef<UTF8> name, bool& found) override;
  bool SetNumber(UStringRef<UTF8> name, std::uint32_t value) override;
  std::uint64_t GetNumber64(UStringRef<UTF8> name, bool& found) override;
  bool SetNumber64(UStringRef<UTF8> name, std::uint64_t value) override;
  std::int64_t GetSignedNumber64(UStringRef<UTF8> name, bool& found, std::int32_t flags = 0) override;
  bool SetSignedNumber64(UStringRef<UTF8> name, std::int64_t value) override;
  bool GetBool(UStringRef<UTF8> name, bool& found) override;
  bool SetBool(UStringRef<UTF8> name, bool value) override;
  FileLocation GetLocation(UStringRef<UTF8> name, bool& found) override;
  bool SetLocation(UStringRef<UTF8> name, const FileLocation& location) override;
  bool ClearEffectiveDates() override { return true; }

  const CopiedUString<UTF8>& Key() const { return key_; }

 private:
  CopiedUString<UTF8> key_;
};

}  // namespace UnixPlatform

// The "Client" subkey of GetSettingStore().
VLTSubsectionSettings<SettingStore<UnixSettingIterator> >& GetClientSettings();
// The plain view of "Software\Veltro\Keystone Server\GatherService".
UnixPlatform::UnixVLTSubsectionStore& GetGatherServiceSettings();

// ---- readers of the "Client" section ------------------------------------------

// Found; the text is left unchanged when not found.
bool ReadClientSetting(UStringRef<UTF8> name, CopiedUString<UTF8>& text);
// The value with the current time as its effective date; false when the write
// fails or a later date is stored.
bool WriteClientSetting(UStringRef<UTF8> name, UStringRef<UTF8> text);
// The setting as a number in [minimum, maximum]:
// - missing: the default, false;
// - empty or only spaces: the default, true;
// - spaces, then digits, within the range: the number, true;
// - anything else (a non-digit, a space after the digits): the default
//   (raised to the minimum); below the minimum: the minimum; above the
//   maximum: the maximum. The corrected value is written back with its
//   effective date unchanged and the write's result returned.
bool ReadClientSettingNumber(UStringRef<UTF8> name, std::uint32_t& value, std::uint32_t minimum, std::uint32_t maximum,
                             std::uint32_t defaultValue);
bool WriteClientSettingNumber(UStringRef<UTF8> name, std::uint32_t value);
// ReadClientSettingNumber with the range 0..1 (so 2 is corrected to 1 and a
// word to the default); the default and false when that fails.
bool ReadClientSettingBool(UStringRef<UTF8> name, bool& value, bool defaultValue);
// The setting as a location, or the default when it is absent; whether it
// was present.
bool ReadLocationSetting(UStringRef<UTF8> name, FileLocation& location, const FileLocation& defaultLocation);
// Stores the location as the setting's value; false when the write fails.
bool WriteLocationSetting(UStringRef<UTF8> name, const FileLocation& location);
// Stores the flag as the number 0 or 1.
bool WriteFlagSetting(UStringRef<UTF8> name, bool flag);
