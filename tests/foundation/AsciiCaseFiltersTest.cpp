#include "foundation/AsciiCaseFilters.h"

#include <gtest/gtest.h>

#include <string>

namespace {

const std::uint8_t* Bytes(const std::string& s) { return reinterpret_cast<const std::uint8_t*>(s.data()); }

TEST(AsciiCaseFilters, ChangeOnlyAsciiLettersAcrossManyPasses) {
  // Longer than one 1,024-byte filtering pass; bytes above 0x7F stay.
  std::string in, lower, upper;
  for (int i = 0; i < 3000; ++i) {
    const char c = "Az\xC4q-Z\xE4"[i % 7];
    in += c;
    lower += "az\xC4q-z\xE4"[i % 7];
    upper += "AZ\xC4Q-Z\xE4"[i % 7];
  }
  EXPECT_EQ(FilterToStdString(Bytes(in), Bytes(in) + in.size(), Ascii::CaseLoweringFilter::Instance()), lower);
  EXPECT_EQ(FilterToStdString(Bytes(in), Bytes(in) + in.size(), Ascii::CaseRaisingFilter::Instance()), upper);
}

TEST(AsciiCaseFilters, MappingIntoAShortAreaWritesWhatFitsThenOverflows) {
  std::uint8_t area[3];
  std::uint8_t* end = Ascii::ToLowerCaseInto(MakeRef("A\xC4z"), area, area + 3);
  EXPECT_EQ(std::string(area, end), "a\xC4z");

  std::uint8_t shorter[3] = {'-', '-', '-'};
  EXPECT_THROW(Ascii::ToUpperCaseInto(MakeRef("abcd"), shorter, shorter + 3), DataOverflow);
  EXPECT_EQ(std::string(shorter, shorter + 3), "ABC");
  EXPECT_EQ(Ascii::ToLowerCaseInto(MakeRef(""), area, area), area);
}

}  // namespace
