#include "platform/net/OpenFileLimit.h"

#include <sys/resource.h>

#include <algorithm>
#include <climits>
#include <mutex>

#include "foundation/net/FairShares.h"

namespace {

std::uint64_t FromSystem(rlim_t value) {
  return value == RLIM_INFINITY ? UnlimitedOpenFiles : static_cast<std::uint64_t>(value);
}

// The first descriptor number past the connections' under a soft limit:
// the last eighth is the rest of the process's.
std::uint64_t CeilingUnder(std::uint64_t softLimit) { return softLimit - softLimit / 8; }

std::mutex publishedLock;
std::optional<ConnectionSizing> published;

}  // namespace

std::optional<OpenFileLimit> ReadOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::nullopt;
  return OpenFileLimit{FromSystem(limit.rlim_cur), FromSystem(limit.rlim_max)};
}

std::optional<OpenFileLimit> RaiseOpenFileSoftLimit(std::uint64_t wanted) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::nullopt;
  const std::uint64_t soft = FromSystem(limit.rlim_cur);
  const std::uint64_t target = std::min(wanted, FromSystem(limit.rlim_max));
  if (target > soft) {
    limit.rlim_cur = target == UnlimitedOpenFiles ? RLIM_INFINITY : static_cast<rlim_t>(target);
    // Refused (a hard limit above what the system allows one process, say):
    // the limit stays as it was, and the bounds are sized to that.
    (void)::setrlimit(RLIMIT_NOFILE, &limit);
  }
  return ReadOpenFileLimit();
}

std::uint64_t ConnectionDescriptorRoom(std::uint64_t softLimit) {
  const std::uint64_t belowCeiling = CeilingUnder(softLimit);
  return belowCeiling > OwnDescriptors ? belowCeiling - OwnDescriptors : 0;
}

std::uint64_t SoftLimitForConnectionRoom(std::uint64_t room) {
  // The smallest L with L - L/8 >= room + OwnDescriptors, that is
  // ceil(7L/8) >= n, or 7L > 8(n - 1).
  const std::uint64_t n = room + OwnDescriptors;
  return 8 * (n - 1) / 7 + 1;
}

int ConnectionDescriptorCeiling() {
  const std::optional<OpenFileLimit> limit = ReadOpenFileLimit();
  if (!limit || limit->soft > static_cast<std::uint64_t>(INT_MAX)) return INT_MAX;
  return static_cast<int>(CeilingUnder(limit->soft));
}

ConnectionSizing SizeConnections(const ConnectionBounds& configured, const OpenFileLimit& limit) {
  // Settings are 32-bit numbers; the products below stay far from overflow.
  constexpr std::uint64_t Largest = std::uint64_t{1} << 40;
  std::uint64_t connections = std::min(configured.connections, Largest);
  // Streams past half the connections could not be served at once: each is
  // one of the server's connections.
  std::uint64_t streams = std::min(std::min(configured.tunnelStreams, Largest), connections / 2);
  const std::uint64_t unlowered = streams;
  // Every connection is a descriptor, every stream one more; the streams'
  // descriptors together take at most half of the room.
  const std::uint64_t needed = std::max(connections + streams, 4 * streams);

  ConnectionSizing sizing;
  sizing.configured = configured;
  sizing.softLimit = std::max(limit.soft, std::min(SoftLimitForConnectionRoom(needed), limit.hard));
  const std::uint64_t room = ConnectionDescriptorRoom(sizing.softLimit);
  if (room < needed) {
    streams = std::min(streams, room / 4);
    connections = std::min(connections, room - streams);
    streams = std::min(streams, connections / 2);
    // A relay that serves nobody is of no use: one connection at least,
    // which the descriptor ceiling still guards.
    if (connections == 0) connections = std::min<std::uint64_t>(configured.connections, 1);
  }
  sizing.bounds.connections = connections;
  sizing.bounds.tunnelStreams = streams;
  // One client's part, as the server parts its connections.
  const std::uint64_t quarter = connections == 0 ? 0 : FairShareLimit::QuarterShape(connections).perPeer;
  sizing.bounds.perClient = std::min(configured.perClient, quarter);
  sizing.lowered = connections < configured.connections || streams < unlowered;
  return sizing;
}

void PublishConnectionSizing(const ConnectionSizing& sizing) {
  const std::lock_guard<std::mutex> hold(publishedLock);
  published = sizing;
}

std::optional<ConnectionSizing> PublishedConnectionSizing() {
  const std::lock_guard<std::mutex> hold(publishedLock);
  return published;
}
