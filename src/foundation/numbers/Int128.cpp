#include "foundation/numbers/Int128.h"

#include <algorithm>

#include "foundation/text/AsciiText.h"
#include "foundation/numbers/CheckedArithmetic.h"

namespace {
__extension__ typedef unsigned __int128 NativeU128;

NativeU128 ToNative(UInt128 v) { return (NativeU128{v.High()} << 64) | v.Low(); }
UInt128 FromNative(NativeU128 v) {
  return UInt128::FromWords(static_cast<std::uint64_t>(v >> 64), static_cast<std::uint64_t>(v));
}

constexpr char kDigits[] = "0123456789abcdef";
}  // namespace

void UInt128::DivideWithRemainder(UInt128 dividend, UInt128 divisor, UInt128& quotient, UInt128& remainder) {
  if (divisor.IsZero()) throw Int128DivisionByZero();
  // The compiler's 128-bit division gives the same quotient and remainder as
  // schoolbook division on the two words, in far fewer steps.
  const NativeU128 a = ToNative(dividend), b = ToNative(divisor);
  quotient = FromNative(a / b);
  remainder = FromNative(a % b);
}

UInt128 operator/(UInt128 a, UInt128 b) {
  UInt128 q, r;
  UInt128::DivideWithRemainder(a, b, q, r);
  return q;
}

UInt128 operator%(UInt128 a, UInt128 b) {
  UInt128 q, r;
  UInt128::DivideWithRemainder(a, b, q, r);
  return r;
}

Int128 operator/(Int128 a, Int128 b) {
  return Int128::FromSignAndMagnitude(a.negative_ != b.negative_, a.magnitude_ / b.magnitude_);
}

Int128 operator%(Int128 a, Int128 b) { return Int128(a.magnitude_ % b.magnitude_); }

std::string UInt128::ToHexText() const {
  // The high word without leading zeros, then the low word as exactly 16 digits.
  std::string text(HexNumeral64(high_, 1).View());
  text += HexNumeral64(low_, 16).View();
  return text;
}

std::string UInt128::ToDecimalText() const { return std::string(UnsignedNumeral128(*this, 1).View()); }

std::string Int128::ToHexText() const { return (negative_ ? "-" : "") + magnitude_.ToHexText(); }

std::string Int128::ToDecimalText() const { return (negative_ ? "-" : "") + magnitude_.ToDecimalText(); }

namespace {

template <unsigned Base>
NumeralResult ParseUnsigned128(UStringRef<UTF8> text, UInt128& value) {
  if (text.IsEmpty()) return NumeralInvalid;
  const Ascii::CharacterClass& digits = Base == 10 ? Ascii::DigitSet : Ascii::HexDigitSet;
  const UInt128 base(Base);
  UInt128 v;
  for (const std::uint8_t* p = text.Begin(); p < text.End(); ++p) {
    // As for the 64-bit numerals, overflow is tested before the digit.
    if (!CanMultiply(v, base)) return NumeralOutOfRange;
    v *= base;
    if (!digits.Contains(*p)) return NumeralInvalid;
    const UInt128 d(HexDigitValue(*p));
    if (!CanAdd(v, d)) return NumeralOutOfRange;
    v += d;
  }
  value = v;
  return NumeralValid;
}

template <unsigned Base, std::uint64_t Area>
ConstData<Area> RenderUnsigned128(UInt128 value, unsigned minimumDigits) {
  if (minimumDigits > Area) throw ConstDataCapacityExceeded();
  std::uint8_t area[Area];
  std::uint8_t* const end = area + Area;
  std::uint8_t* p = end;
  NativeU128 v = ToNative(value);
  for (unsigned written = 0; v != 0 || written < minimumDigits; ++written) {
    *--p = static_cast<std::uint8_t>(kDigits[static_cast<unsigned>(v % Base)]);
    v /= Base;
  }
  ConstData<Area> result;
  result.Assign(p, end);
  return result;
}

}  // namespace

NumeralResult ParseUnsignedNumeral128(UStringRef<UTF8> text, UInt128& value) {
  return ParseUnsigned128<10>(text, value);
}

NumeralResult ParseHexNumeral128(UStringRef<UTF8> text, UInt128& value) { return ParseUnsigned128<16>(text, value); }

NumeralResult ParseSignedNumeral128(UStringRef<UTF8> text, Int128& value) {
  if (text.IsEmpty()) return NumeralInvalid;
  const UInt128 maxMagnitude = Int128Maximum.Magnitude();
  UInt128 magnitude;
  const bool negative = text.First() == '-';
  if (negative || text.First() == '+') text.DropFront(1);
  const NumeralResult r = ParseUnsignedNumeral128(text, magnitude);
  if (r != NumeralValid) return r;
  if (negative) {
    if (magnitude > Int128Minimum.Magnitude()) return NumeralOutOfRange;
    value = Int128::FromSignAndMagnitude(true, magnitude);
  } else {
    if (magnitude > maxMagnitude) return NumeralOutOfRange;
    value = Int128(magnitude);
  }
  return NumeralValid;
}

UInt128 NumeralToUInt128(UStringRef<UTF8> text) {
  UInt128 v;
  ThrowNumeralError(ParseUnsignedNumeral128(text, v));
  return v;
}

UInt128 HexNumeralToUInt128(UStringRef<UTF8> text) {
  UInt128 v;
  ThrowNumeralError(ParseHexNumeral128(text, v));
  return v;
}

Int128 NumeralToInt128(UStringRef<UTF8> text) {
  Int128 v;
  ThrowNumeralError(ParseSignedNumeral128(text, v));
  return v;
}

UInt128 NumeralToUInt128OrDefault(UStringRef<UTF8> text, UInt128 fallback) noexcept {
  UInt128 v;
  return ParseUnsignedNumeral128(text, v) == NumeralValid ? v : fallback;
}

Int128 NumeralToInt128OrDefault(UStringRef<UTF8> text, Int128 fallback) noexcept {
  Int128 v;
  return ParseSignedNumeral128(text, v) == NumeralValid ? v : fallback;
}

ConstData<39> UnsignedNumeral128(UInt128 value, unsigned minimumDigits) {
  return RenderUnsigned128<10, 39>(value, minimumDigits);
}

ConstData<32> HexNumeral128(UInt128 value, unsigned minimumDigits) {
  return RenderUnsigned128<16, 32>(value, minimumDigits);
}

ConstData<40> SignedNumeral128(Int128 value, unsigned minimumDigits) {
  const ConstData<39> digits = UnsignedNumeral128(value.Magnitude(), minimumDigits);
  ConstData<40> result;
  if (value.IsNegative()) {
    const std::uint8_t minus = '-';
    result.AssignJoined({UStringRef<UTF8>(&minus, &minus + 1), digits.Text()});
  } else {
    result.Assign(digits.Text());
  }
  return result;
}
