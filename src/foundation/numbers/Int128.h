#pragma once
// 128-bit integers: UInt128 (unsigned, two 64-bit words) and Int128 (a sign
// flag and a 128-bit magnitude), with their hexadecimal and decimal text forms
// and the 128-bit members of the numeral routines.
//
// Arithmetic wraps modulo 2^128 (in the magnitude, for Int128) and reports no
// overflow; code that must not overflow asks CheckedArithmetic.h first. Because
// the magnitude is a full 128 bits, an Int128 can hold values beyond
// Int128Maximum and Int128Minimum; those limits are what parsing accepts and
// what the checked arithmetic allows.
//
// Example:
//   UInt128 x = UInt128::FromHexText("10000000000000000");   // 2^64
//   x.ToDecimalText()                                        // "18446744073709551616"
//   Int128(-7) / Int128(2)                                   // -3, remainder 1
//
// An Int128 whose magnitude is zero never carries the negative flag, so zero
// has one form and compares equal to itself however it was computed.
#include <compare>
#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>

#include "foundation/streams/ConstData.h"
#include "foundation/errors/Exceptions.h"
#include "foundation/numbers/Numerals.h"
#include "foundation/text/UStringRef.h"

// Thrown by 128-bit division or remainder by zero.
VLT_DECLARE_EXCEPTION(Int128DivisionByZero, DebuggableException);

namespace int128_internal {
template <std::integral T>
constexpr bool IsBelowZero(T v) {
  if constexpr (std::signed_integral<T>) return v < 0;
  else return false;
}
}  // namespace int128_internal

class UInt128 {
 public:
  constexpr UInt128() = default;
  // A built-in integer converts as it would to a native unsigned 128-bit type
  // (negative values wrap modulo 2^128).
  template <std::integral T>
  constexpr UInt128(T v) : high_(int128_internal::IsBelowZero(v) ? ~std::uint64_t{0} : 0), low_(static_cast<std::uint64_t>(v)) {}
  static constexpr UInt128 FromWords(std::uint64_t high, std::uint64_t low) {
    UInt128 r;
    r.high_ = high;
    r.low_ = low;
    return r;
  }

  constexpr std::uint64_t High() const { return high_; }
  constexpr std::uint64_t Low() const { return low_; }
  constexpr bool IsZero() const { return (high_ | low_) == 0; }

  friend constexpr bool operator==(UInt128 a, UInt128 b) = default;
  friend constexpr std::strong_ordering operator<=>(UInt128 a, UInt128 b) {
    if (a.high_ != b.high_) return a.high_ <=> b.high_;
    return a.low_ <=> b.low_;
  }

  friend constexpr UInt128 operator&(UInt128 a, UInt128 b) {
    return FromWords(a.high_ & b.high_, a.low_ & b.low_);
  }
  friend constexpr UInt128 operator+(UInt128 a, UInt128 b) {
    const std::uint64_t low = a.low_ + b.low_;
    return FromWords(a.high_ + b.high_ + (low < a.low_ ? 1 : 0), low);
  }
  friend constexpr UInt128 operator-(UInt128 a, UInt128 b) {
    return FromWords(a.high_ - b.high_ - (a.low_ < b.low_ ? 1 : 0), a.low_ - b.low_);
  }
  friend constexpr UInt128 operator*(UInt128 a, UInt128 b) {
    // Modulo 2^128 only the low-by-low product needs its upper half.
    const UInt128 low = MultiplyWords(a.low_, b.low_);
    return FromWords(low.high_ + a.high_ * b.low_ + a.low_ * b.high_, low.low_);
  }
  // Division and remainder throw Int128DivisionByZero for a zero divisor.
  friend UInt128 operator/(UInt128 a, UInt128 b);
  friend UInt128 operator%(UInt128 a, UInt128 b);
  // Quotient and remainder in one pass.
  static void DivideWithRemainder(UInt128 dividend, UInt128 divisor, UInt128& quotient, UInt128& remainder);

  UInt128& operator+=(UInt128 b) { return *this = *this + b; }
  UInt128& operator-=(UInt128 b) { return *this = *this - b; }
  UInt128& operator*=(UInt128 b) { return *this = *this * b; }

  // Reads up to 32 hexadecimal digits of either case, high first. A leading
  // '-' is ignored; of a longer text only the last 32 characters count; a
  // character that is not a hexadecimal digit counts as 0; "" gives zero.
  static constexpr UInt128 FromHexText(std::string_view text);
  // The high word without leading zeros (a zero high word as "0"), then the
  // low word as exactly 16 digits; lower case. FromHexText reads it back.
  std::string ToHexText() const;
  std::string ToDecimalText() const;

 private:
  // The full 128-bit product of two 64-bit words, from 32-bit halves.
  static constexpr UInt128 MultiplyWords(std::uint64_t x, std::uint64_t y) {
    const std::uint64_t xl = x & 0xffffffffu, xh = x >> 32, yl = y & 0xffffffffu, yh = y >> 32;
    const std::uint64_t ll = xl * yl, lh = xl * yh, hl = xh * yl, hh = xh * yh;
    const std::uint64_t mid = (ll >> 32) + (lh & 0xffffffffu) + (hl & 0xffffffffu);
    return FromWords(hh + (lh >> 32) + (hl >> 32) + (mid >> 32), (mid << 32) | (ll & 0xffffffffu));
  }
  static constexpr std::uint64_t HexWord(std::string_view digits) {
    std::uint64_t w = 0;
    for (char ch : digits) {
      const unsigned c = static_cast<unsigned char>(ch);
      unsigned v = 0;
      if (c >= '0' && c <= '9') v = c - '0';
      else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
      w = (w << 4) | v;
    }
    return w;
  }

  std::uint64_t high_ = 0;
  std::uint64_t low_ = 0;
  friend class Int128;
};

class Int128 {
 public:
  constexpr Int128() = default;
  template <std::integral T>
  constexpr Int128(T v)
      : negative_(int128_internal::IsBelowZero(v)),
        magnitude_(int128_internal::IsBelowZero(v) ? std::uint64_t{0} - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v)) {}
  // That magnitude with the flag clear.
  explicit constexpr Int128(UInt128 magnitude) : magnitude_(magnitude) {}
  static constexpr Int128 FromSignAndMagnitude(bool negative, UInt128 magnitude) {
    Int128 r(magnitude);
    r.negative_ = negative && !magnitude.IsZero();
    return r;
  }

  constexpr bool IsNegative() const { return negative_; }
  constexpr UInt128 Magnitude() const { return magnitude_; }

  friend constexpr bool operator==(Int128 a, Int128 b) = default;
  friend constexpr std::strong_ordering operator<=>(Int128 a, Int128 b) {
    if (a.negative_ != b.negative_) return a.negative_ ? std::strong_ordering::less : std::strong_ordering::greater;
    if (!a.negative_) return a.magnitude_ <=> b.magnitude_;
    return b.magnitude_ <=> a.magnitude_;
  }

  // The flag is inverted, the magnitude kept.
  constexpr Int128 operator-() const { return FromSignAndMagnitude(!negative_, magnitude_); }
  // AND of the magnitudes; the result is never negative.
  friend constexpr Int128 operator&(Int128 a, Int128 b) { return Int128(a.magnitude_ & b.magnitude_); }

  friend constexpr Int128 operator+(Int128 a, Int128 b) {
    if (b.negative_) return a - Int128(b.magnitude_);
    if (!a.negative_) return Int128(a.magnitude_ + b.magnitude_);
    return b - Int128(a.magnitude_);
  }
  friend constexpr Int128 operator-(Int128 a, Int128 b) {
    if (a < b) return -(b - a);
    if (b.negative_) return a + Int128(b.magnitude_);
    return Int128(a.magnitude_ - b.magnitude_);
  }
  friend constexpr Int128 operator*(Int128 a, Int128 b) {
    return FromSignAndMagnitude(a.negative_ != b.negative_, a.magnitude_ * b.magnitude_);
  }
  // Truncates toward zero. Throws Int128DivisionByZero for a zero divisor.
  friend Int128 operator/(Int128 a, Int128 b);
  // The remainder of the magnitudes, never negative: -7 % 3 and 7 % -3 are both 1.
  friend Int128 operator%(Int128 a, Int128 b);

  Int128& operator+=(Int128 b) { return *this = *this + b; }
  Int128& operator-=(Int128 b) { return *this = *this - b; }
  Int128& operator*=(Int128 b) { return *this = *this * b; }

  // As UInt128::FromHexText, except that a leading '-' makes the value negative.
  static constexpr Int128 FromHexText(std::string_view text) {
    const bool negative = !text.empty() && text.front() == '-';
    return FromSignAndMagnitude(negative, UInt128::FromHexText(text));
  }
  // '-' for a negative value, then the magnitude as UInt128::ToHexText writes it.
  std::string ToHexText() const;
  std::string ToDecimalText() const;

 private:
  bool negative_ = false;
  UInt128 magnitude_;
};

constexpr UInt128 UInt128::FromHexText(std::string_view text) {
  if (!text.empty() && text.front() == '-') text.remove_prefix(1);
  if (text.size() > 32) text.remove_prefix(text.size() - 32);
  // The missing leading characters would be '0': the last 16 characters form
  // the low word, whatever precedes them the high word.
  const std::size_t split = text.size() > 16 ? text.size() - 16 : 0;
  return FromWords(HexWord(text.substr(0, split)), HexWord(text.substr(split)));
}

// The limits of the signed 128-bit range and of the unsigned one. They are
// constant-initialised from their hexadecimal texts, so every piece of
// start-up code can use them.
inline constexpr Int128 Int128Maximum = Int128::FromHexText("7fffffffffffffffffffffffffffffff");
inline constexpr Int128 Int128Minimum = Int128::FromHexText("-80000000000000000000000000000000");
inline constexpr UInt128 UInt128Maximum = UInt128::FromHexText("ffffffffffffffffffffffffffffffff");

// The 128-bit numerals, with the result codes and the three forms of Numerals.h.
[[nodiscard]] NumeralResult ParseUnsignedNumeral128(UStringRef<UTF8> text, UInt128& value);
[[nodiscard]] NumeralResult ParseHexNumeral128(UStringRef<UTF8> text, UInt128& value);
[[nodiscard]] NumeralResult ParseSignedNumeral128(UStringRef<UTF8> text, Int128& value);
UInt128 NumeralToUInt128(UStringRef<UTF8> text);
UInt128 HexNumeralToUInt128(UStringRef<UTF8> text);
Int128 NumeralToInt128(UStringRef<UTF8> text);
UInt128 NumeralToUInt128OrDefault(UStringRef<UTF8> text, UInt128 fallback) noexcept;
Int128 NumeralToInt128OrDefault(UStringRef<UTF8> text, Int128 fallback) noexcept;
ConstData<39> UnsignedNumeral128(UInt128 value, unsigned minimumDigits = 1);
ConstData<32> HexNumeral128(UInt128 value, unsigned minimumDigits = 1);
ConstData<40> SignedNumeral128(Int128 value, unsigned minimumDigits = 1);
