#pragma once
// The "ProcessIncomingNotifications" task: takes what the parent sent
// (IncomingNotificationQueue) and applies it. Site versions go to the gather
// state, download pings to the download handling, queries to the fast-query
// store and, when new there, to the computers below; commands for computers
// below are passed on through the outgoing queue.
//
//   IncomingNotificationEffects effects{&gatherState, indexedPing, dynamicPing, GetFastQueryStore(), outgoing,
//                                       mailboxVersions};
//   ProcessIncomingNotifications(incoming, effects, stop);   // bound to incoming.GetEvent()
//
// Mailbox versions go, all at once, to the relay's mailbox state, which keeps
// those of the computers below it.
#include <cstdint>
#include <functional>
#include <map>

#include "foundation/numbers/ManyVersion.h"
#include "platform/threads/Event.h"

class FastQueryStore;
class GatherState;
class IncomingNotificationQueue;
class OutgoingNotificationQueue;
struct RelayNotification;

struct IncomingNotificationEffects {
  // Null: site versions are not applied.
  GatherState* gather = nullptr;
  // The download handling of a ping for an action, and for the CRC-32 of a
  // dynamic download's digest; empty: not applied.
  std::function<void(std::uint32_t actionID)> indexedDownloadPing;
  std::function<void(std::uint32_t crc)> dynamicDownloadPing;
  FastQueryStore& queries;
  OutgoingNotificationQueue& outgoing;
  // The mailbox versions of one notification, in computer order; called only
  // when it names at least one. Empty: not applied.
  std::function<void(const std::map<std::uint64_t, ManyVersion>& versions)> mailboxVersions;
};

// Applies one notification in a fixed order: action site, site versions,
// downloads, the local effects of forwarded commands, queries, then the
// forwarded commands that go on down. An exception ends it there.
void ApplyIncomingNotification(const RelayNotification& notification, IncomingNotificationEffects& effects);

// While the queue's event is signalled and `stop` is not: take and apply.
void ProcessIncomingNotifications(IncomingNotificationQueue& queue, IncomingNotificationEffects& effects,
                                  const Event& stop);
