#pragma once
// Password settings at start-up and when they are read.
//
// A password setting (settings/PasswordSettings.h) may be entered in the
// relay's configuration file as plain text; start-up moves every such value,
// encrypted, into the relay's protected value store and blanks the setting.
// The same start-up phase encrypts legacy values of the store, re-keys values
// written under a former host name and forgets the relay's former host names:
//
//   InstallProtectedSettingWriter();   // the settings store's protected writes
//   ProtectStoredValues();             // the start-up phase
//
// Readers take the configured text when there is one, else the stored one,
// and reveal it: ReadPasswordSetting. The clear value is a secret: never log
// or show it.
#include <cstdint>

#include "foundation/text/UString.h"
#include "settings/PasswordSettings.h"

// Lets the settings store keep protected settings in the client's protected
// value store (see SettingsStore.h).
void InstallProtectedSettingWriter();

// The start-up phase, in order: legacy values of the relay's store
// encrypted; values only a former host name's key opens re-keyed; the relay's
// former host names pruned; ProtectPasswordSettings. Exceptions pass on and
// end start-up: a configured value in the legacy form
// (textobfuscator::LegacyObfuscationException), a failing key derivation or
// encryption, a failing blanking of a setting (ConfigurationStringWriteError),
// an unreadable host identity file.
void ProtectStoredValues();
// MoveSettingToProtectedStore for every row of PasswordSettings(), in order.
void ProtectPasswordSettings();
// Reads the setting from the relay's own file; a non-empty text is protected
// and stored under the name, and once stored the setting is blanked. When the
// store cannot be written the setting keeps its text (tried again at the next
// start) and a critical line, naming the setting but not its value, says so.
void MoveSettingToProtectedStore(const PasswordSetting& setting);

// The clear value of a password setting: the configured text when not empty
// (revealed when protected), else the revealed text stored under its
// protected value name (read afresh when `fresh`). Empty when neither holds
// one. ExceptionPL "Unable to decrypt {aes,1} encrypted string" when a stored
// value does not open on this machine.
CopiedUString<UTF8> ReadPasswordSetting(const PasswordSetting& setting, bool fresh);
