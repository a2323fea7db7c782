/*
 * Tests a reader that hands out bytes from memory and a collector that gathers lines from a
 * LineMaker. The reader tests follow its position through partial, exact and failed reads. The
 * collector tests feed chunks between Begin and End and compare the resulting list.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/streams/LineFraming.h"
#include "settings/ConstDataReader.h"
#include "settings/LineListMaker.h"

namespace {

TEST(ConstDataReader, ReadsWhatRemainsAndRewinds) {
  const std::string bytes = "abcdef";
  ConstDataReader reader{ByteRange(bytes)};
  std::uint8_t out[4] = {'-', '-', '-', '-'};
  ByteCursor first(out, out + 4);
  reader.Read(first);
  EXPECT_EQ(first.Used(), 4u);
  EXPECT_FALSE(reader.AtEnd());
  std::uint8_t more[8];
  // The filler shows which bytes Read left alone: two are copied and six dashes remain.
  std::fill(std::begin(more), std::end(more), '-');
  ByteCursor second(more, more + 8);
  reader.Read(second);
  EXPECT_EQ(second.Used(), 2u);  // only the remainder
  EXPECT_EQ(std::string(reinterpret_cast<char*>(more), 8), "ef------");
  EXPECT_TRUE(reader.AtEnd());
  // The cursor still has room for six bytes. Reading at the end is no error here, whereas
  // ReadExactly throws.
  reader.Read(second);  // nothing left: nothing copied
  EXPECT_EQ(second.Used(), 2u);

  reader.Rewind();
  std::uint8_t all[6];
  reader.ReadExactly(all, all + 6);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(all), 6), bytes);
  EXPECT_TRUE(reader.AtEnd());
}

TEST(ConstDataReader, ReadExactlyConsumesNothingWhenShort) {
  const std::string bytes = "xyz";
  ConstDataReader reader{ByteRange(bytes)};
  std::uint8_t buf[4];
  // Four bytes are asked of three. The position must not move, or the next read would come up
  // short.
  EXPECT_THROW(reader.ReadExactly(buf, buf + 4), NoMoreData);
  reader.ReadExactly(buf, buf + 3);  // still all there
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 3), "xyz");
  EXPECT_THROW(reader.ReadExactly(buf, buf + 1), NoMoreData);

  ConstDataReader empty{ByteRange()};
  EXPECT_TRUE(empty.AtEnd());
  empty.ReadExactly(buf, buf);  // an empty request succeeds
  EXPECT_THROW(empty.ReadExactly(buf, buf + 1), NoMoreData);
}

std::vector<std::string> Lines(LineListMaker& collector, std::vector<CopiedUString<UTF8>>& list,
                               const std::vector<std::string>& feeds) {
  LineMaker maker(collector.SetList(list));
  maker.Begin();
  for (const std::string& f : feeds) {
    auto* b = reinterpret_cast<const std::uint8_t*>(f.data());
    maker.ReceiveRange(b, b + f.size());
  }
  // End must come before the list is read, because a last line without a line break is only known
  // to be complete then.
  maker.End();
  std::vector<std::string> out;
  for (const auto& l : list) out.emplace_back(AsStringView(l.Ref()));
  return out;
}

TEST(LineListMaker, CollectsEveryLineIncludingTheLastOne) {
  const std::string longLine(200, 'L');
  // CR, LF and CRLF each end one line, even when CRLF is split between two feeds: "b\r" and "\nc"
  // make a single break. A trailing break leaves an empty last line, and empty input gives one
  // empty line.
  const struct {
    std::vector<std::string> feeds;
    std::vector<std::string> want;
  } cases[] = {
      {{"a\r\nb"}, {"a", "b"}},
      {{"a\n"}, {"a", ""}},
      {{""}, {""}},
      {{"a\r\rb"}, {"a", "", "b"}},
      {{"a", "b\r", "\nc"}, {"ab", "c"}},
      {{longLine + "\n" + longLine}, {longLine, longLine}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.feeds.front());
    LineListMaker collector;
    std::vector<CopiedUString<UTF8>> list;
    EXPECT_EQ(Lines(collector, list, c.feeds), c.want);
  }
}

TEST(LineListMaker, BeginStartsAFreshList) {
  LineListMaker collector;
  std::vector<CopiedUString<UTF8>> list;
  Lines(collector, list, {"one\ntwo\nthree"});
  // Reuses the collector and the list. Two lines after three would show any leftover.
  EXPECT_EQ(Lines(collector, list, {"x\ny"}), (std::vector<std::string>{"x", "y"}));
}

}  // namespace
