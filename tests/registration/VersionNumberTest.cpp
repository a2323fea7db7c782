#include "registration/VersionNumber.h"

#include <gtest/gtest.h>

#include <string>

namespace version_number_test {

namespace {

std::string Text(const VersionNumber& v) { return std::string(AsStringView(v.ToText().Ref())); }

TEST(VersionNumber, ParsesTheGrammarAndFailsToZeroWithFourParts) {
  struct Case {
    const char* text;
    bool ok;
    const char* printed;
    std::uint32_t count;
  };
  const Case cases[] = {
      {"", true, "0.0.0.0", 4},
      {"10.0.1.42", true, "10.0.1.42", 4},
      {"1,2.3", true, "1.2.3", 3},
      {"1,2", true, "1.2", 2},
      {"1..2", true, "1.0.2", 3},
      {".5", true, "0.5", 2},
      {"1.2.", true, "1.2.0", 3},
      {"1.2.3.", true, "1.2.3.0", 4},
      {"...", true, "0.0.0.0", 4},
      {"007.0", true, "7.0", 2},
      {"65535", true, "65535", 1},
      {"....", false, "0.0.0.0", 4},
      {"1.2.3.4.", false, "0.0.0.0", 4},
      {"1.2.3.4.5", false, "0.0.0.0", 4},
      {"65536", false, "0.0.0.0", 4},
      {"abc", false, "0.0.0.0", 4},
      {" 1.2", false, "0.0.0.0", 4},
      {"1.2 ", false, "0.0.0.0", 4},
      {"-1", false, "0.0.0.0", 4},
      {"99999999999", false, "0.0.0.0", 4},
  };
  for (const Case& c : cases) {
    VersionNumber v(1, 1, 1, 1);
    EXPECT_EQ(VersionNumber::Parse(MakeRef(c.text), v), c.ok) << c.text;
    EXPECT_EQ(Text(v), c.printed) << c.text;
    EXPECT_EQ(v.Count(), c.count) << c.text;
    EXPECT_EQ(VersionNumber::TryParse(MakeRef(c.text)).has_value(), c.ok) << c.text;
    EXPECT_EQ(Text(VersionNumber(MakeRef(c.text))), c.printed) << c.text;
  }
}

TEST(VersionNumber, ComparesOnlyThePartsBothHave) {
  const auto v = [](const char* text) { return VersionNumber(MakeRef(text)); };
  EXPECT_TRUE(v("9.5") == v("9.5.12.68"));
  EXPECT_FALSE(v("9.5") < v("9.5.12.68"));
  EXPECT_FALSE(v("9.5") > v("9.5.12.68"));
  EXPECT_TRUE(v("9.5") <= v("9.5.12.68"));
  EXPECT_TRUE(v("9.5") >= v("9.5.12.68"));
  EXPECT_TRUE(v("10.0.1") > v("9.5"));
  EXPECT_TRUE(v("9.5") < v("10.0.1"));
  EXPECT_TRUE(v("1.2") != v("1.3"));
  EXPECT_TRUE(v("not a version") == v("0"));
  EXPECT_TRUE(v("1.2") == v("1.2.0"));
}

}  // namespace

}  // namespace version_number_test
