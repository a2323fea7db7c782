/*
 * Covers the process-wide encoding names, the list of Windows code pages and the choice of locale.
 * InitializeTextEncodings changes state that outlives a test, so the order of calls matters in the
 * first one.
 */
#include "encoding/TextEncodings.h"

#include <gtest/gtest.h>

#include <string>

#include "encoding/ICUConverter.h"

namespace {

std::string Name(const IANANamedTextEncoding& e) { return std::string(AsStringView(e.Name())); }

TEST(TextEncodings, StartAsUSAsciiAndTakeTheCanonicalNameOfTheDeploymentSet) {
  // These starting values hold only until the first InitializeTextEncodings call in the process,
  // so they must be checked before it.
  EXPECT_EQ(GetQdtEncodingName(), "US-ASCII");
  EXPECT_EQ(GetLocalEncodingName(), "US-ASCII");
  EXPECT_EQ(GetUTF8EncodingName(), "UTF-8");
  EXPECT_EQ(Name(GetUTF8Encoding()), "UTF-8");

  InitializeTextEncodings("latin1", false);
  const std::string latin1 = ICUConverter("ISO-8859-1").CanonicalName();  // the library's IANA name
  EXPECT_EQ(GetQdtEncodingName(), latin1);
  EXPECT_EQ(Name(GetQdtEncoding()), latin1);
  EXPECT_EQ(GetLocalEncodingName(), "UTF-8");
  EXPECT_EQ(Name(GetLocalEncoding()), "UTF-8");

  // An unknown name falls back to UTF-8 without an error.
  InitializeTextEncodings("no-such-charset", false);
  EXPECT_EQ(GetQdtEncodingName(), "UTF-8");

  // The regular-expression cases of this program run with US-ASCII.
  InitializeTextEncodings("US-ASCII", false);
  EXPECT_EQ(GetQdtEncodingName(), ICUConverter("US-ASCII").CanonicalName());
}

}  // namespace

namespace {

TEST(TextEncodings, WindowsCodePagesAreKnownByTheirExactNames) {
  EXPECT_EQ(GetWindowsCodePages().size(), 14u);
  EXPECT_EQ(AsStringView(GetWindowsCodePages().begin()->Ref()), "windows-1250");
  // The order is textual, not numeric: "windows-950" follows "windows-1252" because '9' sorts
  // after '1'.
  EXPECT_EQ(AsStringView(GetWindowsCodePages().rbegin()->Ref()), "windows-950");
  EXPECT_TRUE(IsWindowsCodePage(MakeRef("windows-1252")));
  EXPECT_TRUE(IsWindowsCodePage(MakeRef("windows-874")));
  EXPECT_FALSE(IsWindowsCodePage(MakeRef("Windows-1252")));
  EXPECT_FALSE(IsWindowsCodePage(MakeRef("windows-12520")));
  EXPECT_FALSE(IsWindowsCodePage(MakeRef("")));
}

TEST(TextEncodings, TheCharacterTypeLocaleComesFromTheLocaleInForceThenLCCTYPEThenLANG) {
  // A current locale other than C or POSIX wins; otherwise LC_CTYPE and then LANG are tried. A
  // chosen C or POSIX turns into "en" and keeps its own suffix, so LANG "C.UTF-8" gives
  // "en.UTF-8". The suffix of a current locale that was passed over is dropped: "C.UTF-8" with
  // LANG "POSIX" gives "en".
  const struct {
    const char* current;
    const char* lcCtype;
    const char* lang;
    const char* chosen;
  } cases[] = {
      {"C", nullptr, nullptr, "en"},
      {"C", nullptr, "C.UTF-8", "en.UTF-8"},
      {"de_DE.UTF-8", "fr_FR.UTF-8", "it_IT.UTF-8", "de_DE.UTF-8"},  // the environment is not consulted
      {"C", "fr_FR.UTF-8", "it_IT.UTF-8", "fr_FR.UTF-8"},
      {"C", "C.UTF-8", nullptr, "en.UTF-8"},
      {"POSIX", "POSIX", "it_IT.ISO-8859-1", "it_IT.ISO-8859-1"},
      {"C.UTF-8", nullptr, "POSIX", "en"},
      {"C", nullptr, "x", "en"},
  };
  for (const auto& c : cases) {
    // The dash stands in for null, which must not be added to a std::string.
    SCOPED_TRACE(std::string(c.current) + " " + (c.lcCtype ? c.lcCtype : "-") + " " + (c.lang ? c.lang : "-"));
    EXPECT_EQ(ChooseCharacterTypeLocale(c.current, c.lcCtype, c.lang), c.chosen);
  }
}

TEST(TextEncodings, InitializingTheProcessLocaleInitialisesTheConverterLibrary) {
  const ICUResult result = InitializeProcessLocale();
  EXPECT_LE(result.code, 0);
  EXPECT_EQ(result.function, "u_init");
}

}  // namespace
