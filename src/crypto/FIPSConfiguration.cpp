/*
 * Switches the entries of a FIPS configuration's [fips_sect] section on or off to suit a mode. The
 * update reads the whole file, turns the mode into a default plus a map of exceptions, and
 * rewrites the text line by line in memory. Only a changed text goes to disk, through a synced
 * temporary file renamed over the old one.
 */
#include "crypto/FIPSConfiguration.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>

#include "crypto/CryptoSetup.h"

UStringRef<UTF8> VLT_FIPS_fipsconfig_exception::Description() const noexcept {
  const auto* b = reinterpret_cast<const std::uint8_t*>(message_.data());
  return UStringRef<UTF8>(b, b + message_.size());
}

namespace {

const std::regex& SectionHeader() {
  static const std::regex pattern("^\\[.+\\]", std::regex::ECMAScript);
  return pattern;
}
const std::regex& ModuleMac() {
  static const std::regex pattern("^module-mac\\s*=\\s*.*", std::regex::ECMAScript);
  return pattern;
}
// Not anchored: it matches from the blanks before the first equals sign to the line's end, so
// removing it turns "activate = 1" into "activate".
const std::regex& KeyPart() {
  static const std::regex pattern("\\s*=\\s*.*", std::regex::ECMAScript);
  return pattern;
}
// The word boundary leaves longer values alone: "= 1" matches, "= 10" does not.
const std::regex& SwitchValue() {
  static const std::regex pattern("=\\s*[01]\\b", std::regex::ECMAScript);
  return pattern;
}

// Writes the text into a new sibling of the file, syncs it and renames it
// over the file, so a crash leaves either the old or the new configuration.
// False when any step fails; the file is then unchanged.
bool ReplaceFile(const std::string& path, const std::string& text) {
  struct stat old{};
  const bool haveOld = ::stat(path.c_str(), &old) == 0;
  std::string temporary = path + ".XXXXXX";
  const int fd = ::mkstemp(temporary.data());
  if (fd < 0) return false;
  bool ok = true;
  // mkstemp creates the file for its owner alone, so the old file's permission bits are carried
  // over before the rename.
  if (haveOld) ok = ::fchmod(fd, old.st_mode & 07777) == 0;
  const char* p = text.data();
  std::size_t left = text.size();
  while (ok && left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  // The data must reach the disk before the rename makes it visible under the real name.
  if (ok) ok = ::fsync(fd) == 0;
  if (::close(fd) != 0) ok = false;
  if (ok) ok = ::rename(temporary.c_str(), path.c_str()) == 0;
  if (!ok) ::unlink(temporary.c_str());
  return ok;
}

}  // namespace

std::string RewriteFIPSSection(std::string_view text, bool defaultValue, const std::map<std::string, bool>& keys) {
  std::string out;
  out.reserve(text.size() + 16);
  bool inside = false;
  std::size_t position = 0;
  while (position < text.size()) {
    std::size_t end = text.find('\n', position);
    if (end == std::string_view::npos) end = text.size();
    const std::string line(text.substr(position, end - position));
    position = end + 1;

    // Only an exact match opens the section; the header test below closes it at the next bracketed
    // line.
    if (line == "[fips_sect]") {
      inside = true;
      out += line;
    } else if (!inside) {
      out += line;
    } else if (std::regex_search(line, SectionHeader())) {
      inside = false;
      out += line;
    } else if (std::regex_search(line, ModuleMac())) {
      // Copied as it stands, since its value is a checksum and not a switch.
      out += line;
    } else {
      const std::string key = std::regex_replace(line, KeyPart(), "");
      const auto listed = keys.find(key);
      const bool value = listed != keys.end() ? listed->second : defaultValue;
      // Lines without a lone 0 or 1 after the equals sign, such as blank ones, pass through
      // unchanged. "activate=0" with a true value becomes "activate= 1".
      out += std::regex_replace(line, SwitchValue(), value ? "= 1" : "= 0");
    }
    // Added after the last line too, so a text lacking its final newline comes back one byte
    // longer and counts as changed.
    out += '\n';
  }
  return out;
}

void FIPSSectionValuesForMode(int mode, bool& defaultValue, std::map<std::string, bool>& keys) {
  keys.clear();
  // Strict needs no exceptions: the default alone turns every switch on. In the other modes a key
  // missing from the map is turned off.
  if (mode == FIPSMode::Strict) {
    defaultValue = true;
    return;
  }
  defaultValue = false;
  for (const char* key : {"activate", "install-version", "conditional-errors", "security-checks",
                          "pbkdf2-lower-bound-check"}) {
    keys[key] = true;
  }
  if (mode == FIPSMode::Compliant1403) {
    keys["drbg-no-trunc-md"] = true;
    keys["tls1-prf-ems-check"] = true;
  }
}

void UpdateFIPSConfiguration(const std::string& path, int mode, bool write) {
  std::string text;
  {
    std::ifstream in(path, std::ios::binary);
    if (!in.good()) {
      throw VLT_FIPS_fipsconfig_exception("FIPS config file not found at expected location: " + path +
                                          "\nFIPS mode cannot be set without a valid fipsmodule.cnf file.");
    }
    std::ostringstream whole;
    whole << in.rdbuf();
    text = whole.str();
  }
  bool defaultValue = false;
  std::map<std::string, bool> keys;
  FIPSSectionValuesForMode(mode, defaultValue, keys);
  const std::string rewritten = RewriteFIPSSection(text, defaultValue, keys);
  // With write false the file must still be readable, but it is never touched.
  if (rewritten == text || !write) return;
  if (!ReplaceFile(path, rewritten)) {
    throw VLT_FIPS_fipsconfig_exception("Failed to open FIPS config file for writing: " + path);
  }
}
