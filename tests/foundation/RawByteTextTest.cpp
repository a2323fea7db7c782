#include <gtest/gtest.h>

#include <string>

#include "foundation/RawByteText.h"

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

}  // namespace
