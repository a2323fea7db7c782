/*
 * Checks the text operations against fixed inputs, both as UTF-8 ranges and, for searching,
 * trimming and line flattening, as UTF-16. Several tests loop over a local table of cases, wrap
 * the strings with MakeRef, call the operation and compare the result as ordinary text. The table
 * strings outlive the ranges built on them within the loop. Streaming the input after an
 * expectation names the failing row, since all rows share one line. The tests share no state, so
 * they can run in any order.
 */
#include "foundation/text/TextOperations.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace text_operations_test {

namespace {

using Ref = UStringRef<UTF8>;

// Turns the ranges into owned strings so that a whole split result can be compared with a literal
// vector, in number, order and content at once.
std::vector<std::string> Strings(const std::vector<Ref>& pieces) {
  std::vector<std::string> out;
  for (Ref r : pieces) out.emplace_back(AsStringView(r));
  return out;
}

// In "aaab" the pattern "aab" matches two units at 0 and fails on the third. The search must go
// back to 1, where it matches; resuming at the failed unit would miss it.
TEST(Find, ResumesOneUnitAfterAFailedCompare) {
  struct Case {
    std::string text, pattern;
    std::ptrdiff_t at;  // -1: not found
  } cases[] = {
      {"aaab", "aab", 1}, {"abc", "c", 2},   {"abc", "", -1},  {"", "a", -1},   {"", "", -1},
      {"ab", "abc", -1},  {"xyzxyz", "zx", 2}, {"abab", "bab", 1}, {"aaaa", "b", -1},
  };
  for (const Case& c : cases) {
    Ref text = MakeRef(c.text);
    const std::uint8_t* hit = Find(text, MakeRef(c.pattern));
    // A miss is reported as End(), so it is mapped to -1 first; otherwise it would read as an
    // offset equal to the text's length.
    EXPECT_EQ(hit == text.End() ? -1 : hit - text.Begin(), c.at) << c.text << " / " << c.pattern;
  }
  // An empty pattern counts as contained, even in empty text, although Find gives End() for it.
  // Callers can't swap one test for the other.
  EXPECT_TRUE(ContainsText(MakeRef(""), MakeRef("")));
  EXPECT_TRUE(ContainsText(MakeRef("abc"), MakeRef("")));
  EXPECT_FALSE(ContainsText(MakeRef(""), MakeRef("a")));
  EXPECT_TRUE(ContainsText(MakeRef("abc"), MakeRef("bc")));

  const std::u16string wide = u"h\u00e9llo";
  UStringRef<UTF16> w(reinterpret_cast<const std::uint16_t*>(wide.data()),
                      reinterpret_cast<const std::uint16_t*>(wide.data() + wide.size()));
  const std::uint16_t ll[] = {'l', 'l'};
  // Offsets count code units: the accented letter is one unit in UTF-16, so "ll" starts at 2,
  // where UTF-8 would give 3.
  EXPECT_EQ(Find(w, UStringRef<UTF16>(ll, ll + 2)) - w.Begin(), 2);
}

TEST(TrimWhitespace, TrimsOnlyTabLineFeedCarriageReturnAndSpace) {
  Ref all = MakeRef(" \t \r\n ");
  Ref trimmed = TrimWhitespace(all);
  EXPECT_TRUE(trimmed.IsEmpty());
  // Text that is all whitespace trims to an empty range at the end of the input, not to a null
  // range.
  EXPECT_EQ(trimmed.Begin(), all.End());

  EXPECT_EQ(AsStringView(TrimWhitespace(MakeRef("\t a b \r\n"))), "a b");
  // Vertical tab and form feed stay, unlike with the C library's isspace.
  EXPECT_EQ(AsStringView(TrimWhitespace(MakeRef("\va\f"))), "\va\f");
  EXPECT_EQ(AsStringView(TrimWhitespace(MakeRef<Local8Bit>("\xA0x\xA0"))), "\xA0x\xA0");

  const std::uint16_t nbsp[] = {0xA0, 'x', ' '};
  UStringRef<UTF16> w = TrimWhitespace(UStringRef<UTF16>(nbsp, nbsp + 3));
  EXPECT_EQ(w.Length(), 2u);
  EXPECT_EQ(w.First(), 0xA0);
}

// Trimming comes before the empty check, and a separator at the end leaves a last empty piece.
// Empty text is one empty piece, kept or dropped by the flag, and an empty separator cuts nothing.
TEST(SplitUString, CutsAtEverySeparatorThenTrimsAndFilters) {
  struct Case {
    std::string text, separator;
    bool trim, keepEmpty;
    std::vector<std::string> pieces;
  } cases[] = {
      {"a,,b,", ",", false, true, {"a", "", "b", ""}},
      {"a,,b,", ",", false, false, {"a", "b"}},
      {" a , b ", ",", true, false, {"a", "b"}},
      {" a , , b ", ",", true, true, {"a", "", "b"}},
      {"", ",", false, true, {""}},
      {"", ",", false, false, {}},
      {"abc", "", false, false, {"abc"}},
      {"a\r\nb\r\n", "\r\n", false, true, {"a", "b", ""}},
      {"1!2!!3", "!", true, true, {"1", "2", "", "3"}},
      {"no separator", ";", false, false, {"no separator"}},
  };
  for (const Case& c : cases) {
    auto pieces = SplitUString(MakeRef(c.text), MakeRef(c.separator), c.trim, c.keepEmpty);
    EXPECT_EQ(Strings(pieces), c.pieces) << c.text;
  }
}

// A null head marks a missing separator, which keeps it distinct from a head that is merely empty.
// Later separators stay in the tail.
TEST(SplitAtFirst, GivesHeadAndTailOrTwoNullRanges) {
  auto [head, tail] = SplitAtFirst(MakeRef("key=value=x"), MakeRef("="));
  EXPECT_EQ(AsStringView(head), "key");
  EXPECT_EQ(AsStringView(tail), "value=x");

  for (const char* text : {"novalue", ""}) {
    auto [h, t] = SplitAtFirst(MakeRef(text), MakeRef("="));
    EXPECT_EQ(h.Begin(), nullptr);
    EXPECT_EQ(t.Begin(), nullptr);
  }
  auto [h, t] = SplitAtFirst(MakeRef("a"), MakeRef(""));
  EXPECT_EQ(h.Begin(), nullptr);
}

// "aaaa" matches at 0 and 2, giving "aa"; scanning the output again would shrink it to "a", and
// would never finish for "x" to "xx".
TEST(ReplaceAll, ReplacesLeftToRightWithoutOverlapOrRescanning) {
  struct Case {
    std::string text, pattern, replacement, expected;
  } cases[] = {
      {"aaaa", "aa", "a", "aa"},
      {"x", "x", "xx", "xx"},
      {"a+b+c", "+", "-", "a-b-c"},
      {"abc", "", "z", "abc"},
      {"", "a", "b", ""},
      {"none", "zz", "y", "none"},
      {"==", "=", "", ""},
  };
  for (const Case& c : cases) {
    auto r = ReplaceAll(MakeRef(c.text), MakeRef(c.pattern), MakeRef(c.replacement));
    EXPECT_EQ(AsStringView(r), c.expected) << c.text;
  }
  // Beyond the first 256 units the result grows.
  std::string long_text, expected;
  // The input is 600 units and the result 1,200, as each "ab" becomes "xyzb".
  for (int i = 0; i < 300; ++i) long_text += "ab", expected += "xyzb";
  EXPECT_EQ(AsStringView(ReplaceAll(MakeRef(long_text), MakeRef("a"), MakeRef("xyz"))), expected);
}

TEST(Join, PutsTheSeparatorBetweenItemsOnly) {
  EXPECT_TRUE(Join(std::vector<Ref>{}, MakeRef(",")).IsEmpty());
  EXPECT_EQ(AsStringView(Join(std::vector<Ref>{MakeRef("one")}, MakeRef(","))), "one");
  // An empty item still takes its place, so two separators meet around it.
  EXPECT_EQ(AsStringView(Join(std::vector<Ref>{MakeRef("a"), MakeRef(""), MakeRef("c")}, MakeRef(", "))), "a, , c");
  EXPECT_EQ(AsStringView(Join(std::vector<Ref>{MakeRef("a"), MakeRef("b")}, MakeRef(""))), "ab");
  // An ordered set joins in its ascending order.
  EXPECT_EQ(AsStringView(Join(std::set<Ref>{MakeRef("pear"), MakeRef("apple"), MakeRef("fig")}, MakeRef(","))),
            "apple,fig,pear");

  // Owned items longer than the inline area.
  std::vector<CopiedUString<UTF8>> owned;
  // The temporary string dies at the end of this statement, so the items need their own copy for
  // the Join below.
  for (char c : {'x', 'y', 'z'}) owned.emplace_back(MakeRef(std::string(100, c)));
  auto joined = Join(owned, MakeRef("|"));
  EXPECT_EQ(AsStringView(joined), std::string(100, 'x') + "|" + std::string(100, 'y') + "|" + std::string(100, 'z'));
  // Three items of 100 units plus two separators: the capacity has no spare room.
  EXPECT_EQ(joined.Capacity(), 302u);
}

TEST(Concatenate, JoinsTwoTextsWithExactlyTheRoomNeeded) {
  auto s = UString::Concatenate(MakeRef("abc"), MakeRef("def"));
  EXPECT_EQ(AsStringView(s), "abcdef");
  EXPECT_TRUE(s.IsInline());
  const std::string a(50, 'a'), b(30, 'b');
  auto big = UString::Concatenate(MakeRef(a), MakeRef(b));
  EXPECT_EQ(AsStringView(big), a + b);
  EXPECT_EQ(big.Capacity(), 80u);
  EXPECT_TRUE(UString::Concatenate(MakeRef(""), MakeRef("")).IsEmpty());
}

// Only "\r\n" is a pair. In "a\n\rb\rc" the "\n\r" is two breaks and gives two spaces, and the
// lone "\r" gives one.
TEST(FlattenLines, TurnsEveryLineBreakIntoOneSpace) {
  struct Case {
    std::string in, expected;
  } cases[] = {
      {"one\r\ntwo", "one two"}, {"one\r\n", "one "}, {"no breaks", "no breaks"},
      {"a\n\rb\rc", "a  b c"},   {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(AsStringView(FlattenLines(MakeRef(c.in))), c.expected) << c.in;

  const std::u16string in = u"\u00e9t\u00e9\r\nhiver\n";
  UStringRef<UTF16> w(reinterpret_cast<const std::uint16_t*>(in.data()),
                      reinterpret_cast<const std::uint16_t*>(in.data() + in.size()));
  auto flat = FlattenLines(w);
  EXPECT_EQ(std::u16string(flat.Begin(), flat.End()), u"\u00e9t\u00e9 hiver ");
}

// Zero also stands for a number too large for the result: 4294967296 is one past the 32-bit
// maximum, yet fits 64 bits. Leading zeros don't mean octal, and a minus sign is skipped like
// other text.
TEST(FirstNumberInText, ReadsTheFirstRunOfDigitsOrGivesZero) {
  struct Case {
    const char* text;
    std::uint32_t value32;
    std::uint64_t value64;
  } cases[] = {
      {"12,7", 12, 12},
      {"size: 0042 bytes", 42, 42},
      {"no digits", 0, 0},
      {"", 0, 0},
      {"x4294967296", 0, 4294967296u},
      {"123456789012345678901234567890", 0, 0},
      {"-5", 5, 5},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FirstNumberInText(MakeRef(c.text)), c.value32) << c.text;
    EXPECT_EQ(FirstNumberInText(c.text), c.value32) << c.text;
    EXPECT_EQ(FirstNumberInText64(MakeRef(c.text)), c.value64) << c.text;
    EXPECT_EQ(FirstNumberInText64(c.text), c.value64) << c.text;
  }
  // The cast gives the null pointer the C string type, and null reads like text without digits.
  EXPECT_EQ(FirstNumberInText(static_cast<const char*>(nullptr)), 0u);
}

TEST(TextToBytes, AssignReplacesAndAppendAdds) {
  // Starting with old content shows the difference: appending instead of replacing would give
  // "oldnew".
  std::vector<std::uint8_t> bytes = {'o', 'l', 'd'};
  AssignTextToBytes(bytes, MakeRef("new"));
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "new");
  AppendTextToBytes(bytes, MakeRef("+more"));
  AppendTextToBytes(bytes, MakeRef(""));
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "new+more");
  AssignTextToBytes(bytes, MakeRef(""));
  EXPECT_TRUE(bytes.empty());
}

}  // namespace

}  // namespace text_operations_test
