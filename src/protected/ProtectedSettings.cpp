#include "protected/ProtectedSettings.h"

#include "foundation/text/Format.h"
#include "foundation/errors/LogSeam.h"
#include "settings/ConfigurationFiles.h"
#include "settings/SettingsStore.h"
#include "settings/TypedSettings.h"
#include "protected/IdentityFiles.h"
#include "protected/ProtectedValueStore.h"
#include "protected/TextProtection.h"

namespace {

bool StoreProtectedSetting(UStringRef<UTF8> protectedName, UStringRef<UTF8> value) {
  const CopiedUString<UTF8> stored = textobfuscator::Protect(value);
  return SetProtectedValue(ClientProtectedStore, protectedName, stored.Ref());
}

CopiedUString<UTF8> SettingName(const PasswordSetting& setting) {
  CopiedUString<UTF8> keyPath, entry;
  ComposeSettingLocation(setting.scope, MakeRef(setting.application), MakeRef(setting.module),
                         MakeRef(setting.variable), keyPath, entry);
  keyPath.AppendText(MakeRef("\\"));
  keyPath.AppendText(entry.Ref());
  return keyPath;
}

}  // namespace

void InstallProtectedSettingWriter() { SetProtectedSettingWriter(&StoreProtectedSetting); }

void ProtectStoredValues() {
  RunProtectedValuePass(RelayProtectedStore, &MigrateLegacyValue);
  RunProtectedValuePass(RelayProtectedStore, &RekeyEncryptedValue);
  PruneRelayHostNames();
  ProtectPasswordSettings();
}

void ProtectPasswordSettings() {
  // The values are read from the relay's file as last loaded: load it as it
  // stands on disk now.
  ReloadConfigFiles();
  for (const PasswordSetting& setting : PasswordSettings()) MoveSettingToProtectedStore(setting);
}

void MoveSettingToProtectedStore(const PasswordSetting& setting) {
  const UStringRef<UTF8> application = MakeRef(setting.application);
  const UStringRef<UTF8> module = MakeRef(setting.module);
  const UStringRef<UTF8> variable = MakeRef(setting.variable);
  CopiedUString<UTF8> text;
  if (!ReadSettingFromRelayConfig(setting.scope, application, module, variable, text) || text.IsEmpty()) return;
  const CopiedUString<UTF8> stored = textobfuscator::Protect(text.Ref());
  if (!SetRelayProtectedValue(MakeRef(setting.protectedValueName), stored.Ref())) {
    if (IsLogCategoryEnabled("critical")) {
      LogMessage("critical") << RenderFormatText(MakeRef("Unable to move the setting {name} into protected storage; "
                                                         "it stays in the configuration file until the next start"),
                                                 SettingName(setting).Ref());
    }
    return;
  }
  ConfigurationString(setting.scope, application, module, variable, UStringRef<UTF8>()).Set(UStringRef<UTF8>());
}

CopiedUString<UTF8> ReadPasswordSetting(const PasswordSetting& setting, bool fresh) {
  const ConfigurationString configured(setting.scope, MakeRef(setting.application), MakeRef(setting.module),
                                       MakeRef(setting.variable), UStringRef<UTF8>());
  if (!configured.Value().IsEmpty()) return textobfuscator::Reveal(configured.Value().Ref());
  const CopiedUString<UTF8> stored = GetProtectedValue(MakeRef(setting.protectedValueName), fresh);
  return textobfuscator::Reveal(stored.Ref());
}
