/*
 * Checks how a Content-Type value is turned into a numeric code, a type number and its parameters.
 * A StructuredFieldMaker splits the text and drives the ContentTypeReceiver, whose results are
 * copied into a Parsed record and compared as printed text. The table values are fed in pieces cut
 * at different places, because network blocks may end in the middle of a word. A separate receiver
 * for comma-separated digest names is tested in the same way.
 */
#include "crypto/trust/ContentTypeReceiver.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/MIMETestSupport.h"

namespace content_type_test {

namespace {

// Copies the text out of the receiver, so the result stays valid after the receiver is gone or has
// read another value.
std::string S(UStringRef<UTF8> r) { return std::string(AsStringView(r)); }

struct Parsed {
  std::int32_t code;
  std::int32_t type;
  std::string boundary;
  std::string charset;
  std::string protocol;
  std::string typeParameter;
  std::vector<std::int32_t> micalg;
  bool operator==(const Parsed&) const = default;
};

// GoogleTest finds this overload by its name and argument type. The table compares the printed
// texts, so a new field of Parsed takes part once it is written here.
void PrintTo(const Parsed& p, std::ostream* os) {
  *os << "{" << p.code << ", " << p.type << ", '" << p.boundary << "', '" << p.charset << "', '" << p.protocol
      << "', '" << p.typeParameter << "', " << p.micalg.size() << " algorithms}";
}

Parsed Parse(const std::vector<std::string>& blocks) {
  ContentTypeReceiver type;
  // The maker holds on to the receiver, so the receiver is declared first and outlives it.
  StructuredFieldMaker maker(type);
  mimetest::Feed(maker, blocks);
  return {type.ContentTypeCode(),         type.TypeNumber(),        S(type.Boundary()),
          S(type.Charset()),              S(type.Protocol()),       S(type.TypeParameter()),
          {type.Micalg().begin(), type.Micalg().end()}};
}

TEST(ContentType, CodesAndParametersWhateverTheBlocks) {
  const std::string charset41(41, 'c');
  struct Case {
    std::string value;
    // In the rows that have a subtype, the code divided by 4096 is the type number: 16415 = 4 x
    // 4096 + 31 gives 4. A bare "multipart" sets type 5 but leaves the code at 0. An unquoted
    // slash ends a parameter, so boundary=ab/cd keeps "ab" and the code becomes that of an unknown
    // multipart subtype. The charset is lowered in case and cut at 40 bytes, while the type
    // parameter keeps its case.
    Parsed parsed;
  } cases[] = {
      {"text/html", {3, 0, "", "iso-8859-1", "", "", {}}},
      {"TeXt/HtMl", {3, 0, "", "iso-8859-1", "", "", {}}},
      {"TEXT/PLAIN", {0, 0, "", "iso-8859-1", "", "", {}}},
      {"multipart", {0, 5, "", "iso-8859-1", "", "", {}}},
      {"application/x-tar; name=a", {16415, 4, "", "iso-8859-1", "", "", {}}},
      {"video/x-mpeg", {12288, 3, "", "iso-8859-1", "", "", {}}},
      {"video/mpeg", {12288, 3, "", "iso-8859-1", "", "", {}}},
      {"application/zip", {16401, 4, "", "iso-8859-1", "", "", {}}},
      {"application/x-zip", {16401, 4, "", "iso-8859-1", "", "", {}}},
      {"application/x-excel", {16409, 4, "", "iso-8859-1", "", "", {}}},
      {"application/x-pkcs7-signature", {16408, 4, "", "iso-8859-1", "", "", {}}},
      {"text/foo", {7, 0, "", "iso-8859-1", "", "", {}}},
      {"multipart/foo", {20494, 5, "", "iso-8859-1", "", "", {}}},
      {"application/foo", {16432, 4, "", "iso-8859-1", "", "", {}}},
      {"x-other/anything", {28672, 7, "", "iso-8859-1", "", "", {}}},
      {"multipart/mixed; boundary=ab/cd", {20494, 5, "ab", "iso-8859-1", "", "", {}}},
      {"multipart/mixed; boundary=a=b", {20480, 5, "b", "iso-8859-1", "", "", {}}},
      {"text/plain (a comment) ; charset=US-ASCII", {0, 0, "", "us-ascii", "", "", {}}},
      {"multipart/mixed; boundary=\"a\\\"b\"", {20480, 5, "a\"b", "iso-8859-1", "", "", {}}},
      {"text/plain; charset=" + charset41, {0, 0, "", std::string(40, 'c'), "", "", {}}},
      {"multipart/mixed; boundary=\"unterminated", {20480, 5, "unterminated", "iso-8859-1", "", "", {}}},
      {"multipart/related; type=\"Text/X\"; boundary=\"x.y/z\"", {20489, 5, "x.y/z", "iso-8859-1", "", "Text/X", {}}},
      {"multipart/signed; protocol=\"application/pkcs7-signature\"; micalg=sha256; boundary=\"b1\"",
       {20491, 5, "b1", "iso-8859-1", "application/pkcs7-signature", "", {DigestNID::SHA256}}},
      {"multipart/signed; micalg=\"SHA-1, sha-256 ,x-unknown\"", {20491, 5, "", "iso-8859-1", "", "", {64, 672}}},
  };
  for (const Case& c : cases) mimetest::ForEveryCut(c.value, [](const auto& b) { return testing::PrintToString(Parse(b)); }, testing::PrintToString(c.parsed));
}

TEST(ContentType, MalformedValuesThrow) {
  // A dot outside quotes is refused, whereas the quoted boundary "x.y/z" in the table above
  // passes.
  for (const std::string value :
       {"application/vnd.ms-excel", "text/plain; charset=a.b", "text/plain,x", "text/plain\x01", "a@b"}) {
    // A new receiver for each value, as the exception stops the previous one in the middle of its
    // work.
    ContentTypeReceiver type;
    StructuredFieldMaker maker(type);
    EXPECT_THROW(maker.ReceiveAll(value), InvalidMIMEData) << value;
  }
}

TEST(ContentType, EveryValueStartsAfresh) {
  ContentTypeReceiver type;
  StructuredFieldMaker maker(type);
  // Sets a boundary, a digest and a charset that the next value does not mention, so anything left
  // over would show below.
  maker.ReceiveAll("multipart/signed; boundary=b; micalg=md5; charset=x");
  maker.ReceiveAll("text/html");
  EXPECT_EQ(type.ContentTypeCode(), 3);
  EXPECT_TRUE(type.Boundary().IsEmpty());
  EXPECT_TRUE(type.Micalg().IsEmpty());
  EXPECT_EQ(S(type.Charset()), "iso-8859-1");
}

TEST(HashAlgorithmReceiver, ReadsCommaSeparatedDigestNames) {
  // Starts with a digest in the set, and the same set serves all cuts, so the names must replace
  // its contents and not add to them.
  HashAlgorithmSet set(DigestNID::MD5);
  HashAlgorithmReceiver names;
  names.SetTarget(set);
  mimetest::ForEveryCut(
      " SHA-256,\tpgp-sha1 , rsa-md5,,x-unknown, sha384",
      [&](const std::vector<std::string>& blocks) {
        mimetest::Feed(names, blocks);
        std::string nids;
        // The set is walked in ascending order of number, whatever the order in the text. Empty
        // and unknown names add nothing.
        for (std::int32_t nid : set) nids += std::to_string(nid) + " ";
        return nids;
      },
      "4 64 672 673 ");
  EXPECT_THROW(names.ReceiveAll(std::string(21, 'a')), DataOverflow);
  names.ReceiveAll(std::string(20, 'a'));  // 20 bytes fit
  // The name fits but is unknown, so reading it empties the set that the earlier values had
  // filled.
  EXPECT_TRUE(set.IsEmpty());
}

}  // namespace

}  // namespace content_type_test
