/*
 * Tests the conversion between integers and their text in both directions, together with the
 * fixed-capacity buffers that hold the text. Parser tables go through one shared template, which
 * runs each row through the code-returning form, the throwing form and, where there is one, the
 * form with a default. Renderer rows hold small functions that are called later, so that an
 * expected exception is raised inside the check. The buffer tests then cover capacity limits,
 * sources that overlap the target, and padding behind the sign.
 */
#include "foundation/numbers/Numerals.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace numerals_test {

namespace {

template <class T>
struct ParseCase {
  std::string text;
  unsigned code;
  T value;  // meaningful for code 0 only
};

// Runs every row through the three forms of one parser: the result code, the
// throwing form and (when there is one) the form with a default.
template <class T, class Parse, class Throwing, class OrDefault>
void CheckForms(const std::vector<ParseCase<T>>& cases, Parse parse, Throwing throwing, OrDefault orDefault) {
  const T fallback = 7;
  for (const auto& c : cases) {
    // The quotes make leading and trailing blanks visible in a failure message.
    SCOPED_TRACE("text '" + c.text + "'");
    const auto text = MakeRef(c.text);
    T value{};
    EXPECT_EQ(parse(text, value), c.code);
    if (c.code == NumeralValid) {
      EXPECT_EQ(value, c.value);
      EXPECT_EQ(throwing(text), c.value);
    } else if (c.code == NumeralInvalid) {
      EXPECT_THROW((void)throwing(text), NotANumeral);
    } else {
      EXPECT_THROW((void)throwing(text), NumeralTooLarge);
    }
    // The hexadecimal parsers pass nullptr here. The branch must be dropped at compile time, since
    // a call through nullptr_t would not compile.
    if constexpr (!std::is_same_v<OrDefault, std::nullptr_t>) {
      EXPECT_EQ(orDefault(text, fallback), c.code == NumeralValid ? c.value : fallback);
    }
  }
}

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kI64Min = std::numeric_limits<std::int64_t>::min();

}  // namespace

TEST(NumeralParsing, UnsignedDecimal64) {
  // The type is named explicitly because it cannot be deduced from a braced table. The largest
  // value, 2^64 - 1, and its successor mark the border between codes 0 and 2. Blanks and signs are
  // refused, even a plus.
  CheckForms<std::uint64_t>(
      {
          {"", 1, 0},
          {"0", 0, 0},
          {"42", 0, 42},
          {"18446744073709551615", 0, kU64Max},
          {"18446744073709551616", 2, 0},
          {"99999999999999999999", 2, 0},
          {"000000000000000000000000" "42", 0, 42},  // leading zeros in any number
          {" 1", 1, 0},
          {"1 ", 1, 0},
          {"+1", 1, 0},
          {"-1", 1, 0},
          {"0x10", 1, 0},
          {"1a", 1, 0},
          {"\xEF\xBC\x91", 1, 0},  // a full-width digit one is not a digit
          // Nineteen digits still multiply by ten, so the letter decides...
          {"1844674407370955161a", 1, 0},
          // ...but after twenty the overflow test comes first.
          {"18446744073709551615a", 2, 0},
      },
      ParseUnsignedNumeral64, NumeralToUInt64, NumeralToUInt64OrDefault);
}

TEST(NumeralParsing, UnsignedDecimal32) {
  // Numbers far beyond 64 bits must give code 2 as well, so the value may not wrap around on the
  // way and come out small again.
  CheckForms<std::uint32_t>(
      {
          {"", 1, 0},
          {"4294967295", 0, 4294967295u},
          {"4294967296", 2, 0},
          {"99999999999999999999999", 2, 0},
          {" 4294967295", 1, 0},
          {"4294967295 ", 1, 0},
          {"+1", 1, 0},
          {"007", 0, 7},
      },
      ParseUnsignedNumeral32, NumeralToUInt32, NumeralToUInt32OrDefault);
  EXPECT_EQ(NumeralToUInt32OrDefault(MakeRef(""), 7), 7u);
}

TEST(NumeralParsing, Hexadecimal) {
  // Both letter cases are read. Sixteen digits fit, and a seventeenth is too many only if the
  // digits before it are not just leading zeros.
  CheckForms<std::uint64_t>(
      {
          {"FF", 0, 255},
          {"ff", 0, 255},
          {"00ff", 0, 255},
          {"DeadBeef", 0, 0xdeadbeef},
          {"ffffffffffffffff", 0, kU64Max},
          {"10000000000000000", 2, 0},
          {"0x10", 1, 0},
          {"g", 1, 0},
          {"", 1, 0},
          {"-1", 1, 0},
      },
      ParseHexNumeral64, HexNumeralToUInt64, nullptr);
  CheckForms<std::uint32_t>(
      {
          {"ffffffff", 0, 0xffffffffu},
          {"100000000", 2, 0},
          {"0000000000ab", 0, 0xab},
          {"", 1, 0},
      },
      ParseHexNumeral32, HexNumeralToUInt32, nullptr);
}

TEST(NumeralParsing, SignedDecimal64) {
  // The magnitude 2^63 is valid behind a minus and too large behind a plus or without a sign. 2^64
  // does not even fit an unsigned 64-bit magnitude, yet it must give the same code 2. A single
  // sign is allowed, at the very front, with a digit right after it.
  CheckForms<std::int64_t>(
      {
          {"", 1, 0},
          {"-9223372036854775808", 0, kI64Min},
          {"-9223372036854775809", 2, 0},
          {"9223372036854775807", 0, kI64Max},
          {"9223372036854775808", 2, 0},
          {"+9223372036854775808", 2, 0},
          {"-18446744073709551616", 2, 0},
          {"+7", 0, 7},
          {"-7", 0, -7},
          {"-0", 0, 0},
          {"-000000000000000000000001", 0, -1},
          {"-", 1, 0},
          {"+", 1, 0},
          {"--1", 1, 0},
          {"+-1", 1, 0},
          {"-+1", 1, 0},
          {"- 1", 1, 0},
          {" -1", 1, 0},
          {"1-", 1, 0},
      },
      ParseSignedNumeral64, NumeralToInt64, NumeralToInt64OrDefault);
}

TEST(NumeralParsing, SignedDecimal32) {
  // The last row, 2^63, is already out of range for the signed 64-bit type, and still the answer
  // is code 2.
  CheckForms<std::int32_t>(
      {
          {"-2147483648", 0, std::numeric_limits<std::int32_t>::min()},
          {"-2147483649", 2, 0},
          {"2147483647", 0, std::numeric_limits<std::int32_t>::max()},
          {"2147483648", 2, 0},
          {"+7", 0, 7},
          {"", 1, 0},
          {"-", 1, 0},
          {"9223372036854775808", 2, 0},
      },
      ParseSignedNumeral32, NumeralToInt32, NumeralToInt32OrDefault);
}

TEST(NumeralParsing, ThrowNumeralErrorByCode) {
  // Codes other than 1 and 2 do nothing, so a caller can pass on a parser's result without testing
  // it first.
  EXPECT_NO_THROW(ThrowNumeralError(0));
  EXPECT_THROW(ThrowNumeralError(1), NotANumeral);
  EXPECT_THROW(ThrowNumeralError(2), NumeralTooLarge);
  EXPECT_NO_THROW(ThrowNumeralError(3));
  // Log lines and error answers show this text: the class name as written.
  EXPECT_STREQ(NotANumeral().what(), "NotANumeral");
  EXPECT_STREQ(NumeralTooLarge().what(), "NumeralTooLarge");
}

namespace {
struct RenderCase {
  const char* name;
  // The call is stored instead of its result, because a renderer that throws while the table is
  // being built would end the test before EXPECT_THROW is reached.
  std::function<std::string()> render;
  const char* text;  // nullptr: ConstDataCapacityExceeded
};

template <class CD>
std::string Str(const CD& d) {
  // The content is followed by a zero byte, so it can be used as a C string.
  EXPECT_EQ(d.Begin()[d.Length()], 0);
  // Equal lengths also show that no zero byte stands inside the content.
  EXPECT_EQ(std::strlen(d.CString()), d.Length());
  return std::string(d.View());
}
}  // namespace

TEST(NumeralRendering, EveryRendererWithMinimumDigits) {
  // Minimum digits pad with zeros and do not shorten a longer number. The unsigned limits are the
  // digits of the largest value: 20 and 10 in decimal, 16 and 8 in hexadecimal. A signed buffer
  // has room for one character more, and a minus uses it up: in 32 bits, 5 with eleven digits
  // fits, while -5 with eleven digits would need twelve characters.
  const RenderCase cases[] = {
      {"u64 0 min 0", [] { return Str(UnsignedNumeral64(0, 0)); }, ""},
      {"u64 0 min 1", [] { return Str(UnsignedNumeral64(0, 1)); }, "0"},
      {"u64 7 min 3", [] { return Str(UnsignedNumeral64(7, 3)); }, "007"},
      {"u64 never cut", [] { return Str(UnsignedNumeral64(12345, 2)); }, "12345"},
      {"u64 max", [] { return Str(UnsignedNumeral64(kU64Max, 1)); }, "18446744073709551615"},
      {"u64 min 20", [] { return Str(UnsignedNumeral64(5, 20)); }, "00000000000000000005"},
      {"u64 min 21", [] { return Str(UnsignedNumeral64(5, 21)); }, nullptr},
      {"u32 max", [] { return Str(UnsignedNumeral32(4294967295u, 1)); }, "4294967295"},
      {"u32 min 10", [] { return Str(UnsignedNumeral32(5, 10)); }, "0000000005"},
      {"u32 min 11", [] { return Str(UnsignedNumeral32(5, 11)); }, nullptr},
      {"hex64 1234 min 8", [] { return Str(HexNumeral64(0x1234, 8)); }, "00001234"},
      {"hex64 lower case", [] { return Str(HexNumeral64(0xABCDEF, 1)); }, "abcdef"},
      {"hex64 max", [] { return Str(HexNumeral64(kU64Max, 1)); }, "ffffffffffffffff"},
      {"hex64 min 17", [] { return Str(HexNumeral64(1, 17)); }, nullptr},
      {"hex32 171 min 2", [] { return Str(HexNumeral32(171, 2)); }, "ab"},
      {"hex32 max", [] { return Str(HexNumeral32(0xffffffffu, 8)); }, "ffffffff"},
      {"hex32 min 9", [] { return Str(HexNumeral32(1, 9)); }, nullptr},
      {"s64 smallest", [] { return Str(SignedNumeral64(kI64Min, 1)); }, "-9223372036854775808"},
      {"s64 largest", [] { return Str(SignedNumeral64(kI64Max, 1)); }, "9223372036854775807"},
      {"s64 -5 min 3", [] { return Str(SignedNumeral64(-5, 3)); }, "-005"},
      {"s64 0", [] { return Str(SignedNumeral64(0, 1)); }, "0"},
      {"s64 -1 min 20", [] { return Str(SignedNumeral64(-1, 20)); }, "-00000000000000000001"},
      {"s64 -1 min 21", [] { return Str(SignedNumeral64(-1, 21)); }, nullptr},
      {"s32 -42 min 4", [] { return Str(SignedNumeral32(-42, 4)); }, "-0042"},
      {"s32 smallest", [] { return Str(SignedNumeral32(std::numeric_limits<std::int32_t>::min(), 1)); },
       "-2147483648"},
      {"s32 -5 min 10", [] { return Str(SignedNumeral32(-5, 10)); }, "-0000000005"},
      {"s32 -5 min 11", [] { return Str(SignedNumeral32(-5, 11)); }, nullptr},
      {"s32 5 min 11", [] { return Str(SignedNumeral32(5, 11)); }, "00000000005"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only a null pointer announces an exception. The empty string is an ordinary expected text.
    if (c.text) {
      EXPECT_EQ(c.render(), c.text);
    } else {
      EXPECT_THROW(c.render(), ConstDataCapacityExceeded);
    }
  }
}

TEST(NumeralRendering, RenderedTextParsesBack) {
  // Besides the limits, the list has values around the 32-bit word border: -2^32 has a low word of
  // zero, and 2^32 - 1 has one with all bits set.
  for (std::int64_t v : {kI64Min, kI64Min + 1, std::int64_t{-4294967296}, std::int64_t{-1}, std::int64_t{0},
                         std::int64_t{1}, std::int64_t{4294967295}, kI64Max - 1, kI64Max}) {
    SCOPED_TRACE(v);
    const auto s = SignedNumeral64(v, 1);
    EXPECT_EQ(NumeralToInt64(s.Text()), v);
    // The cast maps a negative value to 2^64 + v, so -1 is rendered and read back as
    // 18446744073709551615.
    const auto u = UnsignedNumeral64(static_cast<std::uint64_t>(v), 1);
    EXPECT_EQ(NumeralToUInt64(u.Text()), static_cast<std::uint64_t>(v));
    const auto h = HexNumeral64(static_cast<std::uint64_t>(v), 1);
    EXPECT_EQ(HexNumeralToUInt64(h.Text()), static_cast<std::uint64_t>(v));
  }
}

TEST(ConstData, AssignUpToCapacity) {
  ConstData<4> d;
  EXPECT_TRUE(d.IsEmpty());
  EXPECT_STREQ(d.CString(), "");

  d.Assign(MakeRef("abcd"));
  EXPECT_EQ(d.View(), "abcd");
  // Two zero bytes follow even a full content, so the storage has to be at least two bytes longer
  // than the capacity.
  EXPECT_EQ(d.Begin()[4], 0);
  EXPECT_EQ(d.Begin()[5], 0);

  // One byte too many: refused before anything changes.
  EXPECT_THROW(d.Assign(MakeRef("vwxyz")), ConstDataCapacityExceeded);
  // The length is checked before the first byte is copied, so a refused assignment leaves both the
  // old content and its end mark in place.
  EXPECT_EQ(d.View(), "abcd");
  EXPECT_EQ(d.Begin()[4], 0);

  // A reversed range gives an empty content.
  const std::string s = "xy";
  const auto r = MakeRef(s);
  d.Assign(r.End(), r.Begin());
  EXPECT_TRUE(d.IsEmpty());
  EXPECT_EQ(d.Begin()[0], 0);

  // The source may lie inside the buffer.
  d.Assign(MakeRef("abcd"));
  // Source and target overlap here: the three bytes move down by one place, which needs a copy
  // that tolerates overlap.
  d.Assign(d.Begin() + 1, d.End());
  EXPECT_EQ(d.View(), "bcd");
}

TEST(ConstData, AssignJoined) {
  ConstData<6> d;
  // An empty piece adds nothing and does not end the joining.
  d.AssignJoined({MakeRef("ab"), MakeRef(""), MakeRef("cd")});
  EXPECT_EQ(d.View(), "abcd");
  EXPECT_EQ(d.Begin()[4], 0);

  // The pieces have 4 + 3 = 7 bytes, one more than fits. The total has to be known before anything
  // is written, or the first piece would already have replaced the old content.
  EXPECT_THROW(d.AssignJoined({MakeRef("abcd"), MakeRef("efg")}), ConstDataCapacityExceeded);
  EXPECT_EQ(d.View(), "abcd");

  // Joining the buffer's own content behind a prefix must not read bytes the
  // prefix already overwrote.
  d.Assign(MakeRef("12"));
  // Written piece by piece in place, the minus would land on the 1, and the next piece would then
  // be read as "-2" instead of "12".
  d.AssignJoined({MakeRef("-"), d.Text(), d.Text()});
  EXPECT_EQ(d.View(), "-1212");

  // A copy is independent of the original.
  ConstData<6> copy = d;
  d.Assign(MakeRef("x"));
  EXPECT_EQ(copy.View(), "-1212");
}

TEST(SignedNumeralBuffer, TextsOfEveryWidthAndBase) {
  struct Case {
    const char* name;
    SignedNumeralBuffer buffer;
    unsigned pad;  // 0: no padding
    std::string text;
    // The sign is reported apart from the text: a minus, a plus for positive values, whose text
    // shows no sign, and a blank for zero.
    char sign;
  } cases[] = {
      {"int8 -7 padded", SignedNumeralBuffer(std::int8_t{-7}, 10), 3, "-007", '-'},
      {"uint8 200", SignedNumeralBuffer(std::uint8_t{200}, 10), 0, "200", '+'},
      {"int8 smallest", SignedNumeralBuffer(std::int8_t{-128}, 10), 0, "-128", '-'},
      {"int16 -1", SignedNumeralBuffer(std::int16_t{-1}, 10), 1, "-1", '-'},
      {"int32 zero", SignedNumeralBuffer(std::int32_t{0}, 10), 0, "0", ' '},
      {"int32 zero padded", SignedNumeralBuffer(std::int32_t{0}, 10), 4, "0000", ' '},
      {"int32 positive, sign hidden", SignedNumeralBuffer(std::int32_t{42}, 10), 0, "42", '+'},
      {"int32 base 16", SignedNumeralBuffer(std::int32_t{255}, 16), 0, "ff", '+'},
      {"int64 smallest", SignedNumeralBuffer(kI64Min, 10), 0, "-9223372036854775808", '-'},
      {"uint64 max base 2", SignedNumeralBuffer(kU64Max, 2), 0, std::string(64, '1'), '+'},
      {"uint64 max base 36", SignedNumeralBuffer(kU64Max, 36), 0, "3w5e11264sgsf", '+'},
      {"uint32 padded to 64", SignedNumeralBuffer(std::uint32_t{5}, 10), 64, std::string(63, '0') + "5", '+'},
      {"int64 negative padded to 64", SignedNumeralBuffer(std::int64_t{-5}, 10), 64,
       "-" + std::string(63, '0') + "5", '-'},
      {"year", SignedNumeralBuffer(std::uint32_t{987}, 10), 4, "0987", '+'},
  };
  // The rows are taken by non-const reference because padding changes the buffer they hold.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The padding counts digits without the sign, so -7 padded to 3 becomes "-007", four
    // characters long.
    if (c.pad) c.buffer.PadWithZeros(c.pad);
    EXPECT_EQ(AsStringView(c.buffer.Text()), c.text);
    EXPECT_EQ(c.buffer.SignCharacter(), c.sign);
    const std::uint8_t* counted = c.buffer.CountedText();
    // The counted form starts with one byte for the length, followed by the characters. The
    // longest row, a minus and 64 digits, has length 65 and fits that byte easily.
    EXPECT_EQ(counted[0], c.text.size());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(counted + 1), counted[0]), c.text);
    EXPECT_EQ(AsStringView(c.buffer.ToUString()), c.text);
  }
}

TEST(SignedNumeralBuffer, CountedTextAndPaddingLimits) {
  SignedNumeralBuffer b(std::int32_t{42}, 10);
  const std::uint8_t* counted = b.CountedText();
  EXPECT_EQ(counted[0], 2);
  EXPECT_EQ(counted[1], '4');
  EXPECT_EQ(counted[2], '2');

  // Padding after the text was read moves the sign in front of the zeros.
  SignedNumeralBuffer n(std::int64_t{-3}, 10);
  EXPECT_EQ(AsStringView(n.Text()), "-3");
  // The zeros go between the sign and the digits: "-3" becomes "-003", not "00-3".
  n.PadWithZeros(3);
  EXPECT_EQ(AsStringView(n.Text()), "-003");
  n.PadWithZeros(2);  // fewer than already there: no change
  EXPECT_EQ(AsStringView(n.Text()), "-003");

  // 64 digits is the most a 64-bit value needs, namely in base 2, and also the most that padding
  // may ask for. The refusal leaves the text as it was.
  EXPECT_THROW(n.PadWithZeros(65), ConstDataCapacityExceeded);
  EXPECT_EQ(AsStringView(n.Text()), "-003");
}

}  // namespace numerals_test
