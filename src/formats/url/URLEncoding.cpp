/*
 * Builds the byte sets that decide which characters a URL component keeps, and decodes or compares
 * escaped text. Most sets are derived by copying another set and adding or removing bytes, so a
 * change to the path segment set reaches every set built from it. URLDecode and URLDecodeAsText
 * both go through URLDecodeInto, while CompareURLDecoded reads its inputs one decoded unit at a
 * time and needs no buffer.
 */
#include "formats/url/URLEncoding.h"

#include <string_view>

#include "formats/url/internal/URLDecodedOrder.h"
#include "encoding/ICUConverter.h"
#include "foundation/text/AsciiText.h"

namespace {

// The set is taken by value, so adding to it leaves a shared static passed in as the base
// unchanged.
Ascii::CharacterClass WithCharacters(Ascii::CharacterClass set, std::string_view chars) {
  for (char c : chars) set.Include(static_cast<std::uint8_t>(c));
  return set;
}

Ascii::CharacterClass WithoutCharacters(Ascii::CharacterClass set, std::string_view chars) {
  for (char c : chars) set.Exclude(static_cast<std::uint8_t>(c));
  return set;
}

Ascii::CharacterClass LettersAndDigits() {
  Ascii::CharacterClass set;
  for (int c = '0'; c <= '9'; ++c) set.Include(static_cast<std::uint8_t>(c));
  for (int c = 'A'; c <= 'Z'; ++c) set.Include(static_cast<std::uint8_t>(c));
  for (int c = 'a'; c <= 'z'; ++c) set.Include(static_cast<std::uint8_t>(c));
  return set;
}

bool IsHexDigit(std::uint8_t c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Needs a byte that IsHexDigit accepted. The tests rely on ASCII order, digits before upper case
// before lower case: 'F' (70) fails both tests and gives 70 - 65 + 10 = 15.
int URLHexValue(std::uint8_t c) {
  if (c <= '9') return c - '0';
  if (c >= 'a') return c - 'a' + 10;
  return c - 'A' + 10;
}

// One unit of a text compared after decoding: a complete escape stands for
// the byte it denotes, anything else (a '%' that starts no escape included)
// for itself.
std::uint8_t NextDecodedUnit(const std::uint8_t*& p, const std::uint8_t* end) {
  // The length test comes first so that p[1] and p[2] are read only inside the text; a trailing
  // "%4" yields '%' and then '4'.
  if (*p == '%' && end - p >= 3 && IsHexDigit(p[1]) && IsHexDigit(p[2])) {
    const auto unit = static_cast<std::uint8_t>(URLHexValue(p[1]) * 16 + URLHexValue(p[2]));
    p += 3;
    return unit;
  }
  return *p++;
}

}  // namespace

const Ascii::CharacterClass& URLUnreservedCharacters() {
  static const Ascii::CharacterClass set = WithCharacters(LettersAndDigits(), "-._~");
  return set;
}

const Ascii::CharacterClass& URLSubDelimiterCharacters() {
  static const Ascii::CharacterClass set = Ascii::CharacterClass::Of("!$&'()*+,;=");
  return set;
}

const Ascii::CharacterClass& URLGenDelimiterCharacters() {
  static const Ascii::CharacterClass set = Ascii::CharacterClass::Of(":/?#[]@");
  return set;
}

const Ascii::CharacterClass& URLReservedCharacters() {
  static const Ascii::CharacterClass set =
      WithCharacters(URLSubDelimiterCharacters(), ":/?#[]@");
  return set;
}

const Ascii::CharacterClass& URLPathSegmentCharacters() {
  static const Ascii::CharacterClass set =
      WithCharacters(LettersAndDigits(), "!$%&'()*+,-.:;=@_~");
  return set;
}

const Ascii::CharacterClass& URLPathSegmentNoColonCharacters() {
  static const Ascii::CharacterClass set = WithoutCharacters(URLPathSegmentCharacters(), ":");
  return set;
}

const Ascii::CharacterClass& URLQueryCharacters() {
  static const Ascii::CharacterClass set = WithCharacters(URLPathSegmentCharacters(), "/?");
  return set;
}

const Ascii::CharacterClass& URLFragmentCharacters() {
  static const Ascii::CharacterClass set = WithCharacters(URLPathSegmentCharacters(), "/?");
  return set;
}

const Ascii::CharacterClass& URLUserInfoCharacters() {
  // '@' must be escaped here because URLInfo takes the last '@' of an authority as the end of the
  // user info; ':' may stay.
  static const Ascii::CharacterClass set = WithoutCharacters(URLPathSegmentCharacters(), "@");
  return set;
}

const Ascii::CharacterClass& URLRegNameCharacters() {
  static const Ascii::CharacterClass set = WithoutCharacters(URLPathSegmentCharacters(), ":@");
  return set;
}

const Ascii::CharacterClass& URLPrintableCharacters() {
  static const Ascii::CharacterClass set = Ascii::PrintableSet.Without('%');
  return set;
}

const Ascii::CharacterClass& URLQueryValueCharacters() {
  // Because the base already lacks '%', a literal "%41" is written as "%2541", and one decoding
  // gives back "%41".
  static const Ascii::CharacterClass set = WithoutCharacters(URLPrintableCharacters(), " &;#+");
  return set;
}

bool IsURLEncodedWith(UStringRef<UTF8> text, const Ascii::CharacterClass& set) {
  for (const std::uint8_t* p = text.Begin(); p < text.End(); ++p) {
    // '%' is tested apart from the set because some sets, such as the printable one, leave it out.
    if (*p != '%' && !set.Contains(*p)) return false;
  }
  return true;
}

void URLDecodeInto(UStringRef<UTF8> text, ByteCursor& output) {
  if (text.IsEmpty()) return;
  URLDecoder decoder;
  ByteCursor input = ByteCursor::Input(text.Begin(), text.End());
  decoder.Filter(input, output);
  if (!decoder.CanEnd() && output.current < output.end) decoder.Finish(output);
}

CopiedUString<UTF8> URLDecode(UStringRef<UTF8> text) {
  // An escape shrinks three bytes to one, so the text's own length is enough room: "a%20b"
  // reserves 5 bytes and SetEnd then cuts the result to 3.
  AutoUString<UTF8> decoded(AutoUString<UTF8>::SizedTag{}, text.Length(), text.Length());
  ByteCursor output(decoded.Data(), decoded.Data() + text.Length());
  URLDecodeInto(text, output);
  decoded.SetEnd(output.current);
  return CopiedUString<UTF8>(std::move(decoded));
}

CopiedUString<UTF8> URLDecodeAsText(UStringRef<UTF8> text, UStringRef<UTF8> charset_name) {
  if (text.IsEmpty()) return CopiedUString<UTF8>();
  const CopiedUString<UTF8> bytes = URLDecode(text);
  // Bytes that are not valid in the set fail the conversion: a decoded value
  // is either converted whole or refused, never patched.
  ICUConverter converter(charset_name, InvalidCharacterAction::Stop, true);
  CopiedUString<UTF8> converted;
  const CharacterSetResult result = converter.ToUTF8(bytes.Begin(), bytes.End(), converted);
  if (result.code > 0) throw result;
  return converted;
}

// Walks both texts in step and stops at the first differing unit; a text that runs out first sorts
// lower. Raw lengths are no shortcut, since "%41" and "A" are equal. Only one level is decoded:
// "%2541" starts with the unit '%' (37) and so sorts before "%41", which is 'A' (65).
int CompareURLDecoded(UStringRef<UTF8> a, UStringRef<UTF8> b) {
  const std::uint8_t* p = a.Begin();
  const std::uint8_t* q = b.Begin();
  const std::uint8_t* const p_end = a.End();
  const std::uint8_t* const q_end = b.End();
  while (p < p_end) {
    if (q >= q_end) return 1;
    const std::uint8_t x = NextDecodedUnit(p, p_end);
    const std::uint8_t y = NextDecodedUnit(q, q_end);
    if (x != y) return x < y ? -1 : 1;
  }
  return q < q_end ? -1 : 0;
}

bool URLEncodedEquals(UStringRef<UTF8> a, UStringRef<UTF8> b) { return CompareURLDecoded(a, b) == 0; }

URLPathRef::URLPathRef(const std::uint8_t* begin, const std::uint8_t* end) : begin_(begin), end_(end) {
  // A throw here leaves no object behind, so Text() holds only ASCII as long as the borrowed bytes
  // stay unchanged.
  for (const std::uint8_t* p = begin; p < end; ++p) {
    if (*p >= 0x80) throw URLPathNonAscii();
  }
}

URLEncodedDataRef::URLEncodedDataRef(const std::uint8_t* begin, const std::uint8_t* end)
    : begin_(begin), end_(end) {
  for (const std::uint8_t* p = begin; p < end; ++p) {
    if (*p >= 0x80) throw URLEncodedDataNonAscii();
  }
}
