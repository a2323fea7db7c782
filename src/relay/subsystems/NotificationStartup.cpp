#include "relay/subsystems/NotificationStartup.h"


#include <algorithm>
#include <memory>
#include <string>

#include "downloads/manager/DownloadOptions.h"
#include "downloads/manager/ServiceDownloadManager.h"
#include "downloads/upstream/DownloadPings.h"
#include "forwarding/queries/FastQueryStore.h"
#include "foundation/net/IPAddress.h"
#include "gather/GatherState.h"
#include "notifications/IncomingNotificationProcessing.h"
#include "notifications/IncomingNotificationQueue.h"
#include "notifications/OutgoingNotificationQueue.h"
#include "notifications/RelayClientCommands.h"
#include "notifications/RelayNotificationQueue.h"
#include "notifications/persistent/PersistentConnectionSets.h"
#include "notifications/persistent/RelayPersistentHandler.h"
#include "http/client/RelayHTTPRequester.h"
#include "mailbox/MailboxState.h"
#include "registration/RelayRegistrationList.h"
#include "relay/subsystems/DownloadStartup.h"
#include "relay/subsystems/MailboxStartup.h"
#include "relay/subsystems/RegistrationStartup.h"
#include "relay/RelayObjects.h"
#include "relay/tasks/TaskScheduler.h"

PersistentHandlerFactory MakePersistentHandlerFactory(RelayObjects& objects) {
  return [&objects](std::unique_ptr<PooledSender> connection, std::uint64_t, Event& stopEvent, Event& requestEvent,
                    std::uint32_t heartbeatSeconds) -> std::unique_ptr<PersistentConnectionHandler> {
    if (!objects.incomingNotifications) return nullptr;
    return std::make_unique<RelayPersistentHandler>(RelayPersistentHandler::FromPooledSender(std::move(connection)),
                                                    *objects.incomingNotifications, stopEvent, requestEvent,
                                                    heartbeatSeconds);
  };
}

void BuildNotificationQueues(RelayObjects& objects) {
  objects.persistentConnections =
      std::make_unique<PersistentConnectionSets>(TheRegistrationList(), PersistentConnectionSettings::Read());
  PersistentConnectionSets& persistent = *objects.persistentConnections;
  objects.incomingNotifications = std::make_unique<IncomingNotificationQueue>();
  // Without persistent connections every message goes by UDP.
  objects.outgoingNotifications = std::make_unique<OutgoingNotificationQueue>(
      TheRegistrationList(), ClientRegisterSettings(), persistent.IsEnabled() ? &persistent.Clients() : nullptr);
  if (objects.parentRequester) {
    objects.relayNotifications = std::make_unique<RelayNotificationQueue>(
        TheRegistrationList(), ClientRegisterSettings(), *objects.parentRequester, &persistent.Relays());
    objects.outgoingNotifications->SetRelayQueue(objects.relayNotifications.get());
    // A child relay that registers again has restarted: the news it missed
    // goes to it then, not at the end of its pause.
    TheRegistrationList().SetWatcher(objects.relayNotifications.get());
  }
  objects.clientCommands = std::make_unique<RelayClientCommands>(
      *objects.incomingNotifications, objects.outgoingNotifications->GetClientQueue(), objects.gatherState.get());
  if (persistent.IsEnabled()) objects.clientCommands->SetPersistentClients(&persistent.Clients());
  if (objects.gatherState) objects.gatherState->SetSiteVersionNotifier(objects.outgoingNotifications.get());
  if (objects.downloads) objects.downloads->Manager().SetPingSender(objects.outgoingNotifications.get());
}

void ScheduleNotificationTasks(TaskScheduler& scheduler, RelayObjects& objects) {
  if (!objects.incomingNotifications || !objects.outgoingNotifications) return;
  IncomingNotificationEffects effects{objects.gatherState.get(), {}, {}, GetFastQueryStore(),
                                      *objects.outgoingNotifications, {}};
  if (RelayDownloads* downloads = objects.downloads.get()) {
    effects.indexedDownloadPing = [downloads](std::uint32_t actionID) {
      const RelayDownloadOptions& options = downloads->Options();
      HandleIndexedDownloadPing(actionID, options, downloads->Cache(), downloads->Manager(),
                                options.GetCheckInternetFlag());
    };
    effects.dynamicDownloadPing = [downloads](std::uint32_t crc) {
      HandleDynamicDownloadPing(crc, downloads->Options(), downloads->Cache(), downloads->Manager());
    };
  }
  if (objects.mailbox) {
    MailboxState& mailbox = *objects.mailbox->state;
    effects.mailboxVersions = [&mailbox](const std::map<std::uint64_t, ManyVersion>& versions) {
      std::vector<MailboxVersionEntry> entries;
      entries.reserve(versions.size());
      for (const auto& [id, version] : versions) entries.push_back({id, version});
      mailbox.ProcessMailboxNotifications(entries);
    };
  }
  IncomingNotificationQueue& incoming = *objects.incomingNotifications;
  EventTaskBuilder(scheduler, incoming.GetEvent())
      .SetAction(MakeRef("ProcessIncomingNotifications"))
      .Schedule([&incoming, effects](const Event& stop) mutable {
        ProcessIncomingNotifications(incoming, effects, stop);
      });

  ClientNotificationQueue& clients = objects.outgoingNotifications->GetClientQueue();
  EventTaskBuilder(scheduler, clients.WorkEvent())
      .SetAction(MakeRef("ClientNotifier"))
      .Schedule([&clients](const Event& stop) { clients.RunClientNotifier(stop); });
  PeriodicTaskBuilder(scheduler, "VLTRelay", "ClientNotifier", "HistoryCleanupIntervalMinutes")
      .SetSettingUnit(TaskScheduler::Minutes)
      .SetDefaultInterval(15 * TaskScheduler::Minutes)
      .SetAction(MakeRef("ClientNotificationHistoryCleaner"))
      .Schedule([&clients](const Event&) { clients.CleanHistory(); });

  if (RelayNotificationQueue* relays = objects.relayNotifications.get()) {
    EventTaskBuilder(scheduler, relays->WorkEvent())
        .SetAction(MakeRef("RelayNotifier"))
        .SetThreadCount(relays->ThreadCount())
        .Schedule([relays](const Event& stop) { relays->RunRelayNotifier(const_cast<Event&>(stop)); });
    // Ends the pauses of the child relays whose deliveries failed.
    EventTaskBuilder(scheduler, relays->RetryEvent())
        .SetAction(MakeRef("RelayRetryTimer"))
        .Schedule([relays](const Event& stop) { relays->RunRetryTimer(const_cast<Event&>(stop)); });
    // Waits for the child relays' answers, holding no notifier meanwhile.
    EventTaskBuilder(scheduler, relays->AnswerEvent())
        .SetAction(MakeRef("RelayNotifyAnswers"))
        .Schedule([relays](const Event& stop) { relays->RunAnswerWatch(const_cast<Event&>(stop)); });
  }
  if (objects.persistentConnections && objects.persistentConnections->IsEnabled()) {
    PersistentConnectionSets& persistent = *objects.persistentConnections;
    PeriodicTaskBuilder(scheduler, "VLTRelay", "PersistentConnection", "KeepAliveSeconds")
        .SetSettingUnit(TaskScheduler::Seconds)
        .SetDefaultInterval(600 * TaskScheduler::Seconds)
        .SetAction(MakeRef("PersistentConnectionHeartbeat"))
        .Schedule([&persistent](const Event& stop) { persistent.Clients().SendKeepAlives(const_cast<Event&>(stop)); });
    PeriodicTaskBuilder(scheduler, "VLTRelay", "PersistentConnection", "KeepAliveSeconds")
        .SetSettingUnit(TaskScheduler::Seconds)
        .SetDefaultInterval(600 * TaskScheduler::Seconds)
        .SetAction(MakeRef("PersistentRelayConnectionHeartbeat"))
        .Schedule([&persistent](const Event& stop) { persistent.Relays().SendHeartbeats(const_cast<Event&>(stop)); });
  }
}

void DetachNotificationQueues(RelayObjects& objects) {
  if (objects.outgoingNotifications) objects.outgoingNotifications->SetRelayQueue(nullptr);
  if (objects.relayNotifications) TheRegistrationList().SetWatcher(nullptr);
  if (objects.downloads) {
    objects.downloads->Stop();
    objects.downloads->Manager().SetPingSender(nullptr);
  }
  if (objects.gatherState) objects.gatherState->SetSiteVersionNotifier(nullptr);
}
