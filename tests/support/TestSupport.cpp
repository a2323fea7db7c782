#include "support/TestSupport.h"

#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>

namespace testsupport {

ScratchDirectory::ScratchDirectory() {
  std::string pattern = "/tmp/vlt-test-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

ScratchDirectory::~ScratchDirectory() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void WriteFileBytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot create " + path);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

namespace {

int RunShell(const std::string& command) { return std::system(command.c_str()); }

}  // namespace

std::string GeneratedLocale(const std::string& charmap, const std::string& codeSetName) {
  static std::mutex mutex;
  static std::unique_ptr<ScratchDirectory> directory;
  static std::map<std::string, std::string> made;
  std::lock_guard<std::mutex> hold(mutex);
  const std::string key = charmap + "|" + codeSetName;
  if (auto it = made.find(key); it != made.end()) return it->second;
  if (!directory) {
    directory = std::make_unique<ScratchDirectory>();
    ::setenv("LOCPATH", directory->Path().c_str(), 1);
  }
  std::string map = charmap;
  std::string name = "en_US." + charmap;
  if (!codeSetName.empty()) {
    // glibc reads the codeset of a locale's name, so a renamed charmap gets
    // a name without one.
    name = "vltcodeset" + std::to_string(made.size());
    map = *directory / (name + ".charmap");
    const std::string rename = "zcat /usr/share/i18n/charmaps/" + charmap + ".gz | sed 's/^<code_set_name> .*/<code_set_name> " +
                               codeSetName + "/' > '" + map + "'";
    if (RunShell(rename) != 0) throw std::runtime_error("cannot copy charmap " + charmap);
  }
  const std::string command = "localedef -i en_US -f '" + map + "' '" + (*directory / name) + "' >/dev/null 2>&1";
  if (RunShell(command) != 0) throw std::runtime_error("localedef failed for " + charmap);
  made[key] = name;
  return name;
}

ScopedLocale::ScopedLocale(const std::string& name) {
  const char* current = std::setlocale(LC_ALL, nullptr);
  previous_ = current ? current : "C";
  if (std::setlocale(LC_ALL, name.c_str()) == nullptr) throw std::runtime_error("cannot switch to locale " + name);
}

ScopedLocale::~ScopedLocale() { std::setlocale(LC_ALL, previous_.c_str()); }

}  // namespace testsupport

// glibc's setlocale keeps the LOCPATH list it parsed (an argz vector) for the
// life of the process; leak checkers of sanitizer builds must not count it.
extern "C" const char* __lsan_default_suppressions();
extern "C" const char* __lsan_default_suppressions() { return "leak:__argz_add_sep\n"; }
