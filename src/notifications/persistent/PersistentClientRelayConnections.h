#pragma once
// PersistentClientRelayConnections: the connections that clients hold open
// to this relay so that their notifications arrive over TCP instead of UDP,
// keyed by computer ID. A client without a connection of its own may be
// reached through one held by a client of the same persistent subnet: the
// datagram then travels inside a forwarding wrapper (command 26) that names
// the target's address.
//
//   PersistentClientRelayConnections clients(registrations, PersistentConnectionSettings::Read());
//   if (clients.AdmissionCode(id, peer) == 0) ... answer 200, then
//   clients.AddConnection(std::make_shared<HeldConnection>(std::move(socket)), id);
//   clients.Send(datagram, length, sequence, id);    // false: send it by UDP
//
// Limits: at most numberPerSubnet live connections per persistent subnet
// (connections from behind one address, or with matching addresses, count
// together) and maxNumber in all. The set's lock guards the map and is never
// held during a write; each connection serializes its own writes.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "foundation/net/IPAddress.h"
#include "foundation/net/IPSubnet.h"
#include "notifications/UDPMessageSender.h"
#include "notifications/persistent/HeldConnection.h"
#include "notifications/persistent/PersistentConnectionSettings.h"
#include "platform/threads/Event.h"

class ClientRegistrationList;

// The answer codes of the eligibility test, as the registration answer
// carries them.
namespace PersistentEligibility {
inline constexpr int Eligible = 0;
inline constexpr int Disabled = 1;
inline constexpr int NoSubnet = 2;
inline constexpr int ServedBySubnet = 3;
inline constexpr int RelayFull = 4;
}  // namespace PersistentEligibility

// The command-26 wrapper around a datagram for `targetAddress`, at most 512
// bytes: "VLT13", sequence, 26, the address text's length, the inner length
// minus 4 (the inner trailer), the address text, the whole inner datagram.
// Parts that do not fit are cut.
std::vector<std::uint8_t> WrapForwardedMessage(const std::uint8_t* datagram, std::size_t length,
                                               std::uint32_t sequence, const IPAddress& targetAddress);

class PersistentClientRelayConnections : public PersistentClientDelivery {
 public:
  PersistentClientRelayConnections(ClientRegistrationList& registrations, const PersistentConnectionSettings& settings);
  PersistentClientRelayConnections(const PersistentClientRelayConnections&) = delete;
  PersistentClientRelayConnections& operator=(const PersistentClientRelayConnections&) = delete;

  // PersistentClientDelivery
  bool IsEnabled() override { return settings_.enabled; }
  // True when the datagram went out over a connection: the computer's own,
  // or else the first live one of its subnet's (wrapped). Dead connections
  // met on the way are dropped.
  bool Send(const std::uint8_t* bytes, std::size_t length, std::uint32_t sequence, std::uint64_t computerID) override;

  // Whether a connection from `peer` for the computer would be taken (0), or
  // why not (PersistentEligibility codes 2 to 4).
  int AdmissionCode(std::uint64_t computerID, const IPAddress& peer);
  // Holds the connection unless the limits refuse it; replaces the
  // computer's earlier connection, whose socket is shut down.
  bool AddConnection(std::shared_ptr<HeldConnection> connection, std::uint64_t computerID);
  bool RemoveConnection(std::uint64_t computerID);
  // For the registration answer: drops the computer's connection (it is
  // registering again) and tells whether it may open a new one.
  int CheckEligibility(std::uint64_t computerID, const IPAddress& clientAddress);
  std::uint64_t GetConnectionCount();
  std::uint32_t GetKeepAliveSeconds() const { return settings_.keepAliveSeconds; }
  // Body of the periodic task "PersistentConnectionHeartbeat": a keep-alive
  // message (command 27 with the interval) to every held connection, ending
  // early once `stop` is signalled. A connection that cannot take it is
  // dropped.
  void SendKeepAlives(Event& stop);
  // What tells an eligible computer (by default the UDP datagram).
  void SetEligibleNoticeForTesting(std::function<void(std::uint64_t computerID)> notice) {
    eligibleNotice_ = std::move(notice);
  }
  // How long a write may wait for a peer that does not read.
  void SetWriteDeadlineForTesting(std::int64_t microseconds) { writeDeadline_ = microseconds; }

 private:
  struct Entry {
    IPAddress peer;
    IPSubnet subnet;
    bool addressMismatch = false;
    std::array<std::uint64_t, 3> recentTargets{};
    std::uint64_t recentCount = 0;
    std::shared_ptr<HeldConnection> connection;
  };
  struct Limits {
    int code = PersistentEligibility::NoSubnet;
    IPSubnet subnet;
    bool addressMismatch = false;
  };

  Limits CheckLimits(std::uint64_t computerID, const IPAddress& peer);
  std::uint32_t CountSubnetConnections(bool addressMismatch, const IPAddress& peer, const IPSubnet& subnet);
  // The entries that may carry a message for the computer, with its
  // persistent address; records the computer in each entry's ring.
  std::vector<std::pair<std::uint64_t, Entry>> CollectSubnetPeers(std::uint64_t computerID, IPAddress& target);
  bool SendToFirstLive(const std::vector<std::pair<std::uint64_t, Entry>>& entries, const std::uint8_t* bytes,
                       std::size_t length);
  // Shuts the connection down and erases it, unless a newer one took its place.
  void DropConnection(std::uint64_t computerID, const std::shared_ptr<HeldConnection>& connection);
  // The computers a dropped connection carried messages for are asked to
  // open connections of their own.
  void RequestReconnects(const std::vector<std::uint64_t>& computers);

  ClientRegistrationList& registrations_;
  PersistentConnectionSettings settings_;
  std::int64_t writeDeadline_ = HeldConnection::DefaultWriteDeadlineMicroseconds;
  std::function<void(std::uint64_t computerID)> eligibleNotice_;
  std::mutex lock_;
  std::unordered_map<std::uint64_t, Entry> entries_;  // lock_
};
