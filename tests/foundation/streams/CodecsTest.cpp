/*
 * Runs the Base64, hexadecimal and URL codecs both through their one-call helpers and as filters
 * with tiny blocks and output passes. RunFilter is the common path: it calls Filter until each
 * block is used up, then Finish until the filter has nothing left to give. Equal results for all
 * the block and room sizes tried show that a filter carries partial groups from call to call.
 * Other cases fix how strict each decoder is with malformed input.
 */
#include "foundation/streams/Codecs.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/streams/LineFraming.h"
#include "support/MemoryStreams.h"

namespace codecs_test {

namespace {

using testsupport::BytesOf;
using testsupport::FeedInBlocks;

ByteRange R(std::string_view s) { return ByteRange(s); }
std::string S(const std::vector<std::uint8_t>& v) { return std::string(v.begin(), v.end()); }
std::string S(const CopiedUString<UTF8>& t) { return std::string(AsStringView(t.Ref())); }

// Runs a filter over the input in blocks of `block` bytes, with output passes
// of `room` bytes, the way a caller with small buffers would. Finish always
// gets room for the few bytes a filter may hold back.
std::string RunFilter(DataFilter& filter, std::string_view input, std::size_t block, std::size_t room) {
  std::string out;
  std::vector<std::uint8_t> buffer(room);
  for (std::size_t at = 0; at < input.size(); at += block) {
    ByteCursor in = ByteCursor::Input(BytesOf(input) + at, BytesOf(input) + std::min(input.size(), at + block));
    // Each turn offers a fresh, empty output pass. The loop ends only if the filter makes
    // progress, so room must be at least 1.
    while (!in.IsFull()) {
      ByteCursor o(buffer.data(), buffer.data() + room);
      filter.Filter(in, o);
      out.append(buffer.begin(), buffer.begin() + o.Used());
    }
  }
  std::uint8_t last[16];
  // CanEnd is asked first, so a filter that holds nothing back gets no Finish call.
  while (!filter.CanEnd()) {
    ByteCursor o(last, last + sizeof last);
    filter.Finish(o);
    out.append(last, last + o.Used());
  }
  return out;
}

TEST(Base64, EncodesWithPadding) {
  EXPECT_EQ(Base64Encode(R("abc")), "YWJj");
  EXPECT_EQ(Base64Encode(R("a")), "YQ==");
  EXPECT_EQ(Base64Encode(R("ab")), "YWI=");
  EXPECT_EQ(Base64Encode(R("")), "");
  // The bits of FB FF BF fall into the groups 62, 63, 62, 63, so this covers the two characters
  // that the URL-safe form replaces.
  EXPECT_EQ(Base64Encode(R(std::string("\xfb\xff\xbf", 3))), "+/+/");
}

TEST(Base64, UrlSafeForm) {
  // The fourth byte leaves a group of one byte, written as "-w" with no padding after it.
  EXPECT_EQ(S(Base64UrlEncode(R(std::string("\xfb\xff\xbf\xfb", 4)))), "-_-_-w");
  EXPECT_EQ(S(Base64UrlDecode(MakeRef("-_-_-w"))), std::string("\xfb\xff\xbf\xfb", 4));
}

TEST(Base64, DecoderIsTolerant) {
  EXPECT_EQ(S(Base64Decode(MakeRef("YWJj"))), "abc");
  // Blanks, line ends and even an '=' inside the text are passed over.
  EXPECT_EQ(S(Base64Decode(MakeRef("Y W\r\nJ=j==\n"))), "abc");
  EXPECT_EQ(S(Base64Decode(MakeRef("YWJjZ"))), "abc");  // a lone trailing character is dropped
  EXPECT_EQ(S(Base64Decode(MakeRef("YQ=="))), "a");
  EXPECT_EQ(S(Base64Decode(MakeRef("!!"))), "");
  EXPECT_TRUE(Base64Decoder::CheckTable());
}

TEST(Base64, AnyBlockAndOutputSizeGivesTheSameText) {
  std::string data;
  for (int i = 0; i < 300; ++i) data.push_back(static_cast<char>(i * 7));
  const std::string whole = Base64Encode(R(data));
  for (std::size_t block : {1u, 2u, 5u, 64u}) {
    // A room of 1 or 3 is less than one group of four characters, so the encoder must keep the
    // rest for the next pass.
    for (std::size_t room : {1u, 3u, 4u, 7u}) {
      SCOPED_TRACE(std::to_string(block) + "/" + std::to_string(room));
      Base64Encoder encoder;
      EXPECT_EQ(RunFilter(encoder, data, block, room), whole);
      Base64Decoder decoder;
      EXPECT_EQ(RunFilter(decoder, whole, block, room), data);
    }
  }
}

TEST(Base64, FullOutputThrowsDataOverflow) {
  Base64Encoder encoder;
  const std::string in = "a";
  ByteCursor input = ByteCursor::Input(BytesOf(in), BytesOf(in) + 1);
  // The full text for "a" is the four characters "YQ==" and two fit here, so Finish has something
  // to write and no room for it.
  std::uint8_t out[2];
  ByteCursor o(out, out + 2);
  encoder.Filter(input, o);
  ByteCursor none(out, out);
  EXPECT_THROW(encoder.Finish(none), DataOverflow);
}

TEST(Base64, DecodingLinesCarriesTheQuantumOver) {
  std::string out;
  StringReceiver sink(&out);
  Base64DecodingDataMaker maker(sink);
  LineMaker lines(maker);
  std::string text = Base64Encode(R(std::string(200, 'x')));
  // The 200 bytes encode to 268 characters. The first break comes after 10 of them and the second
  // after 73, neither a multiple of four, so both fall inside a group.
  text.insert(10, "\r\n");
  text.insert(75, "\n");
  FeedInBlocks(lines, text, 3);
  EXPECT_EQ(out, std::string(200, 'x'));
}

TEST(Hex, EncodesLowerCase) {
  EXPECT_EQ(HexEncode(R("\xab\x01")), "ab01");
  EXPECT_EQ(S(HexEncodeToUString(R("\xff"))), "ff");
  HexEncoder encoder;
  EXPECT_EQ(RunFilter(encoder, "\x12\x34\x56", 1, 1), "123456");
  HexEncoder odd;
  // Two bytes make four digits but a pass takes three, so a digit is carried into the next pass.
  EXPECT_EQ(RunFilter(odd, "\x12\x34\x56", 2, 3), "123456");
}

TEST(Hex, DecodesEitherCaseStrictly) {
  EXPECT_EQ(HexDecode(MakeRef("AB")), "\xab");
  EXPECT_EQ(HexDecode(MakeRef("aBcD")), "\xab\xcd");
  EXPECT_EQ(HexDecode(MakeRef("")), "");
  // Unlike the Base64 decoder, this one rejects blanks, a "0x" prefix and an odd number of digits.
  for (const char* bad : {"a", "abc", "zz", "a b", "0x10"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(HexDecode(MakeRef(bad)), InvalidHexDigit);
  }
  HexDecoder decoder;
  // With one digit per block, the first half of each byte must be remembered between calls.
  EXPECT_EQ(RunFilter(decoder, "0102ff", 1, 1), "\x01\x02\xff");
}

TEST(URLDecoding, LeavesMalformedEscapesAlone) {
  struct Case {
    const char *in, *out;
  } cases[] = {
      {"a%20b", "a b"}, {"ab%", "ab%"}, {"ab%4", "ab%4"}, {"%4g", "%4g"}, {"a+b", "a+b"},
      {"%%41", "%A"},   {"%2", "%2"},   {"%zz%41", "%zzA"}, {"%", "%"},   {"%e9", "\xe9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    for (std::size_t block : {1u, 2u, 100u}) {
      for (std::size_t room : {1u, 2u, 64u}) {
        URLDecoder decoder;
        // In "%%41" the first '%' starts no escape and is kept, while the second begins %41,
        // giving "%A". With blocks of one byte, the decoder can decide this only after later bytes
        // arrive.
        EXPECT_EQ(RunFilter(decoder, c.in, block, room), c.out);
      }
    }
  }
}

TEST(URLDecoding, FormDecodingTurnsPlusIntoSpaceFirst) {
  // The order matters: "%2B" becomes '+' after the plus signs were replaced, so it stays a plus.
  EXPECT_EQ(S(URLDecodeToText(MakeRef("a+b%2Bc"))), "a b+c");
  EXPECT_EQ(S(URLDecodeToText(MakeRef(""))), "");
}

}  // namespace

}  // namespace codecs_test
