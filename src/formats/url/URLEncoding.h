#pragma once
// Percent-encoding of URL text: which bytes each URL component leaves alone,
// decoding, comparison after decoding, and the checks that keep non-ASCII
// bytes out of paths and encoded data.
//
// Every component builder picks one of the sets below, so which characters a
// URL component escapes is settled here, in one table. Escapes are written
// with lower-case hexadecimal digits; decoding accepts either case and never
// turns '+' into a space.
//
//   URLEncodeToUString(MakeRef("a b/c"), URLPathSegmentCharacters());  // "a%20b%2fc"
//   URLEncodedEquals(MakeRef("a%2Fb"), MakeRef("a/b"));                // true
//
// The encoder filter itself (URLEncoder) and the whole-text functions
// URLEncodeToUString / URLDecodeToUString live with the other byte codecs in
// foundation/streams/PercentEncoding.h.
#include <cstdint>

#include "foundation/streams/ByteStreams.h"
#include "foundation/text/CharacterClass.h"
#include "foundation/errors/Exceptions.h"
#include "foundation/streams/PercentEncoding.h"
#include "foundation/text/UString.h"
#include "foundation/text/UStringRef.h"

// A byte of 0x80 or above in a path given as zero-terminated text.
VLT_DECLARE_EXCEPTION(URLPathNonAscii, DebuggableException);
// A byte of 0x80 or above in user info given inside an authority.
VLT_DECLARE_EXCEPTION(URLEncodedDataNonAscii, DebuggableException);

// The shared sets; each is built once, on first use, and read-only afterwards.
// A byte whose bit is set is written as itself, every other byte escaped.
// No set holds a control byte or a byte of 0x80 and above.
const Ascii::CharacterClass& URLUnreservedCharacters();    // letters, digits, - . _ ~
const Ascii::CharacterClass& URLSubDelimiterCharacters();  // ! $ & ' ( ) * + , ; =
const Ascii::CharacterClass& URLGenDelimiterCharacters();  // : / ? # [ ] @
const Ascii::CharacterClass& URLReservedCharacters();      // the two above together
// One path segment: unreserved, sub-delimiters, ':', '@' and '%'. The
// component sets keep '%' so that already-escaped text passes unchanged.
const Ascii::CharacterClass& URLPathSegmentCharacters();
const Ascii::CharacterClass& URLPathSegmentNoColonCharacters();
const Ascii::CharacterClass& URLQueryCharacters();     // path segment plus '/' and '?'
const Ascii::CharacterClass& URLFragmentCharacters();  // same bytes as the query set
const Ascii::CharacterClass& URLUserInfoCharacters();  // path segment without '@'
const Ascii::CharacterClass& URLRegNameCharacters();   // path segment without ':' and '@'
const Ascii::CharacterClass& URLPrintableCharacters();  // 0x20 to 0x7E except '%'
// One whole text (a URL, say) as a query parameter's value: the printable
// set without the blank and the bytes a query parser splits or decodes on
// ('&', ';', '#', '+'; '%' is already out), so the parser gives back exactly
// the text. '/', ':', '?' and '=' stay as they are.
const Ascii::CharacterClass& URLQueryValueCharacters();

// True when every byte is in the set or is '%' (what follows a '%' is not
// looked at); true for the empty text.
bool IsURLEncodedWith(UStringRef<UTF8> text, const Ascii::CharacterClass& set);

// Decodes text into output, whose free room must be at least the text's
// length (decoding never lengthens a text); output.current ends after the
// last decoded byte.
void URLDecodeInto(UStringRef<UTF8> text, ByteCursor& output);

// The decoded bytes as new text; they need not be valid UTF-8.
[[nodiscard]] CopiedUString<UTF8> URLDecode(UStringRef<UTF8> text);

// Decodes the escapes, then converts the bytes from the named character set
// to UTF-8. Bytes that are not valid in that set throw the converter's
// CharacterSetResult; an unknown set name throws ICUResult. Empty text gives
// empty text without conversion.
[[nodiscard]] CopiedUString<UTF8> URLDecodeAsText(UStringRef<UTF8> text, UStringRef<UTF8> charset_name);

// True when both texts stand for the same bytes once complete escapes are
// decoded. Case matters except in the hexadecimal digits of an escape.
bool URLEncodedEquals(UStringRef<UTF8> a, UStringRef<UTF8> b);

// A byte range checked to be ASCII at construction.
class URLPathRef {
 public:
  // Throws URLPathNonAscii at the first byte of 0x80 or above.
  URLPathRef(const std::uint8_t* begin, const std::uint8_t* end);
  UStringRef<UTF8> Text() const { return UStringRef<UTF8>(begin_, end_); }

 private:
  const std::uint8_t* begin_;
  const std::uint8_t* end_;
};

class URLEncodedDataRef {
 public:
  // Throws URLEncodedDataNonAscii at the first byte of 0x80 or above.
  URLEncodedDataRef(const std::uint8_t* begin, const std::uint8_t* end);
  UStringRef<UTF8> Text() const { return UStringRef<UTF8>(begin_, end_); }

 private:
  const std::uint8_t* begin_;
  const std::uint8_t* end_;
};
