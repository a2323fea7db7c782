// The open-file limit the relay runs with and the connection bounds sized to
// it: the soft limit is raised as far as the configured bounds need and the
// hard limit allows, and where it does not allow enough the bounds are
// lowered until they fit under it.
#include "platform/net/OpenFileLimit.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <string>
#include <vector>

#include "foundation/net/FairShares.h"

namespace open_file_limit_test {

namespace {

TEST(OpenFileLimit, TheRoomForConnectionsAndTheSoftLimitThatGivesIt) {
  // All but the last eighth and the process's own descriptors.
  EXPECT_EQ(ConnectionDescriptorRoom(1024), 1024u - 128u - OwnDescriptors);
  EXPECT_EQ(ConnectionDescriptorRoom(8), 0u);
  EXPECT_EQ(ConnectionDescriptorRoom(UnlimitedOpenFiles), UnlimitedOpenFiles - UnlimitedOpenFiles / 8 - OwnDescriptors);
  for (std::uint64_t room = 1; room < 20000; ++room) {
    const std::uint64_t soft = SoftLimitForConnectionRoom(room);
    ASSERT_GE(ConnectionDescriptorRoom(soft), room) << room;
    ASSERT_LT(ConnectionDescriptorRoom(soft - 1), room) << room << ": a lower soft limit would do";
  }
}

// The defaults: MaxConnections 2048, MaxConnectionsPerClient 1024, 1024
// tunnel streams and the 512 transfers 2048 connections call for need room
// for 2048 + 1024 + 3 * 512 = 4,608 descriptors (the streams' two each at
// most half of it), a soft limit of 5,339.
TEST(OpenFileLimit, BoundsAreSizedToTheLimitThatCanBeHad) {
  constexpr std::uint64_t Unlimited = UnlimitedOpenFiles;
  const ConnectionBounds defaults{2048, 1024, 1024};
  const ConnectionBounds all{2048, 512, 1024, 512};
  struct Case {
    const char* name;
    ConnectionBounds configured;
    OpenFileLimit limit;
    std::uint64_t soft;
    ConnectionBounds bounds;
    bool lowered;
  };
  const Case cases[] = {
      {"a hard limit far above: raised as far as needed", defaults, {1024, 1048576}, 5339, all, false},
      {"a hard limit just above", defaults, {1024, 8192}, 5339, all, false},
      {"no hard limit", defaults, {1024, Unlimited}, 5339, all, false},
      {"a soft limit above the need stays", defaults, {65536, 65536}, 65536, all, false},
      {"no soft limit", defaults, {Unlimited, Unlimited}, Unlimited, all, false},
      // 4096 - 512 - 64 = 3520: the streams get at most a quarter (880);
      // the connections and the transfers share the other 2640 as 2048 to
      // 3 * 512; the streams are then half the connections.
      {"a hard limit too low for everything", defaults, {1024, 4096}, 4096, {1509, 378, 754, 377}, true},
      // 1024 - 128 - 64 = 832: 624 for the connections and the transfers,
      // 357 and 89 (267 descriptors); 178 streams, 90 connections for one
      // address.
      {"a hard limit equal to the soft one", defaults, {1024, 1024}, 1024, {357, 90, 178, 89}, true},
      {"a hard limit of 2048", defaults, {1024, 2048}, 2048, {741, 186, 370, 185}, true},
      // Few connections need few streams, few transfers (the relay's own
      // work's at least), and little room.
      {"few connections", {8, 1024, 1024}, {1024, 1024}, 1024, {8, 2, 4, LeastTransfers}, false},
      {"a small part per client stays", {2048, 10, 1024}, {1024, 8192}, 5339, {2048, 10, 1024, 512}, false},
      {"no tunnel streams", {2048, 1024, 0}, {1024, 8192}, 4169, {2048, 512, 0, 512}, false},
      {"transfers configured", {2048, 1024, 0, 100}, {1024, 8192}, 2756, {2048, 512, 0, 100}, false},
      // Nothing left beyond the process's own: still one connection and
      // one transfer.
      {"a tiny hard limit", defaults, {64, 64}, 64, {1, 1, 0, 1}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ConnectionSizing sizing = SizeConnections(c.configured, c.limit);
    EXPECT_EQ(sizing.softLimit, c.soft);
    EXPECT_EQ(sizing.bounds.connections, c.bounds.connections);
    EXPECT_EQ(sizing.bounds.perClient, c.bounds.perClient);
    EXPECT_EQ(sizing.bounds.tunnelStreams, c.bounds.tunnelStreams);
    EXPECT_EQ(sizing.bounds.transfers, c.bounds.transfers);
    EXPECT_EQ(sizing.lowered, c.lowered);
    ConnectionBounds configured = c.configured;
    if (configured.transfers == 0) configured.transfers = TransfersFor(configured.connections);
    EXPECT_EQ(sizing.configured, configured);
    // What holds of every sizing: the soft limit is never lowered nor above
    // the hard one, and the bounds fit under it.
    EXPECT_GE(sizing.softLimit, c.limit.soft);
    EXPECT_LE(sizing.softLimit, c.limit.hard);
    const std::uint64_t room = ConnectionDescriptorRoom(sizing.softLimit);
    if (sizing.bounds.connections > 1) {
      EXPECT_LE(sizing.bounds.connections + sizing.bounds.tunnelStreams +
                    DescriptorsPerTransfer * sizing.bounds.transfers,
                room);
      EXPECT_LE(4 * sizing.bounds.tunnelStreams, room) << "the streams take at most half of the room";
    }
    EXPECT_LE(2 * sizing.bounds.tunnelStreams, sizing.bounds.connections);
    // The server admits a tunnel's streams as a relay below's connections:
    // the tunnel's bound fits in that part.
    EXPECT_LE(sizing.bounds.tunnelStreams, FairShareLimit::QuarterShape(sizing.bounds.connections).perRelay);
    EXPECT_LE(4 * sizing.bounds.perClient, sizing.bounds.connections + 3);
  }
}

// Every bound in force below what was configured, with why: what start-up
// logs and the diagnostics page shows. One client's part above a quarter of
// the connections is lowered whatever the open file limit.
TEST(OpenFileLimit, EveryLoweredBoundIsTold) {
  using Bound = LoweredBound::Bound;
  using Reason = LoweredBound::Reason;
  struct Told {
    Bound bound;
    std::uint64_t from;
    std::uint64_t to;
    Reason reason;
  };
  struct Case {
    const char* name;
    ConnectionBounds configured;
    OpenFileLimit limit;
    std::vector<Told> told;
  };
  const ConnectionBounds defaults{2048, 1024, 1024};
  const Case cases[] = {
      {"the defaults with room: one client's quarter", defaults, {1024, 8192},
       {{Bound::PerClient, 1024, 512, Reason::QuarterOfConnections}}},
      {"the defaults under 1024:1024: all of them", defaults, {1024, 1024},
       {{Bound::Connections, 2048, 357, Reason::OpenFileLimit},
        {Bound::PerClient, 1024, 90, Reason::QuarterOfConnections},
        {Bound::TunnelStreams, 1024, 178, Reason::OpenFileLimit},
        {Bound::Transfers, 512, 89, Reason::OpenFileLimit}}},
      {"a part within the quarter: nothing", {2048, 512, 1024}, {1024, 8192}, {}},
      // Streams past half of eight connections could never be served: no
      // lowering of theirs to tell.
      {"few connections", {8, 2, 1024}, {1024, 1024}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<LoweredBound> told = LoweredBounds(SizeConnections(c.configured, c.limit));
    ASSERT_EQ(told.size(), c.told.size());
    for (std::size_t i = 0; i < told.size(); ++i) {
      EXPECT_EQ(told[i].bound, c.told[i].bound) << i;
      EXPECT_EQ(told[i].from, c.told[i].from) << i;
      EXPECT_EQ(told[i].to, c.told[i].to) << i;
      EXPECT_EQ(told[i].reason, c.told[i].reason) << i;
    }
  }
}

// The soft limit goes up to what is asked or to the hard limit, never down.
TEST(OpenFileLimit, TheSoftLimitIsRaisedNeverLowered) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  if (saved.rlim_max != RLIM_INFINITY && saved.rlim_max < 2048) GTEST_SKIP() << "the hard limit leaves no room";
  rlimit lowered = saved;
  lowered.rlim_cur = 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  const std::optional<OpenFileLimit> raised = RaiseOpenFileSoftLimit(1500);
  const std::optional<OpenFileLimit> kept = RaiseOpenFileSoftLimit(1100);
  const std::optional<OpenFileLimit> highest = RaiseOpenFileSoftLimit(UnlimitedOpenFiles);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  const std::uint64_t hard = saved.rlim_max == RLIM_INFINITY ? UnlimitedOpenFiles : saved.rlim_max;
  ASSERT_TRUE(raised && kept && highest);
  EXPECT_EQ(raised->soft, 1500u);
  EXPECT_EQ(raised->hard, hard);
  EXPECT_EQ(kept->soft, 1500u);
  EXPECT_EQ(highest->soft, hard);
}

}  // namespace

}  // namespace open_file_limit_test
