#pragma once
// UStringRef: a non-owning range of code units of one encoding. It is the
// common currency for passing text: functions that only read text take one by
// value and never copy the units.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "foundation/text/Encodings.h"

template <class E>
class UStringRef {
 public:
  using Encoding = E;
  using Unit = CodeUnit<E>;

  static constexpr std::uint64_t NotFound = ~std::uint64_t{0};

  constexpr UStringRef() = default;
  constexpr UStringRef(const Unit* begin, const Unit* end) : begin_(begin), end_(end) {}

  const Unit* Begin() const { return begin_; }
  const Unit* End() const { return end_; }
  const Unit& operator[](std::uint64_t i) const { return begin_[i]; }

  std::uint64_t Length() const {
    return begin_ < end_ ? static_cast<std::uint64_t>(end_ - begin_) : 0;
  }
  std::uint64_t ByteLength() const { return Length() * sizeof(Unit); }
  bool IsEmpty() const { return !(begin_ < end_); }

  bool Contains(Unit u) const {
    const Unit* p = begin_;
    const std::uint64_t n = Length();
    std::uint64_t i = 0;
    for (; i + 4 <= n; i += 4) {
      if (p[i] == u || p[i + 1] == u || p[i + 2] == u || p[i + 3] == u) return true;
    }
    for (; i < n; ++i) {
      if (p[i] == u) return true;
    }
    return false;
  }

  // Comparisons look at the units as unsigned values and never at where the
  // ranges lie: two empty ranges are equal whatever they point to.
  friend bool operator==(UStringRef a, UStringRef b) {
    const std::uint64_t n = a.Length();
    return n == b.Length() && (n == 0 || std::memcmp(a.begin_, b.begin_, n * sizeof(Unit)) == 0);
  }
  // Lexicographic order; a proper prefix comes first.
  friend bool operator<(UStringRef a, UStringRef b) { return a.Compare(b) < 0; }

  // Three-way: at the first differing unit, their difference (first minus
  // second; only its sign for units wider than 16 bits); otherwise -1, 0 or 1
  // as this range is shorter than, as long as or longer than the other.
  int Compare(UStringRef other) const {
    const std::uint64_t n = Length(), m = other.Length();
    const std::uint64_t common = n < m ? n : m;
    for (std::uint64_t i = 0; i < common; ++i) {
      const Unit x = begin_[i], y = other.begin_[i];
      if (x != y) {
        if constexpr (sizeof(Unit) <= 2) return static_cast<int>(x) - static_cast<int>(y);
        return x < y ? -1 : 1;
      }
    }
    return n < m ? -1 : (n > m ? 1 : 0);
  }
  // An empty prefix or suffix always matches.
  bool BeginsWith(UStringRef prefix) const {
    const std::uint64_t k = prefix.Length();
    return k <= Length() && (k == 0 || std::memcmp(begin_, prefix.begin_, k * sizeof(Unit)) == 0);
  }
  bool EndsWith(UStringRef suffix) const {
    const std::uint64_t k = suffix.Length();
    return k <= Length() && (k == 0 || std::memcmp(end_ - k, suffix.begin_, k * sizeof(Unit)) == 0);
  }

  // Units [first, last); the null range when the indices do not fit.
  UStringRef Slice(std::uint64_t first, std::uint64_t last) const {
    if (last < first || last > Length()) return UStringRef();
    return UStringRef(begin_ + first, begin_ + last);
  }

  // start must not exceed the length; count is clipped to what is left.
  UStringRef Mid(std::uint64_t start, std::uint64_t count) const {
    const std::uint64_t left = Length() - start;
    return UStringRef(begin_ + start, begin_ + start + (count < left ? count : left));
  }

  void DropFront(std::uint64_t count) { begin_ += count; }
  Unit First() const { return *begin_; }
  Unit Last() const { return end_[-1]; }

  // Character stepping looks at the first unit of each character only; it
  // neither validates nor fails (see CharacterStep below).
  std::uint64_t CharacterCount() const {
    std::uint64_t count = 0;
    const std::uint64_t n = Length();
    for (std::uint64_t off = 0; off < n; off += CharacterStep(begin_[off])) ++count;
    return count;
  }

  // Offset of the character after the first n characters, and how many
  // characters were stepped over (fewer than n when the range ended first).
  // An incomplete final sequence is clamped to the length.
  std::pair<std::uint64_t, std::uint64_t> UnitOffsetOfCharacter(std::uint64_t n) const {
    const std::uint64_t len = Length();
    std::uint64_t off = 0, stepped = 0;
    if (len == 0 || n == 0) return {0, 0};
    while (stepped < n && off < len) {
      off += CharacterStep(begin_[off]);
      ++stepped;
    }
    return {off < len ? off : len, stepped};
  }

  std::uint32_t CharacterCountBefore(std::uint64_t n) const {
    std::uint32_t count = 0;
    if (IsEmpty()) return 0;
    for (std::uint64_t off = 0; off < n; off += CharacterStep(begin_[off])) ++count;
    return count;
  }

  static std::uint64_t CharacterStep(Unit u) {
    if constexpr (sizeof(Unit) == 1) {
      if (u < 0x80) return 1;
      if (u < 0xE0) return 2;
      if (u < 0xF0) return 3;
      return 4;
    } else if constexpr (sizeof(Unit) == 2) {
      return (u >= 0xD800 && u <= 0xDBFF) ? 2 : 1;
    } else {
      return 1;
    }
  }

 private:
  const Unit* begin_ = nullptr;
  const Unit* end_ = nullptr;
};

// A range of text in a named character set also carries the set's name; it is
// defined in NamedText.h, which every user of it includes.
template <>
class UStringRef<IANANamedTextEncoding>;

// Convenience for one-byte encodings: a range over a literal or a std::string.
template <class E = UTF8>
inline UStringRef<E> MakeRef(std::string_view s) {
  static_assert(sizeof(CodeUnit<E>) == 1);
  auto* b = reinterpret_cast<const CodeUnit<E>*>(s.data());
  return UStringRef<E>(b, b + s.size());
}

// The bytes of a one-byte range as a string_view (for std:: interop and tests).
template <class E>
inline std::string_view AsStringView(UStringRef<E> r) {
  static_assert(sizeof(CodeUnit<E>) == 1);
  return std::string_view(reinterpret_cast<const char*>(r.Begin()), r.Length());
}
