#include "notifications/ClientNotificationQueue.h"

#include <openssl/evp.h>

#include <algorithm>
#include <exception>
#include <iterator>
#include <memory>
#include <string>
#include <utility>

#include "crypto/digests/OneShotDigests.h"
#include "foundation/errors/LogSeam.h"
#include "notifications/UDPMessageSender.h"
#include "registration/ClientRegistrationList.h"

namespace {

CopiedUString<UTF8> TextOrEmpty(const std::optional<CopiedUString<UTF8>>& text) {
  return text ? *text : CopiedUString<UTF8>();
}

void DefaultPause(const Event& stop, std::int64_t microseconds) {
  // The scheduler hands its stop event out as const; waiting changes nothing in it.
  (void)const_cast<Event&>(stop).Wait(microseconds);
}

}  // namespace

void ClientNotificationHistory::Record(const ClientMessage& message) {
  const std::uint32_t arg1 = message.arg1.value_or(0);
  const std::uint32_t arg2 = message.arg2.value_or(0);
  switch (message.command) {
    case 4:
    case 14:
      ForceRefresh = true;
      break;
    case 7:
      ReRegister = true;
      break;
    case 12:
      ResendReportMinimum = ResendReport ? std::min(ResendReportMinimum, arg1) : arg1;
      ResendReportMaximum = std::max(ResendReportMaximum, arg2);
      ResendReport = true;
      break;
    case 24: {
      const CopiedUString<UTF8> payload = TextOrEmpty(message.pushNotifyPayload);
      PushIndex[HexDigestOfBytes(EVP_sha256(), AsStringView(payload.Ref()))] = PushNotifications.size();
      PushNotifications.emplace_back(TextOrEmpty(message.pushNotifyType), payload);
      break;
    }
    default:
      break;
  }
}

void ClientNotificationBatch::Add(const ClientMessage& message) {
  Add(std::make_shared<const ClientMessage>(message));
}

void ClientNotificationBatch::Add(std::shared_ptr<const ClientMessage> message) {
  Kind kind = Other;
  std::uint32_t key = 0;
  switch (message->command) {
    case 8:
    case 21:
      if (message->arg1) {
        kind = Download;
        key = *message->arg1;
      }
      break;
    case 9:
    case 16:
      if (message->arg2) {
        kind = Site;
        key = *message->arg2;
      }
      break;
    case 2:
    case 4:
    case 12:
    case 13:
    case 14:
    case 22:
      kind = Single;
      key = message->command;
      break;
    default:
      break;
  }
  if (!only_.message && entries_.empty()) {
    only_ = Entry{kind, key, std::move(message)};
    return;
  }
  if (only_.message) entries_.push_back(std::exchange(only_, Entry{}));
  if (kind == Other) {
    entries_.push_back(Entry{kind, key, std::move(message)});
    return;
  }
  const auto at = std::lower_bound(entries_.begin(), entries_.end(), std::pair(kind, key),
                                   [](const Entry& entry, const std::pair<Kind, std::uint32_t>& wanted) {
                                     return entry.kind != wanted.first ? entry.kind < wanted.first
                                                                       : entry.key < wanted.second;
                                   });
  if (at != entries_.end() && at->kind == kind && at->key == key) {
    at->message = std::move(message);
    return;
  }
  entries_.insert(at, Entry{kind, key, std::move(message)});
}

std::vector<ClientMessage> ClientNotificationBatch::GetMessages() const {
  std::vector<ClientMessage> messages;
  messages.reserve(entries_.size() + 1);
  ForEachMessage([&messages](const ClientMessage& message) { messages.push_back(message); });
  return messages;
}

ClientNotificationQueue::ClientNotificationQueue(ClientRegistrationList& registrations,
                                                 const ClientRegisterSettings& settings,
                                                 PersistentClientDelivery* persistent)
    : registrations_(registrations), settings_(settings), persistent_(persistent), pause_(DefaultPause) {}

void ClientNotificationQueue::AddNotification(std::uint64_t computerID, const ClientMessage& message) {
  AddNotificationForComputers({computerID}, message);
}

void ClientNotificationQueue::AddNotificationForComputers(const std::vector<std::uint64_t>& computerIDs,
                                                          const ClientMessage& message) {
  const auto shared = std::make_shared<const ClientMessage>(message);
  RecursiveLockGuard hold(lock_);
  // IDs mostly come in ascending order (registration list order): the place
  // after the previous one is then the right hint, and each insertion costs
  // no search of the tree.
  auto pendingHint = pending_.end();
  auto historyHint = histories_.end();
  for (const std::uint64_t id : computerIDs) {
    const auto batch = pending_.try_emplace(pendingHint, id, id);
    batch->second.Add(shared);
    pendingHint = std::next(batch);
    const auto history = histories_.try_emplace(historyHint, id);
    history->second.Record(message);
    historyHint = std::next(history);
  }
  work_.Signal();
}

void ClientNotificationQueue::AddMailboxNotifications(
    const std::vector<std::pair<std::uint64_t, ManyVersion>>& entries, UStringRef<UTF8> actionSiteURL) {
  RecursiveLockGuard hold(lock_);
  auto hint = pending_.end();
  for (const auto& [id, version] : entries) {
    const auto batch = pending_.try_emplace(hint, id, id);
    batch->second.Add(MakeMailboxNotification(id, version, actionSiteURL));
    hint = std::next(batch);
  }
  work_.Signal();
}

ClientNotificationHistory ClientNotificationQueue::TakeHistory(std::uint64_t computerID) {
  RecursiveLockGuard hold(lock_);
  const auto found = histories_.find(computerID);
  if (found == histories_.end()) return ClientNotificationHistory();
  ClientNotificationHistory taken = std::move(found->second);
  histories_.erase(found);
  return taken;
}

std::optional<ClientNotificationBatch> ClientNotificationQueue::TakeNextBatch() {
  RecursiveLockGuard hold(lock_);
  auto at = cursor_ ? pending_.lower_bound(*cursor_) : pending_.end();
  if (at == pending_.end()) at = pending_.begin();
  if (at == pending_.end()) {
    work_.Reset();
    return std::nullopt;
  }
  std::optional<ClientNotificationBatch> batch(std::move(at->second));
  at = pending_.erase(at);
  cursor_ = at == pending_.end() ? std::nullopt : std::optional<std::uint64_t>(at->first);
  if (pending_.empty()) work_.Reset();
  return batch;
}

void ClientNotificationQueue::RunClientNotifier(const Event& stop) {
  const std::uint32_t batchCount = settings_.GetIntSetting("BatchCount", 100);
  const std::uint32_t port = settings_.GetIntSetting("UDPMessagePort", 52311);
  const auto repetitions = static_cast<std::uint8_t>(settings_.GetIntSetting("PingRepetitionCount", 1));
  const std::int64_t delay = settings_.GetBatchDelay();
  const bool localOnly = settings_.GetIntSetting("DisableChildUDPMessages", 0) != 0;
  Event& stopEvent = const_cast<Event&>(stop);

  // One socket for the whole run, opened at the first datagram that goes out
  // by UDP; after a failure the next datagram gets a fresh one.
  std::optional<UDPMessageSender> udp;
  std::uint64_t sent = 0;
  // Repetitions of the messages queued in `udp` and not yet reported: were
  // they all to go out, would the count pass BatchCount? Then the batch goes
  // out now, so that the pause falls after the last of them and before the
  // next datagram, exactly where sending one by one puts it.
  std::uint64_t promised = 0;
  const auto counted = [&](bool wentOut) {
    if (!wentOut) return;
    sent += repetitions;
    if (sent > batchCount) {
      pause_(stop, delay);
      sent = 0;
    }
  };
  const UDPMessageSender::Outcome outcome = [&](bool delivered, const std::string* failure) {
    promised -= repetitions;
    // A socket that fails for one message must not cost every other
    // computer its batch: the failure is logged and the run goes on.
    if (failure) LogLine("critical", "Client notification not sent: " + *failure);
    counted(delivered);
  };
  for (;;) {
    if (stopEvent.Wait(0) || !work_.Wait(0)) break;
    const std::optional<ClientNotificationBatch> batch = TakeNextBatch();
    if (!batch) break;
    batch->ForEachMessage([&](const ClientMessage& message) {
      if (!sender_) {
        if (!udp) udp.emplace(port, repetitions);
        promised += repetitions;
        udp->Queue(message, batch->ComputerID(), localOnly, registrations_, persistent_, outcome);
        if (sent + promised > batchCount) udp->Flush(outcome);
        return;
      }
      bool wentOut = false;
      try {
        wentOut = sender_(message, port, repetitions, batch->ComputerID(), localOnly);
      } catch (const std::exception& failure) {
        LogLine("critical", std::string("Client notification not sent: ") + failure.what());
      }
      counted(wentOut);
    });
  }
  if (udp) udp->Flush(outcome);
  if (sent != 0) pause_(stop, delay);
}

void ClientNotificationQueue::CleanHistory() {
  std::vector<std::uint64_t> ids;
  {
    RecursiveLockGuard hold(lock_);
    for (const auto& entry : histories_) ids.push_back(entry.first);
  }
  const std::vector<std::uint64_t> unknown = registrations_.FilterUnknown(ids);
  RecursiveLockGuard hold(lock_);
  for (const std::uint64_t id : unknown) histories_.erase(id);
}

