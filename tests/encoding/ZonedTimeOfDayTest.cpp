/*
 * Checks times of day that carry a zone but no date: moving them to another zone, comparing them
 * and writing them. With no date to carry into, results wrap at midnight.
 */
#include <gtest/gtest.h>

#include <string>

#include "encoding/DateTime.h"
#include "encoding/TimeText.h"

namespace {

// Fills both units of the offset from one number, so they agree.
ZoneOffset Zone(std::int32_t seconds) { return ZoneOffset{seconds, static_cast<TimeInterval>(seconds) * 1000000}; }
ZonedTimeOfDay At(int h, int m, int s, std::int32_t zone) {
  return ZonedTimeOfDay{TimeOfDay(static_cast<std::uint8_t>(h), static_cast<std::uint8_t>(m),
                                  static_cast<std::uint8_t>(s)),
                        Zone(zone)};
}
std::string Text(const ZonedTimeOfDay& t) { return std::string(AsStringView(t.ToText().Text())); }

TEST(ZonedTimeOfDay, ChangeZoneKeepsTheInstantAndWrapsAtMidnight) {
  ZonedTimeOfDay t = At(10, 0, 0, 3600);
  t.ChangeZone(Zone(0));
  EXPECT_EQ(Text(t), "09:00:00 +0000");
  t = At(23, 30, 0, 0);
  // 23:30 plus two hours is 25:30, which wraps to 01:30.
  t.ChangeZone(Zone(7200));
  EXPECT_EQ(Text(t), "01:30:00 +0200");
  EXPECT_EQ(t.zone.interval, 7200LL * 1000000) << "the zone is replaced whole";

  // Equality compares instants: 00:30 at +0100 is 23:30 UTC.
  EXPECT_TRUE(At(0, 30, 0, 3600) == At(23, 30, 0, 0));
  EXPECT_TRUE(At(23, 30, 0, 0) == At(0, 30, 0, 3600));
  EXPECT_FALSE(At(10, 0, 0, 3600) == At(10, 0, 0, 0));
}

TEST(ZonedTimeOfDay, TextWithTheZone) {
  const struct {
    std::int32_t zone;
    const char* text;
  } cases[] = {
      {-18000, "07:08:09 -0500"}, {0, "07:08:09 +0000"},    {-30, "07:08:09 -0000"},
      {19800, "07:08:09 +0530"},  {3630, "07:08:09 +0100"},  {3690, "07:08:09 +0101"},
  };
  for (const auto& c : cases) EXPECT_EQ(Text(At(7, 8, 9, c.zone)), c.text) << c.zone;

  std::uint8_t buffer[14];
  ByteCursor eight(buffer, buffer + 8);
  // The time fills all eight bytes and is kept, but the space after it has no room and throws.
  EXPECT_THROW(WriteTimeOfDayText(eight, At(7, 8, 9, 0)), DataOverflow);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), eight.Used()), "07:08:09");
  ByteCursor ten(buffer, buffer + 10);
  // Here only zone digits are lost, so the call succeeds and returns the cursor it was given.
  EXPECT_EQ(&WriteTimeOfDayText(ten, At(7, 8, 9, -3600)), &ten);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), ten.Used()), "07:08:09 -");
}

}  // namespace
