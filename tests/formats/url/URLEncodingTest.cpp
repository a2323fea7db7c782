/*
 * Checks percent encoding, decoding and comparison of encoded text. The character sets say which
 * bytes may stand as they are, and the encoder writes the others as '%' and two lowercase hex
 * digits. Decoding is lenient and copies broken escapes through, and comparison follows the same
 * rule, while the checked range types throw on bytes outside ASCII.
 */
#include "formats/url/URLEncoding.h"

#include <gtest/gtest.h>

#include <string>

#include "encoding/ICUResult.h"

namespace url_encoding_test {

namespace {

using Text = UStringRef<UTF8>;

std::string S(const CopiedUString<UTF8>& t) { return std::string(AsStringView(t)); }
std::string Encode(const std::string& text, const Ascii::CharacterClass& set) {
  return S(URLEncodeToUString(MakeRef(text), set));
}

TEST(URLCharacterSets, EachComponentEscapesItsOwnBytes) {
  EXPECT_EQ(Encode("a b/c?d", URLPathSegmentCharacters()), "a%20b%2fc%3fd");
  EXPECT_EQ(Encode("a b/c?d", URLQueryCharacters()), "a%20b/c?d");
  EXPECT_EQ(Encode("a b/c?d", URLFragmentCharacters()), "a%20b/c?d");
  // The path segment set lets '%' through, so existing escapes survive. The unreserved and
  // printable sets escape it as "%25", so text encoded twice with them changes twice.
  EXPECT_EQ(Encode("100%", URLPathSegmentCharacters()), "100%");
  EXPECT_EQ(Encode("100%", URLUnreservedCharacters()), "100%25");
  EXPECT_EQ(Encode("100%", URLPrintableCharacters()), "100%25");
  EXPECT_EQ(Encode("a:b@c", URLPathSegmentCharacters()), "a:b@c");
  EXPECT_EQ(Encode("a:b@c", URLPathSegmentNoColonCharacters()), "a%3ab@c");
  EXPECT_EQ(Encode("a:b@c", URLUserInfoCharacters()), "a:b%40c");
  EXPECT_EQ(Encode("a:b@c", URLRegNameCharacters()), "a%3ab%40c");
  EXPECT_EQ(Encode("-._~!*", URLUnreservedCharacters()), "-._~%21%2a");
  // The space belongs to the printable set, so that set alone does not give text fit for a URL.
  EXPECT_EQ(Encode("a b", URLPrintableCharacters()), "a b");
  EXPECT_EQ(Encode("", URLUnreservedCharacters()), "");

  const Ascii::CharacterClass* sets[] = {
      &URLUnreservedCharacters(), &URLSubDelimiterCharacters(), &URLGenDelimiterCharacters(),
      &URLReservedCharacters(),   &URLPathSegmentCharacters(),  &URLPathSegmentNoColonCharacters(),
      &URLQueryCharacters(),      &URLFragmentCharacters(),     &URLUserInfoCharacters(),
      &URLRegNameCharacters(),    &URLPrintableCharacters()};
  // No set may let through a control byte, 0x7F or a byte above ASCII, so a newly added set
  // belongs in this list too.
  for (const Ascii::CharacterClass* set : sets) {
    EXPECT_EQ(Encode("\xFF", *set), "%ff");
    EXPECT_EQ(Encode("\x7F\x01", *set), "%7f%01");
  }
  // The delimiter sets hold no letters or digits.
  EXPECT_EQ(Encode("a1:/", URLGenDelimiterCharacters()), "%61%31:/");
  EXPECT_EQ(Encode("a1;=", URLSubDelimiterCharacters()), "%61%31;=");
  EXPECT_EQ(Encode("a;:", URLReservedCharacters()), "%61;:");
  // The same set object is handed out every time.
  EXPECT_EQ(&URLQueryCharacters(), &URLQueryCharacters());
}

TEST(URLEncoder, ResumesAnEscapeCutByAFullOutput) {
  URLEncoder encoder(URLPathSegmentCharacters());
  const std::string input = "a b";
  std::uint8_t out[8] = {};
  ByteCursor in = ByteCursor::Input(input.data(), input.data() + input.size());
  // Room for 'a' and the '%' only.
  ByteCursor small(out, out + 2);
  // The space needs three bytes, "%20", but only one fits after the 'a'. The encoder keeps the two
  // digits it still owes, so CanEnd is false.
  encoder.Filter(in, small);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 2), "a%");
  EXPECT_FALSE(encoder.CanEnd());
  ByteCursor one(out + 2, out + 3);
  // One byte of room takes the '2', and the '0' is still owed.
  encoder.Finish(one);
  EXPECT_FALSE(encoder.CanEnd());
  ByteCursor rest(out + 3, out + 8);
  encoder.Finish(rest);
  EXPECT_TRUE(encoder.CanEnd());
  // The input cursor kept its place over the earlier calls, so only the 'b' is left to encode. It
  // lands behind the finished escape in the same output.
  encoder.Filter(in, rest);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), static_cast<std::size_t>(rest.current - out)), "a%20b");
}

TEST(URLDecode, DecodesCompleteEscapesOnly) {
  // A '+' stays a '+', as form decoding is not done here. In "%%41" the first '%' has no two hex
  // digits after it and is copied, then "%41" gives 'A'. The hex digits may be in either case.
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"a+b%20c", "a+b c"}, {"%E2%82%AC", "\xE2\x82\xAC"}, {"100%", "100%"}, {"%zz", "%zz"},
      {"%4z", "%4z"},       {"%%41", "%A"},                 {"%4", "%4"},     {"", ""},
      {"%41%2", "A%2"},     {"%2f%2F", "//"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(S(URLDecode(MakeRef(c.in))), c.out);
  }
}

TEST(URLDecodeAsText, ConvertsTheDecodedBytesFromTheNamedSet) {
  // The escape yields the byte 0xE9, which is é in ISO-8859-1 and takes two bytes in UTF-8.
  EXPECT_EQ(S(URLDecodeAsText(MakeRef("caf%e9"), MakeRef("iso-8859-1"))), "caf\xC3\xA9");
  EXPECT_EQ(S(URLDecodeAsText(MakeRef("caf%C3%A9"), MakeRef("UTF-8"))), "caf\xC3\xA9");
  // Empty input succeeds even with an unknown set name; the same name throws once there is a byte
  // to convert.
  EXPECT_EQ(S(URLDecodeAsText(MakeRef(""), MakeRef("no-such-set"))), "");
  EXPECT_THROW((void)URLDecodeAsText(MakeRef("ok%ff"), MakeRef("US-ASCII")), CharacterSetResult);
  // 0x82 is the first half of a two-byte Shift_JIS character, so input that ends there is an error
  // and not a shorter result.
  EXPECT_THROW((void)URLDecodeAsText(MakeRef("%82"), MakeRef("Shift_JIS")), CharacterSetResult);
  EXPECT_THROW((void)URLDecodeAsText(MakeRef("a"), MakeRef("no-such-set")), ICUResult);
}

TEST(URLEncodedEquals, ComparesDecodedUnits) {
  // Both sides are compared as if decoded, without regard to the case of hex digits. A lone '%'
  // stands for itself and so equals "%25", while "%7a" is 'z' and differs from the broken "%zz".
  const struct {
    const char* a;
    const char* b;
    bool equal;
  } cases[] = {
      {"x%3Ay", "x:y", true},  {"x%3ay", "x%3Ay", true}, {"x%3", "x%3", true},  {"ab", "abc", false},
      {"%41", "A", true},      {"%41", "a", false},      {"a%2Fb", "a/b", true}, {"%", "%25", true},
      {"", "", true},          {"", "%", false},         {"%zz", "%zz", true},   {"%7a", "%zz", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(URLEncodedEquals(MakeRef(c.a), MakeRef(c.b)), c.equal);
    // Swapping the sides must not matter, also when one text is a prefix of the other.
    EXPECT_EQ(URLEncodedEquals(MakeRef(c.b), MakeRef(c.a)), c.equal);
  }
}

TEST(IsURLEncodedWith, LooksOnlyAtSetMembershipAndPercent) {
  // The digits after a '%' are not checked, so a true result does not mean that the text decodes
  // cleanly.
  EXPECT_TRUE(IsURLEncodedWith(MakeRef("a%zz"), URLPathSegmentCharacters()));
  EXPECT_FALSE(IsURLEncodedWith(MakeRef("a b"), URLPathSegmentCharacters()));
  EXPECT_TRUE(IsURLEncodedWith(MakeRef(""), URLUnreservedCharacters()));
  EXPECT_TRUE(IsURLEncodedWith(MakeRef("%"), URLUnreservedCharacters()));
}

TEST(URLCheckedRanges, RefuseNonAsciiBytes) {
  const std::string bad = "a\x80";
  const auto* b = reinterpret_cast<const std::uint8_t*>(bad.data());
  EXPECT_THROW(URLPathRef(b, b + bad.size()), URLPathNonAscii);
  EXPECT_THROW(URLEncodedDataRef(b, b + bad.size()), URLEncodedDataNonAscii);
  // Only the bytes in the given range are checked: the range stops before 0x80, so it is accepted.
  EXPECT_EQ(AsStringView(URLPathRef(b, b + 1).Text()), "a");
}

}  // namespace

}  // namespace url_encoding_test
