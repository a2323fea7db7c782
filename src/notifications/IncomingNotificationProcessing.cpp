#include "notifications/IncomingNotificationProcessing.h"

#include <string>

#include "forwarding/queries/FastQueryStore.h"
#include "foundation/errors/LogSeam.h"
#include "gather/GatherState.h"
#include "notifications/IncomingNotificationQueue.h"
#include "notifications/OutgoingNotificationQueue.h"

namespace {

void ApplyLocalCommand(const ClientMessage& message, IncomingNotificationEffects& effects) {
  const auto& arg1 = message.arg1;
  const auto& arg2 = message.arg2;
  switch (message.command) {
    case 2:
      if (arg1 && effects.gather) effects.gather->NewActionSiteVersion(*arg1, false);
      break;
    case 8:
      if (arg1 && effects.indexedDownloadPing) effects.indexedDownloadPing(*arg1);
      break;
    case 9:
      if (arg1 && arg2 && effects.gather) effects.gather->NewSiteVersionForURLChecksum(*arg1, *arg2, false);
      break;
    case 13:
      if (arg1 && effects.gather) effects.gather->NewActionSiteVersion(*arg1, true);
      break;
    case 16:
      if (arg1 && arg2 && effects.gather) effects.gather->NewSiteVersionForURLChecksum(*arg1, *arg2, true);
      break;
    case 21:
      if (arg1 && effects.dynamicDownloadPing) effects.dynamicDownloadPing(*arg1);
      break;
    default:
      break;
  }
}

bool IsForwardedDown(std::uint32_t command) {
  switch (command) {
    case 4:
    case 7:
    case 12:
    case 14:
    case 20:
    case 22:
    case 24:
      return true;
    default:
      return command > 31;
  }
}

}  // namespace

void ApplyIncomingNotification(const RelayNotification& notification, IncomingNotificationEffects& effects) {
  if (effects.gather) {
    if (notification.actionSite) effects.gather->NewActionSiteVersion(ManyVersion::Hash(notification.actionSite->Components()), true);
    for (const auto& [url, version] : notification.localSites)
      effects.gather->NewSiteVersionForURLChecksum(ManyVersion::Hash(version.Components()), TextChecksum(url.Ref()), true);
    for (const auto& [url, version] : notification.externalSites)
      effects.gather->NewSiteVersionForURLChecksum(version, TextChecksum(url.Ref()), false);
  }
  if (effects.indexedDownloadPing) {
    for (const std::uint32_t actionID : notification.indexedDownloads) effects.indexedDownloadPing(actionID);
  }
  if (effects.dynamicDownloadPing) {
    for (const OpenSSLHashValue& hash : notification.dynamicDownloads)
      effects.dynamicDownloadPing(TextChecksum(hash.Bytes(), hash.Bytes() + hash.Length()));
  }
  if (!notification.mailboxes.empty() && effects.mailboxVersions) effects.mailboxVersions(notification.mailboxes);
  for (const ForwardedClientMessage& forwarded : notification.forwarded) ApplyLocalCommand(forwarded.message, effects);

  // With broadcast pings off no query can be announced; one that is not
  // kept must not stop the commands after it either.
  if (!notification.queries.empty() && OutgoingNotificationQueue::GetBroadcastPings() == 0) {
    LogLine("debug", "Queries ignored: Broadcast Pings are disabled (" + std::to_string(notification.queries.size()) +
                         " queries)");
  } else {
    for (const auto& [id, query] : notification.queries) {
      if (effects.queries.Add(query)) effects.outgoing.DispatchQuery(query);
    }
  }

  std::vector<ForwardedClientMessage> down;
  for (const ForwardedClientMessage& forwarded : notification.forwarded)
    if (IsForwardedDown(forwarded.message.command)) down.push_back(forwarded);
  effects.outgoing.ForwardMessages(down);
}

void ProcessIncomingNotifications(IncomingNotificationQueue& queue, IncomingNotificationEffects& effects,
                                  const Event& stop) {
  Event& stopEvent = const_cast<Event&>(stop);
  while (!stopEvent.Wait(0) && queue.GetEvent().Wait(0)) {
    const std::unique_ptr<RelayNotification> taken = queue.TakePending();
    if (!taken) return;
    ApplyIncomingNotification(*taken, effects);
  }
}
