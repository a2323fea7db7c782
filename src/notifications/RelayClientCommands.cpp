#include "notifications/RelayClientCommands.h"

#include <algorithm>
#include <mutex>

#include "gather/GatherState.h"
#include "gather/URLToGatherIDMap.h"
#include "notifications/ClientNotificationQueue.h"
#include "notifications/ForwardedClientMessage.h"
#include "notifications/IncomingNotificationQueue.h"
#include "notifications/persistent/PersistentClientRelayConnections.h"

RelayClientCommands::RelayClientCommands(IncomingNotificationQueue& incoming, ClientNotificationQueue& clients,
                                         GatherState* gather)
    : incoming_(incoming), clients_(clients), gather_(gather) {}

void RelayClientCommands::AddNotifyRequest(const CGIParameterMgr& parameters) {
  incoming_.AddForwardedMessage(ForwardedClientMessage::FromRequestParameters(parameters));
}

ClientCommandState RelayClientCommands::TakeClientCommands(std::uint64_t computerID) {
  return clients_.TakeHistory(computerID);
}

std::vector<KnownSiteVersion> RelayClientCommands::GetKnownSiteVersions() {
  std::vector<KnownSiteVersion> sites;
  if (gather_ == nullptr) return sites;
  {
    std::lock_guard<std::mutex> hold(gather_->Mutex());
    const GatherState::Sites& records = gather_->SitesUnderLock();
    for (const auto& [url, siteID] : gather_->URLMap().GetAll()) {
      KnownSiteVersion site;
      site.url = CopiedUString<UTF8>(MakeRef(url));
      const auto found = records.find(siteID);
      if (found != records.end()) {
        site.expectedVersion = found->second.expectedParentVersion;
        site.manyVersion = found->second.expectedParentVersionCRC;
      }
      sites.push_back(std::move(site));
    }
  }
  std::sort(sites.begin(), sites.end(), [](const KnownSiteVersion& a, const KnownSiteVersion& b) {
    return AsStringView(a.url.Ref()) < AsStringView(b.url.Ref());
  });
  return sites;
}

std::uint32_t RelayClientCommands::GetMailboxVersionHash(std::uint64_t computerID) {
  const ManyVersion version = mailboxVersions_ ? mailboxVersions_(computerID) : ManyVersion();
  return ManyVersion::Hash(version.Components());
}

int RelayClientCommands::CheckPersistentEligibility(std::uint64_t computerID, const IPAddress& client) {
  return persistentClients_ ? persistentClients_->CheckEligibility(computerID, client) : PersistentEligibility::Disabled;
}
