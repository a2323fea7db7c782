#pragma once
// IniDictionary: one configuration (or protected value) file in memory.
//
// The product's components keep an emulated registry in INI-style files: a
// registry key path becomes a section, each named value an entry of it. In
// memory a file is a flat list of keys in first-set order:
//   - "section:name" holds an entry's value (the value may be absent, which
//     reads as missing and is not written back);
//   - a bare "section" key (no ':') marks that the section exists.
// Keys compare without regard to ASCII case and keep the spelling of their
// first setting. Values are byte strings; any byte, NUL included, survives a
// write and a re-read because the writer percent-encodes everything outside
// printable ASCII.
//
//   auto dict = ParseIniText("[Software\\Veltro]\nvalue = 8080\n");
//   dict->Get("software\\veltro:VALUE");   // -> "8080"
//   FormatIniFile(*dict);                   // "\n[Software\\Veltro]\nvalue   ...
//
// Not thread-safe: the owner (the configuration file store) holds its lock.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/errors/Exceptions.h"

// One-at-a-time hash of a key with ASCII capitals folded to small letters.
// In memory only; it lets most mismatching keys be skipped with one compare.
std::uint32_t IniKeyHash(std::string_view key);

class IniDictionary {
 public:
  // Capacity used when none (or a non-positive one) is asked for.
  static constexpr std::int32_t DefaultCapacity = 128;

  explicit IniDictionary(std::int32_t size = 0);
  static std::unique_ptr<IniDictionary> Create(std::int32_t size = 0) {
    return std::make_unique<IniDictionary>(size);
  }

  // Stores a copy of the value (nullopt: the entry has no value) under the
  // key. An existing key (ASCII case ignored) keeps its place and spelling.
  void Set(std::string_view key, std::optional<std::string_view> value);

  // The value, or null when the key is missing or has no value. The pointer
  // borrows from the dictionary and is valid until the next Set.
  const std::string* Get(std::string_view key) const;
  bool Contains(std::string_view key) const;

  std::int32_t Count() const { return static_cast<std::int32_t>(keys_.size()); }
  std::int32_t SectionCount() const;
  // The n-th section key (0-based, entry order), or null.
  const std::string* SectionName(std::int32_t n) const;
  // The smallest index above `index` whose key is a section, or -1 (also for
  // an index below -1).
  std::int32_t NextSectionIndex(std::int32_t index) const;
  // Throws std::out_of_range for an index outside 0..Count()-1.
  const std::string& KeyAt(std::int32_t index) const;
  const std::string* ValueAt(std::int32_t index) const;

 private:
  std::int32_t Find(std::string_view key, std::uint32_t hash) const;

  std::vector<std::string> keys_;
  std::vector<std::optional<std::string>> values_;
  std::vector<std::uint32_t> hashes_;
};

// Parses the text of a configuration file. Malformed lines are skipped; lines
// of any length are read whole.
std::unique_ptr<IniDictionary> ParseIniText(std::string_view text);

// Reads and parses a file; null when it cannot be opened or read.
std::unique_ptr<IniDictionary> LoadIniFile(const std::string& path);

// A valued key of a dictionary that no file text gives back: no split at a
// ':' leaves a section without a line break and a name the reader would
// read as it is. Never a key the reader made.
class IniEntryNotWritable : public ExceptionPL {
 public:
  explicit IniEntryNotWritable(std::string_view key);
};

// The file text the writer produces for a dictionary (see WriteIniFile):
// entries outside any section first, then each section line with its
// entries. Every valued entry reads back under its key (compared as keys
// compare), sections whose names hold ':' included; a key that cannot throws
// IniEntryNotWritable rather than being left out, since a rewrite would then
// lose it. Sections without values are not written.
std::string FormatIniFile(const IniDictionary& dict);

// Writes FormatIniFile(dict) to an open descriptor: 0 when every byte was
// written, -1 on a failed write, a null dictionary, a negative descriptor or
// an entry FormatIniFile refuses (nothing is written then). The descriptor
// stays open.
int WriteIniFile(const IniDictionary* dict, int fd);

// A value as the writer puts it in a file: "" for the empty value, %27%27 for
// a value of two single quotes (which would read back as empty), otherwise
// bytes 0x21..0x7F except '%' and '"' unchanged and every other byte as '%'
// and two upper-case hexadecimal digits.
std::string EncodeIniValue(std::string_view value);

// Undoes the percent escapes of a value read from a file (either case of hex
// digit). False, with `out` unspecified, when a '%' is not followed by two
// hexadecimal digits.
bool DecodeIniValue(std::string_view text, std::string& out);

// Whether an entry name can be written and read back unchanged: not empty, no
// line break, NUL or '=', no white space at either end, and not starting like
// a comment or a section line.
bool IsWritableIniEntryName(std::string_view name);
