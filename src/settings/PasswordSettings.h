#pragma once
// The settings that hold passwords, client secrets or tokens, with the name
// under which the relay's protected value store keeps each value.
//
// Such values must never sit in a configuration file as plain text, so the
// typed settings refuse to write them (other than blanking them); start-up
// moves what an administrator entered into the relay's protected value store
// (protected/ProtectedSettings.h).
#include <cstdint>
#include <span>

#include "foundation/text/UStringRef.h"

struct PasswordSetting {
  std::int32_t scope;
  const char* application;
  const char* module;
  const char* variable;
  const char* protectedValueName;
};

// In the order in which start-up moves them into protected storage.
std::span<const PasswordSetting> PasswordSettings();

// Whether the setting lives where one of the password settings lives (key
// path and entry compared without regard to ASCII case, as lookups do).
bool IsPasswordSetting(std::int32_t scope, UStringRef<UTF8> application, UStringRef<UTF8> module,
                       UStringRef<UTF8> variable);
