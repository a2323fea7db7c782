/*
 * Exercises the random helpers for range, size and failure. The failure test swaps the process's
 * byte source for one that reports an error, and expects an exception from the helpers in place of
 * a number.
 */
#include "crypto/setup/RandomNumbers.h"

#include <gtest/gtest.h>

#include <set>

#include "crypto/setup/internal/RandomSource.h"

namespace {

int FailingSource(unsigned char*, std::size_t) { return 0; }

// Installs a failing generator for the life of the object.
struct FailingGenerator {
  FailingGenerator() : previous(SetRandomByteSource(&FailingSource)) {}
  // Restores the earlier source even when a test leaves early, so later tests draw real random
  // bytes.
  ~FailingGenerator() { SetRandomByteSource(previous); }
  RandomByteSource previous;
};

TEST(RandomNumbers, Ranges) {
  EXPECT_TRUE(RandomBytes(0).empty());
  EXPECT_EQ(RandomBytes(33).size(), 33u);
  std::set<std::uint64_t> seen;
  for (int i = 0; i < 300; ++i) {
    EXPECT_EQ(RandomBelow(1), 0u);
    EXPECT_EQ(RandomBelow(0), 0u);
    EXPECT_EQ(RandomUpTo(0), 0u);
    EXPECT_LT(RandomBelow(10), 10u);
    const std::uint64_t v = RandomUpTo(2);
    EXPECT_LE(v, 2u);
    seen.insert(v);
  }
  // The chance of missing one of three values in 300 draws is about 3 x (2/3)^300, so luck does
  // not fail this.
  EXPECT_EQ(seen.size(), 3u);
  // Sixteen bytes that are all zero would mean the generator was not asked.
  const auto bytes = RandomBytes(16);
  EXPECT_NE(std::set<std::uint8_t>(bytes.begin(), bytes.end()), std::set<std::uint8_t>{0});
  EXPECT_NE(RandomUInt64(), RandomUInt64());
}

TEST(RandomNumbers, GeneratorFailureThrowsNeverReturnsAWeakValue) {
  FailingGenerator failing;
  EXPECT_THROW(RandomBytes(8), RAND_bytesFailed);
  EXPECT_THROW(RandomUInt32(), RAND_bytesFailed);
  EXPECT_THROW(RandomUInt64(), RAND_bytesFailed);
  EXPECT_THROW(RandomBelow(10), RAND_bytesFailed);
  EXPECT_THROW(RandomUpTo(10), RAND_bytesFailed);
}

TEST(RandomNumbers, CountsBeyondThirtyOneBitsAreRefused) {
  // 2^31 is 2147483648, one more than a 32-bit int holds, and RAND_bytes takes its count as an
  // int.
  EXPECT_THROW(RandomBytes(std::uint64_t{1} << 31), RAND_bytesFailed);
}

}  // namespace
