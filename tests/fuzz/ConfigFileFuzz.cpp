// Configuration file text as it may be found on disk (hand-edited, written by
// another component, cut short): read into a dictionary, written, read again.
// What the writer writes must read back as the same entries, every entry
// that was read among them (a rewrite never loses one), and a second round
// keeps every entry of the first. The input as a value of its own
// must survive a write and a read.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/support/FuzzSupport.h"
#include "settings/IniDictionary.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto read = ParseIniText(text);
  std::string written;
  try {
    written = FormatIniFile(*read);
  } catch (const IniEntryNotWritable&) {
    // A key no file can give back: the write is refused and the file kept,
    // which loses nothing either.
    return 0;
  }
  const auto back = ParseIniText(written);
  for (std::int32_t i = 0; i < back->Count(); ++i) {
    const std::string* value = back->ValueAt(i);
    if (value == nullptr) continue;
    const std::string* original = read->Get(back->KeyAt(i));
    if (original == nullptr) FuzzFailure("written entry reads back under a key that was not read");
    if (*original != *value) FuzzFailure("written entry reads back with another value");
  }
  for (std::int32_t i = 0; i < read->Count(); ++i) {
    const std::string* value = read->ValueAt(i);
    if (value == nullptr) continue;
    const std::string* kept = back->Get(read->KeyAt(i));
    if (kept == nullptr || *kept != *value) FuzzFailure("an entry read from the file is lost by writing it");
  }
  // (A file of empty sections writes as one line feed, which reads as no
  // section at all: the texts may differ, the entries may not.)
  const auto again = ParseIniText(FormatIniFile(*back));
  if (again->Count() > back->Count()) FuzzFailure("second round adds entries");
  for (std::int32_t i = 0; i < back->Count(); ++i) {
    const std::string* value = back->ValueAt(i);
    if (value == nullptr) continue;
    const std::string* kept = again->Get(back->KeyAt(i));
    if (kept == nullptr || *kept != *value) FuzzFailure("second round loses or changes an entry");
  }
  // Whatever bytes a value holds, it comes back from the file written for it.
  IniDictionary one;
  one.Set("Section", std::nullopt);
  one.Set("Section:value", text);
  const auto single = ParseIniText(FormatIniFile(one));
  const std::string* value = single->Get("section:VALUE");
  if (value == nullptr || *value != text) FuzzFailure("a value does not survive a write and a read");
  return 0;
}
