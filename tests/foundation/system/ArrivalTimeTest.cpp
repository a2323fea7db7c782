#include "foundation/system/ArrivalTime.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "support/MemoryStreams.h"

namespace {

struct Recorded : ArrivalTimeReceiver {
  void Begin() override { ++begins; }
  void Arrival(std::uint64_t position, std::uint32_t count, std::uint64_t time) override {
    arrivals.emplace_back(position, count, time);
  }
  void End() override { ++ends; }
  std::vector<std::tuple<std::uint64_t, std::uint32_t, std::uint64_t>> arrivals;
  int begins = 0, ends = 0;
};

std::string Record(std::uint32_t count, std::uint32_t time) {
  std::string r;
  for (int s = 24; s >= 0; s -= 8) r.push_back(static_cast<char>(count >> s));
  for (int s = 24; s >= 0; s -= 8) r.push_back(static_cast<char>(time >> s));
  return r;
}

TEST(ArrivalTime, WriterWritesVersionAndRecordsInOrder) {
  std::string out;
  StringReceiver sink(&out);
  ArrivalTimeWriter writer(sink);
  writer.Begin();
  writer.Arrival(0, 100, 0x100000005ull);
  writer.Arrival(100, 50, 7);
  writer.Arrival(500, 9, 8);  // not where the last one ended: ignored
  writer.End();
  EXPECT_EQ(out, std::string(1, '\0') + Record(100, 5) + Record(50, 7));
}

TEST(ArrivalTime, MakerRebuildsPositionsAndWrappedTimes) {
  const std::string stream = std::string(1, '\0') + Record(100, 0xFFFFFFF0u) + Record(50, 0x10) + Record(1, 0x20) + "abc";
  for (std::size_t block : {1u, 3u, 5u, 100u}) {
    SCOPED_TRACE(block);
    Recorded r;
    ArrivalTimeMaker maker(r);
    testsupport::FeedInBlocks(maker, stream, block);
    using A = std::tuple<std::uint64_t, std::uint32_t, std::uint64_t>;
    EXPECT_EQ(r.arrivals, (std::vector<A>{A{0, 100, 0xFFFFFFF0u}, A{100, 50, 0x100000010ull}, A{150, 1, 0x100000020ull}}));
    EXPECT_EQ(r.begins, 1);
    EXPECT_EQ(r.ends, 1);
  }
}

TEST(ArrivalTime, UnknownVersionIsIgnored) {
  Recorded r;
  ArrivalTimeMaker maker(r);
  testsupport::FeedInBlocks(maker, std::string(1, '\x01') + Record(1, 2), 4);
  EXPECT_TRUE(r.arrivals.empty());
  EXPECT_EQ(r.ends, 1);
}

TEST(ArrivalTime, WriterOutputParsesBack) {
  std::string out;
  StringReceiver sink(&out);
  ArrivalTimeWriter writer(sink);
  writer.Begin();
  writer.Arrival(0, 10, 1000);
  writer.Arrival(10, 20, 2000);
  writer.End();
  Recorded r;
  ArrivalTimeMaker maker(r);
  testsupport::FeedInBlocks(maker, out, 3);
  ASSERT_EQ(r.arrivals.size(), 2u);
  EXPECT_EQ(std::get<0>(r.arrivals[1]), 10u);
  EXPECT_EQ(std::get<2>(r.arrivals[1]), 2000u);
}

}  // namespace
