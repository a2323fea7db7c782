#include "encoding/URegex.h"

#include <gtest/gtest.h>

#include <string>

#include "encoding/ICUResult.h"
#include "encoding/TextEncodings.h"

namespace u_regex_test {

namespace {

constexpr std::int32_t Perl = 0x10000;  // the download whitelist's match flags

std::string Text(const CopiedUString<UTF8>& t) { return std::string(AsStringView(t.Ref())); }
UStringRef<UTF8> R(const std::string& s) { return MakeRef(s); }

// These cases run with the deployment set as it is before start-up sets it:
// US-ASCII (under one of its names).
class URegexTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(URegex::ToRegexText(R("\xC3\xA9")), "?"); }
};

TEST_F(URegexTest, SearchFindsAMatchAnywhereAndMatchesOnlyTheWholeText) {
  URegex re(MakeRef("downloads\\.example\\.com/"), Perl);
  EXPECT_TRUE(re.Search(MakeRef("https://downloads.example.com/file.bin")));
  EXPECT_FALSE(re.Matches(MakeRef("https://downloads.example.com/file.bin")));
  URegex whole(MakeRef("https://downloads\\.example\\.com/.*"), Perl);
  EXPECT_TRUE(whole.Matches(MakeRef("https://downloads.example.com/file.bin")));
  EXPECT_FALSE(whole.Matches(MakeRef("https://evil.test/https://downloads.example.com/")));
  EXPECT_FALSE(re.Search(MakeRef("https://downloads.example.org/")));
}

TEST_F(URegexTest, SubmatchesAndPositionsAreThoseOfTheConvertedSubject) {
  URegex re(MakeRef("(x)|(y)"), Perl);
  EXPECT_THROW(re.Position(0), URegexNotInitializedError);
  EXPECT_THROW(re.Submatch(0), URegexNotInitializedError);
  // Each "é" is one "?" in US-ASCII: the match is at byte 3, not 5.
  ASSERT_TRUE(re.Search(R("\xC3\xA9\xC3\xA9 x tail")));
  EXPECT_EQ(re.Position(0), 3);
  EXPECT_EQ(re.Position(1), 3);
  EXPECT_EQ(re.Position(2), -1);  // did not take part
  EXPECT_EQ(re.Position(3), -1);  // no such group
  EXPECT_EQ(Text(re.Submatch(1)), "x");
  EXPECT_EQ(Text(re.Submatch(2)), "");
  EXPECT_EQ(Text(re.Submatch(-1)), "?? ");
  EXPECT_EQ(Text(re.Submatch(-2)), " tail");
  EXPECT_EQ(Text(re.Submatch(9)), "");

  // A copy keeps its results while the original searches again.
  URegex copy = re;
  ASSERT_TRUE(re.Search(MakeRef("y")));
  EXPECT_EQ(Text(copy.Submatch(0)), "x");
  EXPECT_EQ(Text(re.Submatch(0)), "y");
  EXPECT_FALSE(re.Search(MakeRef("z")));
  EXPECT_EQ(re.Position(0), -1);
  EXPECT_EQ(Text(re.Submatch(0)), "");
}

TEST_F(URegexTest, CharactersTheDeploymentSetLacksBecomeQuestionMarksInSubjectsButRefusePatterns) {
  URegex re(MakeRef("caf\\?$"), Perl);
  EXPECT_TRUE(re.Search(R("caf\xC3\xA9")));
  EXPECT_EQ(URegex::ToRegexText(R("caf\xC3\xA9")), "caf?");
  // As "caf?" the pattern would also accept "ca" and "caf".
  EXPECT_THROW(URegex(R("caf\xC3\xA9"), Perl), CharacterSetResult);
  // Malformed UTF-8 is refused everywhere.
  EXPECT_THROW(re.Search(R("caf\xC3")), CharacterSetResult);
}

TEST_F(URegexTest, ASubjectWithAZeroByteNeverMatches) {
  const std::string subject("https://good.example/\0https://other.example/", 45);
  URegex prefix(MakeRef("^https://good\\.example/"), Perl);
  EXPECT_FALSE(prefix.Search(R(subject)));
  URegex whole(MakeRef("https://good\\.example/"), Perl);
  EXPECT_FALSE(whole.Matches(R(subject)));
  EXPECT_EQ(whole.Position(0), -1);
  EXPECT_EQ(URegex::ToRegexText(R(subject)), "https://good.example/");
}

TEST_F(URegexTest, ReplaceExpandsPerlFormats) {
  URegex re(MakeRef("(\\w+)@(\\w+)"), Perl);
  EXPECT_EQ(Text(re.Replace(MakeRef("a@b, c@d"), MakeRef("$2 at $1"))), "b at a, d at c");
  EXPECT_THROW(re.Position(0), URegexNotInitializedError);  // Replace leaves no results
}

TEST_F(URegexTest, BadOrUnboundedPatternsAreClearErrors) {
  EXPECT_THROW(URegex(MakeRef("(unbalanced"), Perl), boost::regex_error);
  const std::string deep = std::string(100000, '(') + "a" + std::string(100000, ')');
  EXPECT_THROW(URegex(R(deep), Perl), boost::regex_error);

  URegex backtracking(MakeRef("(a+)+b"), Perl);
  const std::string subject = std::string(60, 'a') + "c";
  try {
    backtracking.Search(R(subject));
    ADD_FAILURE() << "the search should have been stopped";
  } catch (const URegexTooComplex& e) {
    EXPECT_EQ(std::string(AsStringView(e.Description())).rfind("Regular expression too complex to evaluate: ", 0), 0u);
  }
  // The object stays usable.
  EXPECT_TRUE(backtracking.Search(MakeRef("aab")));
}

}  // namespace

}  // namespace u_regex_test
