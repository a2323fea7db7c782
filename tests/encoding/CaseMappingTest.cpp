#include "encoding/CaseMapping.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string Str(const CopiedUString<UTF8>& t) { return std::string(AsStringView(t)); }

TEST(CaseMapping, MapsByTheFullUnicodeRules) {
  struct Case {
    std::string in, lower, upper;
  } cases[] = {
      {"/CGI-BIN/Register.EXE", "/cgi-bin/register.exe", "/CGI-BIN/REGISTER.EXE"},
      {"\xC3\x80\xC3\x89", "\xC3\xA0\xC3\xA9", "\xC3\x80\xC3\x89"},
      // U+00DF upper-cases to two letters: longer than the first buffer.
      {"stra\xC3\x9F", "stra\xC3\x9F", "STRASS"},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Str(UTF8ToLower(MakeRef(c.in))), c.lower) << c.in;
    EXPECT_EQ(Str(UTF8ToUpper(MakeRef(c.in))), c.upper) << c.in;
  }
}

TEST(CaseMapping, SizesTheOutputByTheInputWhenTheLengthStaysTheSame) {
  const std::string in(100, 'q');
  CaseMapper mapper("");
  CopiedUString<UTF8> upper = mapper.ToUpper(MakeRef(in));
  EXPECT_EQ(Str(upper), std::string(100, 'Q'));
  EXPECT_EQ(upper.Capacity(), 100u);
  EXPECT_TRUE(mapper.ToLower(MakeRef("")).IsInline());
}

}  // namespace
