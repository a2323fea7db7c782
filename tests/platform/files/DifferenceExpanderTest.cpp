#include "platform/files/DifferenceExpander.h"

#include <gtest/gtest.h>

#include <string>

#include "FileTestHelpers.h"
#include "support/MemoryStreams.h"
#include "support/TestSupport.h"

namespace {

using filetest::Loc;
using UnixPlatform::FileReadingPath;

std::string B(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}

class DifferenceExpanderTest : public ::testing::Test {
 protected:
  // The new file rebuilt from `old` and the difference stream, fed in blocks.
  std::string Expand(const std::string& old, const std::string& difference, std::size_t block) {
    testsupport::WriteFileBytes(dir / "old", old);
    FileReadingPath path(Loc(dir / "old"));
    FileReader reader(path, 0);
    std::string out;
    StringReceiver sink(&out);
    DifferenceExpander expander(reader, sink);
    DifferenceMaker maker(expander);
    testsupport::FeedInBlocks(maker, difference, block);
    return out;
  }

  testsupport::ScratchDirectory dir;
};

TEST_F(DifferenceExpanderTest, RebuildsTheNewFile) {
  std::string old;
  for (int i = 0; i < 100000; ++i) old.push_back(static_cast<char>(i * 31));
  // Insert a header, skip 10, copy 70,000 (three pieces), insert, copy the rest.
  const std::string difference = B({0x11, 0x04}) + "head" + B({0x21, 0x0A}) + B({0x43, 0x70, 0x11, 0x01}) +
                                 B({0x11, 0x01}) + "|" + B({0x44, 0x26, 0x75, 0, 0});
  const std::string expected = "head" + old.substr(10, 70000) + "|" + old.substr(70010);
  for (std::size_t block : {1u, 7u, 4096u}) {
    SCOPED_TRACE(block);
    EXPECT_EQ(Expand(old, difference, block), expected);
  }
}

TEST_F(DifferenceExpanderTest, CopyPastTheOldFileThrowsNoMoreData) {
  EXPECT_THROW(Expand("short", B({0x41, 0x06}), 10), NoMoreData);
  EXPECT_THROW(Expand("short", B({0x21, 0x04, 0x41, 0x02}), 10), NoMoreData);
}

}  // namespace
