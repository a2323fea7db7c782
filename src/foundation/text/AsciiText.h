#pragma once
// ASCII classes, ASCII case mapping, hexadecimal digits and plain byte-range
// utilities.
//
// Protocol text (HTTP header names, URL parts, MIME tokens, setting names,
// digests) is ASCII inside byte ranges that are otherwise UTF-8. Nothing here
// knows Unicode: bytes 0x80 to 0xFF belong to no class except NonGraphicSet and
// NonAsciiSet, are never white space and are never changed by case mapping.
//
// Example:
//   Ascii::EqualIgnoringCase(MakeRef("Content-Length"), MakeRef("content-length"))  // true
//   TrimAsciiWhitespace(MakeRef("  x \r\n"))                                          // "x"
//   SplitRange(MakeRef("a,,b"), MakeRef(","), false, true)                            // a, "", b
//
// Ranges returned by the trimming, search and split routines point into the
// caller's text and live as long as it does.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/text/CharacterClass.h"
#include "foundation/text/UStringRef.h"

struct ByteCursor;  // foundation/streams/ByteStreams.h

namespace Ascii {

// The named classes. They are constants, built at compile time, so they exist
// before any thread runs and are only ever read.
inline constexpr CharacterClass WhitespaceSet = CharacterClass::Of("\t\n\r ");  // not VT, FF
inline constexpr CharacterClass BlankSet = CharacterClass::Of("\t ");
inline constexpr CharacterClass DigitSet = CharacterClass::Range('0', '9');
inline constexpr CharacterClass HexDigitSet =
    CharacterClass::Range('0', '9').IncludeRange('A', 'F').IncludeRange('a', 'f');
inline constexpr CharacterClass LetterSet = CharacterClass::Range('A', 'Z').IncludeRange('a', 'z');
inline constexpr CharacterClass LetterOrDigitSet = Union(LetterSet, DigitSet);
inline constexpr CharacterClass IdentifierStartSet = LetterSet.With('_');
inline constexpr CharacterClass IdentifierSet = LetterOrDigitSet.With('_');
inline constexpr CharacterClass LowerCaseSet = CharacterClass::Range('a', 'z');
inline constexpr CharacterClass UpperCaseSet = CharacterClass::Range('A', 'Z');
inline constexpr CharacterClass PunctuationSet =
    CharacterClass::Range(33, 47).IncludeRange(58, 64).IncludeRange(91, 96).IncludeRange(123, 126);
inline constexpr CharacterClass GraphicSet = CharacterClass::Range('!', '~');
inline constexpr CharacterClass PrintableSet = CharacterClass::Range(' ', '~');
inline constexpr CharacterClass ControlSet = CharacterClass::Range(0, 31).Include(127);
inline constexpr CharacterClass NonGraphicSet = Complemented(GraphicSet);
inline constexpr CharacterClass AsciiSet = CharacterClass::Range(0, 127);
inline constexpr CharacterClass NonAsciiSet = CharacterClass::Range(128, 255);

namespace internal {
constexpr std::array<std::uint8_t, 256> MakeCaseTable(std::uint8_t from, std::uint8_t to) {
  std::array<std::uint8_t, 256> t{};
  for (unsigned c = 0; c < 256; ++c) t[c] = static_cast<std::uint8_t>(c);
  for (unsigned i = 0; i < 26; ++i) t[from + i] = static_cast<std::uint8_t>(to + i);
  return t;
}
}  // namespace internal

// LowerCaseTable maps 'A'-'Z' to 'a'-'z', UpperCaseTable the reverse; every
// other byte maps to itself.
inline constexpr std::array<std::uint8_t, 256> LowerCaseTable = internal::MakeCaseTable('A', 'a');
inline constexpr std::array<std::uint8_t, 256> UpperCaseTable = internal::MakeCaseTable('a', 'A');

// Copies mapped bytes from input to output while both have room, advancing
// both cursors (the work of the case-folding DataFilters).
void LowerCaseCopy(ByteCursor& input, ByteCursor& output);
void UpperCaseCopy(ByteCursor& input, ByteCursor& output);

// Writes the mapped input to the start of [outBegin, outEnd) and returns the
// end of what was written. When the area is shorter than the input, the bytes
// that fit are written and DataOverflow (foundation/streams/ByteStreams.h) is thrown.
std::uint8_t* ToLowerCaseInto(UStringRef<UTF8> input, std::uint8_t* outBegin, std::uint8_t* outEnd);
std::uint8_t* ToUpperCaseInto(UStringRef<UTF8> input, std::uint8_t* outBegin, std::uint8_t* outEnd);

// Case mapping into a std::string.
std::string ToLowerStdString(UStringRef<UTF8> text);
std::string ToUpperStdString(UStringRef<UTF8> text);

// True when lowering (raising) would change no byte; true for an empty range.
bool IsLowerCase(UStringRef<UTF8> text);
bool IsUpperCase(UStringRef<UTF8> text);

// Equal lengths and equal bytes after lowering both.
bool EqualIgnoringCase(UStringRef<UTF8> a, UStringRef<UTF8> b);
// Three-way, on lowered unsigned bytes: at the first difference, first minus
// second; otherwise -1 / 0 / 1 as `a` is shorter than, as long as or longer
// than `b`. So "ab" vs "AB" is 0, "a" vs "b" is -1 and "ab" vs "a" is 1.
int CompareIgnoringCase(UStringRef<UTF8> a, UStringRef<UTF8> b);

}  // namespace Ascii

// Value of a hexadecimal digit of either case. It does not check its input:
// test with Ascii::HexDigitSet first.
constexpr unsigned HexDigitValue(std::uint8_t c) {
  return c < '9' + 1 ? static_cast<unsigned>(c) - '0' : static_cast<unsigned>(c | 0x20) - 'a' + 10;
}
// The lower-case hexadecimal digit of a value 0 to 15.
constexpr char HexDigitForNibble(unsigned v) {
  return static_cast<char>(v < 10 ? '0' + v : 'a' + v - 10);
}

// Three-way comparison reading both ranges backwards from their ends: the
// difference of the first differing bytes, else -1 / 0 / 1 by length.
int CompareFromEnd(UStringRef<UTF8> a, UStringRef<UTF8> b);

// Offset of the first occurrence of `byte`, or UStringRef<UTF8>::NotFound.
std::uint64_t IndexOfByte(UStringRef<UTF8> text, std::uint8_t byte);
// Pointer to the first occurrence of `byte` in [begin, end), or `end`.
const std::uint8_t* FindByte(const std::uint8_t* begin, const std::uint8_t* end, std::uint8_t byte);

// Pointer to the first occurrence of a non-empty pattern in the text, or the
// text's end (also for an empty pattern).
const std::uint8_t* FindRange(UStringRef<UTF8> text, UStringRef<UTF8> pattern);
// True for an empty pattern (even in an empty text); else whether FindRange finds it.
bool ContainsRange(UStringRef<UTF8> text, UStringRef<UTF8> pattern);
// Offset of the first occurrence, or NotFound when the pattern is empty, longer
// than the text, or absent. Note the difference from ContainsRange for an
// empty pattern; callers rely on both.
std::uint64_t IndexOfRange(UStringRef<UTF8> text, UStringRef<UTF8> pattern);
// Offsets of all non-overlapping occurrences, left to right ("aa" in "aaaa"
// gives 0 and 2); empty for an empty pattern or a text shorter than it.
std::vector<std::uint64_t> FindAllOccurrences(UStringRef<UTF8> text, UStringRef<UTF8> pattern);

// The sub-range without leading and trailing Ascii::WhitespaceSet bytes; an
// all-white range gives the empty range at the input's end.
UStringRef<UTF8> TrimAsciiWhitespace(UStringRef<UTF8> text);
UStringRef<UTF8> TrimLeadingAsciiWhitespace(UStringRef<UTF8> text);

// Splits `text` at every occurrence of `separator`. Pieces are trimmed when
// `trim` is set and empty pieces kept only when `keepEmpty` is set. An empty
// separator, or a text shorter than it, gives the one (trimmed) text as its
// only piece, even when that is empty and empty pieces are not kept.
std::vector<UStringRef<UTF8>> SplitRange(UStringRef<UTF8> text, UStringRef<UTF8> separator, bool trim,
                                         bool keepEmpty);

// Copies as many bytes as both allow from the start of `source` to `destBegin`;
// returns the part of `source` that did not fit.
UStringRef<UTF8> CopyRangeInto(UStringRef<UTF8> source, std::uint8_t* destBegin, std::uint8_t* destEnd);

// A std::string of the bytes; a null begin or an end before the begin gives "".
std::string MakeStdString(const std::uint8_t* begin, const std::uint8_t* end);
inline std::string MakeStdString(UStringRef<UTF8> text) { return MakeStdString(text.Begin(), text.End()); }
