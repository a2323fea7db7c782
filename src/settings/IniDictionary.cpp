#include "settings/IniDictionary.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <unordered_map>
#include <utility>

namespace {

constexpr char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c; }

bool EqualIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

// The white space of the C locale's isspace: what the file syntax skips.
constexpr bool IsIniSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string_view TrimTrailingSpace(std::string_view s) {
  while (!s.empty() && IsIniSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view SkipLeadingSpace(std::string_view s) {
  while (!s.empty() && IsIniSpace(s.front())) s.remove_prefix(1);
  return s;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// An entry line "name = value": the name is everything before the first '='
// (at least one character). The value is either the text between a double
// quote after the '=' and the next one (at least one character; the closing
// quote may be missing), or, failing that, everything after the '=' and the
// white space behind it up to the line feed (at least one character).
bool SplitEntryLine(std::string_view line, std::string_view& name, std::string_view& value) {
  const std::size_t eq = line.find('=');
  if (eq == std::string_view::npos || eq == 0) return false;
  name = line.substr(0, eq);
  const std::string_view afterEq = SkipLeadingSpace(line.substr(eq + 1));
  if (!afterEq.empty() && afterEq.front() == '"') {
    const std::string_view inner = afterEq.substr(1);
    const std::size_t close = inner.find('"');
    const std::string_view quoted = inner.substr(0, close);
    if (!quoted.empty()) {
      value = quoted;
      return true;
    }
  }
  const std::size_t lf = afterEq.find('\n');
  value = afterEq.substr(0, lf);
  return !value.empty();
}

void ParseLine(std::string_view line, std::string& section, IniDictionary& dict) {
  line = SkipLeadingSpace(line);
  if (line.empty() || line.front() == '#' || line.front() == ';') return;

  if (line.front() == '[') {
    std::string_view name = line.substr(1);
    const std::size_t stop = name.find_first_of("\r\n");
    name = name.substr(0, stop);
    if (!name.empty()) {
      // "[a]b]" names the section a]b: only what follows the last ']' goes.
      const std::size_t close = name.rfind(']');
      if (close != std::string_view::npos) name = name.substr(0, close);
      section.assign(name);
      dict.Set(section, std::nullopt);
      return;
    }
  }

  std::string_view name, raw;
  if (!SplitEntryLine(line, name, raw)) return;
  name = TrimTrailingSpace(name);
  // Trailing white space goes before the empty-value test, so that a file
  // with CR LF line ends reads like one with LF line ends.
  raw = TrimTrailingSpace(raw);
  std::string value;
  if (raw == "\"\"" || raw == "''") {
    value.clear();
  } else if (!DecodeIniValue(raw, value)) {
    return;  // a bad escape makes the whole line void
  }
  std::string key;
  key.reserve(section.size() + 1 + name.size());
  key.append(section).append(1, ':').append(name);
  dict.Set(key, value);
}

bool WriteAll(int fd, const std::string& bytes) {
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return false;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

std::uint32_t IniKeyHash(std::string_view key) {
  std::uint32_t hash = 0;
  for (char c : key) {
    hash += static_cast<unsigned char>(AsciiLower(c));
    hash += hash << 10;
    hash ^= hash >> 6;
  }
  hash += hash << 3;
  hash ^= hash >> 11;
  hash += hash << 15;
  return hash;
}

IniDictionary::IniDictionary(std::int32_t size) {
  const std::size_t capacity = static_cast<std::size_t>(size > 0 ? size : DefaultCapacity);
  keys_.reserve(capacity);
  values_.reserve(capacity);
  hashes_.reserve(capacity);
}

std::int32_t IniDictionary::Find(std::string_view key, std::uint32_t hash) const {
  const std::size_t n = hashes_.size();
  for (std::size_t i = 0; i < n; ++i) {
    if (hashes_[i] == hash && EqualIgnoringAsciiCase(keys_[i], key)) return static_cast<std::int32_t>(i);
  }
  return -1;
}

void IniDictionary::Set(std::string_view key, std::optional<std::string_view> value) {
  const std::uint32_t hash = IniKeyHash(key);
  const std::int32_t at = Find(key, hash);
  if (at >= 0) {
    if (value) {
      values_[static_cast<std::size_t>(at)].emplace(*value);
    } else {
      values_[static_cast<std::size_t>(at)].reset();
    }
    return;
  }
  keys_.emplace_back(key);
  if (value) {
    values_.emplace_back(std::string(*value));
  } else {
    values_.emplace_back(std::nullopt);
  }
  hashes_.push_back(hash);
}

const std::string* IniDictionary::Get(std::string_view key) const {
  const std::int32_t at = Find(key, IniKeyHash(key));
  if (at < 0) return nullptr;
  const auto& v = values_[static_cast<std::size_t>(at)];
  return v ? &*v : nullptr;
}

bool IniDictionary::Contains(std::string_view key) const { return Find(key, IniKeyHash(key)) >= 0; }

std::int32_t IniDictionary::SectionCount() const {
  std::int32_t count = 0;
  for (const std::string& k : keys_) {
    if (k.find(':') == std::string::npos) ++count;
  }
  return count;
}

const std::string* IniDictionary::SectionName(std::int32_t n) const {
  if (n < 0) return nullptr;
  for (const std::string& k : keys_) {
    if (k.find(':') == std::string::npos && n-- == 0) return &k;
  }
  return nullptr;
}

std::int32_t IniDictionary::NextSectionIndex(std::int32_t index) const {
  if (index < -1) return -1;
  for (std::int32_t i = index + 1; i < Count(); ++i) {
    if (keys_[static_cast<std::size_t>(i)].find(':') == std::string::npos) return i;
  }
  return -1;
}

const std::string& IniDictionary::KeyAt(std::int32_t index) const {
  if (index < 0 || index >= Count()) throw std::out_of_range("IniDictionary::KeyAt index out of range");
  return keys_[static_cast<std::size_t>(index)];
}

const std::string* IniDictionary::ValueAt(std::int32_t index) const {
  if (index < 0 || index >= Count()) throw std::out_of_range("IniDictionary::ValueAt index out of range");
  const auto& v = values_[static_cast<std::size_t>(index)];
  return v ? &*v : nullptr;
}

std::unique_ptr<IniDictionary> ParseIniText(std::string_view text) {
  auto dict = IniDictionary::Create();
  std::string section;
  // Each line is taken whole, however long: cutting a long line into pieces
  // would turn the tail of a value into entries of its own.
  while (!text.empty()) {
    const std::size_t lf = text.find('\n');
    const std::size_t len = lf == std::string_view::npos ? text.size() : lf + 1;
    ParseLine(text.substr(0, len), section, *dict);
    text.remove_prefix(len);
  }
  return dict;
}

std::unique_ptr<IniDictionary> LoadIniFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  std::string bytes;
  char buffer[16384];
  bool ok = true;
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!ok) return nullptr;
  return ParseIniText(bytes);
}

std::string EncodeIniValue(std::string_view value) {
  if (value.empty()) return "\"\"";
  // The reader takes '' for the empty value, so a value of exactly two
  // single quotes must not be written as they are.
  if (value == "''") return "%27%27";
  static constexpr char Hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  for (char ch : value) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c >= 0x21 && c <= 0x7F && c != '%' && c != '"') {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(Hex[c >> 4]);
      out.push_back(Hex[c & 0xF]);
    }
  }
  return out;
}

bool DecodeIniValue(std::string_view text, std::string& out) {
  out.clear();
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    if (text.size() - i < 3) return false;
    const int hi = HexValue(text[i + 1]);
    const int lo = HexValue(text[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<char>((hi << 4) | lo));
    i += 2;
  }
  return true;
}

namespace {

std::string LowerAscii(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) c = AsciiLower(c);
  return lower;
}

// A key for a message: printable ASCII as it is, anything else as %XX.
std::string PrintableKey(std::string_view key) {
  static constexpr char Hex[] = "0123456789ABCDEF";
  std::string out;
  for (const char ch : key.substr(0, 200)) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c < 0x7F && c != '%') {
      out.push_back(ch);
    } else {
      out += {'%', Hex[c >> 4], Hex[c & 0xF]};
    }
  }
  return out;
}

// Whether "name = value" on a line of its own reads back with this name: the
// reader's own rule, so that every name it made is written again (a name
// with a carriage return or a NUL inside included, which callers may not
// choose themselves; see IsWritableIniEntryName).
bool NameReadsBack(std::string_view name) {
  if (name.empty() || IsIniSpace(name.front()) || IsIniSpace(name.back())) return false;
  if (name.front() == '[' || name.front() == '#' || name.front() == ';') return false;
  return name.find_first_of("=\n") == std::string_view::npos;
}

// The entries that go under one section line ("" for the lines before the
// first section line), in entry order.
struct SectionGroup {
  std::string_view section;
  std::vector<std::pair<std::string_view, const std::string*>> entries;  // name, value
};

}  // namespace

IniEntryNotWritable::IniEntryNotWritable(std::string_view key)
    : ExceptionPL("Configuration entry cannot be written so that it reads back: \"" + PrintableKey(key) + "\"") {}

std::string FormatIniFile(const IniDictionary& dict) {
  const std::int32_t count = dict.Count();
  // Keys without a value mark the sections the file had (or that were made
  // in memory); "" is the place before the first section line.
  std::vector<SectionGroup> groups(1);
  std::unordered_map<std::string, std::size_t> groupOf{{std::string(), 0}};
  for (std::int32_t i = 0; i < count; ++i) {
    if (dict.ValueAt(i) != nullptr) continue;
    const std::string& key = dict.KeyAt(i);
    if (key.find_first_of("\r\n") != std::string::npos) continue;  // no section line can hold it
    if (groupOf.emplace(LowerAscii(key), groups.size()).second) groups.push_back({key, {}});
  }
  for (std::int32_t i = 0; i < count; ++i) {
    const std::string* value = dict.ValueAt(i);
    if (value == nullptr) continue;
    const std::string_view key = dict.KeyAt(i);
    // The reader makes the key of "name" under "[section]" as
    // "section:name"; a name or a section may hold ':' itself, so any split
    // at a ':' reads back as the same key. The section the dictionary knows
    // with the longest name is taken first (the one the entry was read
    // under, or a section line of its own), then a new section line at the
    // first ':' that gives a name the reader takes as it is.
    std::size_t chosen = std::string_view::npos;
    std::size_t group = 0;
    for (std::size_t colon = key.rfind(':'); colon != std::string_view::npos;
         colon = colon == 0 ? std::string_view::npos : key.rfind(':', colon - 1)) {
      if (!NameReadsBack(key.substr(colon + 1))) continue;
      const auto known = groupOf.find(LowerAscii(key.substr(0, colon)));
      if (known != groupOf.end()) {
        chosen = colon;
        group = known->second;
        break;
      }
    }
    if (chosen == std::string_view::npos) {
      for (std::size_t colon = key.find(':'); colon != std::string_view::npos; colon = key.find(':', colon + 1)) {
        const std::string_view section = key.substr(0, colon);
        if (section.find_first_of("\r\n") != std::string_view::npos) break;
        if (!NameReadsBack(key.substr(colon + 1))) continue;
        chosen = colon;
        group = groups.size();
        groupOf.emplace(LowerAscii(section), group);
        groups.push_back({section, {}});
        break;
      }
    }
    // Left out, the entry would be lost with the next rewrite of the file.
    if (chosen == std::string_view::npos) throw IniEntryNotWritable(key);
    groups[group].entries.emplace_back(key.substr(chosen + 1), value);
  }

  std::string out;
  // Entries outside any section come first: after a section line they would
  // read back as that section's.
  for (const auto& [name, value] : groups[0].entries) {
    out.append(name).append(" = ").append(EncodeIniValue(*value)).append("\n");
  }
  // The file ends with an empty line once it has a section line, or would
  // have had one (sections without values leave just that line).
  bool anySection = false;
  for (std::size_t g = 1; g < groups.size(); ++g) {
    if (!groups[g].entries.empty() || groups[g].section.find(':') == std::string_view::npos) anySection = true;
  }
  for (std::size_t g = 1; g < groups.size(); ++g) {
    if (groups[g].entries.empty()) continue;  // a section without values does not appear
    out.append("\n[").append(groups[g].section).append("]\n");
    for (const auto& [name, value] : groups[g].entries) {
      out.append(name);
      // Names are padded to a column of 30 so that the '=' signs line up.
      if (name.size() < 30) out.append(30 - name.size(), ' ');
      out.append(" = ").append(EncodeIniValue(*value)).append("\n");
    }
  }
  if (anySection) out.append("\n");
  return out;
}

int WriteIniFile(const IniDictionary* dict, int fd) {
  if (dict == nullptr || fd < 0) return -1;
  std::string text;
  try {
    text = FormatIniFile(*dict);
  } catch (const IniEntryNotWritable&) {
    return -1;
  }
  return WriteAll(fd, text) ? 0 : -1;
}

bool IsWritableIniEntryName(std::string_view name) {
  if (name.empty()) return false;
  if (IsIniSpace(name.front()) || IsIniSpace(name.back())) return false;
  if (name.front() == '[' || name.front() == '#' || name.front() == ';') return false;
  for (char c : name) {
    if (c == '=' || c == '\n' || c == '\r' || c == '\0') return false;
  }
  return true;
}
