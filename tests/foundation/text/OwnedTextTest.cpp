#include <gtest/gtest.h>

#include "foundation/errors/Exceptions.h"
#include "foundation/text/UString.h"

namespace owned_text_test {

namespace {

using Text = CopiedUString<UTF8>;

Text Repeat(char c, int n) { return Text(MakeRef(std::string(n, c))); }

TEST(OwnedText, InlineUpToSixtyFourUnitsThenExactHeapBuffer) {
  Text a = Repeat('a', 64);
  EXPECT_TRUE(a.IsInline());
  EXPECT_EQ(a.Capacity(), 64u);
  Text b = Repeat('b', 65);
  EXPECT_FALSE(b.IsInline());
  EXPECT_EQ(b.Capacity(), 65u);
}

TEST(OwnedText, GrowthDoublesOrTakesTheNeed) {
  struct Case { int start; int add; std::uint64_t capacity; };
  for (Case c : {Case{64, 1, 128}, Case{60, 10, 120}, Case{0, 64, 64}, Case{10, 200, 210}}) {
    Text t = Repeat('x', c.start);
    t.AppendText(MakeRef(std::string(c.add, 'y')));
    EXPECT_EQ(t.Capacity(), c.capacity) << c.start << "+" << c.add;
    EXPECT_EQ(t.Length(), std::uint64_t(c.start + c.add));
  }
}

TEST(OwnedText, AppendingItselfDoublesTheText) {
  for (int n : {3, 40, 100}) {
    Text t = Repeat('q', n);
    t.AppendText(t.Ref());
    EXPECT_EQ(AsStringView(t), std::string(2 * n, 'q'));
  }
}

TEST(OwnedText, AppendSubRangeBeyondSourceAppendsNothing) {
  Text t = Text(MakeRef("ab"));
  t.AppendText(MakeRef("xyz"), 5, 1);
  EXPECT_EQ(AsStringView(t), "ab");
  t.AppendText(MakeRef("xyz"), 1, Text::NotFound);
  EXPECT_EQ(AsStringView(t), "abyz");
}

TEST(OwnedText, ReplaceCases) {
  struct Case { const char* text; std::uint64_t i, c; const char* with; const char* want; };
  const Case cases[] = {
      {"hello", 1, 0, "XX", "hello"},   // count 0: unchanged
      {"hello", 4, 2, "XX", "hello"},   // past the end: unchanged
      {"hello", 1, 1, "a", "hallo"},
      {"hello", 1, 3, "", "ho"},
      {"hello", 0, 5, "good bye", "good bye"},
  };
  for (const Case& c : cases) {
    Text t(MakeRef(c.text));
    t.Replace(c.i, c.c, MakeRef(c.with));
    EXPECT_EQ(AsStringView(t), c.want);
  }
  Text big = Repeat('a', 60);
  big.Replace(10, 5, MakeRef(std::string(30, 'b')));
  EXPECT_EQ(AsStringView(big), std::string(10, 'a') + std::string(30, 'b') + std::string(45, 'a'));
}

TEST(OwnedText, EraseChecksAndCases) {
  Text empty;
  const std::uint8_t elsewhere[2] = {1, 2};
  EXPECT_NO_THROW(empty.Erase(elsewhere, elsewhere + 1));

  Text t(MakeRef("abcdef"));
  EXPECT_THROW(t.Erase(t.Begin() - 1, t.End()), std::out_of_range);
  EXPECT_THROW(t.Erase(t.Begin(), t.End() + 1), std::out_of_range);
  EXPECT_THROW(t.Erase(t.Begin() + 3, t.Begin() + 2), std::out_of_range);
  try {
    t.Erase(t.Begin() + 3, t.Begin() + 2);
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "erase pointer overlap error");
  }
  t.Erase(t.Begin() + 2, t.Begin() + 2);
  EXPECT_EQ(AsStringView(t), "abcdef");
  t.Erase(t.Begin(), t.End() - 1);
  EXPECT_EQ(AsStringView(t), "f");

  Text h = Repeat('z', 100);
  h.Erase(h.Begin(), h.End());
  EXPECT_TRUE(h.IsEmpty());
  EXPECT_EQ(h.Capacity(), 100u);
}

TEST(OwnedText, EraseAtAndAt) {
  Text t(MakeRef("abc"));
  t.EraseAt(3, 1);
  EXPECT_EQ(AsStringView(t), "abc");
  try {
    t.EraseAt(4, 1);
    FAIL();
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "erase first range error");
  }
  t.EraseAt(1, Text::NotFound);
  EXPECT_EQ(AsStringView(t), "a");

  AutoUString<UTF8> a(MakeRef("xy"));
  EXPECT_EQ(a.At(1), 'y');
  try {
    a.At(2);
    FAIL();
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "operator[] range error");
  }
}

TEST(OwnedText, MovesStealAndLeaveSourceEmpty) {
  Text big = Repeat('m', 200);
  const auto* buffer = big.Begin();
  AutoUString<UTF8> moved(std::move(big));
  EXPECT_EQ(moved.Begin(), buffer);
  EXPECT_TRUE(big.IsEmpty());
  EXPECT_TRUE(big.IsInline());

  Text small(MakeRef("short"));
  Text& self = small;
  small = std::move(self);
  EXPECT_EQ(AsStringView(small), "short");

  Text other(MakeRef("x"));
  small.Swap(other);
  EXPECT_EQ(AsStringView(small), "x");
  EXPECT_EQ(AsStringView(other), "short");
}

TEST(OwnedText, SizedStorageAndSetEndBounds) {
  struct Case { std::uint64_t length, wish, capacity; bool inlined; };
  for (Case c : {Case{10, 0, 64, true}, Case{10, 100, 100, false}, Case{70, 10, 70, false}, Case{0, 64, 64, true}}) {
    AutoUString<UTF8> t(AutoUString<UTF8>::SizedTag{}, c.length, c.wish);
    EXPECT_EQ(t.Length(), c.length);
    EXPECT_EQ(t.Capacity(), c.capacity);
    EXPECT_EQ(t.IsInline(), c.inlined);
  }

  Text t(MakeRef("abc"));
  t.SetEnd(t.Begin() + 64);  // anywhere inside the storage is allowed
  EXPECT_EQ(t.Length(), 64u);
  t.SetEnd(t.Begin() + 3);
  try {
    t.SetEnd(t.Begin() + 65);
    FAIL();
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "SetEnd out of range");
  }
  EXPECT_EQ(AsStringView(t), "abc");
}

TEST(OwnedText, WideEncodingsKeepSixtyFourUnitsInline) {
  std::u16string s(64, u'w');
  auto* b = reinterpret_cast<const std::uint16_t*>(s.data());
  CopiedUString<UTF16> t(UStringRef<UTF16>(b, b + s.size()));
  EXPECT_TRUE(t.IsInline());
  EXPECT_EQ(t.ByteLength(), 128u);
}

TEST(TextRange, EmptyAndSliceRules) {
  const std::uint8_t data[] = {'a', 'b', 'c', 'd'};
  UStringRef<UTF8> backwards(data + 3, data + 1);
  EXPECT_EQ(backwards.Length(), 0u);
  EXPECT_EQ(backwards.ByteLength(), 0u);
  EXPECT_TRUE(backwards.IsEmpty());
  EXPECT_FALSE(backwards.Contains('b'));

  UStringRef<UTF8> r(data, data + 4);
  EXPECT_EQ(r.Slice(2, 1).Begin(), nullptr);
  EXPECT_EQ(r.Slice(0, 5).Begin(), nullptr);
  EXPECT_EQ(r.Slice(4, 4).Begin(), data + 4);
  EXPECT_TRUE(r.Slice(4, 4).IsEmpty());
  EXPECT_EQ(AsStringView(r.Mid(1, 100)), "bcd");
  EXPECT_EQ(UStringRef<UTF8>::NotFound, ~std::uint64_t{0});
}

TEST(TextRange, CharacterStepping) {
  // 'a', a two-unit, a three-unit and a four-unit character.
  auto utf8 = MakeRef("a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
  EXPECT_EQ(utf8.CharacterCount(), 4u);
  EXPECT_EQ(utf8.UnitOffsetOfCharacter(2), (std::pair<std::uint64_t, std::uint64_t>{3, 2}));
  EXPECT_EQ(utf8.UnitOffsetOfCharacter(0), (std::pair<std::uint64_t, std::uint64_t>{0, 0}));
  EXPECT_EQ(utf8.UnitOffsetOfCharacter(9), (std::pair<std::uint64_t, std::uint64_t>{10, 4}));
  EXPECT_EQ(utf8.CharacterCountBefore(6), 3u);
  EXPECT_EQ(MakeRef("\x80x").CharacterCount(), 1u);  // stray continuation unit

  const std::uint16_t pair[] = {0xD83D, 0xDE00, 0xDE00, 0xD83D};
  EXPECT_EQ(UStringRef<UTF16>(pair, pair + 2).CharacterCount(), 1u);
  EXPECT_EQ(UStringRef<UTF16>(pair + 2, pair + 3).CharacterCount(), 1u);
  EXPECT_EQ(UStringRef<UTF16>(pair + 2, pair + 4).CharacterCount(), 2u);
}

VLT_DECLARE_EXCEPTION(NotANumeralProbe, DebuggableException);

TEST(Exceptions, DatalessWhatIsTheTypeName) {
  NotANumeralProbe e;
  EXPECT_STREQ(e.what(), ReadableTypeName(typeid(NotANumeralProbe)));
  EXPECT_EQ(AsStringView(e.Description()), ReadableTypeName(typeid(NotANumeralProbe)));
}

}  // namespace

}  // namespace owned_text_test
