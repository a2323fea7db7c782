// The start-up steps whose subsystems this build does not have yet. Each says
// so in the log. A step whose failure ends start-up throws
// StartupStepNotBuilt; a step whose absence changes nothing the relay does
// now is skipped. The subsystem that provides the step replaces its function
// here with the real one.
#include "relay/StartupSteps.h"

#include "foundation/LogSeam.h"
#include "relay/TaskScheduler.h"

namespace {

void LogCritical(UStringRef<UTF8> text) {
  if (IsLogCategoryEnabled("critical")) LogMessage("critical") << text;
}

}  // namespace

void SetUpTLSKeyLog(const HTTPServerConfiguration& configuration) {
  // Without a path there is no key log to set up. With one, nothing writes
  // session secrets until the TLS code exists, which is the safe side.
  if (configuration.SSLPreMasterSecretPath.IsEmpty()) return;
  LogStepSkipped("TLS key log named by SSLPreMasterSecretPath (HTTP server configuration and TLS)");
}

void MigrateAndOpenRegistrationList() {
  throw StartupStepNotBuilt("registration settings and registration list (client registration)");
}

void OpenGatherOptionsAndSiteMap() {
  throw StartupStepNotBuilt("gather options and site ID map (site gathering)");
}

void LoadRevocationLists() { throw StartupStepNotBuilt("revocation lists (cryptography and signatures)"); }

void BuildRelayObjects() {
  throw StartupStepNotBuilt("connections, notification queues, parent requester, download cache and manager, "
                            "gather state, mailbox, downloader, health check and site clean");
}

void HookUpDownloadManager() { throw StartupStepNotBuilt("download manager hook-up (download cache)"); }

void RegisterRelayTasks(TaskScheduler& scheduler) {
  (void)scheduler;
  LogStepSkipped("periodic and event tasks of the relay's components");
}

void BuildSkeinRequestManager() { throw StartupStepNotBuilt("Skein request manager (peer sharing)"); }

void RunPlugins(HTTPServerConfiguration& configuration, LogFileStatusUpdater& logFile) {
  (void)configuration;
  (void)logFile;
  throw StartupStepNotBuilt("plug-in registration and the HTTP server run (HTTP server core)");
}
