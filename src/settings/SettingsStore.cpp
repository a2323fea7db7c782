#include "settings/SettingsStore.h"

#include <atomic>
#include <new>
#include <utility>
#include <vector>

#include "encoding/DateTime.h"
#include "encoding/TimeText.h"
#include "foundation/text/AsciiText.h"
#include "foundation/text/Format.h"
#include "settings/ConfigurationFiles.h"

namespace {

const UStringRef<UTF8> ValueEntry = MakeRef("value");
const UStringRef<UTF8> DateEntry = MakeRef("effective date");

CopiedUString<UTF8> Join(UStringRef<UTF8> a, UStringRef<UTF8> b) {
  CopiedUString<UTF8> out(a);
  out.AppendText(MakeRef("\\"));
  out.AppendText(b);
  return out;
}

CopiedUString<UTF8> DateText(TimePoint date) {
  const ZoneOffset zone = LocalZoneOffset();
  const ConstData<31> text = FormatTimePoint(date, zone.seconds, zone.interval);
  return CopiedUString<UTF8>(text.Text());
}

// Whether the name is one of the password settings in any ASCII case. The
// configuration files ignore case, so "_vltrelay_diagnostics_password" names
// the same entry as the protected "_VLTRelay_Diagnostics_Password".
bool IsProtectedInAnyCase(UStringRef<UTF8> name) {
  for (const auto& [setting, valueName] : ProtectedSettingNames()) {
    if (Ascii::EqualIgnoringCase(name, MakeRef(setting))) return true;
  }
  return false;
}

// The protected value name of a password setting named in any case.
UStringRef<UTF8> ProtectedValueNameInAnyCase(UStringRef<UTF8> name) {
  for (const auto& [setting, valueName] : ProtectedSettingNames()) {
    if (Ascii::EqualIgnoringCase(name, MakeRef(setting))) return MakeRef(valueName);
  }
  return UStringRef<UTF8>();
}

std::atomic<ProtectedSettingWriter> installedWriter{nullptr};

ProtectedSettingWriter RequireWriter(UStringRef<UTF8> name) {
  const ProtectedSettingWriter writer = installedWriter.load(std::memory_order_acquire);
  if (writer == nullptr) throw ProtectedSettingRefused(name);
  return writer;
}

}  // namespace

ProtectedSettingRefused::ProtectedSettingRefused(UStringRef<UTF8> name)
    : ExceptionPL(RenderFormatText(MakeRef("The setting {name} holds a secret and is kept only in protected "
                                           "storage; it cannot be written to the configuration files"),
                                   name)
                      .Ref()) {}

const std::map<std::string, std::string, std::less<>>& ProtectedSettingNames() {
  static const std::map<std::string, std::string, std::less<>> names = {
      {"_VLTServer_Database_Password", "VLTServer_Database_Password"},
      {"_Keystone Server_ClientRegister_ProxyPass", "Proxy_Password"},
      {"_VLTRelay_Comm_KeyExchangePassword", "VLTRelay_Comm_KeyExchangePassword"},
      {"_VLTRelay_Comm_ClientCertUpdatePassword", "VLTRelay_Comm_ClientCertUpdatePassword"},
      {"_VLTClient_Comm_ProxyPass", "VLTClient_Comm_ProxyPass"},
      {"_VLTRelay_Diagnostics_Password", "VLTRelay_Diagnostics_Password"},
      {"_VLTClient_SecureRegistration", "_VLTClient_SecureRegistration"},
      {"EmailServerPassword", "EmailServerPassword"},
      {"EmailServerClientID", "EmailServerClientID"},
      {"EmailServerTenantID", "EmailServerTenantID"},
      {"EmailServerClientSecret", "EmailServerClientSecret"},
      {"EmailServerAccessToken", "EmailServerAccessToken"},
      {"EmailServerRefreshToken", "EmailServerRefreshToken"},
      {"EmailServerTokenAuthorizationURI", "EmailServerTokenAuthorizationURI"},
  };
  return names;
}

void SetProtectedSettingWriter(ProtectedSettingWriter writer) {
  installedWriter.store(writer, std::memory_order_release);
}

bool IsProtectedSetting(UStringRef<UTF8> name) { return ProtectedSettingNames().contains(AsStringView(name)); }

UStringRef<UTF8> ProtectedValueNameFor(UStringRef<UTF8> name) {
  const auto& names = ProtectedSettingNames();
  auto it = names.find(AsStringView(name));
  return it == names.end() ? UStringRef<UTF8>() : MakeRef(it->second);
}

// ---- UnixSetting ------------------------------------------------------------

UnixSetting::UnixSetting(UStringRef<UTF8> key, UStringRef<UTF8> name)
    : section_(Join(key, name)), key_(key), name_(name) {}

bool UnixSetting::ReadValue() {
  bool fromClient = false;
  const bool found = ReadConfigValue(section_.Ref(), ValueEntry, value_, &fromClient);
  fromClient_ = found && fromClient;
  return found;
}

bool UnixSetting::ReadEffectiveDate() {
  CopiedUString<UTF8> text;
  effectiveDate_ = NoEffectiveDate;
  if (!ReadConfigValue(section_.Ref(), DateEntry, text) || text.IsEmpty()) return false;
  try {
    effectiveDate_ = DateTime::Parse(text.Ref()).ToTimePoint();
    return true;
  } catch (const std::bad_alloc&) {
    throw;
  } catch (...) {
    // Text that is not a date-time counts as no date.
    effectiveDate_ = NoEffectiveDate;
    return false;
  }
}

const CopiedUString<UTF8>& UnixSetting::GetValue() {
  if (valueState_ == Unknown) {
    valueState_ = ReadValue() ? Yes : No;
    if (valueState_ == No) value_.Clear();
  }
  return value_;
}

TimePoint UnixSetting::GetEffectiveDate() {
  if (dateState_ == Unknown) dateState_ = ReadEffectiveDate() ? Yes : No;
  return effectiveDate_;
}

TimePoint UnixSetting::Load() {
  GetValue();
  return GetEffectiveDate();
}

bool UnixSetting::Exists() {
  if (existence_ == Unknown) {
    Load();
    existence_ = valueState_ == Yes || dateState_ == Yes ? Yes : No;
  }
  return existence_ == Yes;
}

bool UnixSetting::IsDeleted() {
  if (deletion_ == Unknown) {
    Load();
    deletion_ = valueState_ == No && dateState_ == Yes ? Yes : No;
  }
  return deletion_ == Yes;
}

bool UnixSetting::CameFromClientFile() {
  GetValue();
  return fromClient_;
}

bool UnixSetting::SetValueIfNotOlder(UStringRef<UTF8> value, TimePoint date, bool* newer) {
  const TimePoint stored = GetEffectiveDate();
  if (dateState_ == Yes && stored > date) {
    if (newer) *newer = true;
    return false;
  }
  if (newer) *newer = false;
  if (!WriteConfigValue(section_.Ref(), ValueEntry, value)) return false;
  value_.Assign(value);
  valueState_ = Yes;
  fromClient_ = false;
  deletion_ = No;
  existence_ = Yes;
  const bool written = WriteConfigValue(section_.Ref(), DateEntry, DateText(date).Ref());
  if (written) {
    dateState_ = Yes;
    effectiveDate_ = date;
  } else {
    dateState_ = Unknown;
  }
  return written;
}

bool UnixSetting::DeleteIfNotOlder(TimePoint date, bool* newer) {
  const TimePoint stored = GetEffectiveDate();
  if (dateState_ == Yes && stored > date) {
    if (newer) *newer = true;
    return true;
  }
  if (newer) *newer = false;
  if (!RemoveValueEntry()) return false;
  value_.Clear();
  valueState_ = No;
  fromClient_ = false;
  const bool written = WriteConfigValue(section_.Ref(), DateEntry, DateText(date).Ref());
  if (written) {
    existence_ = Yes;
    deletion_ = Yes;
    dateState_ = Yes;
    effectiveDate_ = date;
  } else {
    existence_ = deletion_ = dateState_ = Unknown;
  }
  return written;
}

bool UnixSetting::WriteValue(UStringRef<UTF8> value) { return WriteConfigValue(section_.Ref(), ValueEntry, value); }

bool UnixSetting::WriteEffectiveDate(TimePoint date) {
  return WriteConfigValue(section_.Ref(), DateEntry, DateText(date).Ref());
}

bool UnixSetting::RemoveDateEntry() { return RemoveConfigValue(section_.Ref(), DateEntry); }
bool UnixSetting::RemoveValueEntry() { return RemoveConfigValue(section_.Ref(), ValueEntry); }

bool UnixSetting::RemoveEntries() {
  const bool date = RemoveConfigValue(section_.Ref(), DateEntry);
  const bool value = RemoveConfigValue(section_.Ref(), ValueEntry);
  const bool plain = RemoveConfigValue(key_.Ref(), name_.Ref());
  const bool all = date && value && plain;
  if (all) existence_ = No;
  return all;
}

bool UnixSetting::RemoveDateEntryLocked() { return RemoveConfigValueLocked(section_.Ref(), DateEntry); }
bool UnixSetting::RemoveValueEntryLocked() { return RemoveConfigValueLocked(section_.Ref(), ValueEntry); }

bool UnixSetting::RemoveEntriesLocked() {
  const bool date = RemoveConfigValueLocked(section_.Ref(), DateEntry);
  const bool value = RemoveConfigValueLocked(section_.Ref(), ValueEntry);
  const bool plain = RemoveConfigValueLocked(key_.Ref(), name_.Ref());
  const bool all = date && value && plain;
  if (all) existence_ = No;
  return all;
}

// ---- UnixSettingIterator ----------------------------------------------------

UnixSettingIterator::UnixSettingIterator(UStringRef<UTF8> root, UStringRef<UTF8> subkey)
    : root_(root), subkey_(subkey) {}

UnixSettingIterator UnixSettingIterator::On(UnixSetting setting, bool atEnd) {
  UnixSettingIterator it;
  it.current_ = std::move(setting);
  it.atEnd_ = atEnd;
  return it;
}

void UnixSettingIterator::Advance() {
  const CopiedUString<UTF8> prefix = subkey_.IsEmpty() ? root_ : Join(root_.Ref(), subkey_.Ref());
  CopiedUString<UTF8> name;
  while (NextConfigSection(position_, name)) {
    const UStringRef<UTF8> section = name.Ref();
    if (section.Length() <= prefix.Length() || !section.BeginsWith(prefix.Ref()) ||
        section[prefix.Length()] != '\\') {
      continue;
    }
    const UStringRef<UTF8> rest(section.Begin() + prefix.Length() + 1, section.End());
    std::uint64_t separators = 0;
    const std::uint8_t* last = nullptr;
    for (const std::uint8_t* p = rest.Begin(); p < rest.End(); ++p) {
      if (*p == '\\') {
        ++separators;
        last = p;
      }
    }
    if (!subkey_.IsEmpty()) {
      if (separators != 0) continue;
      current_ = UnixSetting(prefix.Ref(), rest);
    } else {
      if (separators != 1) continue;
      const CopiedUString<UTF8> key = Join(root_.Ref(), UStringRef<UTF8>(rest.Begin(), last));
      current_ = UnixSetting(key.Ref(), UStringRef<UTF8>(last + 1, rest.End()));
    }
    return;
  }
  atEnd_ = true;
}

// ---- UnixSettingStore -------------------------------------------------------

namespace {

// The settings an enumeration yields, collected before anything is changed.
std::vector<UnixSetting> Collect(UnixSettingIterator it) {
  std::vector<UnixSetting> out;
  for (; !it.AtEnd(); it.Advance()) out.push_back(it.Current());
  return out;
}

bool NameHasPrefix(UStringRef<UTF8> name, UStringRef<UTF8> prefix) {
  return name.Length() >= prefix.Length() && (prefix.IsEmpty() || name.BeginsWith(prefix));
}

// A batch under the configuration lock: one rewrite at the end, also when
// the work throws. A failed rewrite drops the whole batch, so the answer is
// false then, whatever the single changes answered.
template <class Work>
bool InOneRewrite(Work&& work) {
  ConfigFilesGuard guard;
  LockConfigFiles(guard);
  bool result = false;
  try {
    result = work();
  } catch (...) {
    WriteRelayConfigAndUnlock(guard);
    throw;
  }
  const bool written = WriteRelayConfigAndUnlock(guard);
  return written && result;
}

}  // namespace

namespace UnixPlatform {

UnixSettingStore::UnixSettingStore(UStringRef<UTF8> root) : root_(root) {}

UnixSetting UnixSettingStore::MakeSetting(UStringRef<UTF8> subkey, UStringRef<UTF8> name) const {
  return UnixSetting(Join(root_.Ref(), subkey).Ref(), name);
}

UnixSettingIterator UnixSettingStore::EnumerateSubkey(UStringRef<UTF8> subkey) {
  UnixSettingIterator it(root_.Ref(), subkey);
  it.Advance();
  return it;
}

UnixSettingIterator UnixSettingStore::EnumerateAll() {
  UnixSettingIterator it(root_.Ref(), UStringRef<UTF8>());
  it.Advance();
  return it;
}

UnixSettingIterator UnixSettingStore::FindSetting(UStringRef<UTF8> subkey, UStringRef<UTF8> name) {
  UnixSetting setting = MakeSetting(subkey, name);
  const bool exists = setting.Exists();
  return UnixSettingIterator::On(std::move(setting), !exists);
}

bool UnixSettingStore::SetValue(UStringRef<UTF8> subkey, UStringRef<UTF8> name, UStringRef<UTF8> value,
                                TimePoint date, bool* newer) {
  UnixSetting setting = MakeSetting(subkey, name);
  if (!IsProtectedInAnyCase(name)) return setting.SetValueIfNotOlder(value, date, newer);
  const ProtectedSettingWriter writer = RequireWriter(name);
  // An older write must not reach the protected store either.
  const TimePoint stored = setting.GetEffectiveDate();
  if (stored != NoEffectiveDate && stored > date) {
    if (newer) *newer = true;
    return false;
  }
  if (!writer(ProtectedValueNameInAnyCase(name), value)) return false;
  return setting.SetValueIfNotOlder(UStringRef<UTF8>(), date, newer);
}

bool UnixSettingStore::WriteValue(UStringRef<UTF8> subkey, UStringRef<UTF8> name, UStringRef<UTF8> value) {
  // No date rules here, and no detour through the protected store: a secret
  // never goes into the files in clear, so only the empty text is written.
  if (!value.IsEmpty() && IsProtectedInAnyCase(name)) throw ProtectedSettingRefused(name);
  return MakeSetting(subkey, name).WriteValue(value);
}

bool UnixSettingStore::WriteEffectiveDate(UStringRef<UTF8> subkey, UStringRef<UTF8> name, TimePoint date) {
  return MakeSetting(subkey, name).WriteEffectiveDate(date);
}

bool UnixSettingStore::DeleteValue(UStringRef<UTF8> subkey, UStringRef<UTF8> name, TimePoint date, bool* newer) {
  UnixSetting setting = MakeSetting(subkey, name);
  if (IsProtectedInAnyCase(name)) {
    const ProtectedSettingWriter writer = RequireWriter(name);
    const TimePoint stored = setting.GetEffectiveDate();
    if (stored != NoEffectiveDate && stored > date) {
      if (newer) *newer = true;
      return true;
    }
    if (!writer(ProtectedValueNameInAnyCase(name), UStringRef<UTF8>())) return false;
  }
  return setting.DeleteIfNotOlder(date, newer);
}

bool UnixSettingStore::ClearEffectiveDates(UStringRef<UTF8> subkey) {
  bool all = true;
  for (UnixSetting& setting : Collect(EnumerateSubkey(subkey))) all = setting.RemoveDateEntry() && all;
  return all;
}

bool UnixSettingStore::ClearAllEffectiveDates() {
  return InOneRewrite([this] {
    bool all = true;
    for (UnixSetting& setting : Collect(EnumerateAll())) all = setting.RemoveDateEntryLocked() && all;
    return all;
  });
}

bool UnixSettingStore::RemoveSetting(UStringRef<UTF8> subkey, UStringRef<UTF8> name) {
  UnixSetting setting = MakeSetting(subkey, name);
  if (!setting.Exists()) return true;
  return setting.RemoveEntries();
}

bool UnixSettingStore::RemoveSettingsWithPrefix(UStringRef<UTF8> subkey, UStringRef<UTF8> prefix) {
  return InOneRewrite([&] {
    bool all = true;
    for (UnixSetting& setting : Collect(EnumerateSubkey(subkey))) {
      if (NameHasPrefix(setting.Name().Ref(), prefix)) all = setting.RemoveEntriesLocked() && all;
    }
    return all;
  });
}

bool UnixSettingStore::RemoveSubkey(UStringRef<UTF8> subkey) {
  return InOneRewrite([&] {
    bool all = true;
    for (UnixSetting& setting : Collect(EnumerateSubkey(subkey))) all = setting.RemoveEntriesLocked() && all;
    return all;
  });
}

bool UnixSettingStore::RemoveAllSettings() {
  bool all = true;
  for (UnixSetting& setting : Collect(EnumerateAll())) all = setting.RemoveEntries() && all;
  return all;
}

}  // namespace UnixPlatform

UnixPlatform::UnixSettingStore& GetSettingStore() {
  static UnixPlatform::UnixSettingStore store(MakeRef(SettingsStoreRoot));
  return store;
}
