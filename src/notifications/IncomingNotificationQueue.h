#pragma once
// IncomingNotificationQueue: the news from the parent waiting to be applied.
// Everything that arrives (a "notify" body, a NotifyClient or
// NotifyAllClients request) is merged into one pending RelayNotification and
// the event is signalled; the "ProcessIncomingNotifications" task takes the
// pending record and applies it without the queue's lock.
//
//   queue.AddNotification(received);
//   std::unique_ptr<RelayNotification> taken = queue.TakePending();   // null: nothing
//
// A refresh request (commands 4 and 14) leaves an audit line, written before
// the lock is taken.
#include <memory>

#include "notifications/RelayNotification.h"
#include "platform/threads/Event.h"
#include "platform/threads/Locks.h"

class IncomingNotificationQueue {
 public:
  IncomingNotificationQueue() = default;
  IncomingNotificationQueue(const IncomingNotificationQueue&) = delete;
  IncomingNotificationQueue& operator=(const IncomingNotificationQueue&) = delete;

  Event& GetEvent() { return event_; }
  // Newer versions replace older ones; downloads, queries and forwarded
  // messages accumulate.
  void AddNotification(const RelayNotification& notification);
  // The event is signalled only when the message was not pending yet.
  void AddForwardedMessage(const ForwardedClientMessage& message);
  // The pending record (null when none), leaving the queue empty and its
  // event reset.
  std::unique_ptr<RelayNotification> TakePending();
  // A copy of the pending record (an empty one when none).
  RelayNotification CopyPending();

 private:
  RelayNotification& Pending();

  RecursiveLock lock_;
  Event event_;
  std::unique_ptr<RelayNotification> pending_;  // lock_
};
