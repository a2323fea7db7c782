#pragma once
// Algorithms over texts: find, trim, split, replace, join, concatenate, fold
// lines, pick the first number. They count in code units and behave the same
// for every encoding; ranges they return point into their input and live as
// long as it does. Absent patterns and separators are results, never errors.
//
//   auto pieces = SplitUString(MakeRef("a, b,,c"), MakeRef(","), true, false);
//   // pieces: "a", "b", "c"
//   CopiedUString<UTF8> joined = Join(pieces, MakeRef("+"));   // "a+b+c"
//
// Provided for UTF8, UTF16, UTF32 and Local8Bit (SplitAtFirst, Concatenate
// and FlattenLines not for Local8Bit). Raw bytes (Binary8Bit) are searched,
// split and joined like any text but refuse white-space trimming, which has
// no meaning for them: TrimWhitespace, and SplitUString with trimming, throw
// BinaryManipulationNotSupported.
#include <cstdint>
#include <utility>
#include <vector>

#include "foundation/text/UString.h"

// The first occurrence of pattern in text, or text's end when there is none
// or either is empty. A scan for the pattern's first unit, then a compare.
template <class E>
const CodeUnit<E>* Find(UStringRef<E> text, UStringRef<E> pattern);

// True for an empty pattern (even in an empty text); false for an empty text.
template <class E>
bool ContainsText(UStringRef<E> text, UStringRef<E> pattern);

// The text without leading and trailing ASCII white space: tab, LF, CR and
// space only (not vertical tab, form feed or any unit above 127). An all-white
// text gives the empty range at the input's end.
template <class E>
UStringRef<E> TrimWhitespace(UStringRef<E> text);

// The pieces between the occurrences of separator, left to right; n
// separators give n + 1 pieces before empty ones are dropped (kept with
// keepEmpty). trim applies TrimWhitespace to each piece first. An empty
// separator never matches, so the whole text is one piece.
//   SplitUString("a,,b,", ",", false, true)  -> "a", "", "b", ""
//   SplitUString("a,,b,", ",", false, false) -> "a", "b"
template <class E>
std::vector<UStringRef<E>> SplitUString(UStringRef<E> text, UStringRef<E> separator, bool trim, bool keepEmpty);

// Head and tail around the first occurrence of separator; both null ranges
// when it does not occur (or either text is empty).
template <class E>
std::pair<UStringRef<E>, UStringRef<E>> SplitAtFirst(UStringRef<E> text, UStringRef<E> separator);

// Every non-overlapping occurrence of pattern, left to right, replaced; the
// replacement is never searched again. An empty pattern gives a copy.
template <class E>
[[nodiscard]] CopiedUString<E> ReplaceAll(UStringRef<E> text, UStringRef<E> pattern, UStringRef<E> replacement);

namespace UString {
// A followed by B, built with one allocation at most.
template <class E>
[[nodiscard]] CopiedUString<E> Concatenate(UStringRef<E> a, UStringRef<E> b);
}  // namespace UString

// The text with every line break (CR LF, CR or LF) replaced by one space.
template <class E>
[[nodiscard]] CopiedUString<E> FlattenLines(UStringRef<E> text);

// The items in container order (a set's ascending order) with separator
// between them; the exact length is reserved first. Items are ranges or owned
// texts of the separator's encoding.
template <class Container, class E>
[[nodiscard]] CopiedUString<E> Join(const Container& items, UStringRef<E> separator) {
  if (items.empty()) return CopiedUString<E>();
  std::uint64_t total = 0;
  std::uint64_t count = 0;
  for (const auto& item : items) {
    total += UStringRef<E>(item).Length();
    ++count;
  }
  total += (count - 1) * separator.Length();
  AutoUString<E> out(typename AutoUString<E>::SizedTag{}, 0, total);
  bool first = true;
  for (const auto& item : items) {
    if (!first) out.AppendText(separator);
    out.AppendText(UStringRef<E>(item));
    first = false;
  }
  return CopiedUString<E>(std::move(out));
}

// The value of the first run of ASCII digits in the text; 0 when there is
// none or when the run does not fit the result.
//   FirstNumberInText("size=12,7") -> 12
std::uint32_t FirstNumberInText(UStringRef<UTF8> text);
std::uint32_t FirstNumberInText(const char* text);  // null is the empty text
std::uint64_t FirstNumberInText64(UStringRef<UTF8> text);
std::uint64_t FirstNumberInText64(const char* text);

// The vector holds exactly the text's bytes (its storage is kept).
void AssignTextToBytes(std::vector<std::uint8_t>& bytes, UStringRef<UTF8> text);
// The text's bytes are added at the end of the vector.
void AppendTextToBytes(std::vector<std::uint8_t>& bytes, UStringRef<UTF8> text);

// Raw bytes refuse trimming (defined with the raw-byte text operations).
template <>
UStringRef<Binary8Bit> TrimWhitespace(UStringRef<Binary8Bit> text);
