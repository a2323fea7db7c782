#include "foundation/text/CharacterClass.h"

#include <gtest/gtest.h>

#include <bitset>
#include <string>
#include <vector>

using Ascii::CharacterClass;

namespace {

std::bitset<256> Bits(const CharacterClass& c) {
  std::bitset<256> b;
  for (unsigned i = 0; i < 256; ++i) b[i] = c.Contains(static_cast<std::uint8_t>(i));
  return b;
}

CharacterClass FromBits(const std::bitset<256>& b) {
  CharacterClass c;
  for (unsigned i = 0; i < 256; ++i) {
    if (b[i]) c.Include(static_cast<std::uint8_t>(i));
  }
  return c;
}

// Classes whose members sit on the edges of the 32-bit words, where a wrong
// word index or shift would show.
std::vector<std::bitset<256>> SampleSets() {
  std::vector<std::bitset<256>> sets;
  sets.emplace_back();
  sets.emplace_back().set();
  for (unsigned seed : {1u, 7u, 31u}) {
    std::bitset<256> b;
    for (unsigned i = 0; i < 256; ++i) b[i] = ((i * 2654435761u + seed) >> 7) & 1;
    sets.push_back(b);
  }
  std::bitset<256> edges;
  for (unsigned i : {0u, 31u, 32u, 63u, 64u, 127u, 128u, 224u, 255u}) edges[i] = true;
  sets.push_back(edges);
  sets.push_back(~edges);
  return sets;
}

}  // namespace

TEST(CharacterClass, MembershipAtEveryWordEdge) {
  for (unsigned code : {0u, 1u, 31u, 32u, 33u, 127u, 128u, 254u, 255u}) {
    SCOPED_TRACE(code);
    const CharacterClass c = CharacterClass().Include(static_cast<std::uint8_t>(code));
    for (unsigned other = 0; other < 256; ++other) {
      EXPECT_EQ(c.Contains(static_cast<std::uint8_t>(other)), other == code) << other;
    }
    EXPECT_TRUE(CharacterClass(c).Exclude(static_cast<std::uint8_t>(code)) == Ascii::NoCharacters);
  }
  const CharacterClass only255 = CharacterClass::Of("\xff");
  EXPECT_TRUE(only255.Contains(255));
  EXPECT_FALSE(only255.Contains(127));
}

TEST(CharacterClass, WholeTextTests) {
  const std::uint8_t zero[] = {0};
  const CharacterClass withZero = CharacterClass().Include(0);
  EXPECT_TRUE(withZero.AllOf(zero, zero + 1));
  EXPECT_FALSE(CharacterClass::Of("a").AllOf(zero, zero + 1));

  // Empty text: every byte of nothing is a member, no byte of it is.
  const UStringRef<UTF8> empty;
  EXPECT_TRUE(Ascii::NoCharacters.AllOf(empty));
  EXPECT_FALSE(Ascii::AllCharacters.AnyOf(empty));

  const CharacterClass ab = CharacterClass::Of("ab");
  struct Case {
    const char* text;
    bool all, any;
  } cases[] = {{"abba", true, true}, {"abc", false, true}, {"xyz", false, false}, {"xxa", false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ab.AllOf(MakeRef(c.text)), c.all);
    EXPECT_EQ(ab.AnyOf(MakeRef(c.text)), c.any);
  }
}

TEST(CharacterClass, SetAlgebraMatchesBitsets) {
  const auto sets = SampleSets();
  for (std::size_t i = 0; i < sets.size(); ++i) {
    for (std::size_t j = 0; j < sets.size(); ++j) {
      SCOPED_TRACE(std::to_string(i) + "," + std::to_string(j));
      const auto& a = sets[i];
      const auto& b = sets[j];
      const CharacterClass ca = FromBits(a), cb = FromBits(b);
      EXPECT_EQ(Bits(Intersection(ca, cb)), a & b);
      EXPECT_EQ(Bits(Union(ca, cb)), a | b);
      EXPECT_EQ(Bits(SymmetricDifference(ca, cb)), a ^ b);
      EXPECT_EQ(Bits(Difference(ca, cb)), a & ~b);
      EXPECT_EQ(Bits(Complemented(ca)), ~a);
      EXPECT_EQ(Bits(CharacterClass(ca).IntersectWith(cb)), a & b);
      EXPECT_EQ(Bits(CharacterClass(ca).UniteWith(cb)), a | b);
      EXPECT_EQ(Bits(CharacterClass(ca).ToggleWith(cb)), a ^ b);
      EXPECT_EQ(Bits(CharacterClass(ca).Remove(cb)), a & ~b);
      EXPECT_EQ(Bits(CharacterClass(ca).KeepOnlyOthers(cb)), b & ~a);
      EXPECT_EQ(ca.IsSubsetOf(cb), (a & ~b).none());
      EXPECT_EQ(ca == cb, a == b);
      // The operands of the free functions stay as they were.
      EXPECT_EQ(Bits(ca), a);
    }
  }
}

TEST(CharacterClass, FillClearAndSharedConstants) {
  EXPECT_TRUE(Complemented(Ascii::NoCharacters) == Ascii::AllCharacters);
  EXPECT_TRUE(CharacterClass().Fill() == Ascii::AllCharacters);
  EXPECT_TRUE(CharacterClass::All().Clear() == Ascii::NoCharacters);
  EXPECT_TRUE(CharacterClass() == Ascii::NoCharacters);

  const CharacterClass digits = CharacterClass::Range('0', '9');
  EXPECT_TRUE(digits.IsSubsetOf(Ascii::AllCharacters));
  EXPECT_TRUE(Ascii::NoCharacters.IsSubsetOf(digits));
  EXPECT_FALSE(Ascii::AllCharacters.IsSubsetOf(Ascii::AllCharacters.Without(200)));

  // All characters except carriage return and line feed: the usual way a
  // class is built.
  const CharacterClass lineText = CharacterClass::All().Without('\r').Without('\n');
  EXPECT_TRUE(lineText.AllOf(MakeRef("a\tb \x80")));
  EXPECT_FALSE(lineText.AnyOf(MakeRef("\r\n")));
}

TEST(CharacterClass, KeepOnlyOthersOfDigitsWithHexDigitsLeavesTheLetters) {
  const CharacterClass hex = CharacterClass::Range('0', '9').IncludeRange('A', 'F').IncludeRange('a', 'f');
  CharacterClass c = CharacterClass::Range('0', '9');
  c.KeepOnlyOthers(hex);
  EXPECT_TRUE(c == CharacterClass::Of("ABCDEFabcdef"));
}
