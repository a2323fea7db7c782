#include "foundation/text/Transcoders.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/text/TextReceivers.h"

namespace {

// Collects what a transcoder hands on, block by block.
template <class E>
class BlockLog : public UTextReceiver<E> {
 public:
  using Unit = CodeUnit<E>;
  void Begin(const E&) override { ++begins; }
  void ReceiveText(const Unit* b, const Unit* e) override { blocks.emplace_back(b, e); }
  void End() override { ++ends; }
  std::vector<Unit> All() const {
    std::vector<Unit> all;
    for (const auto& b : blocks) all.insert(all.end(), b.begin(), b.end());
    return all;
  }
  std::vector<std::vector<Unit>> blocks;
  int begins = 0, ends = 0;
};

// Runs input through a fresh transcoder cut into the given blocks.
template <class To, class From>
std::vector<CodeUnit<To>> Convert(const std::vector<std::vector<CodeUnit<From>>>& blocks, BlockLog<To>* seen = nullptr) {
  BlockLog<To> log;
  StreamTranscoder<To, From> t(log);
  t.Begin(From{});
  for (const auto& b : blocks) t.ReceiveText(b.data(), b.data() + b.size());
  t.End();
  EXPECT_EQ(log.begins, 1);
  EXPECT_EQ(log.ends, 1);
  for (const auto& b : log.blocks) EXPECT_FALSE(b.empty()) << "an empty block was handed on";
  if (seen) *seen = log;
  return log.All();
}

// Every way of cutting the input (whole, unit by unit, in two anywhere) must
// convert to the same output.
template <class To, class From>
void ExpectConverts(const std::vector<CodeUnit<From>>& in, const std::vector<CodeUnit<To>>& out) {
  SCOPED_TRACE(testing::PrintToString(in));
  EXPECT_EQ((Convert<To, From>({in})), out) << "whole";
  std::vector<std::vector<CodeUnit<From>>> units;
  for (auto u : in) units.push_back({u});
  EXPECT_EQ((Convert<To, From>(units)), out) << "unit by unit";
  for (std::size_t cut = 0; cut <= in.size(); ++cut) {
    std::vector<CodeUnit<From>> a(in.begin(), in.begin() + cut), b(in.begin() + cut, in.end());
    EXPECT_EQ((Convert<To, From>({a, b})), out) << "cut at " << cut;
  }
}

// Whichever way the input is cut, it is refused.
template <class To, class From>
void ExpectRefused(const std::vector<CodeUnit<From>>& in) {
  SCOPED_TRACE(testing::PrintToString(in));
  EXPECT_THROW((Convert<To, From>({in})), InvalidTextEncoding) << "whole";
  std::vector<std::vector<CodeUnit<From>>> units;
  for (auto u : in) units.push_back({u});
  EXPECT_THROW((Convert<To, From>(units)), InvalidTextEncoding) << "unit by unit";
}

using U8 = std::vector<std::uint8_t>;
using U16 = std::vector<std::uint16_t>;
using U32 = std::vector<std::uint32_t>;

TEST(StreamTranscoder, ConvertsBetweenTheUnicodeEncodingsWhereverTheBlocksCut) {
  struct Case {
    U8 utf8;
    U16 utf16;
    U32 utf32;
  } cases[] = {
      {{}, {}, {}},
      {{'a', 'b'}, {'a', 'b'}, {'a', 'b'}},
      {{0xC3, 0xA9}, {0xE9}, {0xE9}},
      {{0xE2, 0x82, 0xAC}, {0x20AC}, {0x20AC}},
      {{0xF0, 0x9F, 0x98, 0x80}, {0xD83D, 0xDE00}, {0x1F600}},
      {{0xF4, 0x8F, 0xBF, 0xBF}, {0xDBFF, 0xDFFF}, {0x10FFFF}},
      {{0xEF, 0xBF, 0xBF, 'x', 0xC2, 0x80}, {0xFFFF, 'x', 0x80}, {0xFFFF, 'x', 0x80}},
      {{'A', 0xC3, 0xA9, 0xF0, 0x9F, 0x98, 0x80, 0xE2, 0x82, 0xAC, 'z'},
       {'A', 0xE9, 0xD83D, 0xDE00, 0x20AC, 'z'},
       {'A', 0xE9, 0x1F600, 0x20AC, 'z'}},
  };
  for (const Case& c : cases) {
    ExpectConverts<UTF16, UTF8>(c.utf8, c.utf16);
    ExpectConverts<UTF32, UTF8>(c.utf8, c.utf32);
    ExpectConverts<UTF8, UTF16>(c.utf16, c.utf8);
    ExpectConverts<UTF32, UTF16>(c.utf16, c.utf32);
    ExpectConverts<UTF8, UTF32>(c.utf32, c.utf8);
    ExpectConverts<UTF16, UTF32>(c.utf32, c.utf16);
  }
}

TEST(StreamTranscoder, DecodesOverlongFormsAsComputedButRefusesValuesOutsideUnicode) {
  // Overlong two- and three-unit forms are decoded as computed.
  ExpectConverts<UTF16, UTF8>({0xC0, 0x80}, {0x0000});
  ExpectConverts<UTF32, UTF8>({0xE0, 0x80, 0xAF}, {0x2F});
  // An encoded surrogate: refused where the output is UTF-16, passed on as a
  // value to UTF-32, and that value is then refused on the way back to UTF-8.
  ExpectRefused<UTF16, UTF8>({0xED, 0xA0, 0x80});
  ExpectConverts<UTF32, UTF8>({0xED, 0xA0, 0x80}, {0xD800});
  ExpectRefused<UTF8, UTF32>({0xD800});
  // Four-unit forms must give U+10000 to U+10FFFF.
  for (const U8& in : {U8{0xF0, 0x8F, 0xBF, 0xBF}, U8{0xF4, 0x90, 0x80, 0x80}, U8{0xF7, 0xBF, 0xBF, 0xBF}}) {
    ExpectRefused<UTF16, UTF8>(in);
    ExpectRefused<UTF32, UTF8>(in);
  }
}

TEST(StreamTranscoder, RefusesMalformedInput) {
  for (const U8& in : {U8{0x80}, U8{0xBF, 'a'}, U8{0xC3, 0x41, 0x42, 0x43}, U8{0xE2, 0x28, 0xA1}, U8{0xE2, 0x82, 0x28},
                       U8{0xF0, 0x9F, 0x98, 0x28}, U8{0xF8, 0x80, 0x80, 0x80}, U8{0xFF}, U8{0xC3}, U8{0xE2, 0x82},
                       U8{'o', 'k', 0xF0, 0x9F, 0x98}}) {
    ExpectRefused<UTF16, UTF8>(in);
    ExpectRefused<UTF32, UTF8>(in);
  }
  for (const U16& in : {U16{0xDE00}, U16{0xD83D, 0x0041}, U16{0xD83D}, U16{'a', 0xDC00, 0xD800}, U16{0xD83D, 0xD83D}}) {
    ExpectRefused<UTF8, UTF16>(in);
    ExpectRefused<UTF32, UTF16>(in);
  }
  for (const U32& in : {U32{0x110000}, U32{0xDFFF}, U32{0xFFFFFFFF}}) {
    ExpectRefused<UTF8, UTF32>(in);
    ExpectRefused<UTF16, UTF32>(in);
  }
}

TEST(StreamTranscoder, ThrowsAtTheUnitThatDecidesOrAtEndForACutOffCharacter) {
  BlockLog<UTF16> log;
  StreamTranscoder<UTF16, UTF8> t(log);
  t.Begin(UTF8{});
  const std::uint8_t lead = 0xC3;
  t.ReceiveText(&lead, &lead + 1);
  EXPECT_TRUE(log.blocks.empty());
  EXPECT_EQ(t.PendingCount(), 1u);
  EXPECT_THROW(t.End(), InvalidTextEncoding);
  EXPECT_EQ(log.ends, 0);

  // A new Begin makes the transcoder usable again.
  t.Begin(UTF8{});
  const std::uint8_t bad[] = {0xC3, 'A', 'B', 'C'};
  EXPECT_THROW(t.ReceiveText(bad, bad + 4), InvalidTextEncoding);
  t.Begin(UTF8{});
  const std::uint8_t e[] = {0xC3, 0xA9};
  t.ReceiveText(e, e + 1);
  t.ReceiveText(e + 1, e + 2);
  t.End();
  EXPECT_EQ(log.All().back(), 0xE9);
}

TEST(StreamTranscoder, Latin1AndUSAsciiBecomeUTF8) {
  ExpectConverts<UTF8, Latin1>({'a', 0xE9, 0x80, 0xFF}, {'a', 0xC3, 0xA9, 0xC2, 0x80, 0xC3, 0xBF});
  ExpectConverts<UTF8, USAscii>({'a', 0x00, 0x7F}, {'a', 0x00, 0x7F});
  ExpectRefused<UTF8, USAscii>({'a', 0x80});

  // A refused first byte: nothing is handed on.
  BlockLog<UTF8> log;
  StreamTranscoder<UTF8, USAscii> t(log);
  t.Begin(USAscii{});
  const std::uint8_t in[] = {0xC3, 'a'};
  EXPECT_THROW(t.ReceiveText(in, in + 2), InvalidTextEncoding);
  EXPECT_TRUE(log.blocks.empty());
  // An empty block passes nothing on and throws nothing.
  t.Begin(USAscii{});
  t.ReceiveText(in, in);
  EXPECT_TRUE(log.blocks.empty());
}

TEST(StreamTranscoder, HandsOnFullBuffersWithoutSplittingACharacter) {
  // 10,000 ASCII bytes in one call: chunks of 4,093, 4,093 and 1,814 bytes,
  // since a chunk goes on once fewer than four bytes of room are left.
  BlockLog<UTF8> ascii;
  Convert<UTF8, USAscii>({U8(10000, 'q')}, &ascii);
  ASSERT_EQ(ascii.blocks.size(), 3u);
  EXPECT_EQ(ascii.blocks[0].size(), 4093u);
  EXPECT_EQ(ascii.blocks[1].size(), 4093u);
  EXPECT_EQ(ascii.blocks[2].size(), 1814u);

  // 10,000 U+00E9 from UTF-16: blocks of at most 4,096 bytes, each whole UTF-8.
  BlockLog<UTF8> accents;
  auto out = Convert<UTF8, UTF16>({U16(10000, 0xE9)}, &accents);
  EXPECT_EQ(out.size(), 20000u);
  EXPECT_GT(accents.blocks.size(), 1u);
  for (const auto& b : accents.blocks) {
    EXPECT_LE(b.size(), 4096u);
    EXPECT_EQ(b.size() % 2, 0u);
    EXPECT_EQ(b.front(), 0xC3);
  }

  // Surrogate pairs into UTF-16: never one unit of a pair without the other.
  BlockLog<UTF16> pairs;
  U32 emoji(3000, 0x1F600);
  Convert<UTF16, UTF32>({emoji}, &pairs);
  for (const auto& b : pairs.blocks) {
    EXPECT_LE(b.size(), 2048u);
    EXPECT_EQ(b.size() % 2, 0u);
  }
}

TEST(UStringBuilder, ReservesItsSizeHintAtBeginAndGrowsByDoubling) {
  UStringBuilder<UTF8> small(10);
  small.Begin(UTF8{});
  EXPECT_EQ(small.Text().Capacity(), 64u);
  const std::string hundred(100, 'h');
  const auto* b = reinterpret_cast<const std::uint8_t*>(hundred.data());
  small.ReceiveText(b, b + 100);
  EXPECT_EQ(small.Text().Capacity(), 100u);

  UStringBuilder<UTF8> split(10);
  split.Begin(UTF8{});
  split.ReceiveText(b, b + 64);
  split.ReceiveText(b, b + 36);
  EXPECT_EQ(split.Text().Capacity(), 128u);
  EXPECT_EQ(split.LengthAfter(b, b + 5), 105u);

  UStringBuilder<UTF16> big(1000);
  big.Begin(UTF16{});
  EXPECT_EQ(big.Text().Capacity(), 1000u);
  EXPECT_TRUE(big.Text().IsEmpty());

  // A second text starts afresh.
  split.Begin(UTF8{});
  EXPECT_TRUE(split.Text().IsEmpty());
  EXPECT_EQ(split.Text().Capacity(), 64u);
}

TEST(UStringReceiver, MovesTheBuiltTextIntoItsTarget) {
  for (std::size_t n : {3u, 64u, 65u, 1000u}) {
    const std::string text(n, 'r');
    const auto* b = reinterpret_cast<const std::uint8_t*>(text.data());
    AutoUString<UTF8> target(MakeRef("old"));
    UStringReceiver<AutoUString<UTF8>> receiver(target);
    receiver.Begin(UTF8{});
    receiver.ReceiveText(b, b + n / 2);
    receiver.ReceiveText(b + n / 2, b + n);
    receiver.End();
    EXPECT_EQ(AsStringView(target), text);
  }
}

TEST(UTextConcatenator, JoinsTextsIntoTheOneTheOwnerBeginsAndEnds) {
  UStringBuilder<UTF8> out;
  UTextConcatenator<UTF8> joiner(out);
  TextEncodingDataLabeller<UTF8> bytes(joiner);
  out.Begin(UTF8{});
  bytes.ReceiveAll("ab");
  bytes.ReceiveAll("cd");
  out.End();
  EXPECT_EQ(AsStringView(out.Text()), "abcd");
}

}  // namespace
