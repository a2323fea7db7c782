#pragma once
// Ascii::CharacterClass: a set of the 256 byte values.
//
// Parsers, lexers and encoders classify single bytes (of UTF-8 or any other
// 8-bit encoding) by testing them against a class: the named ASCII classes of
// AsciiText.h, the bytes URL encoding leaves alone, the characters a lexeme may
// continue with. A class is a 32-byte value with no heap storage, so it can be
// built at compile time, kept in constants and combined freely.
//
// Example:
//   constexpr auto kLineText = Ascii::CharacterClass::All().Without('\r').Without('\n');
//   kLineText.AllOf(MakeRef("abc"))   // true
//   kLineText.Contains('\n')          // false
#include <cstdint>
#include <string_view>

#include "foundation/text/UStringRef.h"

namespace Ascii {

class CharacterClass {
 public:
  // A default-made class is empty.
  constexpr CharacterClass() = default;

  // The class of exactly the bytes of `members`.
  static constexpr CharacterClass Of(std::string_view members) {
    CharacterClass c;
    for (char m : members) c.Include(static_cast<std::uint8_t>(m));
    return c;
  }
  // The class of the bytes first..last, both included.
  static constexpr CharacterClass Range(std::uint8_t first, std::uint8_t last) {
    CharacterClass c;
    c.IncludeRange(first, last);
    return c;
  }
  static constexpr CharacterClass All() {
    CharacterClass c;
    c.Fill();
    return c;
  }

  // Tests.
  constexpr bool Contains(std::uint8_t c) const { return (words_[c >> 5] >> (c & 31)) & 1u; }
  // True when every byte of the text is a member; an empty text gives true.
  constexpr bool AllOf(const std::uint8_t* begin, const std::uint8_t* end) const {
    for (; begin < end; ++begin) {
      if (!Contains(*begin)) return false;
    }
    return true;
  }
  bool AllOf(UStringRef<UTF8> text) const { return AllOf(text.Begin(), text.End()); }
  // True when at least one byte of the text is a member; an empty text gives false.
  constexpr bool AnyOf(const std::uint8_t* begin, const std::uint8_t* end) const {
    for (; begin < end; ++begin) {
      if (Contains(*begin)) return true;
    }
    return false;
  }
  bool AnyOf(UStringRef<UTF8> text) const { return AnyOf(text.Begin(), text.End()); }
  constexpr bool IsSubsetOf(const CharacterClass& other) const {
    for (int i = 0; i < kWords; ++i) {
      if (words_[i] & ~other.words_[i]) return false;
    }
    return true;
  }
  friend constexpr bool operator==(const CharacterClass& a, const CharacterClass& b) {
    for (int i = 0; i < kWords; ++i) {
      if (a.words_[i] != b.words_[i]) return false;
    }
    return true;
  }

  // Single members.
  constexpr CharacterClass& Include(std::uint8_t c) {
    words_[c >> 5] |= std::uint32_t{1} << (c & 31);
    return *this;
  }
  constexpr CharacterClass& IncludeRange(std::uint8_t first, std::uint8_t last) {
    for (unsigned c = first; c <= last; ++c) Include(static_cast<std::uint8_t>(c));
    return *this;
  }
  constexpr CharacterClass& Exclude(std::uint8_t c) {
    words_[c >> 5] &= ~(std::uint32_t{1} << (c & 31));
    return *this;
  }
  // Copies with one byte more or less, for building constants in one expression.
  constexpr CharacterClass With(std::uint8_t c) const { return CharacterClass(*this).Include(c); }
  constexpr CharacterClass Without(std::uint8_t c) const { return CharacterClass(*this).Exclude(c); }

  // Changing the class in place.
  constexpr CharacterClass& Fill() {
    for (auto& w : words_) w = ~std::uint32_t{0};
    return *this;
  }
  constexpr CharacterClass& Clear() {
    for (auto& w : words_) w = 0;
    return *this;
  }
  constexpr CharacterClass& Complement() {
    for (auto& w : words_) w = ~w;
    return *this;
  }
  constexpr CharacterClass& IntersectWith(const CharacterClass& o) {
    for (int i = 0; i < kWords; ++i) words_[i] &= o.words_[i];
    return *this;
  }
  constexpr CharacterClass& UniteWith(const CharacterClass& o) {
    for (int i = 0; i < kWords; ++i) words_[i] |= o.words_[i];
    return *this;
  }
  constexpr CharacterClass& ToggleWith(const CharacterClass& o) {
    for (int i = 0; i < kWords; ++i) words_[i] ^= o.words_[i];
    return *this;
  }
  // Members of `o` are taken out.
  constexpr CharacterClass& Remove(const CharacterClass& o) {
    for (int i = 0; i < kWords; ++i) words_[i] &= ~o.words_[i];
    return *this;
  }
  // The class becomes the members of `o` that were not members of this one.
  constexpr CharacterClass& KeepOnlyOthers(const CharacterClass& o) {
    for (int i = 0; i < kWords; ++i) words_[i] = o.words_[i] & ~words_[i];
    return *this;
  }

 private:
  // Word c / 32 holds the bit of code c at position c % 32.
  static constexpr int kWords = 8;
  std::uint32_t words_[kWords] = {};
};

// New classes from one or two classes; the operands stay unchanged.
constexpr CharacterClass Intersection(const CharacterClass& a, const CharacterClass& b) {
  return CharacterClass(a).IntersectWith(b);
}
constexpr CharacterClass Union(const CharacterClass& a, const CharacterClass& b) {
  return CharacterClass(a).UniteWith(b);
}
constexpr CharacterClass SymmetricDifference(const CharacterClass& a, const CharacterClass& b) {
  return CharacterClass(a).ToggleWith(b);
}
// Members of `a` that are not members of `b`.
constexpr CharacterClass Difference(const CharacterClass& a, const CharacterClass& b) {
  return CharacterClass(a).Remove(b);
}
constexpr CharacterClass Complemented(const CharacterClass& a) { return CharacterClass(a).Complement(); }

// Shared constants. They are constant-initialised, so they exist before any
// start-up code or thread runs and need no first-use guard.
inline constexpr CharacterClass AllCharacters = CharacterClass::All();
inline constexpr CharacterClass NoCharacters = CharacterClass();

}  // namespace Ascii
