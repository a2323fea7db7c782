/*
 * Exercises version numbers made of up to 128 32-bit components, in which missing trailing
 * components count as zero. Texts are parsed into versions, whose component ranges then go to the
 * static comparison, merging, rendering and serialization functions. Most expectations are
 * compared as text, so parser and renderer are tested along with the function in question. The
 * binary form is a count byte followed by the significant components, and reading it back must
 * clear whatever the target held before.
 */
#include "foundation/numbers/ManyVersion.h"

#include <gtest/gtest.h>

#include <string>

#include "foundation/streams/ByteStreams.h"
#include "foundation/streams/Serialization.h"
#include "support/MemoryStreams.h"

namespace many_version_test {

namespace {

using testsupport::MemoryReader;

ManyVersion V(const char* text) { return ParseManyVersion(MakeRef(text)); }
// The view is copied into a string before the temporary that holds the text is destroyed.
std::string Text(const ManyVersion& v) { return std::string(ManyVersionText(v.Components()).View()); }
// A range without components also means version zero.
const ManyVersionRange Zero;

std::string Serialized(const ManyVersion& v) {
  std::string out;
  StringReceiver sink(&out);
  ManyVersion::Serialize(v.Components(), sink);
  return out;
}

TEST(ManyVersion, TrailingZerosAreInsignificant) {
  const ManyVersion a = V("1,2");
  const ManyVersion b = V("1,2,0,0");
  EXPECT_TRUE(a == b);
  EXPECT_TRUE(a <= b);
  EXPECT_TRUE(b <= a);
  // The count byte 2 is followed by two components of four bytes each, lowest byte first: 1 + 2 *
  // 4 = 9. The length is passed explicitly because the literal contains zero bytes.
  EXPECT_EQ(Serialized(a), std::string("\x02\x01\0\0\0\x02\0\0\0", 9));
  EXPECT_EQ(Serialized(b), Serialized(a));
  EXPECT_EQ(Text(a), "1,2");
  EXPECT_EQ(Text(b), "1,2");
  // Short ranges compare as if padded with zeros.
  const std::uint32_t shortForm[] = {1, 2, 0};
  EXPECT_TRUE(ManyVersion::Equal(shortForm, a.Components()));
}

TEST(ManyVersion, ZeroVersion) {
  const ManyVersion zero;
  // With no significant component, only the count byte is written.
  EXPECT_EQ(Serialized(zero), std::string(1, '\0'));
  EXPECT_EQ(Text(zero), "");
  EXPECT_TRUE(ManyVersion::Equal(zero.Components(), Zero));
  EXPECT_TRUE(ManyVersion::SignificantComponents(zero.Components()).empty());
  // If both ranges are empty, the plain numbers decide, so 7 and 8 differ. Once one side passes
  // the components of a real version, even if they are all zero, the versions are compared and the
  // numbers no longer matter.
  EXPECT_TRUE(ManyVersion::EqualWithFallback(7, Zero, 7, Zero));
  EXPECT_FALSE(ManyVersion::EqualWithFallback(7, Zero, 8, Zero));
  EXPECT_TRUE(ManyVersion::EqualWithFallback(7, zero.Components(), 8, Zero));
}

TEST(ManyVersion, Comparisons) {
  struct Case {
    const char *a, *b;
    bool lessOrEqual, dominates, incomparable, atLeast;
  } cases[] = {
      {"1,2", "1,3", true, false, false, false},
      {"1,3", "1,2,5", false, false, true, false},
      {"1,2", "1,2,1", true, false, false, false},
      {"2,1", "1,1", false, true, false, true},
      {"2,0", "1,1", false, false, true, false},
      {"1,1", "1,1", true, false, false, true},
      {"1,1,0", "1,1", true, false, false, true},
      {"3", "", false, true, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    const ManyVersion a = V(c.a), b = V(c.b);
    EXPECT_EQ(ManyVersion::LessOrEqual(a.Components(), b.Components()), c.lessOrEqual);
    EXPECT_EQ(ManyVersion::DominatesAfterFirstDifference(a.Components(), b.Components()), c.dominates);
    EXPECT_EQ(ManyVersion::Incomparable(a.Components(), b.Components()), c.incomparable);
    EXPECT_EQ(ManyVersion::AllComponentsAtLeast(a.Components(), b.Components()), c.atLeast);
  }
}

TEST(ManyVersion, ComponentwiseMaxAndMin) {
  EXPECT_EQ(Text(ManyVersion::ComponentwiseMax(V("1,5").Components(), V("2").Components())), "2,5");
  // The minimum is 1,0 because the missing second component of "2" counts as zero, and that
  // trailing zero is not written.
  EXPECT_EQ(Text(ManyVersion::ComponentwiseMin(V("1,5").Components(), V("2").Components())), "1");
  const std::uint32_t a[] = {1, 5};
  const std::uint32_t b[] = {2};
  EXPECT_EQ(Text(ManyVersion::ComponentwiseMax(a, b)), "2,5");
  EXPECT_EQ(Text(ManyVersion::ComponentwiseMin(a, b)), "1");
}

TEST(ManyVersion, ParsesTextForms) {
  struct Case {
    // Blanks around a comma are skipped and empty places between commas add no component, so ",,4"
    // is just 4. Any other character ends the reading, and what was read before it is kept:
    // "7,x,9" gives 7.
    const char *text, *version;
  } cases[] = {
      {"1,2,3", "1,2,3"},   {"3, 0, 7", "3,0,7"}, {" 3 ,\t0 ,\r\n7 ", "3,0,7"},
      {"", ""},             {"1.2.3", "1"},       {"7,x,9", "7"},
      {"2.5", "2"},         {",,4", "4"},         {"4294967295", "4294967295"},
      // Numerals beyond 32 bits saturate rather than wrap around.
      {"4294967296", "4294967295"}, {"1,99999999999999999999999999999999999999999", "1,4294967295"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Text(V(c.text)), c.version);
  }
}

TEST(ManyVersion, KeepsTheFirst128Numerals) {
  std::string text;
  for (int i = 1; i <= 129; ++i) text += std::to_string(i) + ",";
  const ManyVersion v = V(text.c_str());
  // Index 127 is the last component. The 129th numeral is dropped without an error.
  EXPECT_EQ(v[127], 128u);
  std::string expected;
  for (int i = 1; i <= 128; ++i) expected += (i > 1 ? "," : "") + std::to_string(i);
  EXPECT_EQ(Text(v), expected);
}

TEST(ManyVersion, LongestTextFitsAndReadsBack) {
  ManyVersion v;
  for (std::size_t i = 0; i < ManyVersion::MaxComponents; ++i) v[i] = 4294967295u;
  const std::string text = Text(v);
  // 128 components of ten digits plus 127 commas make 1280 + 127 = 1407 characters.
  EXPECT_EQ(text.size(), 1407u);
  EXPECT_TRUE(ParseManyVersion(MakeRef(text)) == v);
}

TEST(ManyVersion, DeserializesWhatItSerializes) {
  const ManyVersion v = V("5,0,3");
  MemoryReader reader(Serialized(v) + "tail", 1);
  // Five nines are put in first, so a component left over from the old value would show up behind
  // the three that are read.
  ManyVersion back = V("9,9,9,9,9");
  ManyVersion::Deserialize(reader, back);
  EXPECT_TRUE(back == v);
  EXPECT_EQ(back[3], 0u);  // the rest is cleared
  // One count byte and three components of four bytes are consumed, 13 in all. The bytes behind
  // them stay unread for the next reader.
  EXPECT_EQ(reader.Position(), 13u);
}

TEST(ManyVersion, DeserializeChecksTheCount) {
  // The count byte 0x80 is 128, the largest count that is accepted.
  std::string full(1, '\x80');
  for (int i = 0; i < 128; ++i) full += std::string("\x01\0\0\0", 4);
  MemoryReader reader(full);
  ManyVersion v;
  ManyVersion::Deserialize(reader, v);
  EXPECT_EQ(v[127], 1u);

  // The count is 129 and all its data is present, so the refusal comes from the count and not from
  // missing bytes.
  MemoryReader tooMany(std::string(1, '\x81') + std::string(129 * 4, '\x01'));
  EXPECT_THROW(ManyVersion::Deserialize(tooMany, v), RequiredValueWouldOverflow);

  // Two components are announced, but the data ends after the first byte of the second.
  MemoryReader shortData(std::string("\x02\x01\0\0\0\x02", 6));
  EXPECT_THROW(ManyVersion::Deserialize(shortData, v), NoMoreData);
}

}  // namespace

}  // namespace many_version_test
