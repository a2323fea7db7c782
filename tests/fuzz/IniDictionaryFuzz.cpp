// Configuration files as found on disk (edited by hand, damaged, or written by
// another version): parsed, walked, written out and parsed again. Every entry
// with a value under a section line must read back from the written file with
// the same value, and writing the dictionary read back gives the same text
// again when there are sections. (By the file format, entries before the first section line are not
// written when there are sections, and are written under their full key when
// there are none.)
#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/support/FuzzSupport.h"
#include "settings/IniDictionary.h"

namespace {

void Walk(const IniDictionary& dict) {
  for (std::int32_t i = 0; i < dict.Count(); ++i) {
    const std::string& key = dict.KeyAt(i);
    const std::string* value = dict.ValueAt(i);
    const std::string* found = dict.Get(key);
    if (value != found && !(value && found && *value == *found)) FuzzFailure("key does not find its own value");
  }
  for (std::int32_t s = 0; s < dict.SectionCount(); ++s) {
    if (!dict.SectionName(s)) FuzzFailure("section missing below SectionCount");
  }
  for (std::int32_t i = dict.NextSectionIndex(-1); i >= 0; i = dict.NextSectionIndex(i)) {
    if (i >= dict.Count()) FuzzFailure("section index beyond the keys");
  }
}

// Whether the writer puts the key under a section: a section entry followed
// by ':' begins it.
bool UnderASection(const IniDictionary& dict, const std::string& key) {
  for (std::int32_t s = dict.NextSectionIndex(-1); s >= 0; s = dict.NextSectionIndex(s)) {
    const std::string& section = dict.KeyAt(s);
    if (key.size() > section.size() && key[section.size()] == ':' &&
        std::equal(section.begin(), section.end(), key.begin(),
                   [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) ==
                                               std::tolower(static_cast<unsigned char>(b)); })) {
      return true;
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto dict = ParseIniText(text);
  if (!dict) return 0;
  Walk(*dict);

  // A name the reader takes from a malformed line ("[" CR "=x" gives the name
  // "[") may not be writable; the writer writes it anyway and the file then
  // reads differently. Such dictionaries are only walked.
  for (std::int32_t i = 0; i < dict->Count(); ++i) {
    const std::string& key = dict->KeyAt(i);
    const std::size_t colon = key.find(':');
    if (dict->ValueAt(i) && colon != std::string::npos &&
        !IsWritableIniEntryName(std::string_view(key).substr(colon + 1))) {
      return 0;
    }
  }
  const std::string written = FormatIniFile(*dict);
  const auto reread = ParseIniText(written);
  if (!reread) FuzzFailure("written file does not parse");
  Walk(*reread);
  for (std::int32_t i = 0; i < dict->Count(); ++i) {
    const std::string* value = dict->ValueAt(i);
    if (!value || !UnderASection(*dict, dict->KeyAt(i))) continue;
    const std::string* back = reread->Get(dict->KeyAt(i));
    if (!back || *back != *value) FuzzFailure("an entry does not read back from the written file");
  }
  // Without a section every entry is written under its full key, which
  // reads back under the empty section, a ':' longer each round.
  if (dict->SectionCount() > 0) {
    const std::string rewritten = FormatIniFile(*reread);
    const auto third = ParseIniText(rewritten);
    if (!third || FormatIniFile(*third) != rewritten) FuzzFailure("writing is not stable");
  }

  // Whatever bytes a value holds, it comes back from the file written for it.
  IniDictionary one;
  one.Set("Section", std::nullopt);
  one.Set("Section:value", text);
  const auto back = ParseIniText(FormatIniFile(one));
  const std::string* value = back ? back->Get("section:VALUE") : nullptr;
  if (!value || *value != text) FuzzFailure("value does not survive a write and a read");
  std::string decoded;
  (void)DecodeIniValue(text, decoded);
  (void)IsWritableIniEntryName(text);
  return 0;
}
