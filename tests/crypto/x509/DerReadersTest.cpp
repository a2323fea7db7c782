#include "crypto/x509/DerReaders.h"

#include <gtest/gtest.h>

#include <string>

#include "support/MemoryStreams.h"

namespace {

using testsupport::MemoryReader;

std::string B(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}

TEST(DerReaders, Lengths) {
  MemoryReader longForm(B({0x82, 0x01, 0x00}));
  EXPECT_EQ(ReadDerLengthOnly(longForm), 256u);
  MemoryReader shortForm(B({0x7F}));
  EXPECT_EQ(ReadDerLengthOnly(shortForm), 127u);
  MemoryReader indefinite(B({0x80}));
  EXPECT_THROW(ReadDerLengthOnly(indefinite), ASN1Decode_Failed);
  MemoryReader tooLong(B({0x85, 1, 1, 1, 1, 1}));
  EXPECT_THROW(ReadDerLengthOnly(tooLong), ASN1Decode_Failed);
}

TEST(DerReaders, WholeElementWithHighTagNumber) {
  const std::string element = B({0x1F, 0x81, 0x01, 0x03}) + "abc";
  MemoryReader reader(element + "next", 2);
  std::uint8_t first[4];
  ByteBuffer buffer;
  buffer.SetFromBuffer(first, first + sizeof first);
  ReadDerElement(reader, buffer);
  EXPECT_EQ(std::string(buffer.Data(), buffer.Data() + buffer.Size()), element);
  EXPECT_EQ(reader.Position(), element.size());
}

TEST(DerReaders, TruncatedOrOversizedElements) {
  std::uint8_t first[16];
  ByteBuffer buffer;
  buffer.SetFromBuffer(first, first + sizeof first);
  MemoryReader shortContents(B({0x04, 0x05}) + "abc");
  EXPECT_THROW(ReadDerElement(shortContents, buffer), NoMoreData);

  std::uint8_t tiny[2];
  ByteBuffer small;
  small.SetFromBuffer(tiny, tiny + sizeof tiny);
  MemoryReader header(B({0x30, 0x82, 0x00, 0x01, 0x00}));
  EXPECT_THROW(ReadDerElement(header, small), DataOverflow);  // tag and length do not fit

  // Four gigabytes announced, a few bytes delivered: the buffer grew only
  // with what arrived.
  ByteBuffer grown;
  grown.SetFromBuffer(first, first + sizeof first);
  MemoryReader liar(B({0x04, 0x84, 0xFF, 0xFF, 0xFF, 0xFF}) + std::string(100, 'x'));
  EXPECT_THROW(ReadDerElement(liar, grown), NoMoreData);
  EXPECT_LT(grown.StorageSize(), 1u << 20);
}

}  // namespace
