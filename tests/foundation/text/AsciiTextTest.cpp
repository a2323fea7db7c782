#include "foundation/text/AsciiText.h"

#include <gtest/gtest.h>

#include "foundation/streams/ByteStreams.h"

#include <functional>
#include <string>
#include <vector>

namespace ascii_text_test {

namespace {

UStringRef<UTF8> R(const std::string& s) { return MakeRef(s); }

std::vector<std::string> Strings(const std::vector<UStringRef<UTF8>>& pieces) {
  std::vector<std::string> out;
  for (auto p : pieces) out.emplace_back(AsStringView(p));
  return out;
}

int Sign(int v) { return (v > 0) - (v < 0); }

}  // namespace

TEST(AsciiClasses, NamedClassesHoldExactlyTheirMembers) {
  struct Case {
    const char* name;
    const Ascii::CharacterClass& set;
    std::function<bool(unsigned)> member;
  };
  auto in = [](unsigned c, unsigned lo, unsigned hi) { return c >= lo && c <= hi; };
  const Case cases[] = {
      {"Whitespace", Ascii::WhitespaceSet, [](unsigned c) { return c == 9 || c == 10 || c == 13 || c == 32; }},
      {"Blank", Ascii::BlankSet, [](unsigned c) { return c == 9 || c == 32; }},
      {"Digit", Ascii::DigitSet, [&](unsigned c) { return in(c, '0', '9'); }},
      {"HexDigit", Ascii::HexDigitSet,
       [&](unsigned c) { return in(c, '0', '9') || in(c, 'A', 'F') || in(c, 'a', 'f'); }},
      {"Letter", Ascii::LetterSet, [&](unsigned c) { return in(c, 'A', 'Z') || in(c, 'a', 'z'); }},
      {"LetterOrDigit", Ascii::LetterOrDigitSet,
       [&](unsigned c) { return in(c, '0', '9') || in(c, 'A', 'Z') || in(c, 'a', 'z'); }},
      {"IdentifierStart", Ascii::IdentifierStartSet,
       [&](unsigned c) { return in(c, 'A', 'Z') || in(c, 'a', 'z') || c == '_'; }},
      {"Identifier", Ascii::IdentifierSet,
       [&](unsigned c) { return in(c, '0', '9') || in(c, 'A', 'Z') || in(c, 'a', 'z') || c == '_'; }},
      {"LowerCase", Ascii::LowerCaseSet, [&](unsigned c) { return in(c, 'a', 'z'); }},
      {"UpperCase", Ascii::UpperCaseSet, [&](unsigned c) { return in(c, 'A', 'Z'); }},
      {"Punctuation", Ascii::PunctuationSet,
       [&](unsigned c) { return in(c, 33, 47) || in(c, 58, 64) || in(c, 91, 96) || in(c, 123, 126); }},
      {"Graphic", Ascii::GraphicSet, [&](unsigned c) { return in(c, 33, 126); }},
      {"Printable", Ascii::PrintableSet, [&](unsigned c) { return in(c, 32, 126); }},
      {"Control", Ascii::ControlSet, [&](unsigned c) { return c <= 31 || c == 127; }},
      {"NonGraphic", Ascii::NonGraphicSet, [&](unsigned c) { return c <= 32 || c >= 127; }},
      {"Ascii", Ascii::AsciiSet, [&](unsigned c) { return c <= 127; }},
      {"NonAscii", Ascii::NonAsciiSet, [&](unsigned c) { return c >= 128; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (unsigned code = 0; code < 256; ++code) {
      EXPECT_EQ(c.set.Contains(static_cast<std::uint8_t>(code)), c.member(code)) << "code " << code;
    }
  }
}

TEST(AsciiCase, MappingTouchesOnlyAsciiLetters) {
  const std::string mixed = "A\xC4z[`@{";
  EXPECT_EQ(Ascii::ToLowerStdString(R(mixed)), "a\xC4z[`@{");
  EXPECT_EQ(Ascii::ToUpperStdString(R(mixed)), "A\xC4Z[`@{");
  for (unsigned c = 0; c < 256; ++c) {
    const bool upper = c >= 'A' && c <= 'Z', lower = c >= 'a' && c <= 'z';
    EXPECT_EQ(Ascii::LowerCaseTable[c], upper ? c + 32 : c) << c;
    EXPECT_EQ(Ascii::UpperCaseTable[c], lower ? c - 32 : c) << c;
  }

  struct Case {
    std::string text;
    bool isLower, isUpper;
  } cases[] = {{"", true, true}, {"abc-1", true, false}, {"ABC-1", false, true}, {"aB", false, false},
               {"\xC4\xE4", true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Ascii::IsLowerCase(R(c.text)), c.isLower);
    EXPECT_EQ(Ascii::IsUpperCase(R(c.text)), c.isUpper);
  }
}

TEST(AsciiCase, MappingIntoAreasAndCursors) {
  const std::string input = "AbC\xC4z";
  std::uint8_t area[8] = {};
  EXPECT_EQ(Ascii::ToLowerCaseInto(R(input), area, area + 8), area + 5);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(area), 5), "abc\xC4z");

  // One byte short: everything but the last byte is written, then DataOverflow.
  std::uint8_t shortArea[4] = {'.', '.', '.', '.'};
  EXPECT_THROW(Ascii::ToUpperCaseInto(R(input), shortArea, shortArea + 4), DataOverflow);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(shortArea), 4), "ABC\xC4");

  // The cursor form stops at whichever side runs out first.
  std::uint8_t out[3];
  ByteCursor in = ByteCursor::Input(input.data(), input.data() + input.size());
  ByteCursor o(out, out + 3);
  Ascii::LowerCaseCopy(in, o);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 3), "abc");
  EXPECT_EQ(in.Remaining(), 2u);
  EXPECT_TRUE(o.IsFull());
  std::uint8_t more[8];
  ByteCursor o2(more, more + 8);
  Ascii::UpperCaseCopy(in, o2);
  EXPECT_EQ(o2.Used(), 2u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(more), 2), "\xC4Z");
  EXPECT_EQ(in.Remaining(), 0u);
}

TEST(AsciiCase, EqualAndCompareIgnoringCase) {
  struct Case {
    std::string a, b;
    bool equal;
    int compare;
  } cases[] = {
      {"ab", "AB", true, 0},
      {"a", "b", false, -1},
      {"ab", "a", false, 1},
      {"a", "ab", false, -1},
      {"", "", true, 0},
      {"Content-Length", "content-LENGTH", true, 0},
      {"Z", "a", false, 'z' - 'a'},
      // 0xC4 and 0xE4 are a case pair in Latin-1 but not in ASCII.
      {"\xC4", "\xE4", false, 0xC4 - 0xE4},
      // Bytes above 0x7F compare as unsigned values.
      {"\x80", "a", false, 0x80 - 'a'},
      {"[", "{", false, '[' - '{'},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a + " / " + c.b);
    EXPECT_EQ(Ascii::EqualIgnoringCase(R(c.a), R(c.b)), c.equal);
    EXPECT_EQ(Ascii::CompareIgnoringCase(R(c.a), R(c.b)), c.compare);
    EXPECT_EQ(Ascii::CompareIgnoringCase(R(c.b), R(c.a)), -c.compare);
  }
}

TEST(HexDigits, ValueAndNibbleRoundTrip) {
  for (unsigned v = 0; v < 16; ++v) {
    const char lower = HexDigitForNibble(v);
    EXPECT_TRUE(Ascii::HexDigitSet.Contains(lower));
    EXPECT_FALSE(Ascii::UpperCaseSet.Contains(lower));
    EXPECT_EQ(HexDigitValue(lower), v);
    EXPECT_EQ(HexDigitValue(Ascii::UpperCaseTable[static_cast<std::uint8_t>(lower)]), v);
  }
  EXPECT_EQ(HexDigitForNibble(11), 'b');
  EXPECT_EQ(HexDigitValue('B'), 11u);
}

TEST(ByteRanges, CompareEqualityAndPrefixes) {
  struct Case {
    std::string a, b;
    int compare;
  } cases[] = {
      {"", "", 0}, {"abc", "abc", 0}, {"ab", "abc", -1}, {"abc", "ab", 1},
      {"abd", "abc", 1},  // difference of the bytes: 'd' - 'c'
      {"a", "\xE0", 'a' - 0xE0},  // unsigned bytes: 0xE0 sorts after 'a'
      {"b", "abc", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a + " / " + c.b);
    EXPECT_EQ(R(c.a).Compare(R(c.b)), c.compare);
    EXPECT_EQ(R(c.a) == R(c.b), c.compare == 0);
    EXPECT_EQ(R(c.a) < R(c.b), c.compare < 0);
    EXPECT_EQ(R(c.b) < R(c.a), c.compare > 0);
  }
  // Two empty ranges are equal wherever they point.
  const std::string s = "xyz";
  EXPECT_TRUE(UStringRef<UTF8>() == R(s).Slice(1, 1));
  EXPECT_TRUE(R(s).Slice(3, 3) == R(s).Slice(0, 0));

  struct Affix {
    std::string text, affix;
    bool begins, ends;
  } affixes[] = {{"abc", "", true, true},  {"", "", true, true},      {"abc", "ab", true, false},
                 {"abc", "bc", false, true}, {"abc", "abc", true, true}, {"ab", "abc", false, false},
                 {"", "a", false, false}};
  for (const auto& c : affixes) {
    SCOPED_TRACE(c.text + " / " + c.affix);
    EXPECT_EQ(R(c.text).BeginsWith(R(c.affix)), c.begins);
    EXPECT_EQ(R(c.text).EndsWith(R(c.affix)), c.ends);
  }
}

TEST(ByteRanges, CompareFromEndReadsBackwards) {
  struct Case {
    std::string a, b;
    int sign;
  } cases[] = {{"", "", 0}, {"xab", "yab", -1}, {"ab", "xab", -1}, {"xab", "ab", 1}, {"ba", "ab", -1},
               {"abc", "abc", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a + " / " + c.b);
    EXPECT_EQ(Sign(CompareFromEnd(R(c.a), R(c.b))), c.sign);
  }
  EXPECT_EQ(CompareFromEnd(R("xa"), R("xc")), 'a' - 'c');
}

TEST(ByteRanges, FindByteAtEveryPositionOfTheUnrolledScan) {
  // Lengths and positions around the four-byte steps of the scan.
  for (std::size_t length = 0; length <= 9; ++length) {
    for (std::size_t at = 0; at <= length; ++at) {
      SCOPED_TRACE(std::to_string(length) + " at " + std::to_string(at));
      std::string s(length, 'a');
      if (at < length) s[at] = 'x';
      const auto r = R(s);
      const std::uint8_t* hit = FindByte(r.Begin(), r.End(), 'x');
      EXPECT_EQ(hit, r.Begin() + at);
      EXPECT_EQ(IndexOfByte(r, 'x'), at < length ? at : UStringRef<UTF8>::NotFound);
      EXPECT_EQ(r.Contains('x'), at < length);
    }
  }
  const std::uint8_t* p = reinterpret_cast<const std::uint8_t*>("abc");
  EXPECT_EQ(FindByte(p + 2, p, 'a'), p);  // reversed range: nothing, its end
}

TEST(ByteRanges, FindContainsAndIndexOfRange) {
  struct Case {
    std::string text, pattern;
    std::uint64_t index;  // NotFound when absent
    bool contains;
  } cases[] = {
      {"aaab", "aab", 1, true},  // the scan resumes one byte after a failed compare
      {"hello", "lo", 3, true},
      {"hello", "he", 0, true},
      {"hello", "o", 4, true},
      {"xa", "ab", UStringRef<UTF8>::NotFound, false},  // partial match at the end
      {"ab", "abc", UStringRef<UTF8>::NotFound, false},
      {"abc", "", UStringRef<UTF8>::NotFound, true},  // empty pattern: no index, yet contained
      {"", "", UStringRef<UTF8>::NotFound, true},
      {"", "a", UStringRef<UTF8>::NotFound, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text + " / " + c.pattern);
    const auto t = R(c.text);
    EXPECT_EQ(IndexOfRange(t, R(c.pattern)), c.index);
    EXPECT_EQ(ContainsRange(t, R(c.pattern)), c.contains);
    const std::uint8_t* hit = FindRange(t, R(c.pattern));
    EXPECT_EQ(hit, c.index == UStringRef<UTF8>::NotFound ? t.End() : t.Begin() + c.index);
  }
}

TEST(ByteRanges, FindAllOccurrencesDoesNotOverlap) {
  struct Case {
    std::string text, pattern;
    std::vector<std::uint64_t> offsets;
  } cases[] = {
      {"aaaa", "aa", {0, 2}},       {"aaa", "aa", {0}},     {"a,b,,c", ",", {1, 3, 4}},
      {"ababab", "abab", {0}},      {"abc", "", {}},        {"a", "ab", {}},
      {"x--y--", "--", {1, 4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text + " / " + c.pattern);
    EXPECT_EQ(FindAllOccurrences(R(c.text), R(c.pattern)), c.offsets);
  }
}

TEST(ByteRanges, TrimmingStopsAtNonWhiteAndHighBytes) {
  struct Case {
    std::string text, both, leading;
  } cases[] = {
      {"  a b \t", "a b", "a b \t"},
      {"\r\n x\r\n", "x", "x\r\n"},
      {"\v\fx\v", "\v\fx\v", "\v\fx\v"},  // vertical tab and form feed are not white
      {"\xA0x\xA0", "\xA0x\xA0", "\xA0x\xA0"},  // nor is a non-breaking space byte
      {"", "", ""},
      {"x", "x", "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(AsStringView(TrimAsciiWhitespace(R(c.text))), c.both);
    EXPECT_EQ(AsStringView(TrimLeadingAsciiWhitespace(R(c.text))), c.leading);
  }
  // An all-white range trims to the empty range at its end.
  const std::string white = " \t\r\n ";
  const auto r = R(white);
  const auto t = TrimAsciiWhitespace(r);
  EXPECT_TRUE(t.IsEmpty());
  EXPECT_EQ(t.Begin(), r.End());
  EXPECT_EQ(t.End(), r.End());
}

TEST(ByteRanges, SplitRange) {
  struct Case {
    std::string text, separator;
    bool trim, keepEmpty;
    std::vector<std::string> pieces;
  } cases[] = {
      {"a,,b", ",", false, false, {"a", "b"}},
      {"a,,b", ",", false, true, {"a", "", "b"}},
      {"a,,b,", ",", false, true, {"a", "", "b", ""}},
      {"", ",", false, false, {""}},  // shorter than the separator: the one piece, even empty
      {"", ",", false, true, {""}},
      {" a b ", "", true, false, {"a b"}},  // empty separator: the whole, trimmed
      {" a b ", "", false, false, {" a b "}},
      {" a , b ", ",", true, false, {"a", "b"}},
      {" a , , b ", ",", true, false, {"a", "b"}},
      {" a , , b ", ",", true, true, {"a", "", "b"}},
      {"k=>v=>w", "=>", false, false, {"k", "v", "w"}},
      {",", ",", false, false, {}},
      {",", ",", false, true, {"", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("'" + c.text + "' at '" + c.separator + "'");
    EXPECT_EQ(Strings(SplitRange(R(c.text), R(c.separator), c.trim, c.keepEmpty)), c.pieces);
  }
  // The pieces point into the text.
  const std::string text = "ab,cd";
  const auto pieces = SplitRange(R(text), R(","), false, false);
  ASSERT_EQ(pieces.size(), 2u);
  EXPECT_EQ(pieces[1].Begin(), R(text).Begin() + 3);
}

TEST(ByteRanges, CopyRangeIntoReturnsWhatDidNotFit) {
  const std::string source = "abcdef";
  std::uint8_t area[4] = {};
  auto rest = CopyRangeInto(R(source), area, area + 4);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(area), 4), "abcd");
  EXPECT_EQ(AsStringView(rest), "ef");
  std::uint8_t big[8] = {};
  rest = CopyRangeInto(R(source), big, big + 8);
  EXPECT_TRUE(rest.IsEmpty());
  EXPECT_EQ(std::string(reinterpret_cast<char*>(big), 6), source);
}

TEST(ByteRanges, MakeStdString) {
  const std::string s = std::string("a\0b", 3);
  const auto r = R(s);
  EXPECT_EQ(MakeStdString(r.Begin(), r.End()), s);
  EXPECT_EQ(MakeStdString(nullptr, r.End()), "");
  EXPECT_EQ(MakeStdString(r.End(), r.Begin()), "");
  EXPECT_EQ(MakeStdString(UStringRef<UTF8>()), "");
}

}  // namespace ascii_text_test
