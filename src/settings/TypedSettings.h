#pragma once
// Typed settings: declared where they are used, read when constructed.
//
// A setting is named by scope, application, module and variable and carries
// a default. The object reads the current value from the configuration files
// (settings/ConfigurationFiles.h) when it is built and keeps the default when
// the setting is absent, empty, not a number or out of range; nothing is
// clamped or logged. Build one at each use, so an edited file takes effect
// at the next use without a restart:
//
//   ConfigurationNumber port(2, MakeRef("VLTRelay"), MakeRef("HTTPServer"), MakeRef("PortNumber"), 52311);
//   Listen(port.Value());
//
// Scopes and where they live (key path, entry):
//   0, 1  "Software\Veltro\{app}" [+ "\{mod}" when the module is not empty], entry {var}
//   2     "Software\Veltro\KeystoneClient\Settings\Client\_{app}_{mod}_{var}", entry "value"
//   3     as 2 with one more '_' before {app}
// Any other scope is invalid: reads keep the default, writes fail.
//
// Settings of password kind are never written in clear: their Set refuses any
// text but the empty one (PasswordSettingWriteRefused). Their values belong in
// the protected value store (protected/ProtectedSettings.h), which
// start-up fills from what an administrator typed into the file.
#include <cstdint>
#include <string_view>

#include "foundation/errors/Exceptions.h"
#include "foundation/text/UString.h"
#include "foundation/text/UStringRef.h"

VLT_DECLARE_EXCEPTION(ConfigurationNumberWriteError, DebuggableException);
VLT_DECLARE_EXCEPTION(ConfigurationStringWriteError, DebuggableException);

// A password setting was to be written as plain text. Such values go to the
// protected value store instead; the write is refused rather than leaving the
// secret readable in the configuration file.
class PasswordSettingWriteRefused : public ConfigurationStringWriteError {
 public:
  const char* what() const noexcept override { return Message; }
  UStringRef<UTF8> Description() const noexcept override { return MakeRef(Message); }

 private:
  static constexpr const char* Message =
      "A password setting cannot be stored in the configuration file as plain text";
};

// Key path and entry name of a setting; false for an invalid scope.
bool ComposeSettingLocation(std::int32_t scope, UStringRef<UTF8> application, UStringRef<UTF8> module,
                            UStringRef<UTF8> variable, CopiedUString<UTF8>& keyPath, CopiedUString<UTF8>& entry);

// Reads leave the output unchanged unless a usable value is found.
void ReadSettingString(std::int32_t scope, UStringRef<UTF8> application, UStringRef<UTF8> module,
                       UStringRef<UTF8> variable, CopiedUString<UTF8>& text);
// The text form is an unsigned decimal from 0 to 4294967295.
void ReadSettingNumber(std::int32_t scope, UStringRef<UTF8> application, UStringRef<UTF8> module,
                       UStringRef<UTF8> variable, std::uint32_t& value);
void ReadSettingNumber64(std::int32_t scope, UStringRef<UTF8> application, UStringRef<UTF8> module,
                         UStringRef<UTF8> variable, std::uint64_t& value);
// False when the write failed, the scope is invalid or (for strings) the
// setting is of password kind and the text is not empty.
bool WriteSettingString(std::int32_t scope, UStringRef<UTF8> application, UStringRef<UTF8> module,
                        UStringRef<UTF8> variable, UStringRef<UTF8> text);
bool WriteSettingNumber(std::int32_t scope, UStringRef<UTF8> application, UStringRef<UTF8> module,
                        UStringRef<UTF8> variable, std::uint32_t value);
// Whether the client component's own file holds the setting, as last loaded.
bool IsSettingInClientConfig(std::int32_t scope, UStringRef<UTF8> application, UStringRef<UTF8> module,
                             UStringRef<UTF8> variable);
// The setting from the relay's own file only, as last loaded.
bool ReadSettingFromRelayConfig(std::int32_t scope, UStringRef<UTF8> application, UStringRef<UTF8> module,
                                UStringRef<UTF8> variable, CopiedUString<UTF8>& text);

// An unsigned 32-bit setting (a negative number is stored as its
// two's-complement pattern).
class ConfigurationNumber {
 public:
  ConfigurationNumber(std::int32_t scope, UStringRef<UTF8> application, UStringRef<UTF8> module,
                      UStringRef<UTF8> variable, std::uint32_t defaultValue);
  ConfigurationNumber(std::int32_t scope, std::string_view application, std::string_view module,
                      std::string_view variable, std::uint32_t defaultValue)
      : ConfigurationNumber(scope, MakeRef(application), MakeRef(module), MakeRef(variable), defaultValue) {}
  virtual ~ConfigurationNumber() = default;

  std::uint32_t Value() const { return value_; }
  // Writes the value; on failure throws ConfigurationNumberWriteError and
  // keeps the old value.
  void Set(std::uint32_t value);

 private:
  void Read();

  std::int32_t scope_;
  CopiedUString<UTF8> application_;
  CopiedUString<UTF8> module_;
  CopiedUString<UTF8> variable_;
  std::uint32_t value_;
};

// An unsigned 64-bit setting; read only.
class ConfigurationNumber64 {
 public:
  ConfigurationNumber64(std::int32_t scope, UStringRef<UTF8> application, UStringRef<UTF8> module,
                        UStringRef<UTF8> variable, std::uint64_t defaultValue);
  ConfigurationNumber64(std::int32_t scope, std::string_view application, std::string_view module,
                        std::string_view variable, std::uint64_t defaultValue)
      : ConfigurationNumber64(scope, MakeRef(application), MakeRef(module), MakeRef(variable), defaultValue) {}
  virtual ~ConfigurationNumber64() = default;

  std::uint64_t Value() const { return value_; }

 private:
  void Read();

  std::int32_t scope_;
  CopiedUString<UTF8> application_;
  CopiedUString<UTF8> module_;
  CopiedUString<UTF8> variable_;
  std::uint64_t value_;
};

// A text setting.
class ConfigurationString {
 public:
  ConfigurationString(std::int32_t scope, UStringRef<UTF8> application, UStringRef<UTF8> module,
                      UStringRef<UTF8> variable, UStringRef<UTF8> defaultValue);
  ConfigurationString(std::int32_t scope, std::string_view application, std::string_view module,
                      std::string_view variable, std::string_view defaultValue)
      : ConfigurationString(scope, MakeRef(application), MakeRef(module), MakeRef(variable), MakeRef(defaultValue)) {}
  virtual ~ConfigurationString() = default;

  const CopiedUString<UTF8>& Value() const { return value_; }
  // Writes the text; on failure throws ConfigurationStringWriteError (or
  // PasswordSettingWriteRefused) and keeps the old value.
  void Set(UStringRef<UTF8> text);

 private:
  void Read();

  std::int32_t scope_;
  CopiedUString<UTF8> application_;
  CopiedUString<UTF8> module_;
  CopiedUString<UTF8> variable_;
  CopiedUString<UTF8> value_;
};
