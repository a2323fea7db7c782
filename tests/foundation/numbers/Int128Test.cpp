/*
 * Runs the same operations on the 128-bit classes and on the compiler's native 128-bit integers
 * and compares the results. Boundary samples are built as native values, carried across by small
 * conversion helpers and combined in pairs. The signed class keeps a sign beside a full 128-bit
 * magnitude, so cases where it differs from two's complement, such as zero, wrapping and
 * remainders, are pinned by written-out expectations. Further tables cover hexadecimal and decimal
 * text, the parsers in their code-returning, throwing and defaulting forms, and the renderers with
 * minimum digits. The tests share no changing state, so their order is free.
 */
#include "foundation/numbers/Int128.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace int128_test {

namespace {

// The type is a compiler extension; `__extension__` keeps pedantic builds from warning about it.
__extension__ typedef unsigned __int128 NU;
__extension__ typedef __int128 NS;

// The cast to 64 bits drops the upper half, so the low word needs no mask.
UInt128 U(NU v) { return UInt128::FromWords(static_cast<std::uint64_t>(v >> 64), static_cast<std::uint64_t>(v)); }
// The high word is widened before the shift, because shifting a 64-bit value by 64 is undefined.
NU N(UInt128 v) { return (NU{v.High()} << 64) | v.Low(); }
// The negation is done in unsigned arithmetic. For the smallest value, -2^127, a signed negation
// would overflow, while 0 - 2^127 modulo 2^128 gives the right magnitude, 2^127.
Int128 S(NS v) { return Int128::FromSignAndMagnitude(v < 0, U(v < 0 ? NU{0} - static_cast<NU>(v) : static_cast<NU>(v))); }

constexpr NU kOne = 1;

// Values where word carries, borrows and sign changes happen.
std::vector<NU> UnsignedSamples() {
  // Neighbours on both sides of a word boundary are listed: 2^64 - 1 plus 1 carries into the high
  // word, and 2^64 minus 1 borrows from it. The tests pair each value with each other and with
  // itself, so one more entry adds a whole row and column of checks.
  return {0,
          1,
          2,
          3,
          10,
          (kOne << 32) - 1,
          kOne << 32,
          kOne << 63,
          (kOne << 64) - 1,
          kOne << 64,
          (kOne << 64) + 1,
          (kOne << 96) + 12345,
          (NU{0x0123456789abcdefull} << 64) | 0xfedcba9876543210ull,
          (kOne << 127) - 1,
          kOne << 127,
          (kOne << 127) + 1,
          ~NU{0} - 1,
          ~NU{0}};
}

std::vector<NS> SignedSamples() {
  std::vector<NS> out;
  for (NU u : UnsignedSamples()) {
    // Only magnitudes up to 2^127 - 1 have both a positive and a negative native form. Zero passes
    // too and is simply listed twice.
    if (u < (kOne << 127)) {
      out.push_back(static_cast<NS>(u));
      out.push_back(-static_cast<NS>(u));
    }
  }
  // It has no positive counterpart, so the loop cannot produce it. The conversion keeps the bit
  // pattern, which reads as -2^127.
  out.push_back(static_cast<NS>(kOne << 127));  // the smallest value
  return out;
}

std::string Dec(UInt128 v) { return v.ToDecimalText(); }

}  // namespace

// The limits are constant-initialised, so code that runs before main can use them.
static_assert(Int128Maximum.Magnitude().High() == 0x7fffffffffffffffull);
// The magnitude 2^127 is one more than the largest positive value, which is why the sign has to be
// stored apart from the 128 bits.
static_assert(Int128Minimum.IsNegative() && Int128Minimum.Magnitude().High() == 0x8000000000000000ull);
static_assert(UInt128Maximum.Low() == ~std::uint64_t{0} && UInt128Maximum.High() == ~std::uint64_t{0});

TEST(UInt128, ArithmeticMatchesNative128BitIntegers) {
  const auto values = UnsignedSamples();
  for (NU a : values) {
    for (NU b : values) {
      SCOPED_TRACE(Dec(U(a)) + " , " + Dec(U(b)));
      const UInt128 x = U(a), y = U(b);
      // Unsigned native arithmetic wraps modulo 2^128, so overflowing pairs are compared as well:
      // the largest value plus 1 must be 0, and 0 - 1 must be the largest value.
      EXPECT_EQ(N(x + y), a + b);
      EXPECT_EQ(N(x - y), a - b);
      EXPECT_EQ(N(x * y), a * b);
      EXPECT_EQ(N(x & y), a & b);
      EXPECT_EQ(x == y, a == b);
      EXPECT_EQ(x < y, a < b);
      EXPECT_EQ(x <= y, a <= b);
      EXPECT_EQ(x > y, a > b);
      EXPECT_EQ(x >= y, a >= b);
      // Native division by zero is undefined, so such pairs are left out here. The exception the
      // class throws for them has its own check in the division test.
      if (b != 0) {
        EXPECT_EQ(N(x / y), a / b);
        EXPECT_EQ(N(x % y), a % b);
      }
    }
  }
}

TEST(Int128, ArithmeticMatchesNative128BitIntegers) {
  const auto values = SignedSamples();
  for (NS a : values) {
    for (NS b : values) {
      const Int128 x = S(a), y = S(b);
      SCOPED_TRACE(x.ToDecimalText() + " , " + y.ToDecimalText());
      NS r;
      // Signed native overflow is undefined, so the builtin computes the result and reports
      // whether it fits. Pairs that do not fit are skipped, because the class goes on counting in
      // its wider magnitude: 2^127 - 1 plus 1 is 2^127 there, a value NS cannot hold.
      if (!__builtin_add_overflow(a, b, &r)) {
        EXPECT_TRUE(x + y == S(r));
      }
      if (!__builtin_sub_overflow(a, b, &r)) {
        EXPECT_TRUE(x - y == S(r));
      }
      if (!__builtin_mul_overflow(a, b, &r)) {
        EXPECT_TRUE(x * y == S(r));
      }
      EXPECT_EQ(x == y, a == b);
      EXPECT_EQ(x < y, a < b);
      EXPECT_EQ(x > y, a > b);
      // The smallest value divided by -1 would be 2^127, which overflows NS, and the native
      // remainder is undefined for the same pair.
      if (b != 0 && !(a == static_cast<NS>(kOne << 127) && b == -1)) {
        EXPECT_TRUE(x / y == S(a / b));  // truncation toward zero
        // The native remainder takes the sign of the dividend, so -7 % 2 is -1 where the class
        // gives 1. Flipping the sign cannot overflow, since a remainder is smaller in magnitude
        // than the divisor and so stays above -2^127.
        const NS rem = a % b;
        EXPECT_TRUE(x % y == S(rem < 0 ? -rem : rem));  // never negative
      }
    }
  }
}

TEST(Int128, ZeroHasOneForm) {
  // Negating zero, or a product or quotient that comes out zero with one
  // negative operand, must still be zero: equal to zero and not below it.
  const Int128 zero;
  // Each entry reaches zero while a minus sign is involved: negation, a product with the negative
  // factor on either side, 3 / -7 truncated to 0, a signed hexadecimal text, and a sign flag set
  // by hand.
  const Int128 cases[] = {-zero, Int128(-1) * zero, zero * Int128(-5), Int128(3) / Int128(-7),
                          Int128::FromHexText("-0"), Int128::FromSignAndMagnitude(true, UInt128())};
  for (const Int128& v : cases) {
    EXPECT_TRUE(v == zero);
    EXPECT_FALSE(v < zero);
    // Comparison alone could hide a stored sign, so the flag and both texts are checked too.
    EXPECT_FALSE(v.IsNegative());
    EXPECT_EQ(v.ToDecimalText(), "0");
    EXPECT_EQ(v.ToHexText(), "00000000000000000");
  }
  // Starting from 5 shows that the parser really stores the zero.
  Int128 parsed(5);
  ASSERT_EQ(ParseSignedNumeral128(MakeRef("-0"), parsed), NumeralValid);
  EXPECT_TRUE(parsed == zero);
  EXPECT_EQ(SignedNumeral128(parsed).View(), "0");
}

TEST(Int128, LimitsAndWrapping) {
  // The high words are equal here, so the low word must decide.
  EXPECT_TRUE(Int128Maximum > Int128(UInt128::FromWords(0x7fffffffffffffffull, ~std::uint64_t{0} - 1)));
  EXPECT_TRUE(Int128Maximum > Int128(0));
  // The minimum has the larger magnitude, 2^127 against 2^127 - 1, so the sign has to be compared
  // before the magnitude.
  EXPECT_TRUE(Int128Maximum > Int128Minimum);
  EXPECT_TRUE(Int128Minimum < Int128(-1));
  EXPECT_TRUE(UInt128Maximum + UInt128(1) == UInt128());
  EXPECT_TRUE(UInt128() - UInt128(1) == UInt128Maximum);
  // The magnitude is a full 128 bits: values beyond the signed limits exist.
  EXPECT_TRUE(Int128Maximum + Int128(1) > Int128Maximum);
  EXPECT_EQ((Int128Maximum + Int128(1)).ToDecimalText(), "170141183460469231731687303715884105728");
  EXPECT_TRUE(Int128(UInt128Maximum) + Int128(1) == Int128(0));  // wraps in the magnitude
}

TEST(Int128, DivisionTruncatesAndRemainderIsNeverNegative) {
  // The quotient is cut toward zero and the remainder is taken from the magnitudes: -7 / 2 gives
  // -3, and 7 - 3 * 2 leaves 1. For a negative dividend, quotient * divisor + remainder therefore
  // does not give the dividend back: -3 * 2 + 1 is -5.
  struct Case {
    long long a, b, quotient, remainder;
  } cases[] = {{-7, 2, -3, 1}, {7, -2, -3, 1}, {-7, -2, 3, 1}, {7, 2, 3, 1}, {-7, 3, -2, 1}, {7, -3, -2, 1},
               {-6, 3, -2, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.a) + " / " + std::to_string(c.b));
    EXPECT_EQ((Int128(c.a) / Int128(c.b)).ToDecimalText(), std::to_string(c.quotient));
    EXPECT_EQ((Int128(c.a) % Int128(c.b)).ToDecimalText(), std::to_string(c.remainder));
  }
  // The cast to void marks the result as deliberately dropped, so the compiler does not warn about
  // an unused value.
  EXPECT_THROW((void)(UInt128(1) / UInt128()), Int128DivisionByZero);
  EXPECT_THROW((void)(UInt128(1) % UInt128()), Int128DivisionByZero);
  EXPECT_THROW((void)(Int128(-1) / Int128()), Int128DivisionByZero);
}

TEST(Int128, HexTextRoundTrips) {
  // The written form has at least 17 digits: the high word without padding, then the low word
  // padded to 16. That is why "ff" comes back with fifteen zeros in front. An empty text reads as
  // zero here, whereas ParseHexNumeral128 refuses it.
  struct Case {
    const char* text;
    bool negative;
    std::uint64_t high, low;
    const char* written;
  } cases[] = {
      {"-80000000000000000000000000000000", true, 0x8000000000000000ull, 0, "-80000000000000000000000000000000"},
      {"ff", false, 0, 255, "000000000000000ff"},
      {"FF", false, 0, 255, "000000000000000ff"},
      {"10000000000000000", false, 1, 0, "10000000000000000"},
      // Of a longer text only the last 32 digits count.
      {"abcdef0123456789abcdef0123456789abcdef01", false, 0x23456789abcdef01ull, 0x23456789abcdef01ull,
       "23456789abcdef0123456789abcdef01"},
      {"", false, 0, 0, "00000000000000000"},
      {"-1", true, 0, 1, "-00000000000000001"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const Int128 v = Int128::FromHexText(c.text);
    EXPECT_EQ(v.IsNegative(), c.negative);
    EXPECT_EQ(v.Magnitude().High(), c.high);
    EXPECT_EQ(v.Magnitude().Low(), c.low);
    EXPECT_EQ(v.ToHexText(), c.written);
    // The round trip starts from the written form, because short or upper-case input is not
    // reproduced letter for letter.
    EXPECT_TRUE(Int128::FromHexText(v.ToHexText()) == v);
    // UInt128 ignores the sign.
    EXPECT_TRUE(UInt128::FromHexText(c.text) == v.Magnitude());
  }
  // 1 * 2^64 moves a single bit into the high word, so the text is a 1 followed by the sixteen
  // zeros of the low word.
  EXPECT_EQ((UInt128(1) * UInt128::FromWords(1, 0)).ToHexText(), "10000000000000000");
  EXPECT_EQ(UInt128(255).ToHexText(), "000000000000000ff");
  for (NU v : UnsignedSamples()) EXPECT_TRUE(UInt128::FromHexText(U(v).ToHexText()) == U(v));
}

TEST(Int128, DecimalText) {
  EXPECT_EQ(UInt128().ToDecimalText(), "0");
  EXPECT_EQ(Int128().ToDecimalText(), "0");
  EXPECT_EQ(UInt128Maximum.ToDecimalText(), "340282366920938463463374607431768211455");
  EXPECT_EQ(Int128Maximum.ToDecimalText(), "170141183460469231731687303715884105727");
  EXPECT_EQ(Int128Minimum.ToDecimalText(), "-170141183460469231731687303715884105728");
  // 2^64 is the first value whose decimal digits depend on the high word.
  EXPECT_EQ(UInt128::FromWords(1, 0).ToDecimalText(), "18446744073709551616");
  EXPECT_EQ(Int128(-42).ToDecimalText(), "-42");
}

namespace {
template <class T>
struct ParseCase {
  // The code is 0 for a valid numeral, 1 for text that is none and 2 for one that is too large.
  // The value counts only for code 0.
  std::string text;
  unsigned code;
  T value;
};
}  // namespace

TEST(Numerals128, UnsignedAndHexParsersInTheirThreeForms) {
  // No row of the decimal table has the value 7, so a result of 7 can only be the default.
  const UInt128 fallback(7);
  // With 38 digits read, another multiplication by ten still fits, so a letter in the next place
  // gives code 1. After all 39 digits of the largest value it no longer fits, and whatever follows
  // gives code 2.
  const std::vector<ParseCase<UInt128>> decimal = {
      {"", 1, {}},
      {"0", 0, UInt128()},
      {"340282366920938463463374607431768211455", 0, UInt128Maximum},
      {"340282366920938463463374607431768211456", 2, {}},  // 2^128
      {"3402823669209384634633746074317682114550", 2, {}},
      {"34028236692093846346337460743176821145a", 1, {}},
      {"340282366920938463463374607431768211455a", 2, {}},  // overflow is tested first
      {"18446744073709551616", 0, UInt128::FromWords(1, 0)},
      {"+1", 1, {}},
      {" 1", 1, {}},
  };
  for (const auto& c : decimal) {
    SCOPED_TRACE(c.text);
    UInt128 v;
    EXPECT_EQ(ParseUnsignedNumeral128(MakeRef(c.text), v), c.code);
    if (c.code == 0) {
      EXPECT_TRUE(v == c.value);
      EXPECT_TRUE(NumeralToUInt128(MakeRef(c.text)) == c.value);
      EXPECT_TRUE(NumeralToUInt128OrDefault(MakeRef(c.text), fallback) == c.value);
    } else {
      if (c.code == 1) {
        EXPECT_THROW((void)NumeralToUInt128(MakeRef(c.text)), NotANumeral);
      }
      if (c.code == 2) {
        EXPECT_THROW((void)NumeralToUInt128(MakeRef(c.text)), NumeralTooLarge);
      }
      EXPECT_TRUE(NumeralToUInt128OrDefault(MakeRef(c.text), fallback) == fallback);
    }
  }
  // Leading zeros do not use up the 32 digits, so a 40-digit text can still be valid. A "0x"
  // prefix is refused because x is not a digit.
  const std::vector<ParseCase<UInt128>> hex = {
      {"ffffffffffffffffffffffffffffffff", 0, UInt128Maximum},
      {"FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF", 0, UInt128Maximum},
      {"100000000000000000000000000000000", 2, {}},
      {"0000000000000000000000000000000000000001", 0, UInt128(1)},
      {"0x1", 1, {}},
      {"", 1, {}},
  };
  for (const auto& c : hex) {
    SCOPED_TRACE(c.text);
    UInt128 v;
    EXPECT_EQ(ParseHexNumeral128(MakeRef(c.text), v), c.code);
    if (c.code == 0) {
      EXPECT_TRUE(v == c.value);
      EXPECT_TRUE(HexNumeralToUInt128(MakeRef(c.text)) == c.value);
    } else if (c.code == 1) {
      EXPECT_THROW((void)HexNumeralToUInt128(MakeRef(c.text)), NotANumeral);
    } else {
      EXPECT_THROW((void)HexNumeralToUInt128(MakeRef(c.text)), NumeralTooLarge);
    }
  }
}

TEST(Numerals128, SignedParserInItsThreeForms) {
  const Int128 fallback(7);
  // The limit depends on the sign: 2^127 is accepted behind a minus and too large without one. At
  // most one sign may stand in front, and a digit must follow it directly.
  const std::vector<ParseCase<Int128>> cases = {
      {"170141183460469231731687303715884105727", 0, Int128Maximum},
      {"+170141183460469231731687303715884105727", 0, Int128Maximum},
      {"170141183460469231731687303715884105728", 2, {}},
      {"-170141183460469231731687303715884105728", 0, Int128Minimum},
      {"-170141183460469231731687303715884105729", 2, {}},
      {"-340282366920938463463374607431768211456", 2, {}},
      {"-42", 0, Int128(-42)},
      {"", 1, {}},
      {"-", 1, {}},
      {"+", 1, {}},
      {"--1", 1, {}},
      {"+-1", 1, {}},
      {"- 1", 1, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Int128 v;
    EXPECT_EQ(ParseSignedNumeral128(MakeRef(c.text), v), c.code);
    if (c.code == 0) {
      EXPECT_TRUE(v == c.value);
      EXPECT_TRUE(NumeralToInt128(MakeRef(c.text)) == c.value);
      EXPECT_TRUE(NumeralToInt128OrDefault(MakeRef(c.text), fallback) == c.value);
    } else {
      if (c.code == 1) {
        EXPECT_THROW((void)NumeralToInt128(MakeRef(c.text)), NotANumeral);
      }
      if (c.code == 2) {
        EXPECT_THROW((void)NumeralToInt128(MakeRef(c.text)), NumeralTooLarge);
      }
      EXPECT_TRUE(NumeralToInt128OrDefault(MakeRef(c.text), fallback) == fallback);
    }
  }
}

TEST(Numerals128, Renderers) {
  // Zero has no significant digits of its own, so a minimum of 0 leaves the text empty.
  EXPECT_EQ(UnsignedNumeral128(UInt128(), 0).View(), "");
  EXPECT_EQ(UnsignedNumeral128(UInt128(), 1).View(), "0");
  EXPECT_EQ(UnsignedNumeral128(UInt128(7), 3).View(), "007");
  EXPECT_EQ(UnsignedNumeral128(UInt128Maximum, 1).View(), "340282366920938463463374607431768211455");
  EXPECT_EQ(UnsignedNumeral128(UInt128(1), 39).View(), std::string(38, '0') + "1");
  // The capacity is 39 digits, as many as 2^128 - 1 needs. A larger minimum is refused, however
  // short the number itself is.
  EXPECT_THROW(UnsignedNumeral128(UInt128(1), 40), ConstDataCapacityExceeded);

  EXPECT_EQ(HexNumeral128(UInt128Maximum, 1).View(), std::string(32, 'f'));
  EXPECT_EQ(HexNumeral128(UInt128(0xab), 4).View(), "00ab");
  EXPECT_THROW(HexNumeral128(UInt128(1), 33), ConstDataCapacityExceeded);

  EXPECT_EQ(SignedNumeral128(Int128Minimum, 1).View(), "-170141183460469231731687303715884105728");
  EXPECT_EQ(SignedNumeral128(Int128(-5), 3).View(), "-005");
  // The minimum counts digits only. The sign comes on top, so this text has 40 characters.
  EXPECT_EQ(SignedNumeral128(Int128(-5), 39).View(), "-" + std::string(38, '0') + "5");
  EXPECT_EQ(SignedNumeral128(Int128Maximum, 1).View(), "170141183460469231731687303715884105727");

  for (NS v : SignedSamples()) {
    const Int128 x = S(v);
    // The temporary renderer lives until the end of the full expression, so its text can still be
    // read while the parser runs.
    EXPECT_TRUE(NumeralToInt128(SignedNumeral128(x).Text()) == x) << x.ToDecimalText();
  }
}

}  // namespace int128_test
