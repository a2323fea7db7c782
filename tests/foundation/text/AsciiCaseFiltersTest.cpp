#include "foundation/text/AsciiCaseFilters.h"

#include <gtest/gtest.h>

#include <string>

namespace ascii_case_filters_test {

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

}  // namespace

}  // namespace ascii_case_filters_test
