#include "crypto/setup/FIPSConfiguration.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <sstream>

#include "crypto/setup/CryptoSetup.h"

UStringRef<UTF8> VLT_FIPS_fipsconfig_exception::Description() const noexcept {
  const auto* b = reinterpret_cast<const std::uint8_t*>(message_.data());
  return UStringRef<UTF8>(b, b + message_.size());
}

namespace {

// The patterns of the section rewrite, matched by hand with the semantics
// they have as ECMAScript expressions: "^\[.+\]" (section header),
// "^module-mac\s*=\s*.*" and "=\s*[01]\b" (a switch value). A backtracking
// regex engine recurses once per character of ".*" and overflows the stack on
// a very long line; these do not. As in ECMAScript, "." stops at a carriage return and "\s" includes it.

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
bool IsWordCharacter(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
bool IsLineTerminator(char c) { return c == '\n' || c == '\r'; }

bool IsSectionHeader(std::string_view line) {
  if (line.empty() || line.front() != '[') return false;
  for (std::size_t i = 1; i < line.size() && !IsLineTerminator(line[i]); ++i) {
    if (line[i] == ']' && i >= 2) return true;
  }
  return false;
}

bool IsModuleMac(std::string_view line) {
  constexpr std::string_view Key = "module-mac";
  if (line.substr(0, Key.size()) != Key) return false;
  std::size_t i = Key.size();
  while (i < line.size() && IsSpace(line[i])) ++i;
  return i < line.size() && line[i] == '=';
}

// The key of a switch line: the line without its first "=", everything after
// it and the blanks before it. Removing every match of "\s*=\s*.*" instead
// would keep, from a line with a carriage return after its first "=", the
// pieces behind each carriage return; a rewritten "=\r0" loses its carriage
// return, so the key, and with it the value written, would change again on
// the next rewrite. Up to the first "=" the rewrite never changes a line.
std::string KeyOf(std::string_view line) {
  std::size_t end = line.find('=');
  if (end == std::string_view::npos) return std::string(line);
  while (end > 0 && IsSpace(line[end - 1])) --end;
  return std::string(line.substr(0, end));
}

// The line with every match of "=\s*[01]\b" replaced.
std::string ReplaceSwitchValues(std::string_view line, std::string_view replacement) {
  std::string out;
  std::size_t copied = 0;
  std::size_t search = 0;
  while (true) {
    const std::size_t equals = line.find('=', search);
    if (equals == std::string_view::npos) break;
    std::size_t digit = equals + 1;
    while (digit < line.size() && IsSpace(line[digit])) ++digit;
    const bool matches = digit < line.size() && (line[digit] == '0' || line[digit] == '1') &&
                         (digit + 1 == line.size() || !IsWordCharacter(line[digit + 1]));
    if (!matches) {
      search = equals + 1;
      continue;
    }
    out.append(line.substr(copied, equals - copied));
    out.append(replacement);
    copied = digit + 1;
    search = copied;
  }
  out.append(line.substr(copied));
  return out;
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
    const std::string_view line = text.substr(position, end - position);
    position = end + 1;

    if (line == "[fips_sect]") {
      inside = true;
      out += line;
    } else if (!inside) {
      out += line;
    } else if (IsSectionHeader(line)) {
      inside = false;
      out += line;
    } else if (IsModuleMac(line)) {
      out += line;
    } else {
      const auto listed = keys.find(KeyOf(line));
      const bool value = listed != keys.end() ? listed->second : defaultValue;
      out += ReplaceSwitchValues(line, value ? "= 1" : "= 0");
    }
    out += '\n';
  }
  return out;
}

void FIPSSectionValuesForMode(int mode, bool& defaultValue, std::map<std::string, bool>& keys) {
  keys.clear();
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
  if (rewritten == text || !write) return;
  if (!ReplaceFile(path, rewritten)) {
    throw VLT_FIPS_fipsconfig_exception("Failed to open FIPS config file for writing: " + path);
  }
}
