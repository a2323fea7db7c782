/*
 * Table-driven ASCII case mapping, and searching, trimming, splitting and copying of byte ranges.
 * The case functions are thin wrappers that pass the lower or upper table to a few shared helpers,
 * so both directions behave alike. The searches build on one another: the byte scan finds
 * candidates for the pattern search, which the offset, containment and find-all functions call,
 * and splitting walks the offsets that find-all returns. Nothing here keeps state between calls.
 */
#include "foundation/text/AsciiText.h"

#include <cstring>

#include "foundation/streams/ByteStreams.h"

namespace Ascii {

namespace {
std::string MapToStdString(UStringRef<UTF8> text, const std::array<std::uint8_t, 256>& table) {
  std::string out(text.Length(), '\0');
  const std::uint8_t* p = text.Begin();
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<char>(table[p[i]]);
  return out;
}

// The smaller of the two remainders bounds the loop, so neither cursor passes its end. Both are
// references: input that did not fit stays in front of the caller's cursor for a later call with
// fresh output.
void MapCopy(ByteCursor& input, ByteCursor& output, const std::array<std::uint8_t, 256>& table) {
  std::uint64_t n = input.Remaining() < output.Remaining() ? input.Remaining() : output.Remaining();
  for (; n; --n) *output.current++ = table[*input.current++];
}

std::uint8_t* MapInto(UStringRef<UTF8> input, std::uint8_t* outBegin, std::uint8_t* outEnd,
                      const std::array<std::uint8_t, 256>& table) {
  // A reversed or empty output area counts as no room, instead of turning a negative difference
  // into a huge unsigned one.
  const std::uint64_t room = outBegin < outEnd ? static_cast<std::uint64_t>(outEnd - outBegin) : 0;
  const std::uint64_t n = input.Length();
  const std::uint64_t fit = n < room ? n : room;
  const std::uint8_t* p = input.Begin();
  for (std::uint64_t i = 0; i < fit; ++i) outBegin[i] = table[p[i]];
  // Thrown only after the copy, so the caller finds the first bytes already mapped in its area.
  if (fit < n) throw DataOverflow();
  return outBegin + fit;
}

// A byte passes when the table maps it to itself. Digits, punctuation and bytes from 0x80 up
// therefore pass with either table, and "a1" counts as lower case while "1" counts as both.
bool Unchanged(UStringRef<UTF8> text, const std::array<std::uint8_t, 256>& table) {
  for (const std::uint8_t* p = text.Begin(); p < text.End(); ++p) {
    if (table[*p] != *p) return false;
  }
  return true;
}
}  // namespace

void LowerCaseCopy(ByteCursor& input, ByteCursor& output) { MapCopy(input, output, LowerCaseTable); }
void UpperCaseCopy(ByteCursor& input, ByteCursor& output) { MapCopy(input, output, UpperCaseTable); }

std::uint8_t* ToLowerCaseInto(UStringRef<UTF8> input, std::uint8_t* outBegin, std::uint8_t* outEnd) {
  return MapInto(input, outBegin, outEnd, LowerCaseTable);
}
std::uint8_t* ToUpperCaseInto(UStringRef<UTF8> input, std::uint8_t* outBegin, std::uint8_t* outEnd) {
  return MapInto(input, outBegin, outEnd, UpperCaseTable);
}

std::string ToLowerStdString(UStringRef<UTF8> text) { return MapToStdString(text, LowerCaseTable); }
std::string ToUpperStdString(UStringRef<UTF8> text) { return MapToStdString(text, UpperCaseTable); }

bool IsLowerCase(UStringRef<UTF8> text) { return Unchanged(text, LowerCaseTable); }
bool IsUpperCase(UStringRef<UTF8> text) { return Unchanged(text, UpperCaseTable); }

bool EqualIgnoringCase(UStringRef<UTF8> a, UStringRef<UTF8> b) {
  const std::uint64_t n = a.Length();
  // Case mapping is byte for byte and never changes a length, so unequal lengths settle the answer
  // without reading the text.
  if (n != b.Length()) return false;
  const std::uint8_t* x = a.Begin();
  const std::uint8_t* y = b.Begin();
  for (std::uint64_t i = 0; i < n; ++i) {
    if (LowerCaseTable[x[i]] != LowerCaseTable[y[i]]) return false;
  }
  return true;
}

int CompareIgnoringCase(UStringRef<UTF8> a, UStringRef<UTF8> b) {
  const std::uint64_t n = a.Length(), m = b.Length();
  const std::uint64_t common = n < m ? n : m;
  const std::uint8_t* x = a.Begin();
  const std::uint8_t* y = b.Begin();
  for (std::uint64_t i = 0; i < common; ++i) {
    // Widening to int keeps the sign of the difference: "a" against "B" compares 97 with 98 and
    // gives -1.
    const int d = int{LowerCaseTable[x[i]]} - int{LowerCaseTable[y[i]]};
    if (d != 0) return d;
  }
  return n < m ? -1 : (n > m ? 1 : 0);
}

}  // namespace Ascii

int CompareFromEnd(UStringRef<UTF8> a, UStringRef<UTF8> b) {
  const std::uint64_t n = a.Length(), m = b.Length();
  const std::uint64_t common = n < m ? n : m;
  const std::uint8_t* x = a.End();
  const std::uint8_t* y = b.End();
  // The index starts at 1 because End is one past the last byte. For "xab" and "cb" the final
  // bytes match, then 'a' minus 'c' gives -2.
  for (std::uint64_t i = 1; i <= common; ++i) {
    const int d = int{x[-static_cast<std::ptrdiff_t>(i)]} - int{y[-static_cast<std::ptrdiff_t>(i)]};
    if (d != 0) return d;
  }
  return n < m ? -1 : (n > m ? 1 : 0);
}

const std::uint8_t* FindByte(const std::uint8_t* begin, const std::uint8_t* end, std::uint8_t byte) {
  if (!(begin < end)) return end;
  const std::uint8_t* p = begin;
  // Four bytes per step while four remain: the common case is a short scan
  // for a separator, where the loop overhead dominates.
  for (; end - p >= 4; p += 4) {
    if (p[0] == byte) return p;
    if (p[1] == byte) return p + 1;
    if (p[2] == byte) return p + 2;
    if (p[3] == byte) return p + 3;
  }
  // At most three bytes are left for this loop.
  for (; p < end; ++p) {
    if (*p == byte) return p;
  }
  return end;
}

std::uint64_t IndexOfByte(UStringRef<UTF8> text, std::uint8_t byte) {
  if (text.IsEmpty()) return UStringRef<UTF8>::NotFound;
  const std::uint8_t* hit = FindByte(text.Begin(), text.End(), byte);
  return hit == text.End() ? UStringRef<UTF8>::NotFound : static_cast<std::uint64_t>(hit - text.Begin());
}

// Looks for the pattern's first byte and then compares the rest at each hit. After a failed
// comparison the search resumes one byte later, so overlapping starts are tried: "aab" in "aaab"
// fails at offset 0 and matches at offset 1.
const std::uint8_t* FindRange(UStringRef<UTF8> text, UStringRef<UTF8> pattern) {
  const std::uint8_t* end = text.End();
  const std::uint64_t k = pattern.Length();
  if (k == 0 || text.IsEmpty()) return end;
  const std::uint8_t first = pattern.First();
  if (k == 1) return FindByte(text.Begin(), end, first);
  const std::uint8_t* rest = pattern.Begin() + 1;
  for (const std::uint8_t* p = text.Begin();; ++p) {
    p = FindByte(p, end, first);
    if (p == end) return end;
    // The pattern would run past the text's end: no later hit can fit either.
    if (static_cast<std::uint64_t>(end - p) < k) return end;
    // The first byte has already matched, so only the other k - 1 are compared; the length check
    // above keeps this read inside the text.
    if (std::memcmp(p + 1, rest, k - 1) == 0) return p;
  }
}

bool ContainsRange(UStringRef<UTF8> text, UStringRef<UTF8> pattern) {
  if (pattern.IsEmpty()) return true;
  if (text.IsEmpty()) return false;
  return FindRange(text, pattern) != text.End();
}

std::uint64_t IndexOfRange(UStringRef<UTF8> text, UStringRef<UTF8> pattern) {
  // The length test also covers an empty text, since the pattern has at least one byte by then.
  if (pattern.IsEmpty() || text.Length() < pattern.Length()) return UStringRef<UTF8>::NotFound;
  const std::uint8_t* hit = FindRange(text, pattern);
  return hit == text.End() ? UStringRef<UTF8>::NotFound : static_cast<std::uint64_t>(hit - text.Begin());
}

std::vector<std::uint64_t> FindAllOccurrences(UStringRef<UTF8> text, UStringRef<UTF8> pattern) {
  std::vector<std::uint64_t> offsets;
  const std::uint64_t k = pattern.Length();
  if (k == 0 || text.Length() < k) return offsets;
  const std::uint8_t* cursor = text.Begin();
  const std::uint8_t* end = text.End();
  // A hit always leaves room for the whole pattern, so the cursor never passes the end and the
  // difference stays non-negative.
  while (static_cast<std::uint64_t>(end - cursor) >= k) {
    const std::uint8_t* hit = FindRange(UStringRef<UTF8>(cursor, end), pattern);
    if (hit == end) break;
    offsets.push_back(static_cast<std::uint64_t>(hit - text.Begin()));
    // Skipping the whole match is what keeps the occurrences from overlapping.
    cursor = hit + k;
  }
  return offsets;
}

UStringRef<UTF8> TrimLeadingAsciiWhitespace(UStringRef<UTF8> text) {
  const std::uint8_t* b = text.Begin();
  const std::uint8_t* e = text.End();
  // An empty range comes back with its own pointers unchanged.
  if (!(b < e)) return text;
  while (b < e && Ascii::WhitespaceSet.Contains(*b)) ++b;
  return UStringRef<UTF8>(b, e);
}

UStringRef<UTF8> TrimAsciiWhitespace(UStringRef<UTF8> text) {
  const std::uint8_t* b = text.Begin();
  const std::uint8_t* e = text.End();
  if (!(b < e)) return text;
  while (b < e && Ascii::WhitespaceSet.Contains(*b)) ++b;
  if (b == e) return UStringRef<UTF8>(e, e);
  while (e > b && Ascii::WhitespaceSet.Contains(e[-1])) --e;
  return UStringRef<UTF8>(b, e);
}

std::vector<UStringRef<UTF8>> SplitRange(UStringRef<UTF8> text, UStringRef<UTF8> separator, bool trim,
                                         bool keepEmpty) {
  std::vector<UStringRef<UTF8>> pieces;
  // Trimming comes before the emptiness tests below, so a piece of only white space is dropped
  // when trimming is on and empty pieces are not kept.
  auto shaped = [trim](UStringRef<UTF8> piece) { return trim ? TrimAsciiWhitespace(piece) : piece; };
  if (separator.IsEmpty() || text.Length() < separator.Length()) {
    pieces.push_back(shaped(text));
    return pieces;
  }
  const std::uint8_t* cursor = text.Begin();
  // For "a,,b" split at "," the offsets are 1 and 2: the loop yields "a" and an empty piece, and
  // the cursor ends at 3, leaving "b" for the code after it.
  for (std::uint64_t offset : FindAllOccurrences(text, separator)) {
    const std::uint8_t* hit = text.Begin() + offset;
    UStringRef<UTF8> piece = shaped(UStringRef<UTF8>(cursor, hit));
    if (!piece.IsEmpty() || keepEmpty) pieces.push_back(piece);
    cursor = hit + separator.Length();
  }
  // The text after the last separator, or the whole text when none was found; it is empty when the
  // text ends with a separator.
  UStringRef<UTF8> last = shaped(UStringRef<UTF8>(cursor, text.End()));
  if (!last.IsEmpty() || keepEmpty) pieces.push_back(last);
  return pieces;
}

UStringRef<UTF8> CopyRangeInto(UStringRef<UTF8> source, std::uint8_t* destBegin, std::uint8_t* destEnd) {
  const std::uint64_t room = destBegin < destEnd ? static_cast<std::uint64_t>(destEnd - destBegin) : 0;
  const std::uint64_t n = source.Length() < room ? source.Length() : room;
  // memmove permits source and destination to overlap, and the test keeps null pointers of empty
  // ranges away from it.
  if (n) std::memmove(destBegin, source.Begin(), n);
  return UStringRef<UTF8>(source.Begin() + n, source.End());
}

std::string MakeStdString(const std::uint8_t* begin, const std::uint8_t* end) {
  if (begin == nullptr || !(begin < end)) return std::string();
  return std::string(reinterpret_cast<const char*>(begin), static_cast<std::size_t>(end - begin));
}
