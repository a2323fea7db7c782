#pragma once
// RelayNotificationQueue: the news for the relays registered directly below
// this one and for the local proxy agent (which serves the proxy devices
// registered through this relay). Each target has one pending batch into
// which everything for it is merged; the "RelayNotifier" threads take the
// batches in turn, write each as notification JSON, deflate it and deliver
// it: to a child relay through the persistent connection it holds to this
// relay, else as an HTTPS POST to its "/notify"; to the proxy agent as an
// HTTP POST to "/notify" on 127.0.0.1.
//
//   RelayNotificationQueue relays(registrations, settings, requester, &persistentRelays);
//   relays.AddForwardedMessage({{RelayNotificationTarget::ChildRelay, childID}}, message);
//   // a "RelayNotifier" thread, woken by relays.WorkEvent():
//   relays.RunRelayNotifier(stop);
//
// Notifications that arrive while a batch is delivered go into a new batch
// for the same target. A batch that could not be posted (no connection, a
// refused certificate, an answer other than 2xx) is merged back after a
// pause and tried again, DeliveryAttempts times in all. The lock guards the
// batches only; all network work happens outside it.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "notifications/RelayNotification.h"
#include "platform/threads/Event.h"
#include "platform/threads/Locks.h"
#include "registration/ClientRegisterSettings.h"
#include "registration/ClientRegistrationList.h"

class HTTPRequester;
class PersistentRelayRelayConnections;

struct RelayNotificationTarget {
  static constexpr std::int32_t ChildRelay = 2;
  static constexpr std::int32_t Halyard = 3;

  std::int32_t kind = ChildRelay;
  std::uint64_t computerID = 0;

  friend bool operator<(const RelayNotificationTarget& a, const RelayNotificationTarget& b) {
    return a.kind != b.kind ? a.kind < b.kind : a.computerID < b.computerID;
  }
  friend bool operator==(const RelayNotificationTarget& a, const RelayNotificationTarget& b) {
    return a.kind == b.kind && a.computerID == b.computerID;
  }
};

struct RelayNotificationBatch {
  RelayNotificationTarget target;
  RelayNotification notification;
  // Deliveries of this batch's news that failed so far.
  std::uint32_t failedAttempts = 0;
};

class RelayNotificationQueue {
 public:
  // `persistent` may be null: every delivery is then a POST.
  RelayNotificationQueue(ClientRegistrationList& registrations, const ClientRegisterSettings& settings,
                         HTTPRequester& requester, PersistentRelayRelayConnections* persistent);
  RelayNotificationQueue(const RelayNotificationQueue&) = delete;
  RelayNotificationQueue& operator=(const RelayNotificationQueue&) = delete;

  Event& WorkEvent() { return workEvent_; }
  // RelayNotificationThreadCount (default 10, at least 1).
  std::uint32_t ThreadCount() const;

  using Targets = std::vector<RelayNotificationTarget>;
  void SetActionSiteVersion(const Targets& targets, const ManyVersion& version);
  void AddLocalSiteVersion(const Targets& targets, UStringRef<UTF8> url, const ManyVersion& version);
  void AddExternalSiteVersion(const Targets& targets, UStringRef<UTF8> url, std::uint32_t version);
  void AddIndexedDownload(const Targets& targets, std::uint32_t actionID);
  void AddDynamicDownload(const Targets& targets, const OpenSSLHashValue& hash);
  void AddMailboxVersions(const std::map<RelayNotificationTarget, std::vector<ComputerVersion>>& versions);
  // A query already pending for a target under the same ID stays as it was.
  void AddQuery(const Targets& targets, const FastQuery& query);
  // Signals the work only when some batch did not hold the message yet.
  void AddForwardedMessage(const Targets& targets, const ForwardedClientMessage& message);

  // The next batch in target order, continuing after the previous take and
  // wrapping around; null when none is pending.
  std::shared_ptr<RelayNotificationBatch> TakeNextBatch();
  // Body of the "RelayNotifier" task: delivers batches until none is
  // pending or `stop` is signalled. A batch whose delivery failed waits on
  // this thread for RetryDelay (times its failures), then goes back into the
  // queue, merged with what came for its target meanwhile; after
  // DeliveryAttempts failures it is dropped with a critical line.
  void RunRelayNotifier(Event& stop);

  static constexpr std::uint32_t DeliveryAttempts = 5;
  // The pause after a batch's first failure (microseconds); tests shorten it.
  std::int64_t RetryDelay = 2'000'000;

 private:
  RelayNotificationBatch& FindOrCreateBatch(const RelayNotificationTarget& target);
  void MergeBack(std::shared_ptr<RelayNotificationBatch> batch);
  // False when the batch is still to be delivered.
  bool Deliver(const RelayNotificationBatch& batch, Event& stop, bool coexistence, std::uint32_t childPort);
  bool PostNotification(const std::string& deflated, const std::string& baseURL, Event& stop, bool coexistence,
                        bool childRelay);

  ClientRegistrationList& registrations_;
  ClientRegisterSettings settings_;
  HTTPRequester& requester_;
  PersistentRelayRelayConnections* persistent_;
  RecursiveLock lock_;
  Event workEvent_;
  std::map<RelayNotificationTarget, std::shared_ptr<RelayNotificationBatch>> pending_;  // lock_
  // Where the next take starts: the first target after the last one taken.
  std::optional<RelayNotificationTarget> lastTaken_;  // lock_
};
