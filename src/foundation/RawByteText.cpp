#include "foundation/RawByteText.h"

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
      if (b == 0xE0) lo = 0xA0;  // overlong
      if (b == 0xED) hi = 0x9F;  // surrogates
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4;
      if (b == 0xF0) lo = 0x90;  // overlong
      if (b == 0xF4) hi = 0x8F;  // above U+10FFFF
    } else {
      return false;  // C0, C1, F5..FF, stray continuation byte
    }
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
