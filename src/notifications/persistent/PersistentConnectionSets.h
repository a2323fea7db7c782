#pragma once
// PersistentConnectionSets: the client set and the relay set together, as
// the HTTP server sees them when a request asks for its connection to be
// kept (header "x-vlt-persistent-header"). The server decides on the request
// thread-free, on its own thread: Decide never waits on the network. Once
// the 200 answer is out, the server hands the socket to Hold.
//
//   if (HasPersistentConnectionHeader(request.headers)) {
//     PersistentTakeOver decision = sets.Decide(request.headers, peer, certificateComputerID);
//     answer decision.status; then sets.Hold(std::move(socket), decision);
//   }
//
// Whose connection it is: the computer named by "x-veltro-zorezazo-computerid"
// must be the one bound to the connection: the computer its verified client
// certificate names, or, for a certificate that names none, the computer
// registered from the connection's address. A request naming another
// computer is refused, so nobody can take over another computer's
// notifications. A relay connection is held only for a computer registered
// as a relay.
#include <cstdint>

#include "foundation/net/IPAddress.h"
#include "http/server/HTTPHeaderMap.h"
#include "notifications/persistent/PersistentClientRelayConnections.h"
#include "notifications/persistent/PersistentRelayRelayConnections.h"
#include "platform/net/Socket.h"

class ClientRegistrationList;

// The header that marks a take-over request (any value, any letter case).
bool HasPersistentConnectionHeader(const HTTPHeaderMap& headers);

struct PersistentTakeOver {
  // 200: hold the connection after answering; anything else is the answer.
  std::int32_t status = 500;
  bool relay = false;
  std::uint64_t computerID = 0;
  // The address it was decided for; the held connection counts under it
  // in its set's limits, as the decision did.
  IPAddress peer;
};

class PersistentConnectionSets {
 public:
  PersistentConnectionSets(ClientRegistrationList& registrations, const PersistentConnectionSettings& settings);

  PersistentClientRelayConnections& Clients() { return clients_; }
  PersistentRelayRelayConnections& Relays() { return relays_; }
  bool IsEnabled() const { return enabled_; }
  // Both sets' connections, for the gauge.
  std::int64_t ConnectionCount();
  std::uint32_t HeartbeatSeconds() const { return clients_.GetKeepAliveSeconds(); }

  // `certificateComputerID`: what the connection's verified client
  // certificate names, 0 when it has none or names no computer.
  PersistentTakeOver Decide(const HTTPHeaderMap& headers, const IPAddress& peer, std::uint64_t certificateComputerID);
  // Holds the connection as decided; a set that refuses it now (its limits
  // were reached meanwhile) closes it.
  bool Hold(Socket&& socket, const PersistentTakeOver& decision);

 private:
  ClientRegistrationList& registrations_;
  bool enabled_;
  PersistentClientRelayConnections clients_;
  PersistentRelayRelayConnections relays_;
};
