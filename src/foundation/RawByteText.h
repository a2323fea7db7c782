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
#include "foundation/Exceptions.h"
#include "foundation/UString.h"
#include "foundation/UStringRef.h"

// A parent or name was asked of a raw-byte path that cannot give it.
class BinaryManipulationNotSupported : public ExceptionPL {
 public:
  BinaryManipulationNotSupported() : ExceptionPL(MakeRef("Operation not supported for Binary data.")) {}
};

// Raw bytes that were asked for as text but are not valid UTF-8.
class UnrepresentableBinaryString : public DebuggableException {};
VLT_DECLARE_EXCEPTION(UnrepresentableBinaryStringU8, UnrepresentableBinaryString);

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

// Reinterpretations between one-byte encodings (same bytes, other tag).
template <class To, class From>
inline UStringRef<To> RetagBytes(UStringRef<From> r) {
  static_assert(sizeof(CodeUnit<To>) == 1 && sizeof(CodeUnit<From>) == 1);
  return UStringRef<To>(reinterpret_cast<const CodeUnit<To>*>(r.Begin()),
                        reinterpret_cast<const CodeUnit<To>*>(r.Begin()) + r.Length());
}
