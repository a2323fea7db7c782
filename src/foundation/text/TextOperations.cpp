#include "foundation/text/TextOperations.h"

#include <cstring>
#include <string>

#include "foundation/streams/LineFraming.h"
#include "foundation/numbers/Numerals.h"
#include "foundation/text/RawByteText.h"
#include "foundation/text/TextReceivers.h"
#include "foundation/text/Transcoders.h"

namespace {

template <class U>
inline const U* FindUnit(const U* p, const U* end, U u) {
  if constexpr (sizeof(U) == 1) {
    if (!(p < end)) return end;
    const void* hit = std::memchr(p, u, static_cast<std::size_t>(end - p));
    return hit ? static_cast<const U*>(hit) : end;
  } else {
    for (; p + 4 <= end; p += 4) {
      if (p[0] == u) return p;
      if (p[1] == u) return p + 1;
      if (p[2] == u) return p + 2;
      if (p[3] == u) return p + 3;
    }
    for (; p < end; ++p) {
      if (*p == u) return p;
    }
    return end;
  }
}

template <class U>
inline bool IsAsciiWhite(U u) {
  return u == 9 || u == 10 || u == 13 || u == 32;
}

}  // namespace

template <class E>
const CodeUnit<E>* Find(UStringRef<E> text, UStringRef<E> pattern) {
  using U = CodeUnit<E>;
  const U* end = text.End();
  if (text.IsEmpty() || pattern.IsEmpty()) return end;
  const U first = pattern.First();
  const std::uint64_t n = pattern.Length();
  const U* p = text.Begin();
  for (;;) {
    p = FindUnit(p, end, first);
    if (p == end) return end;
    if (n == 1) return p;
    // The rest of the pattern must fit before the text's end.
    if (static_cast<std::uint64_t>(end - p) < n) return end;
    if (std::equal(pattern.Begin() + 1, pattern.End(), p + 1)) return p;
    ++p;
  }
}

template <class E>
bool ContainsText(UStringRef<E> text, UStringRef<E> pattern) {
  if (pattern.IsEmpty()) return true;
  if (text.IsEmpty()) return false;
  return Find(text, pattern) != text.End();
}

template <class E>
UStringRef<E> TrimWhitespace(UStringRef<E> text) {
  using U = CodeUnit<E>;
  const U* b = text.Begin();
  const U* e = text.End();
  if (!(b < e)) return text;
  while (b < e && IsAsciiWhite(*b)) ++b;
  if (b == e) return UStringRef<E>(e, e);
  while (IsAsciiWhite(e[-1])) --e;
  return UStringRef<E>(b, e);
}

template <class E>
std::vector<UStringRef<E>> SplitUString(UStringRef<E> text, UStringRef<E> separator, bool trim, bool keepEmpty) {
  using U = CodeUnit<E>;
  std::vector<UStringRef<E>> pieces;
  const U* cursor = text.Begin();
  const U* const end = text.End();
  for (;;) {
    const U* hit = Find(UStringRef<E>(cursor, end), separator);
    UStringRef<E> piece(cursor, hit);
    if (trim) piece = TrimWhitespace(piece);
    if (!piece.IsEmpty() || keepEmpty) pieces.push_back(piece);
    if (hit == end) break;
    cursor = hit + separator.Length();
  }
  return pieces;
}

template <class E>
std::pair<UStringRef<E>, UStringRef<E>> SplitAtFirst(UStringRef<E> text, UStringRef<E> separator) {
  const CodeUnit<E>* hit = Find(text, separator);
  if (hit == text.End()) return {UStringRef<E>(), UStringRef<E>()};
  return {UStringRef<E>(text.Begin(), hit), UStringRef<E>(hit + separator.Length(), text.End())};
}

template <class E>
CopiedUString<E> ReplaceAll(UStringRef<E> text, UStringRef<E> pattern, UStringRef<E> replacement) {
  using U = CodeUnit<E>;
  if (pattern.IsEmpty() || text.IsEmpty()) return CopiedUString<E>(text);
  AutoUString<E> out(typename AutoUString<E>::SizedTag{}, 0, 256);
  const U* cursor = text.Begin();
  const U* const end = text.End();
  for (;;) {
    const U* hit = Find(UStringRef<E>(cursor, end), pattern);
    out.AppendText(UStringRef<E>(cursor, hit));
    if (hit == end) break;
    out.AppendText(replacement);
    cursor = hit + pattern.Length();
  }
  return CopiedUString<E>(std::move(out));
}

namespace UString {
template <class E>
CopiedUString<E> Concatenate(UStringRef<E> a, UStringRef<E> b) {
  AutoUString<E> out(typename AutoUString<E>::SizedTag{}, 0, a.Length() + b.Length());
  out.AppendText(a);
  out.AppendText(b);
  return CopiedUString<E>(std::move(out));
}
}  // namespace UString

namespace {

CopiedUString<UTF8> FlattenUTF8(UStringRef<UTF8> text) {
  CopiedUString<UTF8> result;
  UStringReceiver<CopiedUString<UTF8>> collected(result);
  TextEncodingDataLabeller<UTF8> bytes(collected);
  LineFlattener flattener(SpaceText.Begin(), SpaceText.End(), bytes);
  LineMaker lines(flattener);
  lines.ReceiveAll(text.Begin(), text.End());
  return result;
}

// Converts a whole text through a transcoder into a builder of the given size.
template <class To, class From>
CopiedUString<To> Convert(UStringRef<From> text, std::uint64_t sizeHint) {
  UStringBuilder<To> out(sizeHint);
  StreamTranscoder<To, From> transcoder(out);
  transcoder.Begin(From{});
  transcoder.ReceiveText(text.Begin(), text.End());
  transcoder.End();
  return out.TakeText();
}

}  // namespace

template <class E>
CopiedUString<E> FlattenLines(UStringRef<E> text) {
  if constexpr (std::is_same_v<E, UTF8>) {
    return FlattenUTF8(text);
  } else {
    // Line breaks are ASCII, so the flattened text converts back unit for unit.
    CopiedUString<UTF8> utf8 = Convert<UTF8, E>(text, 4 * text.Length());
    CopiedUString<UTF8> flat = FlattenUTF8(utf8.Ref());
    return Convert<E, UTF8>(flat.Ref(), flat.Length());
  }
}

namespace {

template <class T>
T FirstNumber(UStringRef<UTF8> text) {
  const std::uint8_t* p = text.Begin();
  const std::uint8_t* end = text.End();
  while (p < end && !(*p >= '0' && *p <= '9')) ++p;
  if (p == end) return 0;
  const std::uint8_t* q = p;
  while (q < end && *q >= '0' && *q <= '9') ++q;
  // A run too long for the result gives the default, 0.
  if constexpr (sizeof(T) == 4) {
    return NumeralToUInt32OrDefault(UStringRef<UTF8>(p, q), 0);
  } else {
    return NumeralToUInt64OrDefault(UStringRef<UTF8>(p, q), 0);
  }
}

UStringRef<UTF8> FromCString(const char* text) {
  if (text == nullptr) return UStringRef<UTF8>();
  return MakeRef(std::string_view(text));
}

}  // namespace

std::uint32_t FirstNumberInText(UStringRef<UTF8> text) { return FirstNumber<std::uint32_t>(text); }
std::uint32_t FirstNumberInText(const char* text) { return FirstNumber<std::uint32_t>(FromCString(text)); }
std::uint64_t FirstNumberInText64(UStringRef<UTF8> text) { return FirstNumber<std::uint64_t>(text); }
std::uint64_t FirstNumberInText64(const char* text) { return FirstNumber<std::uint64_t>(FromCString(text)); }

void AssignTextToBytes(std::vector<std::uint8_t>& bytes, UStringRef<UTF8> text) {
  bytes.clear();
  AppendTextToBytes(bytes, text);
}

void AppendTextToBytes(std::vector<std::uint8_t>& bytes, UStringRef<UTF8> text) {
  if (!text.IsEmpty()) bytes.insert(bytes.end(), text.Begin(), text.End());
}

#define VLT_TEXT_OPERATIONS(E)                                                                              \
  template const CodeUnit<E>* Find(UStringRef<E>, UStringRef<E>);                                          \
  template bool ContainsText(UStringRef<E>, UStringRef<E>);                                                \
  template UStringRef<E> TrimWhitespace(UStringRef<E>);                                                    \
  template std::vector<UStringRef<E>> SplitUString(UStringRef<E>, UStringRef<E>, bool, bool);              \
  template CopiedUString<E> ReplaceAll(UStringRef<E>, UStringRef<E>, UStringRef<E>);

#define VLT_TEXT_OPERATIONS_UNICODE(E)                                                                      \
  template std::pair<UStringRef<E>, UStringRef<E>> SplitAtFirst(UStringRef<E>, UStringRef<E>);             \
  template CopiedUString<E> UString::Concatenate(UStringRef<E>, UStringRef<E>);                            \
  template CopiedUString<E> FlattenLines(UStringRef<E>);

VLT_TEXT_OPERATIONS(UTF8)
VLT_TEXT_OPERATIONS(UTF16)
VLT_TEXT_OPERATIONS(UTF32)
VLT_TEXT_OPERATIONS(Local8Bit)

// Raw bytes have no white space to trim; SplitUString with trimming reaches
// this at its first piece.
template <>
UStringRef<Binary8Bit> TrimWhitespace(UStringRef<Binary8Bit>) {
  throw BinaryManipulationNotSupported();
}
template const CodeUnit<Binary8Bit>* Find(UStringRef<Binary8Bit>, UStringRef<Binary8Bit>);
template bool ContainsText(UStringRef<Binary8Bit>, UStringRef<Binary8Bit>);
template std::vector<UStringRef<Binary8Bit>> SplitUString(UStringRef<Binary8Bit>, UStringRef<Binary8Bit>, bool, bool);
template CopiedUString<Binary8Bit> ReplaceAll(UStringRef<Binary8Bit>, UStringRef<Binary8Bit>, UStringRef<Binary8Bit>);
VLT_TEXT_OPERATIONS_UNICODE(UTF8)
VLT_TEXT_OPERATIONS_UNICODE(UTF16)
VLT_TEXT_OPERATIONS_UNICODE(UTF32)
