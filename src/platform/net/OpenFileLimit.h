#pragma once
// The process's limit on open descriptors (RLIMIT_NOFILE) and what the
// relay's connections may take of it.
//
// Every connection the HTTP server holds is a descriptor, every stream of a
// DMZ tunnel's inner end two (its own socket and the server's end of it),
// every transfer the relay makes itself (a request forwarded to its parent
// while the parent answers, a pooled connection to it, a download) three,
// and everything else the process does needs some too (its files, its
// database, its configuration, its logs). A service manager starts a
// process with a soft limit of 1,024 as a rule, far below what the default
// MaxConnections needs, and a hard limit well above it. So, as runtimes
// built for many connections do, start-up raises the soft limit towards the
// hard one, as far as the connections, the tunnel's streams, the transfers
// and a reserve need (SizeConnections); where the hard limit does not allow
// that, the bounds are lowered to what fits, so that they hold before the
// descriptors run out instead of after:
// - the last eighth of the descriptors is never a connection's or a
//   stream's (ConnectionDescriptorCeiling); OwnDescriptors more are kept
//   for the process's own files and sockets below that;
// - the tunnel's streams, their own sockets counted, take at most half of
//   what is left, and hold at most half of the server's connections;
// - the connections and the transfers share the rest in the proportion
//   they are wanted in: a transfer for every fourth connection;
// - one client address holds at most a quarter of the connections.
//
//   const std::optional<OpenFileLimit> now = ReadOpenFileLimit();
//   const ConnectionSizing sizing = SizeConnections({2048, 1024, 1024}, *now);
//   (void)RaiseOpenFileSoftLimit(sizing.softLimit);
//   PublishConnectionSizing(sizing);
//   for (const LoweredBound& b : LoweredBounds(sizing)) ...   // what to tell
#include <cstdint>
#include <optional>
#include <vector>

// A limit that is not one (RLIM_INFINITY).
inline constexpr std::uint64_t UnlimitedOpenFiles = UINT64_MAX;

struct OpenFileLimit {
  std::uint64_t soft = 0;
  std::uint64_t hard = 0;
};

// The limit in force; empty when it cannot be read.
std::optional<OpenFileLimit> ReadOpenFileLimit();
// Raises the soft limit to `wanted`, or to the hard limit where that is
// lower; never lowers it. The limit in force afterwards (empty when it
// cannot be read).
std::optional<OpenFileLimit> RaiseOpenFileSoftLimit(std::uint64_t wanted);

// Descriptors below the ceiling that the process keeps for itself: the
// standard streams, the listeners, the event loops' descriptors, the log
// and database files, the persistent connection to the parent.
inline constexpr std::uint64_t OwnDescriptors = 64;

// What one of the relay's own transfers holds while it runs or waits in the
// parent connection pool: its connection and the wake-up pair of its
// transfer handle. (Resolving a host name takes one more pair for a moment,
// from the last eighth.)
inline constexpr std::uint64_t DescriptorsPerTransfer = 3;
// The transfers the relay wants at once for `connections`: one for every
// fourth connection (a request a connection brings may wait on the parent),
// and never fewer than its own work needs (gathers, downloads, the report,
// upload and status senders, notifications to child relays) beside them.
inline constexpr std::uint64_t LeastTransfers = 32;
std::uint64_t TransfersFor(std::uint64_t connections);
// One client address's part of `connections`: the configured part, never
// more than a quarter of them (the parting FairShareLimit::QuarterShape
// gives).
std::uint64_t PerClientBound(std::uint64_t connections, std::uint64_t configuredPerClient);

// The descriptors under a soft limit that connections and the tunnel's
// streams may hold: all but the last eighth and OwnDescriptors.
std::uint64_t ConnectionDescriptorRoom(std::uint64_t softLimit);
// The smallest soft limit whose ConnectionDescriptorRoom is `room`.
std::uint64_t SoftLimitForConnectionRoom(std::uint64_t room);
// The first descriptor number a connection or a tunnel stream may not keep,
// from the soft limit in force now (INT_MAX without one). The system hands
// out the lowest free number, so a socket given this number or a higher one
// means that fewer than the last eighth of the descriptors are free.
int ConnectionDescriptorCeiling();

struct ConnectionBounds {
  // MaxConnections: the connections the HTTP server holds at once.
  std::uint64_t connections = 0;
  // MaxConnectionsPerClient: the most one client address holds.
  std::uint64_t perClient = 0;
  // The streams a DMZ tunnel's inner end holds open at once.
  std::uint64_t tunnelStreams = 0;
  // The transfers the relay holds at once to its parent and other servers,
  // idle pooled connections to the parent among them; 0 when configuring:
  // TransfersFor(connections).
  std::uint64_t transfers = 0;
  bool operator==(const ConnectionBounds&) const = default;
};

struct ConnectionSizing {
  // The soft limit to run with: never below the one in force.
  std::uint64_t softLimit = 0;
  // The bounds in force.
  ConnectionBounds bounds;
  // The configured bounds, as given; the transfers as wanted for them.
  ConnectionBounds configured;
  // Some bound is lower than configured because the hard limit leaves too
  // few descriptors (not merely because of the parts above).
  bool lowered = false;
};

// The soft limit and the bounds for the configured bounds under `limit`.
ConnectionSizing SizeConnections(const ConnectionBounds& configured, const OpenFileLimit& limit);

// A bound in force below what was configured or wanted, and why: what the
// log says once at start and the diagnostics page shows beside the bound.
struct LoweredBound {
  enum class Bound { Connections, PerClient, TunnelStreams, Transfers };
  enum class Reason {
    // The hard limit on open files leaves too few descriptors.
    OpenFileLimit,
    // One client address holds at most a quarter of the connections.
    QuarterOfConnections,
  };
  Bound bound;
  std::uint64_t from = 0;
  std::uint64_t to = 0;
  Reason reason;
  // The setting it was lowered from ("MaxConnections"), or null for a
  // bound the relay sets itself.
  const char* setting = nullptr;
  // What the log calls it ("MaxConnections", "DMZ tunnel streams").
  const char* name = nullptr;
};
// Every bound of the sizing lower than configured, in the order of
// ConnectionBounds.
std::vector<LoweredBound> LoweredBounds(const ConnectionSizing& sizing);
// The lowered bound of that kind, when it is lowered.
std::optional<LoweredBound> FindLowered(const ConnectionSizing& sizing, LoweredBound::Bound bound);

// What start-up settled on, for the parts that read it later (a tunnel's
// inner end, the diagnostics page). Empty until it is published.
void PublishConnectionSizing(const ConnectionSizing& sizing);
std::optional<ConnectionSizing> PublishedConnectionSizing();
