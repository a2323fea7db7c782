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

std::uint64_t TransfersFor(std::uint64_t connections) { return std::max(connections / 4, LeastTransfers); }

std::uint64_t PerClientBound(std::uint64_t connections, std::uint64_t configuredPerClient) {
  const std::uint64_t quarter = connections == 0 ? 0 : FairShareLimit::QuarterShape(connections).perPeer;
  return std::min(configuredPerClient, quarter);
}

ConnectionSizing SizeConnections(const ConnectionBounds& configured, const OpenFileLimit& limit) {
  // Settings are 32-bit numbers; the products below stay far from overflow.
  constexpr std::uint64_t Largest = std::uint64_t{1} << 40;
  std::uint64_t connections = std::min(configured.connections, Largest);
  // Streams past half the connections could not be served at once: each is
  // one of the server's connections.
  std::uint64_t streams = std::min(std::min(configured.tunnelStreams, Largest), connections / 2);
  const std::uint64_t unloweredStreams = streams;
  const std::uint64_t wantedTransfers = configured.transfers != 0 ? configured.transfers : TransfersFor(connections);
  std::uint64_t transfers = std::min(wantedTransfers, Largest);
  // Every connection is a descriptor, every stream one more, every transfer
  // DescriptorsPerTransfer; the streams' descriptors together take at most
  // half of the room.
  const std::uint64_t needed = std::max(connections + streams + DescriptorsPerTransfer * transfers, 4 * streams);

  ConnectionSizing sizing;
  sizing.configured = configured;
  sizing.configured.transfers = wantedTransfers;
  sizing.softLimit = std::max(limit.soft, std::min(SoftLimitForConnectionRoom(needed), limit.hard));
  const std::uint64_t room = ConnectionDescriptorRoom(sizing.softLimit);
  if (room < needed) {
    streams = std::min(streams, room / 4);
    // The connections and the transfers share the rest as they were wanted:
    // a relay with fewer connections has fewer requests to forward.
    const std::uint64_t rest = room - streams;
    const std::uint64_t whole = connections + DescriptorsPerTransfer * transfers;
    if (whole > rest) {
      const auto share = static_cast<std::uint64_t>(static_cast<unsigned __int128>(rest) * connections / whole);
      transfers = std::min(transfers, (rest - share) / DescriptorsPerTransfer);
      connections = std::min(connections, rest - DescriptorsPerTransfer * transfers);
    }
    streams = std::min(streams, connections / 2);
    // A relay that serves nobody, or forwards nothing, is of no use: one
    // each at least, which the descriptor ceiling still guards.
    if (connections == 0) connections = std::min<std::uint64_t>(configured.connections, 1);
    if (transfers == 0) transfers = std::min<std::uint64_t>(wantedTransfers, 1);
  }
  sizing.bounds.connections = connections;
  sizing.bounds.tunnelStreams = streams;
  sizing.bounds.transfers = transfers;
  sizing.bounds.perClient = PerClientBound(connections, configured.perClient);
  sizing.lowered = connections < configured.connections || streams < unloweredStreams || transfers < wantedTransfers;
  return sizing;
}

std::vector<LoweredBound> LoweredBounds(const ConnectionSizing& sizing) {
  using Bound = LoweredBound::Bound;
  using Reason = LoweredBound::Reason;
  const ConnectionBounds& used = sizing.bounds;
  const ConnectionBounds& asked = sizing.configured;
  std::vector<LoweredBound> lowered;
  if (used.connections < asked.connections)
    lowered.push_back({Bound::Connections, asked.connections, used.connections, Reason::OpenFileLimit,
                       "MaxConnections", "MaxConnections"});
  if (used.perClient < asked.perClient)
    lowered.push_back({Bound::PerClient, asked.perClient, used.perClient, Reason::QuarterOfConnections,
                       "MaxConnectionsPerClient", "MaxConnectionsPerClient"});
  // Streams past half the configured connections could never be served:
  // only below that is the bound lowered.
  if (used.tunnelStreams < std::min(asked.tunnelStreams, asked.connections / 2))
    lowered.push_back({Bound::TunnelStreams, asked.tunnelStreams, used.tunnelStreams, Reason::OpenFileLimit,
                       nullptr, "DMZ tunnel streams"});
  if (used.transfers < asked.transfers)
    lowered.push_back({Bound::Transfers, asked.transfers, used.transfers, Reason::OpenFileLimit, nullptr,
                       "transfers to the parent"});
  return lowered;
}

std::optional<LoweredBound> FindLowered(const ConnectionSizing& sizing, LoweredBound::Bound bound) {
  for (const LoweredBound& lowered : LoweredBounds(sizing))
    if (lowered.bound == bound) return lowered;
  return std::nullopt;
}

void PublishConnectionSizing(const ConnectionSizing& sizing) {
  const std::lock_guard<std::mutex> hold(publishedLock);
  published = sizing;
}

std::optional<ConnectionSizing> PublishedConnectionSizing() {
  const std::lock_guard<std::mutex> hold(publishedLock);
  return published;
}
