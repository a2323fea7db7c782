#include "encoding/DateTimeSerialization.h"

#include <gtest/gtest.h>

#include <string>

#include "support/MemoryStreams.h"

namespace {

TEST(DateTimeSerialization, InstantThenZoneLittleEndian) {
  // 1970-01-01 01:00:01 at +01:00 is the instant 1 s after the epoch.
  const DateTime d = DateTime::FromTimePoint(1000000, 3600, 3600LL * 1000000);
  std::string out;
  StringReceiver sink(&out);
  SerializeDateTime(sink, d);
  EXPECT_EQ(out, std::string("\x40\x42\x0f\0\0\0\0\0\x10\x0e\0\0", 12));

  testsupport::MemoryReader reader(out, 5);
  DateTime back;
  DeserializeDateTime(reader, back);
  EXPECT_EQ(back.ToTimePoint(), 1000000);
  EXPECT_EQ(back.zoneOffset, 3600);
  EXPECT_EQ(back.time.hour, 1);
  EXPECT_EQ(back.time.second, 1);
}

TEST(DateTimeSerialization, NegativeZoneAndShortData) {
  const DateTime d = DateTime::FromTimePoint(1700000000LL * 1000000, -18000, -18000LL * 1000000);
  std::string out;
  StringReceiver sink(&out);
  SerializeDateTime(sink, d);
  testsupport::MemoryReader reader(out);
  DateTime back;
  DeserializeDateTime(reader, back);
  EXPECT_TRUE(back == d);
  EXPECT_EQ(back.zoneOffset, -18000);

  testsupport::MemoryReader shortData(out.substr(0, 11));
  DateTime kept = d;
  EXPECT_THROW(DeserializeDateTime(shortData, kept), NoMoreData);
  EXPECT_EQ(kept.zoneOffset, -18000);
}

}  // namespace
