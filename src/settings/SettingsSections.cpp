#include "settings/SettingsSections.h"

#include "encoding/DateTime.h"
#include "foundation/numbers/Numerals.h"
#include "foundation/text/RawByteText.h"
#include "settings/ConfigurationFiles.h"

namespace {

// The current time, in whole seconds, as the effective date of a write.
TimePoint CurrentTimePoint() { return DateTime::Now().ToTimePoint(); }

CopiedUString<UTF8> LocationText(const FileLocation& location) {
  if (location.IsRaw()) return BinaryToUTF8String(location.Raw().Ref());
  return location.Text();
}

}  // namespace

// ---- dated view -------------------------------------------------------------

template <class Store>
CopiedUString<UTF8> VLTSubsectionSettings<Store>::GetString(UStringRef<UTF8> name, bool& found, bool* fromClient) {
  auto it = store_.FindSetting(subkey_.Ref(), name);
  found = !it.AtEnd() && !it.Current().IsDeleted();
  if (fromClient) *fromClient = found && it.Current().CameFromClientFile();
  if (!found) return CopiedUString<UTF8>();
  return it.Current().GetValue();
}

template <class Store>
bool VLTSubsectionSettings<Store>::SetString(UStringRef<UTF8> name, UStringRef<UTF8> text) {
  return store_.SetValue(subkey_.Ref(), name, text, CurrentTimePoint(), nullptr);
}

template <class Store>
bool VLTSubsectionSettings<Store>::SetStringKeepDate(UStringRef<UTF8> name, UStringRef<UTF8> text) {
  return store_.WriteValue(subkey_.Ref(), name, text);
}

template <class Store>
std::uint32_t VLTSubsectionSettings<Store>::GetNumber(UStringRef<UTF8> name, bool& found) {
  const CopiedUString<UTF8> text = GetString(name, found);
  std::uint32_t value = 0;
  found = found && ParseUnsignedNumeral32(text.Ref(), value) == NumeralValid;
  return found ? value : 0;
}

template <class Store>
bool VLTSubsectionSettings<Store>::SetNumber(UStringRef<UTF8> name, std::uint32_t value) {
  const ConstData<10> digits = UnsignedNumeral32(value, 1);
  return SetString(name, digits.Text());
}

template <class Store>
std::uint64_t VLTSubsectionSettings<Store>::GetNumber64(UStringRef<UTF8> name, bool& found) {
  const CopiedUString<UTF8> text = GetString(name, found);
  std::uint64_t value = 0;
  found = found && ParseUnsignedNumeral64(text.Ref(), value) == NumeralValid;
  return found ? value : 0;
}

template <class Store>
bool VLTSubsectionSettings<Store>::SetNumber64(UStringRef<UTF8> name, std::uint64_t value) {
  const ConstData<20> digits = UnsignedNumeral64(value, 1);
  return SetString(name, digits.Text());
}

template <class Store>
std::int64_t VLTSubsectionSettings<Store>::GetSignedNumber64(UStringRef<UTF8> name, bool& found, std::int32_t flags) {
  const CopiedUString<UTF8> text = GetString(name, found);
  if (!found) return 0;
  std::int64_t value = 0;
  if (ParseSignedNumeral64(text.Ref(), value) == NumeralValid) return value;
  std::uint64_t unsignedValue = 0;
  if ((flags & 2) != 0 && ParseUnsignedNumeral64(text.Ref(), unsignedValue) == NumeralValid) {
    return static_cast<std::int64_t>(unsignedValue);
  }
  found = false;
  return 0;
}

template <class Store>
bool VLTSubsectionSettings<Store>::SetSignedNumber64(UStringRef<UTF8> name, std::int64_t value) {
  const ConstData<21> digits = SignedNumeral64(value, 1);
  return SetString(name, digits.Text());
}

template <class Store>
bool VLTSubsectionSettings<Store>::GetBool(UStringRef<UTF8> name, bool& found) {
  const std::uint32_t number = GetNumber(name, found);
  if (found && number <= 1) return number == 1;
  found = false;
  return false;
}

template <class Store>
bool VLTSubsectionSettings<Store>::SetBool(UStringRef<UTF8> name, bool value) {
  return SetNumber(name, value ? 1 : 0);
}

template <class Store>
FileLocation VLTSubsectionSettings<Store>::GetLocation(UStringRef<UTF8> name, bool& found) {
  const CopiedUString<UTF8> text = GetString(name, found);
  return found ? FileLocation(text.Ref()) : FileLocation();
}

template <class Store>
bool VLTSubsectionSettings<Store>::SetLocation(UStringRef<UTF8> name, const FileLocation& location) {
  const CopiedUString<UTF8> text = LocationText(location);
  return SetString(name, text.Ref());
}

template <class Store>
bool VLTSubsectionSettings<Store>::ClearEffectiveDates() {
  return store_.ClearEffectiveDates(subkey_.Ref());
}

template class VLTSubsectionSettings<SettingStore<UnixSettingIterator> >;

// ---- plain view -------------------------------------------------------------

namespace UnixPlatform {

CopiedUString<UTF8> UnixVLTSubsectionStore::GetString(UStringRef<UTF8> name, bool& found, bool* fromClient) {
  CopiedUString<UTF8> text;
  bool client = false;
  found = ReadConfigValue(key_.Ref(), name, text, &client);
  if (fromClient) *fromClient = found && client;
  if (!found) text.Clear();
  return text;
}

bool UnixVLTSubsectionStore::SetString(UStringRef<UTF8> name, UStringRef<UTF8> text) {
  return SetStringKeepDate(name, text);
}

bool UnixVLTSubsectionStore::SetStringKeepDate(UStringRef<UTF8> name, UStringRef<UTF8> text) {
  return WriteConfigValue(key_.Ref(), name, text);
}

std::uint32_t UnixVLTSubsectionStore::GetNumber(UStringRef<UTF8> name, bool& found) {
  std::uint32_t value = 0;
  found = ReadConfigUInt32(key_.Ref(), name, value);
  return found ? value : 0;
}

bool UnixVLTSubsectionStore::SetNumber(UStringRef<UTF8> name, std::uint32_t value) {
  return WriteConfigUInt32(key_.Ref(), name, value);
}

std::uint64_t UnixVLTSubsectionStore::GetNumber64(UStringRef<UTF8> name, bool& found) {
  std::uint64_t value = 0;
  found = ReadConfigUInt64(key_.Ref(), name, value);
  return found ? value : 0;
}

bool UnixVLTSubsectionStore::SetNumber64(UStringRef<UTF8> name, std::uint64_t value) {
  return WriteConfigUInt64(key_.Ref(), name, value);
}

std::int64_t UnixVLTSubsectionStore::GetSignedNumber64(UStringRef<UTF8> name, bool& found, std::int32_t flags) {
  std::int64_t value = 0;
  found = ReadConfigInt64(key_.Ref(), name, value);
  if (found) return value;
  std::uint64_t unsignedValue = 0;
  if ((flags & 2) != 0 && ReadConfigUInt64(key_.Ref(), name, unsignedValue)) {
    found = true;
    return static_cast<std::int64_t>(unsignedValue);
  }
  return 0;
}

bool UnixVLTSubsectionStore::SetSignedNumber64(UStringRef<UTF8> name, std::int64_t value) {
  return WriteConfigInt64(key_.Ref(), name, value);
}

bool UnixVLTSubsectionStore::GetBool(UStringRef<UTF8> name, bool& found) {
  std::uint32_t value = 0;
  found = ReadConfigUInt32(key_.Ref(), name, value);
  return found && value != 0;
}

bool UnixVLTSubsectionStore::SetBool(UStringRef<UTF8> name, bool value) {
  return WriteConfigUInt32(key_.Ref(), name, value ? 1 : 0);
}

FileLocation UnixVLTSubsectionStore::GetLocation(UStringRef<UTF8> name, bool& found) {
  CopiedUString<UTF8> text;
  found = ReadConfigValue(key_.Ref(), name, text);
  return found ? FileLocation(text.Ref()) : FileLocation();
}

bool UnixVLTSubsectionStore::SetLocation(UStringRef<UTF8> name, const FileLocation& location) {
  const CopiedUString<UTF8> text = LocationText(location);
  return WriteConfigValue(key_.Ref(), name, text.Ref());
}

}  // namespace UnixPlatform

VLTSubsectionSettings<SettingStore<UnixSettingIterator> >& GetClientSettings() {
  static VLTSubsectionSettings<SettingStore<UnixSettingIterator> > client(GetSettingStore(), MakeRef("Client"));
  return client;
}

UnixPlatform::UnixVLTSubsectionStore& GetGatherServiceSettings() {
  static UnixPlatform::UnixVLTSubsectionStore gather(MakeRef("Software\\Veltro\\Keystone Server\\GatherService"));
  return gather;
}

// ---- readers of the "Client" section ------------------------------------------

bool ReadClientSetting(UStringRef<UTF8> name, CopiedUString<UTF8>& text) {
  bool found = false;
  CopiedUString<UTF8> value = GetClientSettings().GetString(name, found);
  if (found) text = std::move(value);
  return found;
}

bool WriteClientSetting(UStringRef<UTF8> name, UStringRef<UTF8> text) {
  return GetClientSettings().SetString(name, text);
}

bool WriteClientSettingNumber(UStringRef<UTF8> name, std::uint32_t value) {
  const ConstData<10> digits = UnsignedNumeral32(value, 1);
  return WriteClientSetting(name, digits.Text());
}

bool ReadClientSettingNumber(UStringRef<UTF8> name, std::uint32_t& value, std::uint32_t minimum, std::uint32_t maximum,
                             std::uint32_t defaultValue) {
  CopiedUString<UTF8> text;
  if (!ReadClientSetting(name, text)) {
    value = defaultValue;
    return false;
  }
  std::uint64_t number = 0;
  bool sawDigit = false;
  bool needsCorrection = false;
  std::uint32_t corrected = 0;
  for (const std::uint8_t* p = text.Begin(); p < text.End() && *p != 0; ++p) {
    const std::uint8_t c = *p;
    if (!sawDigit && c == ' ') continue;
    if (c < '0' || c > '9') {
      corrected = defaultValue < minimum ? minimum : defaultValue;
      needsCorrection = true;
      break;
    }
    sawDigit = true;
    number = number * 10 + (c - '0');
    if (number > maximum) {
      corrected = minimum > maximum ? minimum : maximum;
      needsCorrection = true;
      break;
    }
  }
  if (!needsCorrection) {
    if (!sawDigit) {
      value = defaultValue;
      return true;
    }
    if (number >= minimum) {
      value = static_cast<std::uint32_t>(number);
      return true;
    }
    corrected = minimum;
  }
  // The relay uses the corrected value; the file is made to show it too.
  value = corrected;
  const ConstData<10> digits = UnsignedNumeral32(corrected, 1);
  return GetClientSettings().SetStringKeepDate(name, digits.Text());
}

bool ReadClientSettingBool(UStringRef<UTF8> name, bool& value, bool defaultValue) {
  std::uint32_t number = 0;
  if (ReadClientSettingNumber(name, number, 0, 1, defaultValue ? 1 : 0) && number <= 1) {
    value = number == 1;
    return true;
  }
  value = defaultValue;
  return false;
}

bool ReadLocationSetting(UStringRef<UTF8> name, FileLocation& location, const FileLocation& defaultLocation) {
  bool found = false;
  FileLocation read = GetClientSettings().GetLocation(name, found);
  location = found ? std::move(read) : defaultLocation;
  return found;
}

bool WriteLocationSetting(UStringRef<UTF8> name, const FileLocation& location) {
  return GetClientSettings().SetLocation(name, location);
}

bool WriteFlagSetting(UStringRef<UTF8> name, bool flag) { return WriteClientSettingNumber(name, flag ? 1 : 0); }
