#pragma once
// Raw-byte text: bytes that the operating system handed back (a file name, a
// path) and that may not be valid UTF-8. The platform layer keeps such paths
// as raw bytes and only turns them into text after checking them here.
//
//   if (IsRepresentableAsUTF8(bytes)) text = BinaryToUTF8String(bytes);
//
// Validation is strict: overlong forms (C0 AF for '/'), surrogates and code
// points above U+10FFFF are refused, so a check made on text can never be
// undone by a later decoding of the same bytes.
#include "foundation/errors/Exceptions.h"
#include "foundation/text/UString.h"
#include "foundation/text/UStringRef.h"

// A parent or name was asked of a raw-byte path that cannot give it.
class BinaryManipulationNotSupported : public ExceptionPL {
 public:
  BinaryManipulationNotSupported() : ExceptionPL(MakeRef("Operation not supported for Binary data.")) {}
};

// Hexadecimal text of odd length or with a character that is no hex digit.
class NotValidHEX : public ExceptionPL {
 public:
  NotValidHEX() : ExceptionPL(MakeRef("Input is not valid hexadecimal.")) {}
};

// Raw bytes that were asked for as text but are not valid UTF-8 (UTF-16).
class UnrepresentableBinaryString : public DebuggableException {};
VLT_DECLARE_EXCEPTION(UnrepresentableBinaryStringU8, UnrepresentableBinaryString);
VLT_DECLARE_EXCEPTION(UnrepresentableBinaryStringU16, UnrepresentableBinaryString);

// True when the bytes are well-formed UTF-8 (shortest forms only, no
// surrogates, nothing above U+10FFFF). An empty range is well-formed.
[[nodiscard]] bool IsRepresentableAsUTF8(UStringRef<Binary8Bit> bytes) noexcept;
[[nodiscard]] inline bool IsValidUTF8Bytes(UStringRef<Binary8Bit> bytes) noexcept {
  return IsRepresentableAsUTF8(bytes);
}

// The same bytes as a UTF-8 range (no copy; it borrows the caller's bytes), or
// UnrepresentableBinaryStringU8.
[[nodiscard]] UStringRef<UTF8> RequireRepresentableAsUTF8(UStringRef<Binary8Bit> bytes);
// An owned UTF-8 copy of the bytes, or UnrepresentableBinaryStringU8.
[[nodiscard]] CopiedUString<UTF8> BinaryToUTF8String(UStringRef<Binary8Bit> bytes);
// Two lower-case hexadecimal digits per byte, high half first, no separators.
[[nodiscard]] CopiedUString<UTF8> BinaryToHex(UStringRef<Binary8Bit> bytes);

// True when the bytes, taken as UTF-16 units in the host's byte order, are
// well-formed UTF-16: an even count, every surrogate in a pair. An empty
// range is well-formed.
[[nodiscard]] bool IsRepresentableAsUTF16(UStringRef<Binary8Bit> bytes) noexcept;
// The same bytes as UTF-16 units (no copy; half as many units), or
// UnrepresentableBinaryStringU16. The bytes must start at an even address, as
// heap buffers do; BinaryToUTF16String copies and has no such need.
[[nodiscard]] UStringRef<UTF16> RequireRepresentableAsUTF16(UStringRef<Binary8Bit> bytes);
[[nodiscard]] CopiedUString<UTF16> BinaryToUTF16String(UStringRef<Binary8Bit> bytes);

// The text's bytes as raw bytes.
[[nodiscard]] CopiedUString<Binary8Bit> UTF8ToBinaryString(UStringRef<UTF8> text);
// The text's UTF-8 form as raw bytes; malformed UTF-16 throws
// BinaryManipulationNotSupported.
[[nodiscard]] CopiedUString<Binary8Bit> UTF16ToBinaryString(UStringRef<UTF16> text);
// The bytes of hexadecimal text (digits of either case, in pairs, high digit
// first); NotValidHEX for an odd length or a character that is no digit.
[[nodiscard]] CopiedUString<Binary8Bit> HexToBinary(UStringRef<UTF8> text);
// The bytes unchanged (no character-set conversion) as the system's narrow
// text, with a zero byte in storage behind them that the length leaves out,
// so Begin() can be handed to a system call.
[[nodiscard]] CopiedUString<Local8Bit> BinaryToLocal8BitString(UStringRef<Binary8Bit> bytes);

// Reinterpretations between one-byte encodings (same bytes, other tag).
template <class To, class From>
inline UStringRef<To> RetagBytes(UStringRef<From> r) {
  static_assert(sizeof(CodeUnit<To>) == 1 && sizeof(CodeUnit<From>) == 1);
  return UStringRef<To>(reinterpret_cast<const CodeUnit<To>*>(r.Begin()),
                        reinterpret_cast<const CodeUnit<To>*>(r.Begin()) + r.Length());
}
