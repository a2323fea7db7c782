#include "foundation/streams/SectionReaders.h"

#include <gtest/gtest.h>

#include <string>

#include "foundation/text/AsciiCaseFilters.h"
#include "support/MemoryStreams.h"

namespace {

using testsupport::BytesOf;
using testsupport::MemoryReader;

std::string Numbered(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s.push_back(static_cast<char>('A' + i % 26));
  return s;
}

TEST(SectionReader, ReadsExactlyItsSection) {
  const std::string data = Numbered(100);
  MemoryReader inner(data, 7);
  SectionReader section(inner, 10);
  EXPECT_EQ(ReadAllAsStdString(section), data.substr(0, 10));
  EXPECT_TRUE(section.AtEnd());
  section.Rewind();
  EXPECT_EQ(ReadAllAsStdString(section), data.substr(0, 10));
  // The next section continues where this one stopped.
  SectionReader next(inner, 5);
  EXPECT_EQ(ReadAllAsStdString(next), data.substr(10, 5));
}

TEST(SectionReader, ShortInnerDataEndsTheSection) {
  MemoryReader inner("abc");
  SectionReader section(inner, 10);
  std::uint8_t buffer[5];
  EXPECT_THROW(section.ReadExactly(buffer, buffer + 5), NoMoreData);
}

TEST(PushBackDataReader, BytesPushedBackAreReadAgain) {
  const std::string data = Numbered(40);
  MemoryReader inner(data, 3);
  PushBackDataReader reader(inner);
  std::uint8_t head[8];
  reader.ReadExactly(head, head + 8);
  reader.PushBack(head, head + 4);
  reader.PushBack(head + 4, head + 8);
  std::uint8_t again[8];
  reader.ReadExactly(again, again + 8);
  EXPECT_EQ(std::string(again, again + 8), data.substr(0, 8));
  // Read continues with the inner reader's ninth byte.
  std::uint8_t one[1];
  ByteCursor cursor(one, one + 1);
  reader.Read(cursor);
  EXPECT_EQ(one[0], static_cast<std::uint8_t>(data[8]));
}

TEST(PushBackDataReader, ReadsMixQueuedAndInnerBytes) {
  const std::string data = Numbered(20);
  MemoryReader inner(data);
  PushBackDataReader reader(inner);
  std::uint8_t first[8];
  reader.ReadExactly(first, first + 8);
  reader.PushBack(first, first + 8);
  std::uint8_t sixteen[16];
  reader.ReadExactly(sixteen, sixteen + 16);
  EXPECT_EQ(std::string(sixteen, sixteen + 16), data.substr(0, 16));

  reader.PushBack(sixteen + 12, sixteen + 16);
  std::uint8_t more[16];
  EXPECT_THROW(reader.ReadExactly(more, more + 16), NoMoreData);  // 4 queued + 4 left inside

  // A partial Read takes part of the queue and keeps the rest in order.
  MemoryReader inner2(data);
  PushBackDataReader r2(inner2);
  r2.PushBack(BytesOf("xyz"), BytesOf("xyz") + 3);
  std::uint8_t two[2];
  ByteCursor c(two, two + 2);
  r2.Read(c);
  EXPECT_EQ(std::string(two, two + 2), "xy");
  EXPECT_EQ(ReadAllAsStdString(r2), "z" + data);
}

TEST(PushBackDataReader, OverflowPushesNothing) {
  MemoryReader inner("abc");
  PushBackDataReader reader(inner);
  const std::string big(1025, 'x');
  EXPECT_THROW(reader.PushBack(BytesOf(big), BytesOf(big) + big.size()), PushBackBufferOverflow);
  EXPECT_EQ(ReadAllAsStdString(reader), "abc");
  reader.PushBack(BytesOf(big), BytesOf(big) + 1024);
  EXPECT_THROW(reader.PushBack(BytesOf(big), BytesOf(big) + 1), PushBackBufferOverflow);
  reader.Rewind();
  EXPECT_EQ(ReadAllAsStdString(reader), "abc");
}

TEST(BufferFiller, FillsThroughItsFilterAndDropsTheRest) {
  std::uint8_t area[6];
  ByteCursor target(area, area + sizeof area);
  BufferFiller filler;
  filler.SetTarget(&target);
  filler.SetFilter(&Ascii::CaseLoweringFilter::Instance());
  testsupport::FeedInBlocks(filler, "HeLLo, World", 4);
  EXPECT_EQ(std::string(area, target.current), "hello,");
  // End forgot target and filter.
  EXPECT_THROW(filler.ReceiveRange(BytesOf("a"), BytesOf("a") + 1), NullBufferFiller);
}

}  // namespace
