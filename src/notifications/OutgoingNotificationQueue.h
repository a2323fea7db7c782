#pragma once
// OutgoingNotificationQueue: the one door through which the relay tells the
// computers below it that something changed. For each event it builds the
// client message, asks the registration list whom the event concerns, and
// hands the message to the client queue for the relay's own clients.
//
//   OutgoingNotificationQueue outgoing(registrations, settings, nullptr);
//   gatherState.SetSiteVersionNotifier(&outgoing);
//   downloadManager.SetPingSender(&outgoing);
//   outgoing.ForwardMessage(forwarded);   // from the incoming notifications
//
// Settings, read at each use: ("VLTGather", "Download", "BroadcastPings"),
// default 1 (0: only the relay's own computer is told and queries are
// refused; 2: downloads go to the own computer only; any other value as 1);
// ("VLTRelay", "Notify", "AllowExpensiveBroadcast"), default 0 (only 1 lets
// a refresh without destination reach every computer); ClientRegister
// MaxRelayPathLength, default 32, and the relay's own computer ID, read once
// for all the messages of one notification (ForwardMessages): the parent's
// news may name ten thousand computers one by one, and each read of a
// setting takes the settings' lock.
//
// Child relays and the proxy agent get the same news, merged per target, in
// the relay notification queue once one is attached (SetRelayQueue); without
// one their targets are left out of every delivery.
//
// No lock of its own: the registration list and the client queue lock
// themselves.
#include <cstdint>
#include <functional>
#include <vector>

#include "downloads/manager/ServiceDownloadManager.h"
#include "forwarding/queries/FastQueryStore.h"
#include "gather/GatherState.h"
#include "notifications/ClientNotificationQueue.h"
#include "notifications/ForwardedClientMessage.h"
#include "notifications/RelayNotificationQueue.h"
#include "registration/ClientRegistrationList.h"


// "Queries cannot be issued because Broadcast Pings are disabled"
class QueriesDisabledError : public ExceptionPL {
 public:
  QueriesDisabledError();
};

class OutgoingNotificationQueue : public SiteVersionNotifier, public DownloadPingSender {
 public:
  OutgoingNotificationQueue(ClientRegistrationList& registrations, const ClientRegisterSettings& settings,
                            PersistentClientDelivery* persistent);
  OutgoingNotificationQueue(const OutgoingNotificationQueue&) = delete;
  OutgoingNotificationQueue& operator=(const OutgoingNotificationQueue&) = delete;

  ClientNotificationQueue& GetClientQueue() { return clients_; }
  // The queue towards child relays and the proxy agent (not owned; null:
  // none). Set before notifications flow.
  void SetRelayQueue(RelayNotificationQueue* relays) { relays_ = relays; }
  // BroadcastPings as it acts: values of 3 or more read as 1.
  static std::uint32_t GetBroadcastPings();

  // SiteVersionNotifier
  void NotifyActionSiteVersion(const ManyVersion& version) override;
  void NotifySiteVersion(UStringRef<UTF8> url, std::uint32_t version) override;
  void NotifySiteManyVersion(UStringRef<UTF8> url, const ManyVersion& version) override;
  // DownloadPingSender
  void QueueActionDownloadPing(std::uint32_t actionID) override;
  void QueueDynamicDownloadPing(const OpenSSLHashValue& hash) override;

  // Passes a message from the parent on towards its destination (or every
  // computer); the relay's own ID is appended to the message's path. A
  // message that has been here before, has passed too many relays, names
  // nobody reachable or is a refresh broadcast that is not allowed is
  // dropped without a trace.
  void ForwardMessage(ForwardedClientMessage& message);
  // The same for each of the messages, the settings read once for them all.
  void ForwardMessages(std::vector<ForwardedClientMessage>& messages);
  // A message without destination and path, through ForwardMessage.
  void BroadcastMessage(const ClientMessage& message);
  // Announces a query to its target computers (everyone when it names
  // none); QueriesDisabledError when BroadcastPings is 0.
  void DispatchQuery(const FastQuery& query);
  // Peer-sharing answers go to the relay's own clients only.
  void SendPeerShareFileAnswer(std::uint64_t computerID, const std::vector<std::uint8_t>& answer);
  void SendPeerShareSiteAnswer(std::uint64_t computerID, const std::vector<std::uint8_t>& answer);
  // Asks the agent on the relay's own machine to register.
  void RequestLocalRegistration();

 private:
  using RelayAction = std::function<void(RelayNotificationQueue&, const RelayNotificationQueue::Targets&)>;
  // What forwarding a message reads of the settings.
  struct Forwarding {
    std::uint64_t own = 0;
    std::uint32_t maxPath = 32;
  };
  Forwarding ReadForwarding();
  void Forward(ForwardedClientMessage& forwarded, const Forwarding& forwarding);
  void Notify(const ClientMessage& message, bool isDownload, const RelayAction& toRelays);
  void DeliverToClients(const NotificationTargets& targets, const ClientMessage& message);
  // The child relays and the proxy agent among the targets.
  void DeliverToRelays(const NotificationTargets& targets, const RelayAction& toRelays);
  void SendToOwnClient(std::uint64_t computerID, const ClientMessage& message);

  ClientRegistrationList& registrations_;
  ClientRegisterSettings settings_;
  ClientNotificationQueue clients_;
  RelayNotificationQueue* relays_ = nullptr;
};
