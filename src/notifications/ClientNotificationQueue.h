#pragma once
// ClientNotificationQueue: the messages waiting for the relay's own clients.
// Per computer it keeps one pending batch, in which repeated messages about
// the same thing collapse into one, and one history of the commands the
// computer was sent since its last command poll. The "ClientNotifier" task
// takes the batches one computer at a time, by ascending computer ID from
// where the previous take stopped, and queues each message in one
// UDPMessageSender kept for the run (one socket, not one per datagram; the
// datagrams of several computers share a system call); after more than
// BatchCount datagrams it pauses for BatchDelay, and a run that sent
// anything ends with one more pause.
//
//   ClientNotificationQueue queue(registrations, settings, nullptr);
//   queue.AddNotificationForComputers({11, 12}, MakeNotification8(42));
//   // the "ClientNotifier" task, bound to queue.WorkEvent():
//   queue.RunClientNotifier(stop);
//   // a command poll:
//   ClientNotificationHistory told = queue.TakeHistory(11);
//
// Settings ("Keystone Server", "ClientRegister"): BatchCount (100),
// BatchDelay (1000 ms), UDPMessagePort (52311), PingRepetitionCount (1,
// taken modulo 256), DisableChildUDPMessages (0), read once per run.
//
// One lock guards the batches, the cursor and the histories; it is never
// held while sending or while the registration list is asked.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "notifications/ClientNotificationMessage.h"
#include "platform/threads/Event.h"
#include "platform/threads/Locks.h"
#include "registration/ClientCommandSource.h"
#include "registration/ClientRegisterSettings.h"

class ClientRegistrationList;
class PersistentClientDelivery;

// The commands recorded for one computer until it polls.
class ClientNotificationHistory : public ClientCommandState {
 public:
  void Record(const ClientMessage& message);
};

// One computer's pending messages, merged by kind. A message added to many
// computers at once is held once and shared by their batches.
class ClientNotificationBatch {
 public:
  explicit ClientNotificationBatch(std::uint64_t computerID) : computerID_(computerID) {}
  std::uint64_t ComputerID() const { return computerID_; }
  // Downloads (8, 21) merge by their first argument, sites (9, 16) by their
  // second, commands 2, 4, 12, 13, 14 and 22 by the command: the later
  // message replaces the earlier. Everything else is kept in arrival order,
  // and so is a download or site message that lacks its key.
  void Add(const ClientMessage& message);
  void Add(std::shared_ptr<const ClientMessage> message);
  // Single commands by number, sites and downloads by key, then the others.
  std::vector<ClientMessage> GetMessages() const;
  // The same messages in the same order, handed to `visit` one by one
  // without copies (the notifier's path).
  template <class Visit>
  void ForEachMessage(Visit&& visit) const {
    if (only_.message) {
      visit(*only_.message);
      return;
    }
    for (const Entry& entry : entries_) visit(*entry.message);
  }

 private:
  // The kinds in sending order; the rest keep their arrival order.
  enum Kind : std::uint8_t { Single, Site, Download, Other };
  struct Entry {
    Kind kind = Other;
    std::uint32_t key = 0;  // the command, site or download the message is about
    std::shared_ptr<const ClientMessage> message;
  };

  std::uint64_t computerID_;
  // A batch mostly holds one message: it is kept in place, without an
  // allocation of its own. A node per message once cost a third of queueing
  // one message for ten thousand computers.
  Entry only_;
  // From the second message on, all of them (only_ is then empty), sorted
  // by kind, then key (Other: by arrival).
  std::vector<Entry> entries_;
};

class ClientNotificationQueue {
 public:
  // How the notifier pauses: waits on the stop event for at most the given
  // microseconds. Tests put a recorder in its place.
  using Pause = std::function<void(const Event& stop, std::int64_t microseconds)>;
  // How one message goes out; true when it left.
  using Sender = std::function<bool(const ClientMessage& message, std::uint32_t port, std::uint8_t repetitions,
                                    std::uint64_t computerID, bool localOnly)>;

  // `persistent` may be null: no persistent client connections.
  ClientNotificationQueue(ClientRegistrationList& registrations, const ClientRegisterSettings& settings,
                          PersistentClientDelivery* persistent);
  ClientNotificationQueue(const ClientNotificationQueue&) = delete;
  ClientNotificationQueue& operator=(const ClientNotificationQueue&) = delete;

  void SetPause(Pause pause) { pause_ = std::move(pause); }
  void SetSender(Sender sender) { sender_ = std::move(sender); }

  Event& WorkEvent() { return work_; }

  void AddNotification(std::uint64_t computerID, const ClientMessage& message);
  void AddNotificationForComputers(const std::vector<std::uint64_t>& computerIDs, const ClientMessage& message);
  // One mailbox message per entry, in the batch only (histories untouched).
  void AddMailboxNotifications(const std::vector<std::pair<std::uint64_t, ManyVersion>>& entries,
                               UStringRef<UTF8> actionSiteURL);
  // Removes and returns the computer's history; a fresh one when it has none.
  ClientNotificationHistory TakeHistory(std::uint64_t computerID);

  // The "ClientNotifier" task.
  void RunClientNotifier(const Event& stop);
  // The "ClientNotificationHistoryCleaner" task: drops the histories of
  // computers the registration list no longer holds.
  void CleanHistory();

  // The next batch, or none when none is pending.
  std::optional<ClientNotificationBatch> TakeNextBatch();

 private:

  ClientRegistrationList& registrations_;
  const ClientRegisterSettings& settings_;
  PersistentClientDelivery* persistent_;
  RecursiveLock lock_;
  Event work_;
  std::map<std::uint64_t, ClientNotificationBatch> pending_;                   // lock_
  // The computer ID the next take starts from; none: from the first.
  std::optional<std::uint64_t> cursor_;                                       // lock_
  std::map<std::uint64_t, ClientNotificationHistory> histories_;               // lock_
  Pause pause_;
  Sender sender_;
};

