#include "notifications/IncomingNotificationQueue.h"

#include "foundation/errors/LogSeam.h"

namespace {

void AuditRefresh(const ForwardedClientMessage& message) {
  if (message.message.command != 4 && message.message.command != 14) return;
  // Record version "1", priority INFO; no user, source, label, type or address.
  LogMessage(MakeRef("audit"), 0, 2, UStringRef<UTF8>(), 7, 15, 6)
      << (message.dest ? "Unknown user sent a refresh to 1 computer" : "Unknown user sent a refresh to all computers");
}

}  // namespace

RelayNotification& IncomingNotificationQueue::Pending() {
  if (!pending_) pending_ = std::make_unique<RelayNotification>();
  return *pending_;
}

void IncomingNotificationQueue::AddNotification(const RelayNotification& notification) {
  RecursiveLockGuard hold(lock_);
  MergeNotification(Pending(), notification);
  event_.Signal();
}

void IncomingNotificationQueue::AddForwardedMessage(const ForwardedClientMessage& message) {
  AuditRefresh(message);
  RecursiveLockGuard hold(lock_);
  if (Pending().forwarded.insert(message).second) event_.Signal();
}

std::unique_ptr<RelayNotification> IncomingNotificationQueue::TakePending() {
  RecursiveLockGuard hold(lock_);
  event_.Reset();
  return std::move(pending_);
}

RelayNotification IncomingNotificationQueue::CopyPending() {
  RelayNotification copy;
  RecursiveLockGuard hold(lock_);
  if (pending_) MergeNotification(copy, *pending_);
  return copy;
}
