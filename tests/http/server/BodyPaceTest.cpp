#include "http/server/BodyPace.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

namespace {

constexpr std::int64_t Second = 1000000;

// What happens to a body, in order: bytes that arrive, or a wait for more.
struct Step {
  enum Kind { Arrive, Wait } kind;
  std::uint64_t amount;  // bytes, or microseconds
};

struct Case {
  const char* name;
  std::int64_t grace;
  std::uint64_t rate;
  std::int64_t window;
  std::vector<Step> steps;
  int repeat;  // how many times the steps run
  bool spent;
};

// At the default settings (20 s of grace, 500 bytes a second, a window of a
// minute) unless a case says otherwise.
TEST(BodyPaceTest, TheSenderIsChargedForWaitingForItsBytesAndEarlyBytesPayForAWindowAtMost) {
  const std::uint64_t Max = std::numeric_limits<std::uint64_t>::max();
  const Case cases[] = {
      {"a sender at the rate, a second at a time, for an hour", 20 * Second, 500, 60 * Second,
       {{Step::Wait, Second}, {Step::Arrive, 500}}, 3600, false},
      {"the grace time, waited whole", 20 * Second, 500, 60 * Second, {{Step::Wait, 20 * Second}}, 1, false},
      {"a microsecond past the grace time", 20 * Second, 500, 60 * Second,
       {{Step::Wait, 20 * Second}, {Step::Wait, 1}}, 1, true},
      {"a byte every 20 seconds", 20 * Second, 500, 60 * Second, {{Step::Wait, 20 * Second}, {Step::Arrive, 1}}, 2,
       true},
      {"256 KiB, then a minute of waiting", 20 * Second, 500, 60 * Second,
       {{Step::Arrive, 256 << 10}, {Step::Wait, 60 * Second}}, 1, false},
      {"256 KiB, then a minute and a microsecond", 20 * Second, 500, 60 * Second,
       {{Step::Arrive, 256 << 10}, {Step::Wait, 60 * Second + 1}}, 1, true},
      {"more bytes than any body, then the window", 20 * Second, 500, 60 * Second,
       {{Step::Arrive, Max}, {Step::Arrive, Max}, {Step::Wait, 60 * Second}}, 1, false},
      {"more bytes than any body, then past the window", 20 * Second, 500, 60 * Second,
       {{Step::Arrive, Max}, {Step::Wait, 60 * Second + 1}}, 1, true},
      {"a grace time longer than the window still counts whole", 20 * Second, 500, 5 * Second,
       {{Step::Wait, 20 * Second}}, 1, false},
      {"half the rate, steadily", 20 * Second, 500, 60 * Second, {{Step::Wait, Second}, {Step::Arrive, 250}}, 41, true},
      {"no minimum rate: never too slow", 20 * Second, 0, 60 * Second, {{Step::Wait, 3600 * Second}}, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BodyPace pace(c.grace, c.rate, c.window);
    for (int i = 0; i < c.repeat; ++i) {
      for (const Step& step : c.steps) {
        if (step.kind == Step::Arrive) {
          pace.Arrived(step.amount);
        } else {
          pace.Waited(static_cast<std::int64_t>(step.amount));
        }
      }
    }
    EXPECT_EQ(pace.Spent(), c.spent);
  }
}

}  // namespace
