#pragma once
// ManyVersion: the version of a content site, up to 128 unsigned 32-bit
// components, component 0 first.
//
// Trailing zero components carry no meaning: 1,2 and 1,2,0,0 are equal,
// write the same text, serialize to the same bytes and hash alike. The
// comparisons work on component ranges of any length up to 128 and count the
// missing components of the shorter range as 0; pass a version's Components()
// or an empty range (the zero version).
//
//   ManyVersion v = ParseManyVersion(MakeRef("3, 0, 7"));
//   ManyVersionText(v.Components()).Text()    -> "3,0,7"
//   ManyVersion::LessOrEqual(v.Components(), ParseManyVersion(MakeRef("3,1")).Components())  -> true
//
// A ManyVersion is 512 bytes; pass it by reference on hot paths.
#include <array>
#include <cstdint>
#include <initializer_list>
#include <span>

#include "foundation/numbers/Numerals.h"
#include "foundation/text/UStringRef.h"

class DataWriter;
class DataReader;

using ManyVersionRange = std::span<const std::uint32_t>;
using ManyVersionTextBuffer = ConstData<1407>;

class ManyVersion {
 public:
  static constexpr std::size_t MaxComponents = 128;

  // The zero version.
  ManyVersion() { components_.fill(0); }
  // The given components, then zeros. More than 128 components are a caller
  // error (RequirementFailure).
  explicit ManyVersion(ManyVersionRange components);
  ManyVersion(std::initializer_list<std::uint32_t> components)
      : ManyVersion(ManyVersionRange(components.begin(), components.size())) {}

  // All 128 components.
  ManyVersionRange Components() const { return ManyVersionRange(components_.data(), components_.size()); }
  std::uint32_t operator[](std::size_t i) const { return components_[i]; }
  std::uint32_t& operator[](std::size_t i) { return components_[i]; }

  // Every component equal, missing ones counting as 0.
  static bool Equal(ManyVersionRange a, ManyVersionRange b);
  // Lexicographic a <= b, missing components counting as 0.
  static bool LessOrEqual(ManyVersionRange a, ManyVersionRange b);
  // Every component of a is at least the matching component of b.
  static bool AllComponentsAtLeast(ManyVersionRange a, ManyVersionRange b);
  // a is greater at the first differing component and at least as great at
  // every later one.
  static bool DominatesAfterFirstDifference(ManyVersionRange a, ManyVersionRange b);
  // a and b differ, and the one greater at the first difference is smaller at
  // some later component.
  static bool Incomparable(ManyVersionRange a, ManyVersionRange b);
  // Both ranges empty: x == y; otherwise Equal(a, b).
  static bool EqualWithFallback(std::uint32_t x, ManyVersionRange a, std::uint32_t y, ManyVersionRange b);
  // The range without its trailing zero components.
  static ManyVersionRange SignificantComponents(ManyVersionRange range);
  static ManyVersion ComponentwiseMax(ManyVersionRange a, ManyVersionRange b);
  static ManyVersion ComponentwiseMin(ManyVersionRange a, ManyVersionRange b);

  // A count byte (the significant components, 0 to 128), then each
  // significant component as 4 little-endian bytes.
  static void Serialize(ManyVersionRange range, DataWriter& writer);
  // Reads the serialized form into destination, zero-filling the rest. A
  // count above 128 throws RequiredValueWouldOverflow.
  static void Deserialize(DataReader& reader, ManyVersion& destination);

  // CRC-32/BZIP2 of the significant components, each as 4 little-endian
  // bytes; the zero version hashes to 0 and 1,2,3 to 26a14322. The system's
  // one checksum lives in the crypto library, so this is defined there
  // (crypto/digests/ManyVersionHash.cpp): callers link vlt_crypto.
  static std::uint32_t Hash(ManyVersionRange range);

  friend bool operator==(const ManyVersion& a, const ManyVersion& b) { return Equal(a.Components(), b.Components()); }
  friend bool operator<=(const ManyVersion& a, const ManyVersion& b) {
    return LessOrEqual(a.Components(), b.Components());
  }

 private:
  std::array<std::uint32_t, MaxComponents> components_;
};

// The significant components in decimal, separated by ','; the zero version
// gives the empty text.
ManyVersionTextBuffer ManyVersionText(ManyVersionRange range);

// Reads a version from text: decimal numerals separated by ',' with optional
// white space (tab, LF, CR, space) around them; the first other character
// ends the version ("1.2.3" gives 1, "7,x,9" gives 7). Numerals beyond the
// 128th are ignored, a numeral above 4294967295 counts as 4294967295. Never
// throws for malformed text.
ManyVersion ParseManyVersion(UStringRef<UTF8> text);
