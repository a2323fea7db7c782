#pragma once
// The FIPS provider's configuration file "fipsmodule.cnf": each FIPS mode
// needs other self-checks of the provider switched on, so every set-up call
// rewrites the 0/1 switch lines of the file's "[fips_sect]" section for the
// mode and leaves every other line byte for byte as it was.
//
//   UpdateFIPSConfiguration("/opt/VLTClient/bin/fipsmodule.cnf", FIPSMode::Strict, true);
#include <map>
#include <string>
#include <string_view>

#include "foundation/errors/Exceptions.h"

// "fipsmodule.cnf" could not be read or written; the message says which.
class VLT_FIPS_fipsconfig_exception : public DebuggableException {
 public:
  explicit VLT_FIPS_fipsconfig_exception(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }
  UStringRef<UTF8> Description() const noexcept override;

 private:
  std::string message_;
};

// The text with the switch lines of every "[fips_sect]" section set: a listed
// key to its value, any other switch line to the default. A switch line is
// one where "=" is followed by optional blanks and a single 0 or 1 at a word
// end; its key is the line without the first "=", what follows it and the
// blanks before it. Section headers, "module-mac" lines and lines without a
// switch value come out unchanged. Every output line ends with one line feed.
std::string RewriteFIPSSection(std::string_view text, bool defaultValue, const std::map<std::string, bool>& keys);

// The keys switched on and the default for the other switch lines in a mode.
void FIPSSectionValuesForMode(int mode, bool& defaultValue, std::map<std::string, bool>& keys);

// Reads the file, rewrites its section for the mode and, when the text
// changed and write is set, replaces the file (a new file synced and renamed
// over it, keeping its permissions). VLT_FIPS_fipsconfig_exception when the
// file cannot be read ("FIPS config file not found at expected location: ")
// or replaced ("Failed to open FIPS config file for writing: ").
void UpdateFIPSConfiguration(const std::string& path, int mode, bool write);
