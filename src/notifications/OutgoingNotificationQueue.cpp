#include "notifications/OutgoingNotificationQueue.h"

#include <set>
#include <string>

#include "foundation/errors/LogSeam.h"
#include "registration/ClientRegistrationList.h"
#include "settings/TypedSettings.h"

namespace {

constexpr std::uint32_t ForceRefreshCommand = 4;
constexpr std::uint32_t ForceRefreshMVCommand = 14;
constexpr std::uint32_t WakeOnLanForwardCommand = 20;

bool AllowsExpensiveBroadcast() {
  return ConfigurationNumber(2, "VLTRelay", "Notify", "AllowExpensiveBroadcast", 0).Value() == 1;
}

}  // namespace

QueriesDisabledError::QueriesDisabledError()
    : ExceptionPL("Queries cannot be issued because Broadcast Pings are disabled") {}

OutgoingNotificationQueue::OutgoingNotificationQueue(ClientRegistrationList& registrations,
                                                     const ClientRegisterSettings& settings,
                                                     PersistentClientDelivery* persistent)
    : registrations_(registrations), settings_(settings), clients_(registrations, settings_, persistent) {}

std::uint32_t OutgoingNotificationQueue::GetBroadcastPings() {
  const std::uint32_t value = ConfigurationNumber(2, "VLTGather", "Download", "BroadcastPings", 1).Value();
  return value >= 3 ? 1 : value;
}

void OutgoingNotificationQueue::DeliverToClients(const NotificationTargets& targets, const ClientMessage& message) {
  if (!targets.DirectTargets.empty()) clients_.AddNotificationForComputers(targets.DirectTargets, message);
}

void OutgoingNotificationQueue::DeliverToRelays(const NotificationTargets& targets, const RelayAction& toRelays) {
  if (relays_ == nullptr) return;
  RelayNotificationQueue::Targets relayTargets;
  for (const auto& [route, id] : targets.RoutedTargets) {
    if (route == RegistrationRoute::ViaChildRelay) {
      relayTargets.push_back({RelayNotificationTarget::ChildRelay, id});
    } else if (route == RegistrationRoute::ViaProxy) {
      relayTargets.push_back({RelayNotificationTarget::Halyard, 0});
    }
  }
  if (!relayTargets.empty()) toRelays(*relays_, relayTargets);
}

void OutgoingNotificationQueue::Notify(const ClientMessage& message, bool isDownload, const RelayAction& toRelays) {
  const std::uint32_t pings = GetBroadcastPings();
  const bool broadcast = pings != 0 && !(isDownload && pings == 2);
  if (broadcast) {
    const NotificationTargets targets = registrations_.GetNotifyAllTargets();
    DeliverToClients(targets, message);
    DeliverToRelays(targets, toRelays);
  } else {
    clients_.AddNotification(registrations_.GetComputerID(), message);
  }
}

void OutgoingNotificationQueue::NotifyActionSiteVersion(const ManyVersion& version) {
  Notify(MakeNotification13(version), false,
         [&](RelayNotificationQueue& relays, const auto& targets) { relays.SetActionSiteVersion(targets, version); });
}

void OutgoingNotificationQueue::NotifySiteVersion(UStringRef<UTF8> url, std::uint32_t version) {
  Notify(MakeNotification9(url, version), false, [&](RelayNotificationQueue& relays, const auto& targets) {
    relays.AddExternalSiteVersion(targets, url, version);
  });
}

void OutgoingNotificationQueue::NotifySiteManyVersion(UStringRef<UTF8> url, const ManyVersion& version) {
  Notify(MakeSiteVersionNotification(url, version), false, [&](RelayNotificationQueue& relays, const auto& targets) {
    relays.AddLocalSiteVersion(targets, url, version);
  });
}

void OutgoingNotificationQueue::QueueActionDownloadPing(std::uint32_t actionID) {
  Notify(MakeNotification8(actionID), true,
         [&](RelayNotificationQueue& relays, const auto& targets) { relays.AddIndexedDownload(targets, actionID); });
}

void OutgoingNotificationQueue::QueueDynamicDownloadPing(const OpenSSLHashValue& hash) {
  Notify(MakeNotification21(hash.Bytes(), static_cast<std::size_t>(hash.Length())), true,
         [&](RelayNotificationQueue& relays, const auto& targets) { relays.AddDynamicDownload(targets, hash); });
}

OutgoingNotificationQueue::Forwarding OutgoingNotificationQueue::ReadForwarding() {
  Forwarding forwarding;
  forwarding.own = registrations_.GetComputerID();
  forwarding.maxPath = settings_.GetIntSetting("MaxRelayPathLength", 32);
  return forwarding;
}

void OutgoingNotificationQueue::ForwardMessage(ForwardedClientMessage& forwarded) {
  Forward(forwarded, ReadForwarding());
}

void OutgoingNotificationQueue::ForwardMessages(std::vector<ForwardedClientMessage>& messages) {
  if (messages.empty()) return;
  const Forwarding forwarding = ReadForwarding();
  for (ForwardedClientMessage& forwarded : messages) Forward(forwarded, forwarding);
}

void OutgoingNotificationQueue::Forward(ForwardedClientMessage& forwarded, const Forwarding& forwarding) {
  const std::uint64_t own = forwarding.own;
  if (forwarded.PathContains(own)) return;
  if (forwarding.maxPath < forwarded.path.size()) return;
  forwarded.path.push_back(own);

  const ClientMessage& message = forwarded.message;
  const RelayAction toRelays = [&forwarded](RelayNotificationQueue& relays, const auto& targets) {
    relays.AddForwardedMessage(targets, forwarded);
  };
  if (forwarded.dest) {
    const auto [route, id] = registrations_.GetRoute(*forwarded.dest, own);
    if (route == RegistrationRoute::Direct) {
      clients_.AddNotification(id, message);
    } else if (route != RegistrationRoute::Unreachable) {
      NotificationTargets targets;
      targets.RoutedTargets.emplace_back(route, id);
      DeliverToRelays(targets, toRelays);
    }
    return;
  }
  if (message.command == WakeOnLanForwardCommand) {
    if (!message.subnet || !message.payload) return;
    const NotificationTargets targets = registrations_.GetWakeOnLANForwarderTargets(*message.subnet);
    DeliverToClients(targets, message);
    DeliverToRelays(targets, toRelays);
    return;
  }
  if ((message.command == ForceRefreshCommand || message.command == ForceRefreshMVCommand) &&
      !AllowsExpensiveBroadcast())
    return;
  const NotificationTargets targets = registrations_.GetNotifyAllTargets();
  DeliverToClients(targets, message);
  DeliverToRelays(targets, toRelays);
}

void OutgoingNotificationQueue::BroadcastMessage(const ClientMessage& message) {
  ForwardedClientMessage forwarded;
  forwarded.message = message;
  ForwardMessage(forwarded);
}

void OutgoingNotificationQueue::DispatchQuery(const FastQuery& query) {
  if (GetBroadcastPings() == 0) throw QueriesDisabledError();
  const ClientMessage message = MakeNotification23(query.queryId, query.operatorId);
  if (IsLogCategoryEnabled("debug")) LogLine("debug", "Dispatching New Query. ID = " + std::to_string(query.queryId));
  NotificationTargets targets;
  if (query.targetIds && !query.targetIds->empty()) {
    const std::set<std::uint32_t> ids(query.targetIds->begin(), query.targetIds->end());
    targets = registrations_.GetTargetsFor(ids);
  } else {
    targets = registrations_.GetNotifyAllTargets();
  }
  DeliverToClients(targets, message);
  DeliverToRelays(targets, [&query](RelayNotificationQueue& relays, const auto& relayTargets) {
    relays.AddQuery(relayTargets, query);
  });
}

void OutgoingNotificationQueue::SendToOwnClient(std::uint64_t computerID, const ClientMessage& message) {
  const auto [route, id] = registrations_.GetRoute(computerID);
  if (route == RegistrationRoute::Direct) clients_.AddNotification(id, message);
}

void OutgoingNotificationQueue::SendPeerShareFileAnswer(std::uint64_t computerID,
                                                        const std::vector<std::uint8_t>& answer) {
  SendToOwnClient(computerID,
                  ClientMessage::MakePeerShareFileAnswer(answer.data(), answer.data() + answer.size()));
}

void OutgoingNotificationQueue::SendPeerShareSiteAnswer(std::uint64_t computerID,
                                                        const std::vector<std::uint8_t>& answer) {
  SendToOwnClient(computerID,
                  ClientMessage::MakePeerShareSiteAnswer(answer.data(), answer.data() + answer.size()));
}

void OutgoingNotificationQueue::RequestLocalRegistration() {
  clients_.AddNotification(registrations_.GetComputerID(), MakeNotification7());
}
