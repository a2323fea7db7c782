/*
 * Checks byte strings and converts them between raw, UTF-8, UTF-16, hexadecimal and local forms.
 * Functions that give raw bytes out as UTF-8 or UTF-16 run the matching check first and throw if
 * it fails. The UTF-16 check is itself a trial conversion to UTF-8. No state is kept between
 * calls.
 */
#include "foundation/text/RawByteText.h"

#include <cstring>

#include "foundation/text/AsciiText.h"
#include "foundation/text/TextReceivers.h"
#include "foundation/text/Transcoders.h"

// The lead byte fixes the length and the range of the second byte; later bytes need only the top
// bits 10. E2 82 AC gives len 3, 82 lies in 80..BF, AC passes the mask, and i moves on by 3.
bool IsRepresentableAsUTF8(UStringRef<Binary8Bit> bytes) noexcept {
  const std::uint8_t* p = bytes.Begin();
  const std::uint64_t n = bytes.Length();
  std::uint64_t i = 0;
  while (i < n) {
    const std::uint8_t b = p[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    std::uint64_t len;
    std::uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (b >= 0xC2 && b <= 0xDF) {
      len = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3;
      // After E0, a second byte under A0 gives a value below 0x800, which two bytes can hold;
      // after ED, one above 9F gives D800 to DFFF.
      if (b == 0xE0) lo = 0xA0;  // overlong
      if (b == 0xED) hi = 0x9F;  // surrogates
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4;
      if (b == 0xF0) lo = 0x90;  // overlong
      if (b == 0xF4) hi = 0x8F;  // above U+10FFFF
    } else {
      return false;  // C0, C1, F5..FF, stray continuation byte
    }
    // Must come before the reads of p[i + 1] and beyond: text cut off inside a character ends
    // here.
    if (n - i < len) return false;
    if (p[i + 1] < lo || p[i + 1] > hi) return false;
    for (std::uint64_t k = 2; k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
    }
    i += len;
  }
  return true;
}

UStringRef<UTF8> RequireRepresentableAsUTF8(UStringRef<Binary8Bit> bytes) {
  if (!IsRepresentableAsUTF8(bytes)) throw UnrepresentableBinaryStringU8();
  return RetagBytes<UTF8>(bytes);
}

CopiedUString<UTF8> BinaryToUTF8String(UStringRef<Binary8Bit> bytes) {
  return CopiedUString<UTF8>(RequireRepresentableAsUTF8(bytes));
}

CopiedUString<UTF8> BinaryToHex(UStringRef<Binary8Bit> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  AutoUString<UTF8> out(AutoUString<UTF8>::SizedTag{}, bytes.Length() * 2, bytes.Length() * 2);
  std::uint8_t* o = out.Data();
  for (std::uint64_t i = 0; i < bytes.Length(); ++i) {
    o[2 * i] = static_cast<std::uint8_t>(kDigits[bytes[i] >> 4]);
    o[2 * i + 1] = static_cast<std::uint8_t>(kDigits[bytes[i] & 0x0F]);
  }
  return CopiedUString<UTF8>(std::move(out));
}

namespace {

// The bytes as UTF-16 units, copied so that their alignment does not matter.
CopiedUString<UTF16> UnitsOf(UStringRef<Binary8Bit> bytes) {
  // An odd last byte would be dropped here, so callers check for an even length first.
  const std::uint64_t units = bytes.Length() / 2;
  AutoUString<UTF16> out(AutoUString<UTF16>::SizedTag{}, units, units);
  // An empty range may hold a null pointer, which memcpy must not get even for zero bytes.
  if (units != 0) std::memcpy(out.Data(), bytes.Begin(), units * 2);
  return CopiedUString<UTF16>(std::move(out));
}

// Whole-text conversion of UTF-16 to UTF-8; InvalidTextEncoding for
// malformed text.
CopiedUString<UTF8> UTF16ToUTF8(UStringRef<UTF16> text) {
  // Room enough: one unit gives at most three bytes, and a surrogate pair gives four for its two
  // units.
  UStringBuilder<UTF8> out(4 * text.Length());
  StreamTranscoder<UTF8, UTF16> transcoder(out);
  transcoder.Begin(UTF16{});
  transcoder.ReceiveText(text.Begin(), text.End());
  transcoder.End();
  return out.TakeText();
}

inline bool IsRawHexDigit(std::uint8_t c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

bool IsRepresentableAsUTF16(UStringRef<Binary8Bit> bytes) noexcept {
  if (bytes.IsEmpty()) return true;
  if (bytes.Length() % 2 != 0) return false;
  try {
    // The converted text is thrown away; only success counts. Both calls can throw, and catching
    // everything keeps the noexcept promise.
    const CopiedUString<UTF16> units = UnitsOf(bytes);
    (void)UTF16ToUTF8(units.Ref());
    return true;
  } catch (...) {
    return false;
  }
}

UStringRef<UTF16> RequireRepresentableAsUTF16(UStringRef<Binary8Bit> bytes) {
  if (!IsRepresentableAsUTF16(bytes)) throw UnrepresentableBinaryStringU16();
  const auto* begin = reinterpret_cast<const std::uint16_t*>(bytes.Begin());
  return UStringRef<UTF16>(begin, begin + bytes.Length() / 2);
}

CopiedUString<UTF16> BinaryToUTF16String(UStringRef<Binary8Bit> bytes) {
  if (!IsRepresentableAsUTF16(bytes)) throw UnrepresentableBinaryStringU16();
  return UnitsOf(bytes);
}

CopiedUString<Binary8Bit> UTF8ToBinaryString(UStringRef<UTF8> text) {
  return CopiedUString<Binary8Bit>(RetagBytes<Binary8Bit>(text));
}

CopiedUString<Binary8Bit> UTF16ToBinaryString(UStringRef<UTF16> text) {
  if (text.IsEmpty()) return CopiedUString<Binary8Bit>();
  CopiedUString<UTF8> utf8;
  try {
    utf8 = UTF16ToUTF8(text);
  } catch (...) {
    // Whatever the conversion threw, the caller sees this one type.
    throw BinaryManipulationNotSupported();
  }
  return CopiedUString<Binary8Bit>(RetagBytes<Binary8Bit>(utf8.Ref()));
}

CopiedUString<Binary8Bit> HexToBinary(UStringRef<UTF8> text) {
  const std::uint64_t n = text.Length();
  if (n % 2 != 0) throw NotValidHEX();
  if (n == 0) return CopiedUString<Binary8Bit>();
  AutoUString<Binary8Bit> out(AutoUString<Binary8Bit>::SizedTag{}, n / 2, n / 2);
  for (std::uint64_t i = 0; i < n; i += 2) {
    const std::uint8_t hi = text[i], lo = text[i + 1];
    // Checked before HexDigitValue is asked; a throw halfway discards out, so no partial result
    // escapes.
    if (!IsRawHexDigit(hi) || !IsRawHexDigit(lo)) throw NotValidHEX();
    // "4F" gives 4 * 16 + 15 = 79.
    out.Data()[i / 2] = static_cast<std::uint8_t>(HexDigitValue(hi) * 16 + HexDigitValue(lo));
  }
  return CopiedUString<Binary8Bit>(std::move(out));
}

CopiedUString<Local8Bit> BinaryToLocal8BitString(UStringRef<Binary8Bit> bytes) {
  const std::uint64_t n = bytes.Length();
  const UStringRef<Local8Bit> text = RetagBytes<Local8Bit>(bytes);
  // The + 1 counts the terminator, so a text of exactly InlineUnits bytes goes to the heap.
  if (n + 1 <= CopiedUString<Local8Bit>::InlineUnits) {
    // Inline: the terminator fits in the inline area behind the text. (A
    // move would copy only the text, so the result is built in place.)
    CopiedUString<Local8Bit> out(text);
    out.Data()[n] = 0;
    return out;
  }
  // On the heap: one byte more than the text; moving hands the block over.
  AutoUString<Local8Bit> out(AutoUString<Local8Bit>::SizedTag{}, n, n + 1);
  std::memcpy(out.Data(), bytes.Begin(), n);
  // Length n with capacity n + 1 puts this byte inside the block but outside the text.
  out.Data()[n] = 0;
  return CopiedUString<Local8Bit>(std::move(out));
}
