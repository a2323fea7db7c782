#pragma once
// RelayClientCommands: the registration plug-in's door into the notification
// code. NotifyClient and NotifyAllClients requests become forwarded messages
// in the incoming queue; a command poll takes the computer's history from the
// client queue and the site versions from the gather state.
#include <functional>
#include <utility>

#include "foundation/numbers/ManyVersion.h"
#include "registration/ClientCommandSource.h"

class GatherState;
class IncomingNotificationQueue;
class ClientNotificationQueue;
class PersistentClientRelayConnections;

class RelayClientCommands : public ClientCommandSource {
 public:
  // `gather` may be null: no site is announced.
  RelayClientCommands(IncomingNotificationQueue& incoming, ClientNotificationQueue& clients, GatherState* gather);

  void AddNotifyRequest(const CGIParameterMgr& parameters) override;
  ClientCommandState TakeClientCommands(std::uint64_t computerID) override;
  std::vector<KnownSiteVersion> GetKnownSiteVersions() override;
  // The hash of the computer's stored mailbox version; of the zero version
  // while no mailbox source is attached.
  std::uint32_t GetMailboxVersionHash(std::uint64_t computerID) override;
  // Where stored mailbox versions come from (the mailbox state, built after
  // this object); attached once at start-up, before requests are served.
  void SetMailboxVersions(std::function<ManyVersion(std::uint64_t computerID)> source) {
    mailboxVersions_ = std::move(source);
  }
  int CheckPersistentEligibility(std::uint64_t computerID, const IPAddress& client) override;
  // The client set that answers the eligibility test (null: disabled).
  void SetPersistentClients(PersistentClientRelayConnections* clients) { persistentClients_ = clients; }

 private:
  IncomingNotificationQueue& incoming_;
  ClientNotificationQueue& clients_;
  GatherState* gather_;
  PersistentClientRelayConnections* persistentClients_ = nullptr;
  std::function<ManyVersion(std::uint64_t)> mailboxVersions_;
};
