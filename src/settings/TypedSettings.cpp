#include "settings/TypedSettings.h"

#include "foundation/numbers/Numerals.h"
#include "settings/ConfigurationFiles.h"
#include "settings/PasswordSettings.h"

namespace {

// The roots of the two kinds of key path, defined once for the process.
constexpr std::string_view ProductRoot = "Software\\Veltro\\";
constexpr std::string_view ClientSettingsRoot = "Software\\Veltro\\KeystoneClient\\Settings\\Client\\_";

}  // namespace

bool ComposeSettingLocation(std::int32_t scope, UStringRef<UTF8> application, UStringRef<UTF8> module,
                            UStringRef<UTF8> variable, CopiedUString<UTF8>& keyPath, CopiedUString<UTF8>& entry) {
  switch (scope) {
    case 0:
    case 1:
      keyPath.Assign(MakeRef(ProductRoot));
      keyPath.AppendText(application);
      if (!module.IsEmpty()) {
        keyPath.AppendText(MakeRef("\\"));
        keyPath.AppendText(module);
      }
      entry.Assign(variable);
      return true;
    case 2:
    case 3:
      keyPath.Assign(MakeRef(ClientSettingsRoot));
      if (scope == 3) keyPath.AppendText(MakeRef("_"));
      // "{app}_{mod}_{var}": an empty module still leaves both underscores.
      keyPath.AppendText(application);
      keyPath.AppendText(MakeRef("_"));
      keyPath.AppendText(module);
      keyPath.AppendText(MakeRef("_"));
      keyPath.AppendText(variable);
      entry.Assign(MakeRef("value"));
      return true;
    default:
      return false;
  }
}

void ReadSettingString(std::int32_t scope, UStringRef<UTF8> application, UStringRef<UTF8> module,
                       UStringRef<UTF8> variable, CopiedUString<UTF8>& text) {
  CopiedUString<UTF8> keyPath, entry, found;
  if (!ComposeSettingLocation(scope, application, module, variable, keyPath, entry)) return;
  if (ReadConfigValue(keyPath.Ref(), entry.Ref(), found)) text = std::move(found);
}

void ReadSettingNumber(std::int32_t scope, UStringRef<UTF8> application, UStringRef<UTF8> module,
                       UStringRef<UTF8> variable, std::uint32_t& value) {
  CopiedUString<UTF8> keyPath, entry;
  if (!ComposeSettingLocation(scope, application, module, variable, keyPath, entry)) return;
  if (scope <= 1) {
    ReadConfigUInt32(keyPath.Ref(), entry.Ref(), value);
    return;
  }
  CopiedUString<UTF8> text;
  ReadSettingString(scope, application, module, variable, text);
  std::uint32_t parsed;
  if (!text.IsEmpty() && ParseUnsignedNumeral32(text.Ref(), parsed) == NumeralValid) value = parsed;
}

void ReadSettingNumber64(std::int32_t scope, UStringRef<UTF8> application, UStringRef<UTF8> module,
                         UStringRef<UTF8> variable, std::uint64_t& value) {
  CopiedUString<UTF8> keyPath, entry;
  if (!ComposeSettingLocation(scope, application, module, variable, keyPath, entry)) return;
  if (scope <= 1) {
    ReadConfigUInt64(keyPath.Ref(), entry.Ref(), value);
    return;
  }
  CopiedUString<UTF8> text;
  ReadSettingString(scope, application, module, variable, text);
  std::uint64_t parsed;
  if (!text.IsEmpty() && ParseUnsignedNumeral64(text.Ref(), parsed) == NumeralValid) value = parsed;
}

bool WriteSettingString(std::int32_t scope, UStringRef<UTF8> application, UStringRef<UTF8> module,
                        UStringRef<UTF8> variable, UStringRef<UTF8> text) {
  CopiedUString<UTF8> keyPath, entry;
  if (!ComposeSettingLocation(scope, application, module, variable, keyPath, entry)) return false;
  // Blanking a password setting is allowed (it is how a value leaves the
  // file); storing one in clear is not.
  if (!text.IsEmpty() && IsPasswordSetting(scope, application, module, variable)) return false;
  return WriteConfigValue(keyPath.Ref(), entry.Ref(), text);
}

bool WriteSettingNumber(std::int32_t scope, UStringRef<UTF8> application, UStringRef<UTF8> module,
                        UStringRef<UTF8> variable, std::uint32_t value) {
  CopiedUString<UTF8> keyPath, entry;
  if (!ComposeSettingLocation(scope, application, module, variable, keyPath, entry)) return false;
  if (scope <= 1) return WriteConfigUInt32(keyPath.Ref(), entry.Ref(), value);
  // Scopes 2 and 3 hold records of the client settings area: the number
  // goes in as its decimal text, like any other value there.
  const ConstData<10> digits = UnsignedNumeral32(value, 1);
  return WriteSettingString(scope, application, module, variable, digits.Text());
}

bool IsSettingInClientConfig(std::int32_t scope, UStringRef<UTF8> application, UStringRef<UTF8> module,
                             UStringRef<UTF8> variable) {
  CopiedUString<UTF8> keyPath, entry;
  if (!ComposeSettingLocation(scope, application, module, variable, keyPath, entry)) return false;
  return IsInClientConfigFile(keyPath.Ref(), entry.Ref());
}

bool ReadSettingFromRelayConfig(std::int32_t scope, UStringRef<UTF8> application, UStringRef<UTF8> module,
                                UStringRef<UTF8> variable, CopiedUString<UTF8>& text) {
  text.Clear();
  CopiedUString<UTF8> keyPath, entry;
  if (!ComposeSettingLocation(scope, application, module, variable, keyPath, entry)) return false;
  return ReadRelayConfigValue(keyPath.Ref(), entry.Ref(), text);
}

ConfigurationNumber::ConfigurationNumber(std::int32_t scope, UStringRef<UTF8> application, UStringRef<UTF8> module,
                                         UStringRef<UTF8> variable, std::uint32_t defaultValue)
    : scope_(scope), application_(application), module_(module), variable_(variable), value_(defaultValue) {
  Read();
}

void ConfigurationNumber::Read() { ReadSettingNumber(scope_, application_, module_, variable_, value_); }

void ConfigurationNumber::Set(std::uint32_t value) {
  if (!WriteSettingNumber(scope_, application_, module_, variable_, value)) throw ConfigurationNumberWriteError();
  value_ = value;
}

ConfigurationNumber64::ConfigurationNumber64(std::int32_t scope, UStringRef<UTF8> application,
                                             UStringRef<UTF8> module, UStringRef<UTF8> variable,
                                             std::uint64_t defaultValue)
    : scope_(scope), application_(application), module_(module), variable_(variable), value_(defaultValue) {
  Read();
}

void ConfigurationNumber64::Read() { ReadSettingNumber64(scope_, application_, module_, variable_, value_); }

ConfigurationString::ConfigurationString(std::int32_t scope, UStringRef<UTF8> application, UStringRef<UTF8> module,
                                         UStringRef<UTF8> variable, UStringRef<UTF8> defaultValue)
    : scope_(scope), application_(application), module_(module), variable_(variable), value_(defaultValue) {
  Read();
}

void ConfigurationString::Read() { ReadSettingString(scope_, application_, module_, variable_, value_); }

void ConfigurationString::Set(UStringRef<UTF8> text) {
  if (!text.IsEmpty() && IsPasswordSetting(scope_, application_, module_, variable_)) {
    throw PasswordSettingWriteRefused();
  }
  if (!WriteSettingString(scope_, application_, module_, variable_, text)) throw ConfigurationStringWriteError();
  value_.Assign(text);
}
