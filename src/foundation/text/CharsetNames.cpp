/*
 * Folds character-set names to a canonical lower-case form, compares names in that form, and
 * supplies readable descriptions. SameCharsetName passes both of its names through
 * CanonicalCharsetName, which lower-cases the bytes and then searches the alias table with
 * CompareAlias. EncodingDescription stands apart, with a table of its own that is matched by exact
 * spelling.
 */
#include "foundation/text/CharsetNames.h"

#include <cstring>
#include <utility>
#include <vector>

namespace {

// The alias has to be spelled in lower case, because it is compared with a name that has already
// been lower-cased.
struct Alias {
  const char* alias;
  const char* canonical;
};

// Sorted by alias in byte order, for the binary search below.
constexpr Alias kAliases[] = {
    {"ansi_x3.4-1968", "us-ascii"}, {"ansi_x3.4-1986", "us-ascii"},  {"ascii", "us-ascii"},
    {"cp367", "us-ascii"},          {"cp819", "iso-8859-1"},         {"csascii", "us-ascii"},
    {"csisolatin1", "iso-8859-1"},  {"ibm367", "us-ascii"},          {"ibm819", "iso-8859-1"},
    {"iso-ir-100", "iso-8859-1"},   {"iso-ir-6", "us-ascii"},        {"iso646-us", "us-ascii"},
    {"iso_646.irv:1991", "us-ascii"}, {"iso_8859-1", "iso-8859-1"},  {"iso_8859-1:1987", "iso-8859-1"},
    {"l1", "iso-8859-1"},           {"latin1", "iso-8859-1"},        {"us", "us-ascii"},
    {nullptr, nullptr},
};
// Leaves out the closing null row, which CompareAlias could not read. It has to change together
// with the table.
constexpr int kAliasCount = 18;

// Works on ASCII letters alone and ignores the locale: 'L' (76) becomes 'l' (108), while bytes
// from 128 up stay as they are.
inline std::uint8_t Lower(std::uint8_t c) { return (c >= 'A' && c <= 'Z') ? static_cast<std::uint8_t>(c + 32) : c; }

// strcmp of a zero-terminated alias against a byte range.
int CompareAlias(const char* alias, const std::uint8_t* name, std::uint64_t n) {
  // The name carries a length and no terminating zero, so both ends are tested before a byte is
  // read.
  std::uint64_t i = 0;
  for (; alias[i] != '\0' && i < n; ++i) {
    const auto a = static_cast<std::uint8_t>(alias[i]);
    if (a != name[i]) return a < name[i] ? -1 : 1;
  }
  // The alias ended first or together with the name: "iso_8859-1" sorts before "iso_8859-1:1987",
  // the order the table uses.
  if (alias[i] == '\0') return i == n ? 0 : -1;
  return 1;
}

}  // namespace

IANANamedTextEncoding CanonicalCharsetName(const IANANamedTextEncoding& name) {
  // The copy loop has no bound of its own; it relies on a name being no longer than NameCapacity.
  std::uint8_t lowered[IANANamedTextEncoding::NameCapacity];
  const UStringRef<UTF8> text = name.Name();
  const std::uint64_t n = text.Length();
  for (std::uint64_t i = 0; i < n; ++i) lowered[i] = Lower(text[i]);

  // The match lies in [lower, upper) if there is one. For "Latin1" the probes are rows 9 and 14,
  // both too small, then row 16, "latin1", which yields "iso-8859-1".
  int lower = 0, upper = kAliasCount;
  while (lower < upper) {
    const int middle = (lower + upper) / 2;
    const int order = CompareAlias(kAliases[middle].alias, lowered, n);
    if (order == 0) return IANANamedTextEncoding(kAliases[middle].canonical);
    if (order > 0) {
      upper = middle;
    } else {
      lower = middle + 1;
    }
  }
  // The canonical names have no rows of their own, so "US-ASCII" arrives here and comes back as
  // "us-ascii".
  return IANANamedTextEncoding(UStringRef<UTF8>(lowered, lowered + n));
}

bool SameCharsetName(const IANANamedTextEncoding& a, const IANANamedTextEncoding& b) {
  const IANANamedTextEncoding x = CanonicalCharsetName(a), y = CanonicalCharsetName(b);
  const UStringRef<UTF8> p = x.Name(), q = y.Name();
  // Equal lengths let one index serve both names in the loop below.
  if (p.Length() != q.Length()) return false;
  for (std::uint64_t i = 0; i < p.Length(); ++i) {
    if (Lower(p[i]) != Lower(q[i])) return false;
  }
  return true;
}

const std::string& EncodingDescription(const std::string& name) {
  // Built once, on first use, under the language's one-time initialisation.
  static const std::vector<std::pair<std::string, std::string>> table = {
      {"ANSI_X3.4-1968", "US-ASCII"},
      {"Big5", "Traditional Chinese, windows-950"},
      {"Big5-HKSCS", "Hong Kong Supplementary Character Set"},
      {"EUC-KR", "Korean, windows-51949"},
      {"Extended_UNIX_Code_Packed_Format_for_Japanese", "Japanese, EUC-JP"},
      {"GB_2312-80", "Chinese"},
      {"gb18030", "Simplified Chinese, windows-54936"},
      {"GB2312", "Simplified Chinese, EUC-CN"},
      {"GBK", "Simplified Chinese, windows-936"},
      {"ISO_8859-1:1987", "Latin 1"},
      {"ISO_8859-2:1987", "Latin 2"},
      {"ISO_8859-3:1988", "Latin 3"},
      {"ISO_8859-4:1988", "Latin 4"},
      {"ISO_8859-5:1988", "Cyrillic, windows-28595"},
      {"ISO_8859-6:1987", "Arabic, windows-28596"},
      {"ISO_8859-7:1987", "Greek, windows-28597"},
      {"ISO_8859-8:1988", "Hebrew, windows-28598"},
      {"ISO_8859-9:1989", "Latin 5, windows-28599"},
      {"ISO-8859-10", "Latin 6"},
      {"ISO-8859-13", "Latin 7, windows-28603"},
      {"ISO-8859-14", "Latin 8"},
      {"ISO-8859-15", "Latin 9, windows-28605"},
      {"KOI8-R", "Russian, windows-20866"},
      {"KOI8-U", "Ukrainian, windows-21866"},
      {"Shift_JIS", "Kanji, windows-932"},
      {"TIS-620", "Thai, windows-874"},
      {"windows-1250", "Latin 2 / Central European"},
      {"windows-1251", "Cyrillic"},
      {"windows-1252", "Latin 1 / Western European"},
      {"windows-1253", "Greek"},
      {"windows-1254", "Turkish"},
      {"windows-1255", "Hebrew"},
      {"windows-1256", "Arabic"},
      {"windows-1257", "Baltic"},
      {"windows-1258", "Vietnamese"},
      {"windows-874-2000", "Thai, TIS-620"},
      {"", ""},
  };
  for (const auto& entry : table) {
    // Matching is case-sensitive, so "big5" does not find "Big5". A row with an empty first string
    // matches every name and ends the search, so it has to stay last.
    if (entry.first == name || entry.first.empty()) return entry.second;
  }
  return table.back().second;
}
