#pragma once
// Decimal text of doubles with an explicit resolution.
//
// A number is written with as many decimal places as its resolution (the
// value of one unit of its last meaningful digit) asks for, and a number read
// from text carries the resolution that its digits imply. Writing never
// allocates: the text comes back in a ConstData of capacity 24.
//
//   FormatFloatingPoint(1234.5678, 0.01)        -> "1234.57"
//   ShortFloatingPointText(0.25)                -> "0.25"
//   ParseFloatingPoint(MakeRef("12.50"))        -> {12.5, resolution 0.01, status 0}
//
// Special values are written "NaN", "+infinity" and "-infinity"; zero of
// either sign is "0.0".
#include <cstdint>

#include "foundation/errors/Exceptions.h"
#include "foundation/streams/ByteStreams.h"
#include "foundation/streams/ConstData.h"
#include "foundation/numbers/Numerals.h"
#include "foundation/text/UStringRef.h"

// Text that is no floating-point numeral.
VLT_DECLARE_EXCEPTION(NotAFloatingPoint, DebuggableException);
// Standard notation of a value whose integer part has 16 or more digits.
VLT_DECLARE_EXCEPTION(TooLargeForStandardNotation, DebuggableException);

using FloatingPointText = ConstData<24>;

struct FloatingPointNumeral {
  // Status values.
  static constexpr std::uint32_t Exact = 0;
  static constexpr std::uint32_t Overflowed = 40;   // the value became an infinity
  static constexpr std::uint32_t Underflowed = 48;  // non-zero digits, zero or subnormal value

  double value = 0.0;
  double resolution = 1.0;
  std::uint32_t status = Exact;
};

// The distance from |x| down to the next smaller double, at least 2^-1022.
double FloatingPointSpacing(double x);
// Decimal exponent of the last meaningful digit of x at resolution r. A
// resolution up to 5 % below a power of ten counts as that power.
int ResolutionExponent(double x, double r);

// x at resolution r, in standard notation when |x| is below 10^15 and the
// last digit lies at 10^-22 or above, else in exponent notation.
FloatingPointText FormatFloatingPoint(double x, double r);
// Digits, '.', decimals; at most 15 significant digits and 14 decimals.
// Throws TooLargeForStandardNotation for |x| of 10^15 or more.
FloatingPointText StandardNotation(double x, double r);
// A standard-notation mantissa followed by "e+N" or "e-N" (nothing for N = 0).
FloatingPointText ExponentNotation(double x, double r);
// x at resolution 1e-15 without trailing zeros of the fraction: 1500 gives
// "1500", 2.5 gives "2.5", zero gives "0".
FloatingPointText ShortFloatingPointText(double x);

// Reads decimal text: optional sign, digits with at most one '.', optional
// exponent; spaces between digits are skipped. "nan", "inf" and "infinity"
// (any case, "inf" words with an optional sign) name the special values.
// Overflow and underflow are reported in the status, not thrown.
FloatingPointNumeral ParseFloatingPoint(UStringRef<UTF8> text);
