/*
 * Tests the questions asked of a single file name: prefixes, suffixes, extensions, patterns,
 * leading digits and dates. Operations that return a FileName refuse to produce an empty one, and
 * a prefix or extension that does not match has its own exception. Raw names must be valid UTF-8
 * before such a question can be answered.
 */
#include "platform/locations/FileNameChecks.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/files/FileTestHelpers.h"
#include "foundation/text/RawByteText.h"
#include "platform/locations/FileTypes.h"

namespace file_name_checks_test {

namespace {

FileName Name(const char* text) { return FileName::FromText(MakeRef(text)); }
std::string Text(const FileName& name) { return std::string(AsStringView(name.Text())); }

TEST(FileNameChecksTest, PrefixesAndSuffixes) {
  const FileName report = Name("report_01.xml");
  EXPECT_TRUE(report.HasPrefix(MakeRef("report")));
  EXPECT_FALSE(report.HasPrefix(MakeRef("REPORT")));
  EXPECT_TRUE(report.HasPrefix(MakeRef("REPORT"), true));
  EXPECT_TRUE(report.HasPrefix(MakeRef("")));
  EXPECT_FALSE(Name("rep").HasPrefix(MakeRef("report")));
  // Matching respects case unless the extra argument is true. Removing a prefix that is the whole
  // name would leave nothing, hence IllegalFileName, while a prefix that is not there gives
  // PrefixDoesNotMatch.
  EXPECT_EQ(Text(report.RemovePrefix(MakeRef("report"))), "_01.xml");
  EXPECT_THROW((void)Name("report").RemovePrefix(MakeRef("report")), IllegalFileName);
  EXPECT_THROW((void)Name("report").RemovePrefix(MakeRef("x")), PrefixDoesNotMatch);
  EXPECT_TRUE(report.HasSuffix(MakeRef(".XML"), true));
  EXPECT_FALSE(report.HasSuffix(MakeRef(".XML")));
}

TEST(FileNameChecksTest, Extensions) {
  const FileName a = Name("a.xml");
  EXPECT_TRUE(a.HasExtension(MakeRef("xml")));
  EXPECT_TRUE(a.HasExtension(MakeRef(".xml")));
  // An extension given without its dot still needs a dot before it in the name, so neither "axml"
  // nor "xml" has the extension "xml".
  EXPECT_FALSE(Name("axml").HasExtension(MakeRef("xml")));
  EXPECT_FALSE(Name("xml").HasExtension(MakeRef("xml")));
  // Exactly the characters passed are removed: "xml" leaves the dot in "a.", and ".XML" with case
  // ignored leaves "a".
  EXPECT_EQ(Text(a.RemoveExtension(MakeRef("xml"))), "a.");
  EXPECT_EQ(Text(a.RemoveExtension(MakeRef(".XML"), true)), "a");
  EXPECT_THROW((void)Name("xml").RemoveExtension(MakeRef("xml")), ExtensionDoesNotMatch);
  EXPECT_THROW((void)Name(".xml").RemoveExtension(MakeRef(".xml")), IllegalFileName);

  struct Case {
    const char* name;
    const char* without;
  };
  // The cut is at the last dot, so "a.b.c" gives "a.b". For ".bashrc" that leaves an empty text,
  // which is allowed here, unlike in RemoveExtension.
  for (const Case& c : {Case{"a.b.c", "a.b"}, Case{"abc", "abc"}, Case{".bashrc", ""}, Case{"x.", "x"}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(std::string(AsStringView(Name(c.name).WithoutLastExtension())), c.without);
  }
  // "HTML" and ".htm" map to one kind, whatever the case and with or without the dot. Matches, by
  // contrast, respects case.
  EXPECT_EQ(Name("index.HTML").ExtensionKind(), FileTypeOfExtension(MakeRef(".htm")));
  EXPECT_EQ(Name("noextension").ExtensionKind(), kUnknownFileType);
  EXPECT_TRUE(Name("a.xml").Matches(MakeRef("*.xml")));
  EXPECT_FALSE(Name("a.xml").Matches(MakeRef("*.XML")));
}

TEST(FileNameChecksTest, LeadingDigitsAndDates) {
  // The digits come back as text, so the leading zeros survive. A name with no digit at its start
  // is refused.
  EXPECT_EQ(Text(Name("0042_x").LeadingDigits()), "0042");
  EXPECT_THROW((void)Name("x42").LeadingDigits(), IllegalFileName);
  EXPECT_THROW((void)Name("").LeadingDigits(), IllegalFileName);

  std::uint32_t year = 0, month = 0, day = 0;
  // The eight digits split as 2024, 01 and 31, and the extension does not matter. "2024" alone has
  // too few digits for a date.
  DateFromFileName(filetest::Loc("/logs/20240131.log"), year, month, day);
  EXPECT_EQ(year, 2024u);
  EXPECT_EQ(month, 1u);
  EXPECT_EQ(day, 31u);
  EXPECT_THROW(DateFromFileName(filetest::Loc("/logs/2024"), year, month, day), IllegalFileName);
}

TEST(FileNameChecksTest, RawNamesAreCheckedAsUTF8) {
  EXPECT_TRUE(FileName::FromRaw(MakeRef<Binary8Bit>("report.xml")).HasPrefix(MakeRef("report")));
  // FF makes the whole name invalid, so even the prefix "r", which lies before the bad byte,
  // throws instead of giving an answer.
  const FileName bad = FileName::FromRaw(MakeRef<Binary8Bit>("r\xFF.xml"));
  EXPECT_THROW((void)bad.HasPrefix(MakeRef("r")), UnrepresentableBinaryStringU8);
  EXPECT_THROW((void)bad.HasExtension(MakeRef("xml")), UnrepresentableBinaryStringU8);
}

}  // namespace

}  // namespace file_name_checks_test
