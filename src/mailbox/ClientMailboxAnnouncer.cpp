/*
 * Turns a batch of mailbox versions into pairs of computer ID and version, in the order given, and
 * hands them to the client queue in one call with the current masthead's site URL.
 */
#include "mailbox/ClientMailboxAnnouncer.h"

#include "notifications/ClientNotificationQueue.h"
#include "sites/masthead/CurrentMasthead.h"

void ClientMailboxAnnouncer::NotifyMailboxes(const std::vector<MailboxVersionEntry>& entries) {
  std::vector<std::pair<std::uint64_t, ManyVersion>> versions;
  versions.reserve(entries.size());
  for (const MailboxVersionEntry& entry : entries) versions.emplace_back(entry.computerID, entry.version);
  // The mailbox sites hang under the deployment's action site.
  const CopiedUString<UTF8> actionSiteURL = CurrentMasthead::Instance().GetSiteURL();
  clients_.AddMailboxNotifications(versions, actionSiteURL.Ref());
}
