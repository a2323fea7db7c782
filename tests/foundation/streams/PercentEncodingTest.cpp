/*
 * Tests percent encoding and decoding, through the helpers that return a whole text and through
 * the filters behind small outputs. Encoding keeps the bytes of a given set and writes the others
 * as '%' with two lower-case digits; decoding undoes complete escapes in either case and leaves
 * anything else as it is. Both filters can stop in the middle of an escape and go on in a later
 * call, which the tests force with outputs of one or two bytes and input fed singly.
 */
#include "foundation/streams/PercentEncoding.h"

#include <gtest/gtest.h>

#include <string>

#include "foundation/text/AsciiText.h"

namespace percent_encoding_test {

namespace {

const std::uint8_t* Bytes(const std::string& s) { return reinterpret_cast<const std::uint8_t*>(s.data()); }
std::string Str(const CopiedUString<UTF8>& t) { return std::string(AsStringView(t)); }

// RFC 3986's unreserved characters: letters, digits, '-', '.', '_', '~'.
const Ascii::CharacterClass& Unreserved() {
  // Static, so the set is built on the first call and the returned reference stays valid for the
  // encoders that use it.
  static const Ascii::CharacterClass set = Ascii::LetterOrDigitSet.With('-').With('.').With('_').With('~');
  return set;
}

TEST(PercentEncoding, EscapesEveryByteOutsideTheKeptSetInLowerCase) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"a b", "a%20b"}, {"\xE9", "%e9"}, {"\xFF", "%ff"}, {"100%", "100%25"}, {"a-b.c_d~e", "a-b.c_d~e"},
      {"/?", "%2f%3f"}, {"", ""},
  };
  for (const Case& c : cases) {
    // The length computed in advance must agree with the text really written: "/?" gives 6 for
    // "%2f%3f".
    EXPECT_EQ(URLEncodedLength(MakeRef(c.in), Unreserved()), c.out.size()) << c.in;
    EXPECT_EQ(Str(URLEncodeToUString(MakeRef(c.in), Unreserved())), c.out) << c.in;
  }
}

TEST(PercentEncoding, AnEncoderOutOfRoomOwesTheRestOfTheEscape) {
  for (std::size_t room : {1u, 2u}) {
    URLEncoder encoder(Unreserved());
    const std::string in = " ";
    std::uint8_t out[3];
    ByteCursor input = ByteCursor::Input(Bytes(in), Bytes(in) + 1);
    ByteCursor output(out, out + room);
    encoder.Filter(input, output);
    // The blank counts as read although its escape is unfinished; the rest is now held by the
    // encoder.
    EXPECT_TRUE(input.IsFull());
    EXPECT_FALSE(encoder.CanEnd()) << room;
    // Starts where the first output stopped. With room 1 the encoder still owes "20", with room 2
    // just "0".
    ByteCursor rest(out + room, out + 3);
    encoder.Finish(rest);
    EXPECT_TRUE(encoder.CanEnd());
    EXPECT_EQ(std::string(out, out + 3), "%20") << room;
  }

  // Through a filterer the passes may cut escapes anywhere.
  std::string in(700, '\x01'), expected;
  // Each byte becomes three, 2,100 in all.
  for (int i = 0; i < 700; ++i) expected += "%01";
  URLEncoder encoder(Unreserved());
  EXPECT_EQ(FilterToStdString(Bytes(in), Bytes(in) + in.size(), encoder), expected);
}

TEST(PercentDecoding, UndoesCompleteEscapesAndKeepsEverythingElse) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"a%20b", "a b"},       {"%41%2", "A%2"},  {"100%", "100%"},      {"%4g", "%4g"},
      {"%%41", "%A"},         {"a+b", "a+b"},    {"%E2%82%AC", "\xE2\x82\xAC"}, {"%e9%C3", "\xE9\xC3"},
      {"%", "%"},             {"%z", "%z"},      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Str(URLDecodeToUString(MakeRef(c.in))), c.out) << c.in;
    // The same through a filterer fed one byte at a time.
    std::string out;
    StringReceiver sink(&out);
    URLDecoder decoder;
    DataFilterer filterer(sink, decoder);
    filterer.Begin();
    // A '%' or "%2" at the end of a block cannot be judged yet. For "%41%2" the tail comes out
    // unchanged once End shows that nothing follows.
    for (std::size_t i = 0; i < c.in.size(); ++i) filterer.ReceiveRange(Bytes(c.in) + i, Bytes(c.in) + i + 1);
    filterer.End();
    EXPECT_EQ(out, c.out) << c.in << " byte by byte";
  }

  // An escape cut off by a full output waits for the next call.
  URLDecoder decoder;
  const std::string in = "%4x";
  std::uint8_t out[3];
  ByteCursor input = ByteCursor::Input(Bytes(in), Bytes(in) + 3);
  ByteCursor one(out, out + 1);
  // There is room for the '%' alone; the remaining "4x" has to come out of the next call.
  decoder.Filter(input, one);
  ByteCursor rest(out + 1, out + 3);
  decoder.Filter(input, rest);
  EXPECT_EQ(std::string(out, out + 3), "%4x");
  // The 'x' settled that this is no escape, so nothing is left for Finish.
  EXPECT_TRUE(decoder.CanEnd());
}

TEST(PercentDecoding, NamedTextKeepsItsSet) {
  const std::string in = "%E9t%E9";
  CopiedUString<IANANamedTextEncoding> decoded = URLDecodeNamedText(
      UStringRef<IANANamedTextEncoding>(IANANamedTextEncoding("iso-8859-1"), Bytes(in), Bytes(in) + in.size()));
  // The bytes E9 come out as they are, not converted to UTF-8, and the name of the encoding
  // travels with them.
  EXPECT_EQ(AsStringView(decoded), "\xE9t\xE9");
  EXPECT_EQ(AsStringView(decoded.TextEncoding().Name()), "iso-8859-1");
  // A default-made reference, with no text, gives an empty result.
  EXPECT_TRUE(URLDecodeNamedText(UStringRef<IANANamedTextEncoding>()).IsEmpty());
}

}  // namespace

}  // namespace percent_encoding_test
