#include "notifications/RelayNotificationQueue.h"

#include <algorithm>

#include "foundation/errors/LogSeam.h"
#include "http/client/HTTPRequester.h"
#include "http/client/RelayHTTPRequester.h"
#include "http/server/HTTPResponseMaker.h"
#include "notifications/persistent/PersistentRelayRelayConnections.h"
#include "settings/TypedSettings.h"
#include "sites/archives/ZlibFilters.h"

namespace {

// The scheme, host and port of a target; an IPv6 host goes in brackets.
std::string BaseURL(const char* scheme, const IPAddress& address, std::uint32_t port) {
  const auto text = address.ToText();
  std::string host(AsStringView(text.Text()));
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return std::string(scheme) + "://" + host + ":" + std::to_string(port);
}

}  // namespace

RelayNotificationQueue::RelayNotificationQueue(ClientRegistrationList& registrations,
                                               const ClientRegisterSettings& settings, HTTPRequester& requester,
                                               PersistentRelayRelayConnections* persistent)
    : registrations_(registrations), settings_(settings), requester_(requester), persistent_(persistent) {}

std::uint32_t RelayNotificationQueue::ThreadCount() const {
  // No thread would deliver anything with 0; a very large count only costs
  // idle threads, but not thousands of them.
  return std::clamp<std::uint32_t>(settings_.GetIntSetting("RelayNotificationThreadCount", 10), 1, 256);
}

RelayNotificationBatch& RelayNotificationQueue::FindOrCreateBatch(const RelayNotificationTarget& target) {
  std::shared_ptr<RelayNotificationBatch>& batch = pending_[target];
  if (!batch) {
    batch = std::make_shared<RelayNotificationBatch>();
    batch->target = target;
  }
  return *batch;
}

void RelayNotificationQueue::SetActionSiteVersion(const Targets& targets, const ManyVersion& version) {
  RecursiveLockGuard hold(lock_);
  for (const RelayNotificationTarget& target : targets)
    FindOrCreateBatch(target).notification.actionSite = std::make_unique<ManyVersion>(version);
  workEvent_.Signal();
}

void RelayNotificationQueue::AddLocalSiteVersion(const Targets& targets, UStringRef<UTF8> url,
                                                 const ManyVersion& version) {
  RecursiveLockGuard hold(lock_);
  for (const RelayNotificationTarget& target : targets)
    FindOrCreateBatch(target).notification.localSites[CopiedUString<UTF8>(url)] = version;
  workEvent_.Signal();
}

void RelayNotificationQueue::AddExternalSiteVersion(const Targets& targets, UStringRef<UTF8> url,
                                                    std::uint32_t version) {
  RecursiveLockGuard hold(lock_);
  for (const RelayNotificationTarget& target : targets)
    FindOrCreateBatch(target).notification.externalSites[CopiedUString<UTF8>(url)] = version;
  workEvent_.Signal();
}

void RelayNotificationQueue::AddIndexedDownload(const Targets& targets, std::uint32_t actionID) {
  RecursiveLockGuard hold(lock_);
  for (const RelayNotificationTarget& target : targets)
    FindOrCreateBatch(target).notification.indexedDownloads.insert(actionID);
  workEvent_.Signal();
}

void RelayNotificationQueue::AddDynamicDownload(const Targets& targets, const OpenSSLHashValue& hash) {
  RecursiveLockGuard hold(lock_);
  for (const RelayNotificationTarget& target : targets)
    FindOrCreateBatch(target).notification.dynamicDownloads.insert(hash);
  workEvent_.Signal();
}

void RelayNotificationQueue::AddMailboxVersions(
    const std::map<RelayNotificationTarget, std::vector<ComputerVersion>>& versions) {
  RecursiveLockGuard hold(lock_);
  for (const auto& [target, entries] : versions) {
    RelayNotification& notification = FindOrCreateBatch(target).notification;
    for (const ComputerVersion& entry : entries) notification.mailboxes[entry.ComputerID] = entry.Version;
  }
  workEvent_.Signal();
}

void RelayNotificationQueue::AddQuery(const Targets& targets, const FastQuery& query) {
  RecursiveLockGuard hold(lock_);
  for (const RelayNotificationTarget& target : targets)
    FindOrCreateBatch(target).notification.queries.try_emplace(query.queryId, query);
  workEvent_.Signal();
}

void RelayNotificationQueue::AddForwardedMessage(const Targets& targets, const ForwardedClientMessage& message) {
  RecursiveLockGuard hold(lock_);
  bool added = false;
  for (const RelayNotificationTarget& target : targets)
    added = FindOrCreateBatch(target).notification.forwarded.insert(message).second || added;
  if (added) workEvent_.Signal();
}

std::shared_ptr<RelayNotificationBatch> RelayNotificationQueue::TakeNextBatch() {
  RecursiveLockGuard hold(lock_);
  if (pending_.empty()) {
    workEvent_.Reset();
    return nullptr;
  }
  auto next = lastTaken_ ? pending_.upper_bound(*lastTaken_) : pending_.begin();
  if (next == pending_.end()) next = pending_.begin();
  std::shared_ptr<RelayNotificationBatch> batch = std::move(next->second);
  lastTaken_ = next->first;
  pending_.erase(next);
  if (pending_.empty()) workEvent_.Reset();
  return batch;
}

void RelayNotificationQueue::MergeBack(std::shared_ptr<RelayNotificationBatch> batch) {
  RecursiveLockGuard hold(lock_);
  std::shared_ptr<RelayNotificationBatch>& pending = pending_[batch->target];
  // What came for the target meanwhile is newer than the batch in hand.
  if (pending) MergeNotification(batch->notification, pending->notification);
  pending = std::move(batch);
  workEvent_.Signal();
}

void RelayNotificationQueue::RunRelayNotifier(Event& stop) {
  const bool coexistence = ConfigurationNumber(2, "VLTRelay", "HTTPServer", "CustomCACoexistence", 1).Value() == 1;
  const std::uint32_t childPort = settings_.GetClientPingPort();
  while (!stop.Wait(0) && workEvent_.Wait(0)) {
    std::shared_ptr<RelayNotificationBatch> batch = TakeNextBatch();
    if (!batch) return;
    if (Deliver(*batch, stop, coexistence, childPort)) continue;
    if (++batch->failedAttempts >= DeliveryAttempts) {
      if (IsLogCategoryEnabled("critical")) {
        const std::string target = batch->target.kind == RelayNotificationTarget::Halyard
                                       ? std::string("the local proxy agent")
                                       : "child relay " + std::to_string(batch->target.computerID);
        LogMessage("critical") << "Notification for " << target << " dropped after " << batch->failedAttempts
                               << " failed deliveries";
      }
      continue;
    }
    // The pause keeps an unreachable child from being posted to in a tight
    // loop; this thread waits, the others go on with the other targets.
    if (stop.Wait(RetryDelay * batch->failedAttempts)) return;
    MergeBack(std::move(batch));
  }
}

bool RelayNotificationQueue::Deliver(const RelayNotificationBatch& batch, Event& stop, bool coexistence,
                                     std::uint32_t childPort) {
  const RelayNotificationTarget& target = batch.target;
  if (target.kind == RelayNotificationTarget::ChildRelay) {
    IPAddress address;
    bool customCA = false;
    // A child that is no longer registered gets nothing.
    if (!registrations_.GetAddressAndCustomCA(target.computerID, address, customCA)) return true;
    const std::string packed = ZlibCompressText(ByteRange(WriteNotificationText(batch.notification)));
    if (persistent_ && persistent_->IsEnabled() && persistent_->SendNotification(target.computerID, packed))
      return true;
    return PostNotification(packed, BaseURL("https", address, childPort), stop, coexistence && !customCA, true);
  }
  if (target.kind == RelayNotificationTarget::Halyard) {
    const std::string packed = ZlibCompressText(ByteRange(WriteNotificationText(batch.notification)));
    return PostNotification(packed, "http://127.0.0.1:" + std::to_string(GetHalyardNotificationPort()), stop,
                            coexistence && !registrations_.GetUseCustomCA(target.computerID), false);
  }
  return true;
}

bool RelayNotificationQueue::PostNotification(const std::string& deflated, const std::string& baseURL, Event& stop,
                                              bool coexistence, bool childRelay) {
  const std::string url = baseURL + "/notify";
  HTTPRequestOptions options = DefaultRequestOptions();
  options.connectTimeout =
      static_cast<TimeInterval>(ConfigurationNumber(2, "HTTPRequestSender", "Connect", "TimeoutSeconds", 10).Value()) *
      1'000'000;
  EventInterruptor interruptor(stop);
  options.interruptor = &interruptor;
  options.useOriginalClientCertificate = coexistence;
  // A child relay presents the certificate the deployment issued it.
  options.deploymentRelay = childRelay;
  const HTTPRequestHeaders headers = {{"Content-Encoding", "deflate"}, {"Content-Type", "application/json"}};
  HTTPResponse answer;
  HTTPResponseMaker maker;
  maker.SetTargetDefaultReceiver(answer);
  const auto* begin = reinterpret_cast<const std::uint8_t*>(deflated.data());
  try {
    SendHTTPRequestFromRange(requester_, HTTPMethod::Post, MakeRef(url), begin, begin + deflated.size(), maker,
                             options, headers);
  } catch (const StopRequest&) {
    throw;
  } catch (...) {
    if (IsLogCategoryEnabled("debug"))
      LogMessage("debug") << "Notification to " << url << " not delivered: " << CurrentExceptionMessage();
    return false;
  }
  // A child that refused the body has not got the news.
  if (answer.status < 200 || answer.status > 299) {
    if (IsLogCategoryEnabled("debug"))
      LogMessage("debug") << "Notification to " << url << " not delivered: HTTP " << answer.status;
    return false;
  }
  return true;
}
