#pragma once
// Small helpers shared by the test executables.
#include <string>

namespace testsupport {

// A private directory under /tmp, removed with everything in it when the
// object goes. Tests put every file they make inside one.
class ScratchDirectory {
 public:
  ScratchDirectory();
  ~ScratchDirectory();
  ScratchDirectory(const ScratchDirectory&) = delete;
  ScratchDirectory& operator=(const ScratchDirectory&) = delete;

  const std::string& Path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Locales made for the test run with localedef, so tests do not depend on
// what the machine has installed. GeneratedLocale builds the en_US locale for
// a character map (an installed charmap name such as "ISO-8859-1",
// "ANSI_X3.4-1968" or "UTF-8") once per process in a private directory,
// points LOCPATH there and returns the name to hand to setlocale. When
// `codeSetName` is given, the charmap is copied with that character-set name
// (how a locale may spell "UTF-8" as "utf8"). Throws std::runtime_error when
// localedef fails.
std::string GeneratedLocale(const std::string& charmap, const std::string& codeSetName = "");

// Switches LC_ALL to a locale for the scope and restores the previous one.
class ScopedLocale {
 public:
  explicit ScopedLocale(const std::string& name);
  ~ScopedLocale();
  ScopedLocale(const ScopedLocale&) = delete;
  ScopedLocale& operator=(const ScopedLocale&) = delete;

 private:
  std::string previous_;
};

// Reads a whole file into a string of bytes; throws std::runtime_error when it cannot.
std::string ReadFileBytes(const std::string& path);
// Writes bytes into a file, replacing it; throws std::runtime_error when it cannot.
void WriteFileBytes(const std::string& path, const std::string& bytes);

}  // namespace testsupport
