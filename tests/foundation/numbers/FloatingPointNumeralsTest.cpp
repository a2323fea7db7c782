#include "foundation/numbers/FloatingPointNumerals.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace floating_point_numerals_test {

namespace {

std::string Text(const FloatingPointText& t) { return std::string(t.View()); }

const double Inf = std::numeric_limits<double>::infinity();

TEST(FloatingPointFormat, WritesAtTheResolution) {
  struct Case {
    double x, r;
    const char* text;
  } cases[] = {
      {1234.5678, 0.01, "1234.57"},
      {1234.5678, 0.0096, "1234.57"},  // 5 % below a power of ten counts as it
      {0.3, 0.1, "0.3"},
      {0.3, 1, "0"},
      {-0.3, 1, "-0"},
      {0.0004, 0.001, "0.000"},
      {0.996, 0.01, "1.00"},  // the rounded fraction reaches a whole unit
      {0.0, 1e-9, "0.0"},
      {-0.0, 1, "0.0"},
      {Inf, 1, "+infinity"},
      {-Inf, 1, "-infinity"},
      {std::nan(""), 1, "NaN"},
      {1.5e30, 1e-15, "1.50000000000000e+30"},
      {0.125, 0.001, "0.125"},
      {0.625, 0.01, "0.62"},  // a tie rounds down
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Text(FormatFloatingPoint(c.x, c.r)), c.text);
  }
}

TEST(FloatingPointFormat, WholeUnitsRoundToNearest) {
  EXPECT_EQ(Text(StandardNotation(5.2, 1)), "5.0");
  EXPECT_EQ(Text(StandardNotation(5.7, 1)), "6.0");
  EXPECT_EQ(Text(StandardNotation(1234.4, 100)), "1234.0");
}

TEST(FloatingPointFormat, TinyValuesUseExponentNotation) {
  const std::string t = Text(FormatFloatingPoint(2e-30, 1e-40));
  EXPECT_EQ(t.substr(t.size() - 4), "e-30") << t;
  EXPECT_EQ(t.substr(0, 2), "2.") << t;
}

TEST(FloatingPointFormat, LargeValuesUseExponentNotationInsteadOfFailing) {
  EXPECT_THROW(StandardNotation(1e15, 1), TooLargeForStandardNotation);
  // A microsecond time stamp held as a double must still be writable.
  const std::string t = Text(FormatFloatingPoint(1.7e15, 1));
  EXPECT_NE(t.find("e+15"), std::string::npos) << t;
  EXPECT_EQ(t.substr(0, 3), "1.7") << t;
}

TEST(FloatingPointFormat, ShortTextDropsTrailingZeros) {
  EXPECT_EQ(Text(ShortFloatingPointText(1500)), "1500");
  EXPECT_EQ(Text(ShortFloatingPointText(2.5)), "2.5");
  EXPECT_EQ(Text(ShortFloatingPointText(0.25)), "0.25");
  EXPECT_EQ(Text(ShortFloatingPointText(0)), "0");
  EXPECT_EQ(Text(ShortFloatingPointText(-3)), "-3");
}

TEST(FloatingPointParse, ValueResolutionAndStatus) {
  struct Case {
    const char* text;
    double value, resolution;
    std::uint32_t status;
  } cases[] = {
      {"12.50", 12.5, 0.01, 0},
      {"1 200", 1200, 100, 0},
      {"5", 5, 1, 0},
      {"1200e0", 1200, 1, 0},
      {"0.0", 0, 0.1, 0},
      {"-2.5e1", -25, 1, 0},
      {"-.5", -0.5, 0.1, 0},
      {" + 7", 7, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const FloatingPointNumeral n = ParseFloatingPoint(MakeRef(c.text));
    EXPECT_DOUBLE_EQ(n.value, c.value);
    EXPECT_NEAR(n.resolution, c.resolution, c.resolution * 1e-9);
    EXPECT_EQ(n.status, c.status);
  }
}

TEST(FloatingPointParse, OverflowAndUnderflowAreStatusesNotErrors) {
  const FloatingPointNumeral big = ParseFloatingPoint(MakeRef("1e400"));
  EXPECT_TRUE(std::isinf(big.value));
  EXPECT_EQ(big.status, FloatingPointNumeral::Overflowed);
  const FloatingPointNumeral tiny = ParseFloatingPoint(MakeRef("1e-400"));
  EXPECT_EQ(tiny.value, 0.0);
  EXPECT_EQ(tiny.status, FloatingPointNumeral::Underflowed);
}

TEST(FloatingPointParse, SpecialWords) {
  EXPECT_TRUE(std::isnan(ParseFloatingPoint(MakeRef("NaN")).value));
  EXPECT_EQ(ParseFloatingPoint(MakeRef("-inf")).value, -Inf);
  EXPECT_EQ(ParseFloatingPoint(MakeRef("  Infinity ")).value, Inf);
  EXPECT_EQ(ParseFloatingPoint(MakeRef("+ INF")).value, Inf);
  EXPECT_EQ(ParseFloatingPoint(MakeRef("inf")).resolution, 1.0);
}

TEST(FloatingPointParse, RefusesWhatIsNoNumeral) {
  for (const char* text : {"1,5", "e5", "", " ", "-", "1e", "1e+", "x.5", "5.x", "-nan", "nanx", "infinit", "1.2.3"}) {
    SCOPED_TRACE(text);
    EXPECT_THROW(ParseFloatingPoint(MakeRef(text)), NotAFloatingPoint);
  }
}

TEST(FloatingPointParse, ShortTextReadsBack) {
  for (double x : {0.1, 1.0 / 3, 123456.789, -42.0, 6.02e23, 1e-7}) {
    SCOPED_TRACE(x);
    const FloatingPointText t = ShortFloatingPointText(x);
    EXPECT_NEAR(ParseFloatingPoint(t.Text()).value, x, std::fabs(x) * 1e-14);
  }
}

}  // namespace

}  // namespace floating_point_numerals_test
