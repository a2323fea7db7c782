// The start-up steps of the relay's long-lived objects: the TLS key log, the
// revocation store, the parent requester and their tasks.
#include "crypto/revocation/RevocationStore.h"
#include "gather/GatherState.h"
#include "forwarding/reports/PostResultsConfiguration.h"
#include "forwarding/reports/ReportPlugIns.h"
#include "http/client/RelayHTTPRequester.h"
#include "http/tls/TLSKeyLog.h"
#include "platform/net/HTTPServerConfiguration.h"
#include "registration/RelayRegistrationList.h"
#include "relay/tasks/DownloadCacheTasks.h"
#include "relay/subsystems/DMZTunnelStartup.h"
#include "relay/subsystems/DownloadStartup.h"
#include "relay/tasks/FastQueryTasks.h"
#include "relay/tasks/HealthCheckTask.h"
#include "relay/subsystems/MailboxStartup.h"
#include "relay/subsystems/NotificationStartup.h"
#include "relay/tasks/ParentRequesterTasks.h"
#include "relay/subsystems/RegistrationStartup.h"
#include "relay/RelayObjects.h"
#include "relay/tasks/RelayStatusTask.h"
#include "relay/tasks/SiteCleanTask.h"
#include "relay/startup/StartupSteps.h"
#include "relay/SystemService.h"
#include "relay/tasks/TaskScheduler.h"
#include "relay/subsystems/UploadStartup.h"
#include "settings/WellKnownLocations.h"
#include "sites/masthead/EncryptionCertificate.h"
#include "sites/masthead/ParentTrustAnchors.h"

void SetUpTLSKeyLog(const HTTPServerConfiguration& configuration) {
  EnableTLSKeyLog(configuration.SSLPreMasterSecretPath, configuration.SSLPreMasterSecretOutputFileMaxlen);
}

void LoadRevocationLists() { RevocationStore::Load(GetRevocationListLocation(), RevocationStore::Instance()); }

void SaveRevocationLists() { RevocationStore::Save(GetRevocationListLocation(), RevocationStore::Instance()); }

void BuildRelayObjects(RelayObjects& objects) {
  // The relay's own computer ID, from its client's registration; without one
  // it is 0 and the requester then opens no persistent connection for it.
  objects.computerID = TheRegistrationList().GetComputerID();
  objects.parentRequester =
      std::make_unique<RelayHTTPRequester>(ProcessStopEvent, objects.computerID, MakePersistentHandlerFactory(objects));
  // The parent's HTTPS certificate may come from the deployment's own CA.
  objects.parentRequester->SetParentTrustAnchors([] { return MakeParentTrustAnchors(); });
  BuildDMZTunnelEnds(objects);
  BuildRelayDownloads(objects);
  // Reports that arrive encrypted are decrypted and sent upward encrypted
  // again to the deployment's own certificate, the one the action masthead
  // names (checked against indirect revocation).
  SetEncryptionCertificateSource([] { return GetMastheadEncryptionCertificate(); });
  objects.reports = std::make_unique<ReportForwardingState>();
  BuildNotificationQueues(objects);
  BuildRelayMailbox(objects);
}

void RegisterRelayTasks(TaskScheduler& scheduler, RelayObjects& objects) {
  if (objects.parentRequester) RegisterParentRequesterTasks(scheduler, *objects.parentRequester);
  RegisterDMZTunnelTasks(scheduler, objects);
  if (objects.downloads) {
    ScheduleDownloadCacheTasks(scheduler, objects.downloads->Cache());
    ScheduleLowFrequencyTasks(scheduler, objects.downloads->Manager());
  }
  // The statuses of the relays below, with this relay's own, go upward.
  if (objects.reports && objects.parentRequester && objects.gatherState) {
    GatherState& gather = *objects.gatherState;
    RegisterUpdateAndSendRelayStatus(scheduler, objects.reports->relayStatus, *objects.parentRequester,
                                     {[] { return TheRegistrationList().GetComputerID(); },
                                      [&gather] { return gather.GetExpectedSiteVersions(); }});
  }
  if (objects.uploadOptions) RegisterPostFileCleanupTasks(scheduler, *objects.uploadOptions);
  // Fast queries age out of memory.
  ScheduleRemovalTask(scheduler);
  // Named one by one: an administrator reads this line to learn what does
  // not run, so it must not take in the registration list's and the download
  // cache's tasks, which do.
  ScheduleNotificationTasks(scheduler, objects);
  ScheduleMailboxTasks(scheduler, objects);
  // Damage found on disk goes to the gather state and the mailbox.
  ScheduleHealthCheck(scheduler, objects);
  // Sites nobody asks for any more leave the disk.
  if (objects.gatherState) RelaySiteClean(*objects.gatherState).Schedule(scheduler);
}
