#include "support/TestSupport.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cctype>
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
  static std::unique_ptr<ScratchDirectory> scratch;
  static std::string directory;
  static std::map<std::string, std::string> made;
  std::lock_guard<std::mutex> hold(mutex);
  const std::string key = charmap + "|" + codeSetName;
  if (auto it = made.find(key); it != made.end()) return it->second;
  if (directory.empty()) {
    // Test processes of one run share the locales through the build tree, so
    // localedef runs once per locale instead of once per test process.
    const char* shared = std::getenv("VLT_TEST_LOCALE_DIR");
#ifdef VLT_TEST_LOCALE_DIR
    if (shared == nullptr || *shared == '\0') shared = VLT_TEST_LOCALE_DIR;
#endif
    if (shared != nullptr && *shared != '\0') {
      directory = shared;
      std::filesystem::create_directories(directory);
    } else {
      scratch = std::make_unique<ScratchDirectory>();
      directory = scratch->Path();
    }
    ::setenv("LOCPATH", directory.c_str(), 1);
  }
  std::string name = "en_US." + charmap;
  if (!codeSetName.empty()) {
    // glibc reads the codeset of a locale's name, so a renamed charmap gets
    // a name without one.
    name = "vltcodeset";
    for (char c : codeSetName + "_" + charmap) name.push_back(std::isalnum(static_cast<unsigned char>(c)) ? c : '_');
  }
  const std::string target = directory + "/" + name;
  // Another test process may be making the same locale: take a lock on the
  // directory, and build under a private name that is renamed into place.
  const int lock = ::open((directory + "/.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (lock < 0) throw std::runtime_error("cannot open the locale lock");
  ::flock(lock, LOCK_EX);
  std::error_code ec;
  if (!std::filesystem::exists(target + "/LC_CTYPE", ec)) {
    const std::string building = target + ".building." + std::to_string(::getpid());
    std::string map = charmap;
    if (!codeSetName.empty()) {
      map = building + ".charmap";
      const std::string rename = "zcat /usr/share/i18n/charmaps/" + charmap +
                                 ".gz | sed 's/^<code_set_name> .*/<code_set_name> " + codeSetName + "/' > '" + map +
                                 "'";
      if (RunShell(rename) != 0) {
        ::close(lock);
        throw std::runtime_error("cannot copy charmap " + charmap);
      }
    }
    const std::string command = "localedef -i en_US -f '" + map + "' '" + building + "' >/dev/null 2>&1";
    const int status = RunShell(command);
    if (!codeSetName.empty()) std::filesystem::remove(map, ec);
    if (status != 0) {
      std::filesystem::remove_all(building, ec);
      ::close(lock);
      throw std::runtime_error("localedef failed for " + charmap);
    }
    std::filesystem::remove_all(target, ec);
    std::filesystem::rename(building, target);
  }
  ::close(lock);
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
