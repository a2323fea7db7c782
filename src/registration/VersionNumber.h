#pragma once
// VersionNumber: a dotted product version of at most four parts (10.0.1.42),
// as clients and relays send it in request parameters and store it in the
// registration database. Parts are 0 to 65535, separated by '.' or ','.
//
//   VersionNumber v(MakeRef("11.0.7"));   // count 3
//   v > VersionNumber(MakeRef("11.0.7.61"));   // false: equal over three parts
//
// Comparisons look only at the parts both versions have, so 11.0.7 neither
// exceeds nor falls short of 11.0.7.61. Parsing never throws: the empty text
// and every text that is not a version give 0.0.0.0 with four parts.
#include <array>
#include <cstdint>
#include <optional>

#include "foundation/text/UString.h"
#include "foundation/text/UStringRef.h"

class VersionNumber {
 public:
  VersionNumber() = default;
  VersionNumber(std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d)
      : components_{a, b, c, d}, count_(4) {}
  explicit VersionNumber(UStringRef<UTF8> text) { Parse(text, *this); }

  // False (and 0.0.0.0 with four parts in `out`) when the text is no version.
  static bool Parse(UStringRef<UTF8> text, VersionNumber& out);
  static std::optional<VersionNumber> TryParse(UStringRef<UTF8> text);

  std::uint32_t Count() const { return count_; }
  std::uint32_t Component(std::uint32_t index) const { return index < 4 ? components_[index] : 0; }
  // Equal to 0.0.0.0 over the parts present.
  bool IsZero() const;

  CopiedUString<UTF8> ToText() const;

  friend bool operator==(const VersionNumber& a, const VersionNumber& b);
  friend bool operator!=(const VersionNumber& a, const VersionNumber& b) { return !(a == b); }
  friend bool operator<=(const VersionNumber& a, const VersionNumber& b);
  friend bool operator>=(const VersionNumber& a, const VersionNumber& b) { return b <= a; }
  friend bool operator>(const VersionNumber& a, const VersionNumber& b) { return !(a <= b); }
  friend bool operator<(const VersionNumber& a, const VersionNumber& b) { return !(b <= a); }

 private:
  std::array<std::uint32_t, 4> components_{0, 0, 0, 0};
  std::uint32_t count_ = 4;
};
