#include "relay/server/RelayPlugIns.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "forwarding/queries/FastQuestionPlugIn.h"
#include "forwarding/reports/RelayStatus.h"
#include "forwarding/reports/ReportPlugIns.h"
#include "foundation/errors/LogSeam.h"
#include "gather/URLToGatherIDMap.h"
#include "http/client/RelayHTTPRequester.h"
#include "http/server/HTTPPlugIn.h"
#include "http/client/RelayHTTPRequester.h"
#include "platform/net/HTTPServerConfiguration.h"
#include "registration/RelayRegistrationList.h"
#include "forwarding/upstream/CheckSignaturePlugIn.h"
#include "forwarding/upstream/ClientCertUpdatePlugIn.h"
#include "forwarding/upstream/DeleteExpiredDevicesPlugin.h"
#include "relay/subsystems/DownloadStartup.h"
#include "notifications/IncomingNotificationPlugIn.h"
#include "notifications/persistent/PersistentConnectionPlugIn.h"
#include "notifications/RelayClientCommands.h"
#include "relay/subsystems/MailboxStartup.h"
#include "relay/subsystems/NotificationStartup.h"
#include "relay/subsystems/ParentAddresses.h"
#include "relay/subsystems/PeerShareStartup.h"
#include "forwarding/upstream/KeyExchangePlugIn.h"
#include "sites/masthead/MastheadPlugin.h"
#include "relay/subsystems/RegistrationStartup.h"
#include "relay/RelayObjects.h"
#include "relay/subsystems/UploadStartup.h"
#include "sites/filelists/SiteFilePlugIn.h"

// One call per plug-in, or per group a subsystem's own function registers
// (downloads, registration, gather, diagnostics), in registration order (a
// later registration of the same path wins). A plug-in takes what it needs
// from `objects` (filled by the start-up steps), `configuration` and `mode`;
// one whose objects are missing is left out.
void RegisterRelayPlugIns(HTTPPlugInTable& table, HTTPServerConfiguration& configuration, RelayObjects& objects,
                          std::int32_t mode) {
  // "DownloadRequest" and "vxmirror/downloads": the download cache and manager.
  if (objects.downloads) {
    // Expiry notices come from the computers registered below this relay:
    // its clients and child relays.
    RelayRegistrationList& registrations = TheRegistrationList();
    objects.downloads->RegisterPlugIns(table, [&registrations](const IPAddress& sender) {
      return registrations.FindComputerByAddress(sender) != 0;
    });
  }
  // "ClientRegister", "BulkClientRegister" and "relay-chain-version": registrations and chain-version
  // questions go on to the parent.
  if (objects.parentRequester)
    RegisterRelayRegistrationPlugIns(table, *objects.parentRequester, mode, objects.clientCommands.get());
  // "notify": the parent's notifications, from the parent only.
  // "OpenPersistentConnection": a server above asks this relay to open its
  // own persistent connection upward.
  if (objects.parentRequester) table.Register(std::make_unique<PersistentConnectionPlugIn>(*objects.parentRequester));
  if (objects.incomingNotifications)
    table.Register(std::make_unique<IncomingNotificationPlugIn>(*objects.incomingNotifications, IsParentAddress));
  // "masthead": the gathered copy is preferred once sites are gathered.
  table.Register(std::make_unique<MastheadPlugin>(MastheadPlugin::CommittedFolderLookup(), true));
  // Gathered site files under the root's "vxsites" folder.
  RegisterSiteFilePlugIn(table);
  RegisterGatherPlugIns(table, objects);
  // Reports ("PostResults"): a configuration it cannot work with (no storage
  // path, directories it cannot make) leaves it out, the relay serves on.
  if (objects.reports && objects.parentRequester) {
    try {
      RegisterReportPlugIn(table, *objects.reports, *objects.parentRequester);
    } catch (...) {
      if (IsLogCategoryEnabled("critical"))
        LogMessage("critical") << "Plug-in PostResults not registered: " << CurrentExceptionMessage().Ref();
    }
  }
  // Child relays' statuses ("relay-status") are taken when the task that
  // sends them upward runs (the same objects as its registration), else they
  // would pile up with nobody to pass them on; and only from the relays
  // registered below this one, each for itself and the computers registered
  // through it, whose statuses they are, and for the sites the gather
  // state's map names, through which every relay below gathers. A site URL
  // is bounded as every URL a client sends is: by the longest request line.
  if (objects.reports && objects.parentRequester && objects.gatherState && objects.urlMap) {
    RelayRegistrationList& registrations = TheRegistrationList();
    URLToGatherIDMap& sites = *objects.urlMap;
    table.Register(std::make_unique<IncomingRelayStatusPlugIn>(
        objects.reports->relayStatus,
        [&registrations](const IPAddress& sender) { return registrations.FindRelayByAddress(sender) != 0; },
        [&registrations](const IPAddress& sender, const std::vector<std::uint64_t>& computers) {
          return registrations.FilterRegisteredThroughRelayAt(sender, computers);
        },
        [&sites]() -> IncomingRelayStatusPlugIn::SiteNamer {
          std::shared_ptr<const GatherSiteURLs> known = sites.KnownURLs();
          return [known](std::string_view url) -> std::optional<std::string_view> {
            const std::string* name = known->Find(url);
            if (!name) return std::nullopt;
            return *name;
          };
        },
        configuration.MaxRequestLineLength));
  }
  // Uploads ("PostFile"), stored here and sent on by the upload manager, or
  // passed through to the parent.
  if (objects.uploadOptions && objects.parentRequester)
    RegisterUploadPlugIns(table, *objects.uploadOptions, *objects.parentRequester);
  // "key-exchange", "manual-key-exchange": passed on to the parent.
  if (objects.parentRequester) table.Register(std::make_unique<RelayKeyExchangePlugIn>(mode, *objects.parentRequester));
  // "update-client-certificate", "manual-update-client-certificate",
  // "client-certificate-relay", "token-update-client-certificate": passed on
  // to the parent; a single update's custom-CA flag goes into the
  // registration list.
  if (objects.parentRequester)
    table.Register(
        std::make_unique<RelayClientCertUpdatePlugIn>(mode, *objects.parentRequester, TheRegistrationList()));
  // "DeleteExpiredDevices": HTTPS with a verified client certificate, passed on to the parent.
  if (objects.parentRequester) table.Register(std::make_unique<RelayDeleteExpiredDevicesPlugin>(*objects.parentRequester));
  // "check-signature": the body passed on to the parent.
  if (objects.parentRequester) table.Register(std::make_unique<RelayCheckSignaturePlugIn>(*objects.parentRequester));
  // "mailbox-request": the mailboxes of the computers below, for clients and
  // child relays.
  RegisterMailboxPlugIn(table, objects);
  // "file-request-tracker" and "site-request-tracker": peer sharing.
  RegisterPeerSharePlugIns(table, objects);
  // "retrieve-query-content": fast queries' texts, from this relay's store.
  table.Register(std::make_unique<RelayFastQuestionPlugIn>(mode));
  // The diagnostics page for administrators.
  RegisterDiagnosticsPlugIns(table, configuration, objects, mode);
}
