#pragma once
// Text between the system's UTF-8 and the locale's multi-byte character set.
//
// Inside the system text is UTF-8; the C library speaks the locale's
// character set (error texts, narrow exception messages, names handed to
// system calls). When that set is UTF-8 the conversions are plain byte
// copies without validation; otherwise text goes through the C library's wide
// characters (mbstowcs / wcstombs, one UTF-32 code point per wide character).
//
//   CopiedUString<UTF8> u = Local8BitToUTF8(MakeRef<Local8Bit>(strerror_text));
//
// Each call asks the locale afresh, so a changed locale takes effect with
// the next call. The locale itself is set once at start-up, before threads
// start; after that the conversions may run on any thread at once.
// Conversions never invent replacement characters: text that does not fit
// the other side is refused with an exception.
#include "foundation/errors/Exceptions.h"
#include "foundation/text/NamedText.h"
#include "foundation/text/UString.h"

namespace UnixPlatform {
// Local text holds a byte sequence that is not a character of the locale.
VLT_DECLARE_EXCEPTION(MultiByteToWideConvertError, DebuggableException);
// A character cannot be represented in the locale's character set.
VLT_DECLARE_EXCEPTION(WideToMultiByteConvertError, DebuggableException);
}  // namespace UnixPlatform

// The name of the locale's character set, as nl_langinfo(CODESET) gives it
// ("UTF-8", "ISO-8859-1", "ANSI_X3.4-1968"). A name longer than the 48 bytes
// a character-set name may have throws ConstDataCapacityExceeded.
IANANamedTextEncoding LocaleCodesetName();

// True when the locale's character set (nl_langinfo(CODESET)) is UTF-8,
// whether spelled "UTF-8" or "UTF8", in any letter case. Never throws: a
// name too long for LocaleCodesetName is not UTF-8 either.
bool IsLocaleUTF8();

// Local text to UTF-8. In a UTF-8 locale a byte copy; otherwise an invalid
// multi-byte sequence throws UnixPlatform::MultiByteToWideConvertError.
// On the wide road a zero byte ends the text (the C functions stop there).
CopiedUString<UTF8> Local8BitToUTF8(UStringRef<Local8Bit> text);
// UTF-8 to local text. In a UTF-8 locale a byte copy; otherwise malformed
// UTF-8 throws InvalidTextEncoding, and a character the locale cannot
// represent throws UnixPlatform::WideToMultiByteConvertError.
CopiedUString<Local8Bit> UTF8ToLocal8Bit(UStringRef<UTF8> text);
// UTF-16 to local text, on either road; malformed UTF-16 (a lone surrogate)
// throws InvalidTextEncoding.
CopiedUString<Local8Bit> UTF16ToLocal8Bit(UStringRef<UTF16> text);

// The two steps of the wide road, for callers that need wide characters.
// A zero byte (or zero wide character) ends the input.
CopiedUString<UTF32> MultiByteToWide(UStringRef<Local8Bit> text);
CopiedUString<Local8Bit> WideToMultiByte(UStringRef<UTF32> text);
