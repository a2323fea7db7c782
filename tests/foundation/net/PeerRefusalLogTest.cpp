#include "foundation/net/PeerRefusalLog.h"

#include <gtest/gtest.h>

#include <string>

namespace {

IPAddress At(const std::string& text) { return IPAddress(MakeRef(text)); }

constexpr std::int64_t Second = 1000000;

// A peer is told of once, then not again until a minute has passed; each
// peer (an IPv6 /64 as one) on its own clock.
TEST(PeerRefusalLog, APeerIsToldOfAtMostOnceAMinute) {
  PeerRefusalLog log;
  struct Case {
    const char* peer;
    std::int64_t at;
    bool due;
    const char* why;
  };
  const Case cases[] = {
      {"192.0.2.1", 5 * Second, true, "the first refusal"},
      {"192.0.2.1", 6 * Second, false, "a second within the minute"},
      {"192.0.2.2", 6 * Second, true, "another address has its own minute"},
      {"2001:db8::1", 7 * Second, true, "an IPv6 host"},
      {"2001:db8::2", 8 * Second, false, "the same /64"},
      {"2001:db8:0:1::1", 8 * Second, true, "another /64"},
      {"192.0.2.1", 64 * Second, false, "a moment short of the minute"},
      {"192.0.2.1", 65 * Second, true, "a minute after the line"},
      {"192.0.2.1", 100 * Second, false, "the minute runs from the last line"},
  };
  for (const Case& c : cases) EXPECT_EQ(log.Due(At(c.peer), c.at), c.due) << c.why;
}

// With as many peers told of as it remembers, a new one is told of only once
// the minute of the older ones is over, so that the memory stays bounded and
// a stream of refusals of new peers costs no walk each.
TEST(PeerRefusalLog, ItRemembersABoundedNumberOfPeers) {
  PeerRefusalLog log;
  auto peer = [](std::size_t n) {
    return At("10." + std::to_string(n >> 16 & 255) + "." + std::to_string(n >> 8 & 255) + "." +
              std::to_string(n & 255));
  };
  for (std::size_t n = 0; n < PeerRefusalLog::RememberedPeers; ++n) ASSERT_TRUE(log.Due(peer(n), Second));
  EXPECT_FALSE(log.Due(peer(PeerRefusalLog::RememberedPeers), 2 * Second)) << "beyond the bound";
  EXPECT_FALSE(log.Due(peer(0), 2 * Second)) << "one told of is still remembered";
  EXPECT_TRUE(log.Due(peer(PeerRefusalLog::RememberedPeers), 2 * Second + PeerRefusalLog::Interval))
      << "the others' minute is over";
}

}  // namespace
