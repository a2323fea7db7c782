#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <string>

#include "foundation/text/RawByteText.h"
#include "foundation/text/TextOperations.h"

namespace {

TEST(RawByteText, OnlyShortestFormUTF8IsText) {
  struct Case { std::string bytes; bool valid; };
  const Case cases[] = {
      {"", true},
      {"plain", true},
      {"caf\xc3\xa9", true},
      {"\xe2\x82\xac", true},            // U+20AC
      {"\xf0\x9f\x98\x80", true},        // U+1F600
      {"\xf4\x8f\xbf\xbf", true},        // U+10FFFF
      {"\xc0\xaf", false},               // overlong '/'
      {"\xc0\x80", false},               // overlong NUL
      {"\xe0\x80\xaf", false},           // overlong, three bytes
      {"\xf0\x80\x80\xaf", false},       // overlong, four bytes
      {"\xed\xa0\x80", false},           // surrogate U+D800
      {"\xf4\x90\x80\x80", false},       // above U+10FFFF
      {"\xff", false},
      {"\x80", false},                   // stray continuation byte
      {"\xc3", false},                   // cut off at the end
      {"\xe2\x82", false},
      {"\xe2\x28\xa1", false},           // bad continuation
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsRepresentableAsUTF8(MakeRef<Binary8Bit>(c.bytes)), c.valid) << testing::PrintToString(c.bytes);
  }
}

TEST(RawByteText, ConversionsAndHex) {
  EXPECT_EQ(AsStringView(BinaryToUTF8String(MakeRef<Binary8Bit>("abc"))), "abc");
  EXPECT_THROW(BinaryToUTF8String(MakeRef<Binary8Bit>("\xff")), UnrepresentableBinaryStringU8);
  EXPECT_THROW((void)RequireRepresentableAsUTF8(MakeRef<Binary8Bit>("\xc0\xaf")), UnrepresentableBinaryString);
  EXPECT_EQ(AsStringView(BinaryToHex(MakeRef<Binary8Bit>(std::string("\x00\xff\x41", 3)))), "00ff41");
  std::string longHex;  // beyond the inline storage of the result
  for (int i = 0; i < 40; ++i) longHex += "ab";
  EXPECT_EQ(AsStringView(BinaryToHex(MakeRef<Binary8Bit>(std::string(40, '\xab')))), longHex);
  EXPECT_STREQ(BinaryManipulationNotSupported().what(), "Operation not supported for Binary data.");
}

std::string Units(std::initializer_list<std::uint16_t> units) {
  std::string bytes;
  for (std::uint16_t u : units) bytes.append(reinterpret_cast<const char*>(&u), 2);
  return bytes;
}

TEST(RawByteText, UTF16NeedsAnEvenCountAndPairedSurrogates) {
  struct Case {
    std::string bytes;
    bool valid;
  } cases[] = {
      {"", true},
      {Units({'h', 'i'}), true},
      {Units({0xD83D, 0xDE00}), true},
      {"abc", false},
      {Units({0xD83D, 'A'}), false},
      {Units({0xDE00}), false},
      {Units({'a', 0xD800}), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    EXPECT_EQ(IsRepresentableAsUTF16(MakeRef<Binary8Bit>(c.bytes)), c.valid);
    if (c.valid) {
      CopiedUString<UTF16> text = BinaryToUTF16String(MakeRef<Binary8Bit>(c.bytes));
      EXPECT_EQ(text.Length(), c.bytes.size() / 2);
      EXPECT_EQ(std::memcmp(text.Begin(), c.bytes.data(), c.bytes.size()), 0);
    } else {
      EXPECT_THROW((void)BinaryToUTF16String(MakeRef<Binary8Bit>(c.bytes)), UnrepresentableBinaryStringU16);
      EXPECT_THROW((void)RequireRepresentableAsUTF16(MakeRef<Binary8Bit>(c.bytes)), UnrepresentableBinaryString);
    }
  }
  // A view over the same (aligned) bytes.
  CopiedUString<Binary8Bit> aligned(MakeRef<Binary8Bit>(std::string(200, 'x') + Units({'o', 'k'})));
  UStringRef<Binary8Bit> tail(aligned.Begin() + 200, aligned.End());
  UStringRef<UTF16> view = RequireRepresentableAsUTF16(tail);
  EXPECT_EQ(static_cast<const void*>(view.Begin()), static_cast<const void*>(tail.Begin()));
  EXPECT_EQ(view.Length(), 2u);
}

TEST(RawByteText, TextToRawBytes) {
  EXPECT_EQ(AsStringView(UTF8ToBinaryString(MakeRef("caf\xc3\xa9"))), "caf\xc3\xa9");
  const std::uint16_t emoji[] = {'a', 0xD83D, 0xDE00};
  EXPECT_EQ(AsStringView(UTF16ToBinaryString(UStringRef<UTF16>(emoji, emoji + 3))), "a\xf0\x9f\x98\x80");
  EXPECT_TRUE(UTF16ToBinaryString(UStringRef<UTF16>()).IsEmpty());
  EXPECT_THROW((void)UTF16ToBinaryString(UStringRef<UTF16>(emoji + 2, emoji + 3)), BinaryManipulationNotSupported);
}

TEST(RawByteText, HexTextBackToBytes) {
  EXPECT_EQ(AsStringView(HexToBinary(MakeRef("0aFf"))), "\x0a\xff");
  EXPECT_TRUE(HexToBinary(MakeRef("")).IsEmpty());
  for (const char* bad : {"abc", "zz", "0g", " 1"}) {
    EXPECT_THROW((void)HexToBinary(MakeRef(bad)), NotValidHEX) << bad;
  }
  EXPECT_STREQ(NotValidHEX().what(), "Input is not valid hexadecimal.");
  const std::string bytes(100, '\x5a');
  EXPECT_EQ(AsStringView(HexToBinary(BinaryToHex(MakeRef<Binary8Bit>(bytes)).Ref())), bytes);
}

TEST(RawByteText, SystemFormIsFollowedByAZeroByte) {
  for (std::size_t n : {0u, 63u, 64u, 200u}) {
    const std::string bytes(n, '\xfe');
    CopiedUString<Local8Bit> text = BinaryToLocal8BitString(MakeRef<Binary8Bit>(bytes));
    EXPECT_EQ(AsStringView(text), bytes);
    EXPECT_GE(text.Capacity(), n + 1);
    EXPECT_EQ(text.Begin()[n], 0) << n;
  }
}

TEST(RawByteText, TextOperationsRefuseToTrimRawBytes) {
  const auto bytes = MakeRef<Binary8Bit>(" a,b ");
  EXPECT_THROW((void)TrimWhitespace(bytes), BinaryManipulationNotSupported);
  EXPECT_THROW((void)SplitUString(bytes, MakeRef<Binary8Bit>(";"), true, false), BinaryManipulationNotSupported);
  EXPECT_THROW((void)SplitUString(MakeRef<Binary8Bit>(""), MakeRef<Binary8Bit>(";"), true, true),
               BinaryManipulationNotSupported);
  auto pieces = SplitUString(bytes, MakeRef<Binary8Bit>(","), false, false);
  ASSERT_EQ(pieces.size(), 2u);
  EXPECT_EQ(AsStringView(pieces[0]), " a");
  EXPECT_EQ(AsStringView(ReplaceAll(bytes, MakeRef<Binary8Bit>(","), MakeRef<Binary8Bit>("\xff"))), " a\xff" "b ");
}

}  // namespace
