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

void OutgoingNotificationQueue::Notify(const ClientMessage& message, bool isDownload) {
  const std::uint32_t pings = GetBroadcastPings();
  const bool broadcast = pings != 0 && !(isDownload && pings == 2);
  if (broadcast) {
    DeliverToClients(registrations_.GetNotifyAllTargets(), message);
  } else {
    clients_.AddNotification(registrations_.GetComputerID(), message);
  }
}

void OutgoingNotificationQueue::NotifyActionSiteVersion(const ManyVersion& version) {
  Notify(MakeNotification13(version), false);
}

void OutgoingNotificationQueue::NotifySiteVersion(UStringRef<UTF8> url, std::uint32_t version) {
  Notify(MakeNotification9(url, version), false);
}

void OutgoingNotificationQueue::NotifySiteManyVersion(UStringRef<UTF8> url, const ManyVersion& version) {
  Notify(MakeSiteVersionNotification(url, version), false);
}

void OutgoingNotificationQueue::QueueActionDownloadPing(std::uint32_t actionID) {
  Notify(MakeNotification8(actionID), true);
}

void OutgoingNotificationQueue::QueueDynamicDownloadPing(const OpenSSLHashValue& hash) {
  Notify(MakeNotification21(hash.Bytes(), static_cast<std::size_t>(hash.Length())), true);
}

void OutgoingNotificationQueue::ForwardMessage(ForwardedClientMessage& forwarded) {
  const std::uint64_t own = registrations_.GetComputerID();
  if (forwarded.PathContains(own)) return;
  if (settings_.GetIntSetting("MaxRelayPathLength", 32) < forwarded.path.size()) return;
  forwarded.path.push_back(own);

  const ClientMessage& message = forwarded.message;
  if (forwarded.dest) {
    const auto [route, id] = registrations_.GetRoute(*forwarded.dest);
    if (route == RegistrationRoute::Direct) clients_.AddNotification(id, message);
    return;
  }
  if (message.command == WakeOnLanForwardCommand) {
    if (!message.subnet || !message.payload) return;
    DeliverToClients(registrations_.GetWakeOnLANForwarderTargets(*message.subnet), message);
    return;
  }
  if ((message.command == ForceRefreshCommand || message.command == ForceRefreshMVCommand) &&
      !AllowsExpensiveBroadcast())
    return;
  DeliverToClients(registrations_.GetNotifyAllTargets(), message);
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
  if (query.targetIds && !query.targetIds->empty()) {
    const std::set<std::uint32_t> ids(query.targetIds->begin(), query.targetIds->end());
    DeliverToClients(registrations_.GetTargetsFor(ids), message);
  } else {
    DeliverToClients(registrations_.GetNotifyAllTargets(), message);
  }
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
