#pragma once
// Integer numerals: strict parsing of decimal and hexadecimal text and
// allocation-free rendering.
//
// Parsing accepts only the digits of its base and, for signed types, one
// leading '+' or '-' directly before them; no white space, no "0x", nothing
// else. Every parser comes in three forms:
//   ParseUnsignedNumeral32(text, value)   -> NumeralResult, value stored only on NumeralValid
//   NumeralToUInt32(text)                 -> value, or throws NotANumeral / NumeralTooLarge
//   NumeralToUInt32OrDefault(text, 7)     -> value, or 7; never throws
//
// Rendering builds the digits right-aligned in a small area and returns them in
// a ConstData, with a minimum digit count (1 for no leading zeros; 0 renders
// the value 0 as the empty text):
//   UnsignedNumeral64(7, 3).Text()   // "007"
//   SignedNumeral32(-42, 4).Text()   // "-0042"  (the minimum counts digits only)
//   HexNumeral32(171, 2).Text()      // "ab"     (always lower case)
// A minimum above the result's capacity throws ConstDataCapacityExceeded.
#include <cstdint>

#include "foundation/streams/ConstData.h"
#include "foundation/errors/Exceptions.h"
#include "foundation/text/UString.h"
#include "foundation/text/UStringRef.h"

// The text is empty or holds a character that is not allowed.
VLT_DECLARE_EXCEPTION(NotANumeral, DebuggableException);
// The numeral's value does not fit the result type.
VLT_DECLARE_EXCEPTION(NumeralTooLarge, DebuggableException);

// Result codes of the parsers. On anything but NumeralValid the output is not set.
enum NumeralResult : unsigned {
  NumeralValid = 0,
  NumeralInvalid = 1,    // empty, a non-digit, or a sign where none is allowed
  NumeralOutOfRange = 2  // the value does not fit the result type
};

// Throws NotANumeral for code 1 and NumeralTooLarge for code 2; returns for any other code.
void ThrowNumeralError(unsigned code);

// Parsers with a result code.
[[nodiscard]] NumeralResult ParseUnsignedNumeral64(UStringRef<UTF8> text, std::uint64_t& value);
[[nodiscard]] NumeralResult ParseUnsignedNumeral32(UStringRef<UTF8> text, std::uint32_t& value);
[[nodiscard]] NumeralResult ParseHexNumeral64(UStringRef<UTF8> text, std::uint64_t& value);
[[nodiscard]] NumeralResult ParseHexNumeral32(UStringRef<UTF8> text, std::uint32_t& value);
[[nodiscard]] NumeralResult ParseSignedNumeral64(UStringRef<UTF8> text, std::int64_t& value);
[[nodiscard]] NumeralResult ParseSignedNumeral32(UStringRef<UTF8> text, std::int32_t& value);

// Throwing parsers.
std::uint64_t NumeralToUInt64(UStringRef<UTF8> text);
std::uint32_t NumeralToUInt32(UStringRef<UTF8> text);
std::uint64_t HexNumeralToUInt64(UStringRef<UTF8> text);
std::uint32_t HexNumeralToUInt32(UStringRef<UTF8> text);
std::int64_t NumeralToInt64(UStringRef<UTF8> text);
std::int32_t NumeralToInt32(UStringRef<UTF8> text);

// Parsers with a default; they never throw.
std::uint64_t NumeralToUInt64OrDefault(UStringRef<UTF8> text, std::uint64_t fallback) noexcept;
std::uint32_t NumeralToUInt32OrDefault(UStringRef<UTF8> text, std::uint32_t fallback) noexcept;
std::int64_t NumeralToInt64OrDefault(UStringRef<UTF8> text, std::int64_t fallback) noexcept;
std::int32_t NumeralToInt32OrDefault(UStringRef<UTF8> text, std::int32_t fallback) noexcept;

// Renderers.
ConstData<20> UnsignedNumeral64(std::uint64_t value, unsigned minimumDigits = 1);
ConstData<10> UnsignedNumeral32(std::uint32_t value, unsigned minimumDigits = 1);
ConstData<16> HexNumeral64(std::uint64_t value, unsigned minimumDigits = 1);
ConstData<8> HexNumeral32(std::uint32_t value, unsigned minimumDigits = 1);
ConstData<21> SignedNumeral64(std::int64_t value, unsigned minimumDigits = 1);
ConstData<11> SignedNumeral32(std::int32_t value, unsigned minimumDigits = 1);

// SignedNumeralBuffer: the text of one integer in a base from 2 to 36, built
// right-aligned in a 66-byte area on the stack (64 digits of a 64-bit value in
// base 2, the sign and a length byte). Build it, optionally pad, then read it;
// it is not reused for another value.
//
//   SignedNumeralBuffer year(y, 10), month(m, 10);
//   year.PadWithZeros(4); month.PadWithZeros(2);
//   year.Text(), month.Text()   // "0987", "07"
//
// Only negative values of signed types show their sign. Digits above 9 are
// lower-case letters. Text() and CountedText() borrow from the buffer.
class SignedNumeralBuffer {
 public:
  SignedNumeralBuffer(std::int8_t value, unsigned base);
  SignedNumeralBuffer(std::int16_t value, unsigned base);
  SignedNumeralBuffer(std::int32_t value, unsigned base);
  SignedNumeralBuffer(std::int64_t value, unsigned base);
  SignedNumeralBuffer(std::uint8_t value, unsigned base);
  SignedNumeralBuffer(std::uint16_t value, unsigned base);
  SignedNumeralBuffer(std::uint32_t value, unsigned base);
  SignedNumeralBuffer(std::uint64_t value, unsigned base);
  SignedNumeralBuffer(bool, unsigned) = delete;

  // Puts '0' before the digits until there are at least `count` digits and
  // zeros (the sign is not counted). A count above 64 does not fit the area
  // and throws ConstDataCapacityExceeded.
  void PadWithZeros(unsigned count);

  // The sign when shown, then the zeros and digits.
  UStringRef<UTF8> Text() const;
  // The same text preceded by one byte holding its length; returns the
  // position of that byte.
  const std::uint8_t* CountedText() const;
  CopiedUString<UTF8> ToUString() const;

  // Values of the sign character: '-' negative, '+' positive, ' ' zero.
  char SignCharacter() const { return sign_; }

 private:
  static constexpr unsigned kAreaSize = 66;
  static constexpr unsigned kMaxDigits = 64;
  void Build(std::uint64_t magnitude, unsigned base);
  // Writes the sign (when shown) before the digits; returns the text's first byte.
  unsigned PlaceSign() const;

  // Offset of the first digit in area_; kept as an offset so copies stay valid.
  unsigned cursor_ = kAreaSize;
  char sign_ = ' ';
  bool showSign_ = false;
  mutable std::uint8_t area_[kAreaSize];
};
