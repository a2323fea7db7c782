/*
 * Checks how a hash value is read from and written to an element whose text is hex digits and
 * whose hashAlgorithm attribute names the digest. The reading tests build the element in memory;
 * the last test writes one through the XML writer, compares the exact text and parses it back.
 */
#include "crypto/digests/XMLHashValue.h"

#include <gtest/gtest.h>

#include <string>

#include "formats/xml/XMLTreeParser.h"
#include "foundation/streams/Codecs.h"

namespace {

// A null algorithm leaves the attribute out altogether, which is how the missing-attribute case is
// reached.
XMLTreeElement HashElement(const std::string& text, const char* algorithm) {
  XMLAttributeMap attributes;
  if (algorithm != nullptr) attributes.emplace(CopiedUString<UTF8>(MakeRef("hashAlgorithm")), CopiedUString<UTF8>(MakeRef(algorithm)));
  XMLTreeElement e(MakeRef("Hash"), attributes);
  e.AppendText(MakeRef(text));
  return e;
}

TEST(XMLHashValue, ReadsHexDigitsAndTheNamedAlgorithm) {
  OpenSSLHashValue value;
  ReadXMLHashValue(HashElement("00ff", "SHA-1"), value);
  EXPECT_EQ(value.Length(), 2u);
  EXPECT_EQ(value.Bytes()[0], 0x00);
  EXPECT_EQ(value.Bytes()[1], 0xff);
  // The spelling with capitals and a hyphen is accepted, as are the plain lower-case names used
  // below.
  EXPECT_EQ(value.GetAlgorithm(), DigestNID::SHA1);

  // Past 128 digits nothing is looked at, and an odd digit is dropped.
  const std::string digits(128, 'a');
  // 128 digits make the 64 bytes of a SHA-512 digest. The "zz" would be refused as bad digits if
  // it were read.
  ReadXMLHashValue(HashElement(digits + "zz", "sha512"), value);
  EXPECT_EQ(value.Length(), 64u);
  // The pair "ab" gives the one byte. A value shorter than MD5's 16 bytes is accepted.
  ReadXMLHashValue(HashElement("abc", "md5"), value);
  EXPECT_EQ(value.Length(), 1u);
}

TEST(XMLHashValue, RefusesBadDigitsAndAlgorithmsLeavingTheOutput) {
  OpenSSLHashValue value;
  ReadXMLHashValue(HashElement("0102", "sha256"), value);
  // Copied after a good read, so the last check can tell an untouched output from one that was
  // cleared or half filled.
  const OpenSSLHashValue before = value;
  // White space is not trimmed: a leading space and a trailing newline both count as bad digits.
  EXPECT_THROW(ReadXMLHashValue(HashElement(" 0102", "sha256"), value), InvalidHexDigit);
  EXPECT_THROW(ReadXMLHashValue(HashElement("0102\n", "sha256"), value), InvalidHexDigit);
  EXPECT_THROW(ReadXMLHashValue(HashElement("0102", nullptr), value), OpenSSLBadHashValueAlgorithm);
  EXPECT_THROW(ReadXMLHashValue(HashElement("0102", "sha3"), value), OpenSSLBadHashValueAlgorithm);
  EXPECT_TRUE(value == before);
}

TEST(XMLHashValue, WrittenValuesReadBackEqual) {
  // Declared first so that it is destroyed last, after the parsed element.
  XercesInitializer library;
  OpenSSLHashReceiver digest(DigestNID::SHA256);
  digest.ReceiveAll("abc");
  const OpenSSLHashValue hash = digest.GetHashValue();

  UStringBuilder<UTF8> built;
  XMLTextWriter writer(built, XMLTextWriter::Compact);
  WriteXMLDeclaration(writer, false);
  writer.StartElement("Hash");
  WriteXMLHashValue(writer, hash);
  // Finish also closes the open Hash element; there is no EndElement call before it.
  writer.Finish(true);
  const std::string text(AsStringView(built.Ref()));
  EXPECT_EQ(text, "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Hash hashAlgorithm=\"sha256\">" +
                      std::string(AsStringView(hash.ToHexString().Ref())) + "</Hash>");

  XMLTreeElementPtr element = ParseXMLTree(ByteRange(text), nullptr);
  OpenSSLHashValue again;
  ReadXMLHashValue(*element, again);
  EXPECT_TRUE(again == hash);

  // A value without an algorithm is written as text only and does not read back.
  UStringBuilder<UTF8> bare;
  XMLTextWriter bareWriter(bare, XMLTextWriter::Compact);
  bareWriter.StartElement("Hash");
  WriteXMLHashValue(bareWriter, OpenSSLHashValue());
  bareWriter.EndElement();
  EXPECT_EQ(std::string(AsStringView(bare.Ref())), "<Hash></Hash>");
}

}  // namespace
