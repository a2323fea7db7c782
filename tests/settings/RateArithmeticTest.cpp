/*
 * Pins the edge cases of the rate helpers: zero divisors, NaN, negative input, rounding and
 * saturation at the 64-bit limits.
 */
#include "settings/RateArithmetic.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

constexpr std::int64_t Int64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t Int64Min = std::numeric_limits<std::int64_t>::min();
constexpr std::uint64_t UInt64Max = std::numeric_limits<std::uint64_t>::max();

TEST(RateArithmetic, DivideAsDouble) {
  double out = -1;
  EXPECT_DOUBLE_EQ(DivideAsDouble(out, 1024, 1000000), 0.001024);
  EXPECT_DOUBLE_EQ(out, 0.001024);
  // A zero divisor hands back the dividend, so 5 over 0 is 5.0 and not infinity.
  EXPECT_DOUBLE_EQ(DivideAsDouble(out, 5, 0), 5.0);
  // Counts of 2^63 and above keep their magnitude.
  EXPECT_NEAR(DivideAsDouble(out, UInt64Max, 1000000), 18446744073709.55, 0.01);
  EXPECT_DOUBLE_EQ(DivideAsDouble(out, 10, -4), -2.5);
}

TEST(RateArithmetic, DivideByRate) {
  EXPECT_EQ(DivideByRate(1000, 0.0), Int64Max);
  EXPECT_EQ(DivideByRate(1000, -0.0), Int64Max);
  EXPECT_EQ(DivideByRate(0, 0.0), Int64Max);
  // 1000 / 0.001024 is 976562.5 and the fraction is dropped. The negative rate gives -976562, so
  // rounding goes toward zero, not down to -976563.
  EXPECT_EQ(DivideByRate(1000, 0.001024), 976562);
  EXPECT_EQ(DivideByRate(1000, -0.001024), -976562);
  EXPECT_EQ(DivideByRate(UInt64Max, 1e-9), Int64Max);
  EXPECT_EQ(DivideByRate(UInt64Max, -1e-9), Int64Min);
  EXPECT_EQ(DivideByRate(1000, std::nan("")), Int64Max);
}

TEST(RateArithmetic, MultiplyByRate) {
  EXPECT_EQ(MultiplyByRate(1000000, 0.001024), 1024u);
  // 1.5e19 lies above Int64Max, about 9.22e18, so the product must not pass through a signed type.
  EXPECT_EQ(MultiplyByRate(1, 1.5e19), 15000000000000000000u);
  EXPECT_EQ(MultiplyByRate(3, 0.5), 1u);
  EXPECT_EQ(MultiplyByRate(-5, 1.0), 0u);
  EXPECT_EQ(MultiplyByRate(1, 1e30), UInt64Max);
  EXPECT_EQ(MultiplyByRate(1, std::nan("")), 0u);
}

}  // namespace
