#pragma once
// PeerRefusalLog: when a peer is turned away by a limit requests share (its
// part of a plug-in's threads, of the connections, of the memory for JSON),
// the operator must learn of it at the default level: computers behind one
// address (an office NAT, a VPN concentrator) meet a part that a setting
// lifts, and the line names it. One line per refused request would let a
// stranger flood the log, so each peer (an IPv4 address or an IPv6 /64, as
// the parts count it) is told of at most once a minute per limit, and one
// limit writes at most LinesPerMinute such lines a minute however many
// peers it turns away: past them its refusals are only counted, and one
// critical line sums the minute up ("Refusals by <limit>: N addresses
// turned away M times in one minute, ...").
//
//   PeerRefusalLog refusals("the connections");
//   if (refusals.Due(peer, MonotonicMicroseconds())) LogMessage("critical") << ...;
//
// There is no timer: the summary of a minute is written by the first call
// after it is over (the next refusal, or a Flush from a caller's periodic
// work), possibly long after, and at the latest when the log is destroyed,
// so the count is never lost without a line. A minute starts at the first
// refusal after the last one ended.
//
// It remembers at most RememberedPeers peers: with more refused within a
// minute, the ones beyond are not told of until the minute of the oldest is
// over, and the summary counts them among the refusals, the addresses as
// "at least". Safe on any thread.
//
// A refusal of this machine or the parent (PeerRank::Own) is the one an
// operator must not miss behind a crowd of strangers: given the peer's
// standing, Due tells of it once a minute per address as of any peer, but
// the minute's cap never holds it back, and it is remembered even when
// strangers fill the peers remembered.
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "foundation/net/FairShares.h"
#include "foundation/net/IPAddress.h"

class PeerRefusalLog {
 public:
  // Microseconds between two lines about one peer, and the length of the
  // minute a limit's lines are counted in.
  static constexpr std::int64_t Interval = 60000000;
  static constexpr std::size_t RememberedPeers = 4096;
  // Lines about single peers one limit writes a minute. A few name the
  // addresses an operator has to look at (a crowd behind one address meets
  // its part alone); a hundred strangers refused at once must not write a
  // hundred lines.
  static constexpr std::uint32_t LinesPerMinute = 5;
  // Room kept beside RememberedPeers for this machine's and the parent's
  // addresses, which are few: a sweep of strangers never has to make it.
  static constexpr std::size_t RememberedOwnPeers = 64;

  // The summary names the limit as "a limit requests share".
  PeerRefusalLog();
  // `limit` names the limit in the summary line: "the connections".
  explicit PeerRefusalLog(std::string limit);
  // Writes the summary of the refusals counted and not yet summed up.
  ~PeerRefusalLog();
  PeerRefusalLog(const PeerRefusalLog&) = delete;
  PeerRefusalLog& operator=(const PeerRefusalLog&) = delete;

  // Whether a line about `peer`, refused at `now` (MonotonicMicroseconds,
  // or a test's clock), is due; when it is, the line counts as written.
  // Every call counts a refusal.
  bool Due(const IPAddress& peer, std::int64_t now);
  // The same for the peer of a standing, judged now if it was not yet: a
  // peer of PeerRank::Own is told of once a minute, past the cap.
  bool Due(const PeerStanding& who, std::int64_t now);
  // Writes the summary of a minute over by `now`, if it has one: a lock and
  // a comparison otherwise.
  void Flush(std::int64_t now);

 private:
  struct Peer {
    // When its last line was written; none since it was remembered.
    std::optional<std::int64_t> told;
    // The minute it was last refused in.
    std::uint64_t minute = 0;
  };

  // Ends the minute when it is over by `now`: its summary, or empty when
  // nothing was held back.
  std::string EndMinuteLocked(std::int64_t now);
  std::string SummaryLocked() const;
  // The peer's entry; null when it cannot be remembered.
  Peer* RememberLocked(const FairSharePeerKey& key, std::int64_t now, bool own);
  bool DueAs(const IPAddress& peer, bool own, std::int64_t now);
  static void Write(const std::string& line);

  const std::string limit_;
  std::mutex lock_;
  std::unordered_map<FairSharePeerKey, Peer, FairSharePeerKeyHash> peers_;
  // The minute being counted: its number (0: none yet), its start, the
  // lines written in it, and its refusals, addresses and the lines held
  // back.
  std::uint64_t minute_ = 0;
  bool counting_ = false;
  std::int64_t minuteStart_ = 0;
  std::uint32_t lines_ = 0;
  // Of those, the lines about this machine and the parent, which the cap
  // does not count.
  std::uint32_t ownLines_ = 0;
  std::uint64_t refusals_ = 0;
  std::uint64_t addresses_ = 0;
  std::uint64_t heldBack_ = 0;
  // Some peer of the minute could not be remembered.
  bool addressesUncounted_ = false;
  // The minute the remembered peers were last swept in.
  std::uint64_t sweptMinute_ = 0;
};
