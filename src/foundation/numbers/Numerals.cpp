#include "foundation/numbers/Numerals.h"

#include <limits>

#include "foundation/text/AsciiText.h"
#include "foundation/numbers/CheckedArithmetic.h"

void ThrowNumeralError(unsigned code) {
  if (code == NumeralInvalid) throw NotANumeral();
  if (code == NumeralOutOfRange) throw NumeralTooLarge();
}

namespace {

constexpr char kRadixDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";

// The overflow test comes before the digit test, so a text that is already too
// long when a non-digit follows is "too large", not "not a numeral". Callers
// (and stored data written by earlier versions) see that distinction.
template <std::uint64_t Base>
NumeralResult ParseUnsigned(UStringRef<UTF8> text, std::uint64_t& value) {
  if (text.IsEmpty()) return NumeralInvalid;
  const Ascii::CharacterClass& digits = Base == 10 ? Ascii::DigitSet : Ascii::HexDigitSet;
  std::uint64_t v = 0;
  for (const std::uint8_t* p = text.Begin(); p < text.End(); ++p) {
    if (!CanMultiply(v, Base)) return NumeralOutOfRange;
    v *= Base;
    if (!digits.Contains(*p)) return NumeralInvalid;
    const std::uint64_t d = HexDigitValue(*p);
    if (!CanAdd(v, d)) return NumeralOutOfRange;
    v += d;
  }
  value = v;
  return NumeralValid;
}

template <std::uint64_t Base>
NumeralResult ParseUnsigned32(UStringRef<UTF8> text, std::uint32_t& value) {
  std::uint64_t v = 0;
  const NumeralResult r = ParseUnsigned<Base>(text, v);
  if (r != NumeralValid) return r;
  if (v > std::numeric_limits<std::uint32_t>::max()) return NumeralOutOfRange;
  value = static_cast<std::uint32_t>(v);
  return NumeralValid;
}

// Digits of `value`, least significant first, right-aligned in an area of
// `Area` characters, until the value is used up and at least `minimumDigits`
// are written.
template <std::uint64_t Base, std::uint64_t Area>
ConstData<Area> RenderUnsigned(std::uint64_t value, unsigned minimumDigits) {
  if (minimumDigits > Area) throw ConstDataCapacityExceeded();
  std::uint8_t area[Area];
  std::uint8_t* const end = area + Area;
  std::uint8_t* p = end;
  for (unsigned written = 0; value != 0 || written < minimumDigits; ++written) {
    *--p = static_cast<std::uint8_t>(kRadixDigits[value % Base]);
    value /= Base;
  }
  ConstData<Area> result;
  result.Assign(p, end);
  return result;
}

template <std::uint64_t N, std::uint64_t M>
ConstData<N> Narrowed(const ConstData<M>& wide) {
  ConstData<N> result;
  result.Assign(wide.Text());
  return result;
}

const std::uint8_t kMinus = '-';
const UStringRef<UTF8> kMinusText(&kMinus, &kMinus + 1);

}  // namespace

NumeralResult ParseUnsignedNumeral64(UStringRef<UTF8> text, std::uint64_t& value) {
  return ParseUnsigned<10>(text, value);
}
NumeralResult ParseUnsignedNumeral32(UStringRef<UTF8> text, std::uint32_t& value) {
  return ParseUnsigned32<10>(text, value);
}
NumeralResult ParseHexNumeral64(UStringRef<UTF8> text, std::uint64_t& value) {
  return ParseUnsigned<16>(text, value);
}
NumeralResult ParseHexNumeral32(UStringRef<UTF8> text, std::uint32_t& value) {
  return ParseUnsigned32<16>(text, value);
}

NumeralResult ParseSignedNumeral64(UStringRef<UTF8> text, std::int64_t& value) {
  if (text.IsEmpty()) return NumeralInvalid;
  constexpr std::uint64_t kMaxMagnitude = std::numeric_limits<std::int64_t>::max();
  std::uint64_t magnitude = 0;
  if (text.First() == '-') {
    text.DropFront(1);
    const NumeralResult r = ParseUnsignedNumeral64(text, magnitude);
    if (r != NumeralValid) return r;
    if (magnitude > kMaxMagnitude + 1) return NumeralOutOfRange;
    // Negate in the unsigned type: 2^63 becomes the smallest signed value.
    value = static_cast<std::int64_t>(std::uint64_t{0} - magnitude);
    return NumeralValid;
  }
  if (text.First() == '+') text.DropFront(1);
  const NumeralResult r = ParseUnsignedNumeral64(text, magnitude);
  if (r != NumeralValid) return r;
  if (magnitude > kMaxMagnitude) return NumeralOutOfRange;
  value = static_cast<std::int64_t>(magnitude);
  return NumeralValid;
}

NumeralResult ParseSignedNumeral32(UStringRef<UTF8> text, std::int32_t& value) {
  std::int64_t v = 0;
  const NumeralResult r = ParseSignedNumeral64(text, v);
  if (r != NumeralValid) return r;
  if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max()) {
    return NumeralOutOfRange;
  }
  value = static_cast<std::int32_t>(v);
  return NumeralValid;
}

namespace {
template <class T, class Parser>
T ParseOrThrow(UStringRef<UTF8> text, Parser parse) {
  T value{};
  ThrowNumeralError(parse(text, value));
  return value;
}
template <class T, class Parser>
T ParseOrDefault(UStringRef<UTF8> text, T fallback, Parser parse) noexcept {
  T value{};
  return parse(text, value) == NumeralValid ? value : fallback;
}
}  // namespace

std::uint64_t NumeralToUInt64(UStringRef<UTF8> text) {
  return ParseOrThrow<std::uint64_t>(text, ParseUnsignedNumeral64);
}
std::uint32_t NumeralToUInt32(UStringRef<UTF8> text) {
  return ParseOrThrow<std::uint32_t>(text, ParseUnsignedNumeral32);
}
std::uint64_t HexNumeralToUInt64(UStringRef<UTF8> text) {
  return ParseOrThrow<std::uint64_t>(text, ParseHexNumeral64);
}
std::uint32_t HexNumeralToUInt32(UStringRef<UTF8> text) {
  return ParseOrThrow<std::uint32_t>(text, ParseHexNumeral32);
}
std::int64_t NumeralToInt64(UStringRef<UTF8> text) { return ParseOrThrow<std::int64_t>(text, ParseSignedNumeral64); }
std::int32_t NumeralToInt32(UStringRef<UTF8> text) { return ParseOrThrow<std::int32_t>(text, ParseSignedNumeral32); }

std::uint64_t NumeralToUInt64OrDefault(UStringRef<UTF8> text, std::uint64_t fallback) noexcept {
  return ParseOrDefault(text, fallback, ParseUnsignedNumeral64);
}
std::uint32_t NumeralToUInt32OrDefault(UStringRef<UTF8> text, std::uint32_t fallback) noexcept {
  return ParseOrDefault(text, fallback, ParseUnsignedNumeral32);
}
std::int64_t NumeralToInt64OrDefault(UStringRef<UTF8> text, std::int64_t fallback) noexcept {
  return ParseOrDefault(text, fallback, ParseSignedNumeral64);
}
std::int32_t NumeralToInt32OrDefault(UStringRef<UTF8> text, std::int32_t fallback) noexcept {
  return ParseOrDefault(text, fallback, ParseSignedNumeral32);
}

ConstData<20> UnsignedNumeral64(std::uint64_t value, unsigned minimumDigits) {
  return RenderUnsigned<10, 20>(value, minimumDigits);
}
ConstData<10> UnsignedNumeral32(std::uint32_t value, unsigned minimumDigits) {
  return Narrowed<10>(UnsignedNumeral64(value, minimumDigits));
}
ConstData<16> HexNumeral64(std::uint64_t value, unsigned minimumDigits) {
  return RenderUnsigned<16, 16>(value, minimumDigits);
}
ConstData<8> HexNumeral32(std::uint32_t value, unsigned minimumDigits) {
  return Narrowed<8>(HexNumeral64(value, minimumDigits));
}

ConstData<21> SignedNumeral64(std::int64_t value, unsigned minimumDigits) {
  ConstData<21> result;
  if (value >= 0) {
    result.Assign(UnsignedNumeral64(static_cast<std::uint64_t>(value), minimumDigits).Text());
  } else {
    // The magnitude is taken in the unsigned type, so the smallest value works too.
    const ConstData<20> digits = UnsignedNumeral64(std::uint64_t{0} - static_cast<std::uint64_t>(value), minimumDigits);
    result.AssignJoined({kMinusText, digits.Text()});
  }
  return result;
}
ConstData<11> SignedNumeral32(std::int32_t value, unsigned minimumDigits) {
  return Narrowed<11>(SignedNumeral64(value, minimumDigits));
}

// SignedNumeralBuffer

SignedNumeralBuffer::SignedNumeralBuffer(std::int8_t value, unsigned base)
    : SignedNumeralBuffer(static_cast<std::int64_t>(value), base) {}
SignedNumeralBuffer::SignedNumeralBuffer(std::int16_t value, unsigned base)
    : SignedNumeralBuffer(static_cast<std::int64_t>(value), base) {}
SignedNumeralBuffer::SignedNumeralBuffer(std::int32_t value, unsigned base)
    : SignedNumeralBuffer(static_cast<std::int64_t>(value), base) {}
SignedNumeralBuffer::SignedNumeralBuffer(std::int64_t value, unsigned base) {
  sign_ = value < 0 ? '-' : (value > 0 ? '+' : ' ');
  showSign_ = value < 0;
  // The magnitude in the unsigned type: -128 as an 8-bit value gives 128.
  Build(value < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value), base);
}
SignedNumeralBuffer::SignedNumeralBuffer(std::uint8_t value, unsigned base)
    : SignedNumeralBuffer(static_cast<std::uint64_t>(value), base) {}
SignedNumeralBuffer::SignedNumeralBuffer(std::uint16_t value, unsigned base)
    : SignedNumeralBuffer(static_cast<std::uint64_t>(value), base) {}
SignedNumeralBuffer::SignedNumeralBuffer(std::uint32_t value, unsigned base)
    : SignedNumeralBuffer(static_cast<std::uint64_t>(value), base) {}
SignedNumeralBuffer::SignedNumeralBuffer(std::uint64_t value, unsigned base) {
  sign_ = value != 0 ? '+' : ' ';
  showSign_ = false;
  Build(value, base);
}

void SignedNumeralBuffer::Build(std::uint64_t magnitude, unsigned base) {
  // Every caller passes a constant base; one outside 2..36 is clamped rather
  // than dividing by zero or reading past the digit table.
  if (base < 2) base = 2;
  if (base > 36) base = 36;
  cursor_ = kAreaSize;
  do {
    area_[--cursor_] = static_cast<std::uint8_t>(kRadixDigits[magnitude % base]);
    magnitude /= base;
  } while (magnitude != 0);
}

void SignedNumeralBuffer::PadWithZeros(unsigned count) {
  if (count > kMaxDigits) throw ConstDataCapacityExceeded();
  while (kAreaSize - cursor_ < count) area_[--cursor_] = '0';
}

unsigned SignedNumeralBuffer::PlaceSign() const {
  // At most 64 digits are written, so the sign and length byte always fit in front.
  unsigned start = cursor_;
  if (showSign_) area_[--start] = static_cast<std::uint8_t>(sign_);
  return start;
}

UStringRef<UTF8> SignedNumeralBuffer::Text() const {
  const unsigned start = PlaceSign();
  return UStringRef<UTF8>(area_ + start, area_ + kAreaSize);
}

const std::uint8_t* SignedNumeralBuffer::CountedText() const {
  const unsigned start = PlaceSign();
  area_[start - 1] = static_cast<std::uint8_t>(kAreaSize - start);
  return area_ + start - 1;
}

CopiedUString<UTF8> SignedNumeralBuffer::ToUString() const { return CopiedUString<UTF8>(Text()); }
