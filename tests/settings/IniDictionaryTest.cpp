/*
 * Tests the ini layer by itself: the ordered dictionary, the text reader, the writer and the value
 * escapes. ParseIniText turns text into entries keyed "section:name", with a bare section name as
 * an entry without a value, and FormatIniFile turns them back into text. The round-trip tests tie
 * the halves together: what is written must parse to the same entries, and an entry that cannot
 * come back makes the writer refuse the whole dictionary.
 */
#include "settings/IniDictionary.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "support/TestSupport.h"

namespace {

// Value of `key`, or "<none>" when the dictionary has no value for it.
std::string ValueOf(const IniDictionary& d, std::string_view key) {
  const std::string* v = d.Get(key);
  return v ? *v : "<none>";
}

TEST(IniDictionary, KeysIgnoreAsciiCaseAndKeepFirstSpellingAndPlace) {
  IniDictionary d;
  d.Set("Sec", std::nullopt);
  d.Set("Sec:Name", "1");
  d.Set("Sec:Other", "2");
  // Matches "Sec:Name", so it replaces the value and adds nothing: the count stays 3 and index 1
  // keeps the first spelling.
  d.Set("SEC:NAME", "3");
  EXPECT_EQ(d.Count(), 3);
  EXPECT_EQ(d.KeyAt(1), "Sec:Name");
  EXPECT_EQ(ValueOf(d, "sec:name"), "3");
  EXPECT_TRUE(d.Contains("sec"));
  EXPECT_EQ(d.Get("sec"), nullptr);  // a section entry has no value
  // Setting no value clears the old one but keeps the key, hence null from Get and true from
  // Contains.
  d.Set("sec:other", std::nullopt);
  EXPECT_EQ(d.Get("Sec:Other"), nullptr);
  EXPECT_TRUE(d.Contains("Sec:Other"));
  EXPECT_THROW(d.KeyAt(3), std::out_of_range);
}

TEST(IniDictionary, GrowsPastItsInitialCapacity) {
  // Starts far below the 300 entries added; the first and the last are then looked up to show that
  // growing loses neither.
  IniDictionary d(2);
  for (int i = 0; i < 300; ++i) d.Set("s:k" + std::to_string(i), std::to_string(i));
  EXPECT_EQ(d.Count(), 300);
  EXPECT_EQ(ValueOf(d, "S:K299"), "299");
  EXPECT_EQ(ValueOf(d, "s:k0"), "0");
}

TEST(IniDictionary, SectionsAreKeysWithoutColon) {
  IniDictionary d;
  d.Set("a", std::nullopt);
  d.Set("a:x", "1");
  d.Set("b", std::nullopt);
  EXPECT_EQ(d.SectionCount(), 2);
  EXPECT_EQ(*d.SectionName(1), "b");
  EXPECT_EQ(d.SectionName(2), nullptr);
  // Works on entry indexes, while SectionName counts sections: "b" is section 1 but entry 2.
  // Passing -1 starts the walk, and -1 comes back at its end or for a start below that.
  EXPECT_EQ(d.NextSectionIndex(-1), 0);
  EXPECT_EQ(d.NextSectionIndex(0), 2);
  EXPECT_EQ(d.NextSectionIndex(2), -1);
  EXPECT_EQ(d.NextSectionIndex(-2), -1);
}

TEST(IniDictionary, HashFoldsAsciiCase) {
  // Keys that differ only in case must hash alike, or a lookup would miss the entry stored under
  // the other spelling.
  EXPECT_EQ(IniKeyHash("Software\\Veltro:VALUE"), IniKeyHash("software\\veltro:value"));
  EXPECT_NE(IniKeyHash("a"), IniKeyHash("b"));
  EXPECT_EQ(IniKeyHash(""), 0u);
}

struct ReadCase {
  const char* name;
  std::string text;
  std::string key;
  std::string want;  // "<none>" when the entry must not be there
};

TEST(IniFileReader, LineRules) {
  const std::string longTail(5000 - 10, 'x');
  // Blanks around an unquoted value are dropped, and nothing after '=' makes no entry at all,
  // whereas a pair of quotes makes an empty one. A malformed escape drops its line. The expected
  // text holding a zero byte is built with a length of 4, since a plain literal would end at that
  // byte.
  const ReadCase cases[] = {
      {"comment with '=' is ignored", "[s]\n  ; a = b\n# c = d\n", "s:; a", "<none>"},
      {"text after the value is not a comment", "[s]\na = 1 ; note\n", "s:a", "1 ; note"},
      {"quoted value keeps leading, loses trailing blanks", "[s]\na = \"  x  \"\n", "s:a", "  x"},
      {"text after the closing quote is dropped", "[s]\na = \"x\" tail\n", "s:a", "x"},
      {"missing closing quote", "[s]\na = \"x y\n", "s:a", "x y"},
      {"two double quotes are empty", "[s]\na = \"\"\n", "s:a", ""},
      {"two single quotes are empty", "[s]\na = ''\n", "s:a", ""},
      {"two double quotes with CR LF are empty", "[s]\r\na = \"\"\r\n", "s:a", ""},
      {"nothing after '='", "[s]\na =\n", "s:a", "<none>"},
      {"only blanks after '='", "[s]\na =   \t\n", "s:a", "<none>"},
      {"'=' at the start", "[s]\n= 5\n", "s:", "<none>"},
      {"no '='", "[s]\nabc\n", "s:abc", "<none>"},
      {"lone '%' voids the line", "[s]\na = 50%\n", "s:a", "<none>"},
      {"bad escape voids the line", "[s]\na = %zz\n", "s:a", "<none>"},
      {"escape of a percent sign", "[s]\na = 50%25\n", "s:a", "50%"},
      {"escapes in either case", "[s]\na = %2e%2E%00z\n", "s:a", std::string(".." "\0" "z", 4)},
      {"name is trimmed", "[s]\nname\t  = v\n", "s:name", "v"},
      {"value keeps inner '='", "[s]\na = x=y\n", "s:a", "x=y"},
      {"section cut at the last ']'", "[a]b]\nk = 1\n", "a]b:k", "1"},
      {"section without ']'", "[abc\nk = 1\n", "abc:k", "1"},
      {"lone '[' keeps the section", "[s]\n[\nk = 1\n", "s:k", "1"},
      {"spaces inside brackets belong to the name", "[ s x ]\nk = 1\n", " s x :k", "1"},
      {"CR LF reads like LF", "[s]\r\nk = v\r\n", "s:k", "v"},
      {"entries before a section", "k = v\n[s]\n", ":k", "v"},
      {"later setting of an equal key wins", "[s]\nName = 1\nNAME = 2\n", "s:name", "2"},
      {"no final line feed", "[s]\nk = v", "s:k", "v"},
      // A line far longer than any fixed line buffer is one entry, not several.
      {"long line is read whole", "[s]\nk = " + longTail + "=y\n", "s:k", longTail + "=y"},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = ParseIniText(c.text);
    EXPECT_EQ(ValueOf(*d, c.key), c.want);
  }
}

TEST(IniFileReader, LongLineMakesNoBogusEntries) {
  // The tail of a long line holds "x=y": cut into pieces it would become an
  // entry of its own.
  const std::string text = "[s]\nk = " + std::string(4000, 'a') + " x=y\n";
  auto d = ParseIniText(text);
  // The section itself and its one setting.
  EXPECT_EQ(d->Count(), 2);
}

TEST(IniFileReader, DuplicateKeysKeepOneEntrySpelledFirst) {
  auto d = ParseIniText("[s]\nName = 1\nNAME = 2\n");
  ASSERT_EQ(d->Count(), 2);
  EXPECT_EQ(d->KeyAt(1), "s:Name");
}

TEST(IniFileWriter, Layout) {
  IniDictionary d;
  d.Set("Software\\Veltro\\A", std::nullopt);
  d.Set("Software\\Veltro\\A:value", "C:\\Temp\\a b");
  d.Set("Software\\Veltro\\A:effective date", "");
  d.Set("empty", std::nullopt);  // a section without values does not appear
  d.Set("B", std::nullopt);
  // Joins section B in spite of its case. The quote, the percent sign, 0x80 and the line feed are
  // escaped as %22, %25, %80 and %0A, while 0x7F is written as it is.
  d.Set("b:k", "q\"%\x7F\x80\n");
  d.Set("SOFTWARE\\veltro\\a:late", "1");  // written with its section, in entry order
  d.Set("orphan:x", "1");                    // no section entry: a section line of its own
  const std::string want =
      "\n[Software\\Veltro\\A]\n"
      "value                          = C:\\Temp\\a%20b\n"
      "effective date                 = \"\"\n"
      "late                           = 1\n"
      "\n[B]\n"
      "k                              = q%22%25\x7F%80%0A\n"
      "\n[orphan]\n"
      "x                              = 1\n"
      "\n";
  EXPECT_EQ(FormatIniFile(d), want);
}

TEST(IniFileWriter, SingleSettingFile) {
  IniDictionary d;
  d.Set("S", std::nullopt);
  d.Set("S:value", "8080");
  // Five letters and 25 blanks make the 30 columns of the name.
  EXPECT_EQ(FormatIniFile(d), "\n[S]\nvalue" + std::string(25, ' ') + " = 8080\n\n");
}

// An empty dictionary gives no text, sections without values leave just the closing blank line,
// and entries of the empty section alone come without section line or blank line.
TEST(IniFileWriter, DegenerateDictionaries) {
  IniDictionary empty;
  EXPECT_EQ(FormatIniFile(empty), "");
  IniDictionary sectionsOnly;
  sectionsOnly.Set("a", std::nullopt);
  sectionsOnly.Set("a:x", std::nullopt);
  EXPECT_EQ(FormatIniFile(sectionsOnly), "\n");
  IniDictionary noSections;
  noSections.Set(":k", "v w");
  noSections.Set(":none", std::nullopt);
  EXPECT_EQ(FormatIniFile(noSections), "k = v%20w\n");
}

// The valued entries of a dictionary, key and value, in entry order.
std::vector<std::pair<std::string, std::string>> Entries(const IniDictionary& d) {
  std::vector<std::pair<std::string, std::string>> entries;
  for (std::int32_t i = 0; i < d.Count(); ++i) {
    // Entries without a value, such as plain sections, give null here and are left out.
    if (const std::string* v = d.ValueAt(i)) entries.emplace_back(d.KeyAt(i), *v);
  }
  return entries;
}

TEST(IniFileWriter, WhatIsWrittenReadsBackAsTheSameEntries) {
  using Entry = std::pair<std::string, std::string>;
  struct RoundTrip {
    const char* text;
    std::vector<Entry> after;  // the entries once written and read again
  };
  // The key "a:b: x" is the hard one: written under [a:b] its name would be " x" and lose the
  // blank on reading, so it has to stay under [a] as "b: x". Entries of a later [] move up to the
  // front, which is why ":j" precedes "s:x" afterwards.
  const RoundTrip cases[] = {
      // Entries before any section line belong to the empty section.
      {"k = v\nk2 = w\n", {{":k", "v"}, {":k2", "w"}}},
      {"a:b = v\n", {{":a:b", "v"}}},
      // A section line may hold ':', and a name too.
      {"[a:b]\nx = 1\n", {{"a:b:x", "1"}}},
      {"[a:b]\nx = 1\n[c]\ny = 2\n", {{"a:b:x", "1"}, {"c:y", "2"}}},
      {"[a]\ny = 2\n[a:b]\nx = 1\n", {{"a:y", "2"}, {"a:b:x", "1"}}},
      {"[a]\nb: x = 1\n[a:b]\nc = 2\n", {{"a:b: x", "1"}, {"a:b:c", "2"}}},
      // Entries before the first section line stay before it.
      {"k = v\n[s]\nx = 1\n", {{":k", "v"}, {"s:x", "1"}}},
      {"k = v\n[s]\nx = 1\n[]\nj = w\n", {{":k", "v"}, {":j", "w"}, {"s:x", "1"}}},
      {"[]\nk = v\n", {{":k", "v"}}},
      {"[a]b]\nx = 1\n", {{"a]b:x", "1"}}},
  };
  for (const RoundTrip& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string written = FormatIniFile(*ParseIniText(c.text));
    const auto back = ParseIniText(written);
    EXPECT_EQ(Entries(*back), c.after) << written;
    // Writing a second time must give the same text, so repeated rewrites do not drift.
    EXPECT_EQ(FormatIniFile(*back), written);
  }

}

// A key made in memory that no file text gives back is refused, never left
// out: the rewrite that left it out would lose it from the file.
TEST(IniFileWriter, AnEntryNoFileGivesBackIsRefusedNotDropped) {
  testsupport::ScratchDirectory dir;
  // The names would be taken for a section line, be empty, be cut at '=', lose a blank or break
  // the line; the last key has a value but no colon to part section from name.
  for (const char* key : {"s:[x", "s:", "s:a=b", "s: lead", "line\nbreak:k", "nosection"}) {
    SCOPED_TRACE(key);
    IniDictionary d;
    d.Set("s", std::nullopt);
    // A good entry stands beside the bad one, so the empty file below shows that the check comes
    // before the first byte is written.
    d.Set("s:ok", "1");
    d.Set(key, "2");
    EXPECT_THROW(FormatIniFile(d), IniEntryNotWritable);
    const std::string path = dir / "refused";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(WriteIniFile(&d, fd), -1);
    ::close(fd);
    EXPECT_EQ(testsupport::ReadFileBytes(path), "") << "nothing half written";
  }
}

TEST(IniFileWriter, EveryByteValueRoundTrips) {
  std::string all;
  for (int c = 0; c < 256; ++c) all.push_back(static_cast<char>(c));
  // "%41" must return as three characters and not as "A", the quote pairs must not turn into empty
  // values, and the outer blanks must survive trimming.
  const std::string values[] = {all, "", "\"\"", "''", "  lead", "trail  ", "%41", std::string(10000, 'z') + " \r\n",
                                std::string(1, '\0'), "a;b #c", "[x]"};
  IniDictionary d;
  d.Set("s", std::nullopt);
  for (std::size_t i = 0; i < std::size(values); ++i) d.Set("s:v" + std::to_string(i), values[i]);
  auto back = ParseIniText(FormatIniFile(d));
  for (std::size_t i = 0; i < std::size(values); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(ValueOf(*back, "s:v" + std::to_string(i)), values[i]);
  }
  // Equal counts show that no value broke into further lines and became entries of its own.
  EXPECT_EQ(back->Count(), d.Count());
}

TEST(IniFileWriter, NamesArePaddedToThirtyColumns) {
  IniDictionary d;
  d.Set("s", std::nullopt);
  d.Set("s:effective date", "x");
  d.Set("s:" + std::string(31, 'n'), "y");
  // The 14 letters of "effective date" get 16 blanks; a name of 31 letters is over the width and
  // is neither padded nor cut.
  EXPECT_EQ(FormatIniFile(d), "\n[s]\neffective date" + std::string(16, ' ') + " = x\n" + std::string(31, 'n') +
                                  " = y\n\n");
}

TEST(IniFileWriter, WritesToDescriptorAndRefusesBadArguments) {
  testsupport::ScratchDirectory dir;
  IniDictionary d;
  d.Set("s", std::nullopt);
  d.Set("s:k", "v");
  const std::string path = dir / "out.config";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(WriteIniFile(&d, fd), 0);
  ::close(fd);
  EXPECT_EQ(testsupport::ReadFileBytes(path), FormatIniFile(d));
  // Descriptor 1 is a valid number, so the missing dictionary is what gets refused here.
  EXPECT_EQ(WriteIniFile(nullptr, 1), -1);
  EXPECT_EQ(WriteIniFile(&d, -1), -1);
  const int readOnly = ::open(path.c_str(), O_RDONLY);
  // The arguments are in order this time; it is the write itself that fails, and this too has to
  // be reported.
  EXPECT_EQ(WriteIniFile(&d, readOnly), -1);
  ::close(readOnly);

  auto loaded = LoadIniFile(path);
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(ValueOf(*loaded, "S:K"), "v");
  EXPECT_EQ(LoadIniFile(dir / "missing"), nullptr);
}

TEST(IniValueCodec, DecodeRefusesIncompleteEscapes) {
  std::string out;
  // In "%%41" the first sign is followed by "%4", which is no pair of hex digits, so the valid
  // escape after it does not help.
  for (const char* bad : {"%", "%4", "a%g0", "%%41"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(DecodeIniValue(bad, out));
  }
  EXPECT_TRUE(DecodeIniValue("%4a%4A", out));
  EXPECT_EQ(out, "JJ");
}

TEST(IniValueCodec, WritableEntryNames) {
  for (const char* good : {"value", "effective date", "PortNumber", "a\"b"}) {
    EXPECT_TRUE(IsWritableIniEntryName(good)) << good;
  }
  // Reading trims names, ends them at '=', and takes a leading '[', ';' or '#' for a section line
  // or a comment, so none of these would come back unchanged.
  for (const char* bad : {"", " lead", "trail ", "a=b", "a\nb", "a\rb", "[x", ";x", "#x"}) {
    EXPECT_FALSE(IsWritableIniEntryName(bad)) << bad;
  }
  // The length is given because a plain literal would end at the zero byte and test only "a".
  EXPECT_FALSE(IsWritableIniEntryName(std::string_view("a\0b", 3)));
}

}  // namespace
