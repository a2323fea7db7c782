#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "foundation/system/CallbackRegistry.h"
#include "foundation/system/Clock.h"
#include "foundation/system/Interruptor.h"
#include "foundation/system/SystemUtilities.h"

namespace {

TEST(DeadlineAfter, AddsMicrosecondsWithCarryAndSaturation) {
  struct Case {
    timespec now;
    std::int64_t microseconds;
    std::int64_t seconds;
    long nanoseconds;
  };
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  const Case cases[] = {
      {{10, 900000000}, 1500000, 12, 400000000},
      {{10, 900000000}, 0, 10, 900000000},
      {{10, 900000000}, -5, 10, 900000000},  // negative counts as 0
      {{0, 999999999}, 1, 1, 999},
      {{kMax - 2, 0}, 3000000, kMax - 1, 0},  // never the largest value itself
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.microseconds);
    const timespec d = DeadlineAfter(c.now, c.microseconds);
    EXPECT_EQ(static_cast<std::int64_t>(d.tv_sec), c.seconds);
    EXPECT_EQ(d.tv_nsec, c.nanoseconds);
  }
}

TEST(AbsoluteDeadline, ReportsTheClockResultToTheCheck) {
  int seen = -1;
  const timespec d = AbsoluteDeadline(1000, [&](int rc) { seen = rc; });
  EXPECT_EQ(seen, 0);
  EXPECT_GE(d.tv_nsec, 0);
  EXPECT_LT(d.tv_nsec, 1000000000);
}

TEST(CanAdd, DetectsUnsignedOverflowAtEachWidth) {
  EXPECT_TRUE(CanAddUInt8(200, 55));
  EXPECT_FALSE(CanAddUInt8(200, 56));
  EXPECT_TRUE(CanAddUInt16(65535, 0));
  EXPECT_FALSE(CanAddUInt16(65535, 1));
  EXPECT_FALSE(CanAddUInt32(0x80000000u, 0x80000000u));
  EXPECT_TRUE(CanAddUInt64(~std::uint64_t{0} - 1, 1));
  EXPECT_FALSE(CanAddUInt64(~std::uint64_t{0}, 1));
}

TEST(CompareCStrings, ComparesUnsignedBytes) {
  EXPECT_EQ(CompareCStrings("abc", "abc"), 0);
  EXPECT_EQ(CompareCStrings("abd", "abc"), 1);
  EXPECT_EQ(CompareCStrings("ab", "abc"), -'c');
  EXPECT_GT(CompareCStrings("\xff", "a"), 0);  // bytes above 0x7f sort last
}

TEST(CompareCStringToRange, TheRangeEndActsAsTerminator) {
  const std::string text = "abcdef";
  const UStringRef<UTF8> abc(reinterpret_cast<const std::uint8_t*>(text.data()),
                             reinterpret_cast<const std::uint8_t*>(text.data()) + 3);
  EXPECT_EQ(CompareCStringToRange("abc", abc), 0);
  EXPECT_EQ(CompareCStringToRange("ab", abc), -1);   // the C string ends first
  EXPECT_EQ(CompareCStringToRange("abcd", abc), 'd');
  EXPECT_EQ(CompareCStringToRange("abx", abc), 'x' - 'c');
  EXPECT_EQ(CompareCStringToRange(text.c_str(), abc), 0);  // the range's own first byte
}

TEST(SleepMilliseconds, SleepsAtLeastTheTimeAsked) {
  const std::int64_t before = MonotonicMicroseconds();
  SleepMilliseconds(30);
  EXPECT_GE(MonotonicMicroseconds() - before, 30000);
}

TEST(CallbackRegistry, CallsEveryCallbackOnceInRegistrationOrder) {
  // The registry lives as long as the process, so its callbacks use only
  // static storage.
  static std::vector<int> calls;
  CallbackRegistry::Instance().Register([] { calls.push_back(1); });
  CallbackRegistry::Instance().Register([] { calls.push_back(2); });
  calls.clear();
  CallbackRegistry::Instance().CallAll();
  EXPECT_EQ(calls, (std::vector<int>{1, 2}));
}

TEST(Interruptor, TheBaseNeverStops) {
  Interruptor never;
  for (int i = 0; i < 3; ++i) EXPECT_NO_THROW(never.Check());
}

}  // namespace
