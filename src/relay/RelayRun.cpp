#include "relay/RelayRun.h"

#include <memory>

#include "formats/xml/XercesSAX.h"
#include "foundation/errors/Exceptions.h"
#include "foundation/errors/LogSeam.h"
#include "http/client/ProxyConfiguration.h"
#include "logging/LogFile.h"
#include "logging/LogFileWriter.h"
#include "logging/LogManager.h"
#include "relay/subsystems/NotificationStartup.h"
#include "relay/subsystems/PeerShareStartup.h"
#include "relay/subsystems/RegistrationStartup.h"
#include "relay/RelayObjects.h"
#include "relay/startup/StartupSteps.h"
#include "relay/SystemService.h"
#include "relay/tasks/TaskScheduler.h"
#include "relay/subsystems/UploadStartup.h"
#include "settings/WellKnownLocations.h"

namespace {

void RunLogCritical(UStringRef<UTF8> text) {
  if (IsLogCategoryEnabled("critical")) LogMessage("critical") << text;
}

// The line of a failure that no step handled itself; the run's exit status
// becomes 1.
bool RunFailed = false;
void LogRunFailure() {
  RunFailed = true;
  if (IsLogCategoryEnabled("critical")) {
    LogMessage("critical") << "Error detected during RelayRun() :" << CurrentExceptionMessage().Ref();
  }
}

// The log manager's thread and the writer to the log file, for the scope.
// On the way out the writer's queued lines are written before it goes.
class LogFileLogging {
 public:
  explicit LogFileLogging(LogFileStatusUpdater& logFile) {
    StartLogging();
    try {
      writer_ = std::make_unique<LogFileStatusUpdaterLogWriter>(logFile, false);
      LogManager::Instance().AddWriter(writer_.get());
    } catch (...) {
      StopLogging();
      throw;
    }
  }
  ~LogFileLogging() {
    LogManager::Instance().RemoveWriter(writer_.get());
    writer_.reset();
    StopLogging();
  }
  LogFileLogging(const LogFileLogging&) = delete;
  LogFileLogging& operator=(const LogFileLogging&) = delete;

 private:
  std::unique_ptr<LogFileStatusUpdaterLogWriter> writer_;
};

// A start-up step refused to go on and said why.
void EndStartUp() { RunFailed = true; }

// The long-lived objects, the tasks and the server run, then the shutdown.
// false when the server could not start; the shutdown steps run either way.
bool RunRelayServices(HTTPServerConfiguration& configuration) {
  // The registration list is built first and closed last: the connection
  // sets, the notification queues, the mailbox and the tracker keep
  // references to it until they are destroyed with the objects below. It
  // writes what is pending when the run ends, however it ends.
  const RegistrationListScope registrationList;
  MigrateAndOpenRegistrationList();
  // Destroyed after the scheduler and before the registration list.
  RelayObjects objects;
  OpenGatherOptionsAndSiteMap(objects);
  LoadRevocationLists();
  ApplyMastheadCryptoSettings(configuration);
  BuildRelayObjects(objects);
  HookUpDownloadManager();
  StartGatherThread(objects);
  StartUploadManager(objects);
  CreateConnectivityTestFile(configuration.ServerRootPath);

  TaskScheduler scheduler;
  RegisterRelayTasks(scheduler, objects);
  ScheduleRegistrationListTasks(scheduler);
  BuildSkeinRequestManager(scheduler, objects);
  scheduler.Start();

  const bool served = RunPlugins(configuration, objects);

  // Nothing a task uses may go before the tasks have stopped.
  scheduler.Stop();
  DetachNotificationQueues(objects);
  // The upload worker sends through the parent requester: it ends before
  // the requester goes, or both are left to the process's end.
  (void)StopUploadManager(objects, 30);
  SaveRevocationLists();
  RunLogCritical(MakeRef("VLT Relay shutting down"));
  return served;
}

// From the trusted download certificates folder to the end of the run. Any
// failure not handled by its step ends up in the one line of LogRunFailure,
// after everything built here has been released.
void RunFromTrustedCertificates(HTTPServerConfiguration& configuration, const FileLocation& trustedCertificates) {
  try {
    // The lock comes first, as soon as the storage directory is known: a
    // second relay must learn that it has to leave before it changes any
    // file or database.
    // A step that ends start-up has logged its own "... Exiting." line; the
    // run still failed, and a supervisor must see that in the exit status.
    if (!TakeStorageLocationAndServiceLock()) return EndStartUp();
    RemoveTemporaryLeftovers();
    CreateTrustedCertificatesFolder(trustedCertificates);
    LogResourceLimits();
    LogTransferLibraryVersion();
    if (!SetUpCryptoLibrary()) return EndStartUp();
    if (!CheckSQLiteThreadSafety()) return EndStartUp();
    RegisterCertificateProvider();
    ProtectSettings();
    UpdateProxyKeys();
    if (!RunRelayServices(configuration)) EndStartUp();
  } catch (...) {
    LogRunFailure();
  }
}

}  // namespace

int RelayRun() {
  RunFailed = false;
  try {
    HTTPServerConfiguration configuration;
    ReadHTTPServerConfiguration(configuration);
    LogFileStatusUpdater logFile(MakeRef(""), 0, 10);
    ConfigureLogFile(logFile, configuration);
    LogFileLogging logging(logFile);
    try {
      XercesInitializer xmlLibrary;
      SetUpTLSKeyLog(configuration);
      LogStartupBanner();
      InitializeLocaleAndTextEncodings();
      ApplyHeaderSizeLimit();
      FitConnectionsToOpenFileLimit(configuration);
      const FileLocation trustedCertificates = GetTrustedDownloadCertsDirectory();
      RunFromTrustedCertificates(configuration, trustedCertificates);
    } catch (...) {
      LogRunFailure();
    }
  } catch (...) {
    // Before the log file was set up: the line goes to standard error.
    LogRunFailure();
  }
  return RunFailed ? 1 : 0;
}

void RelayStopCallback() {
  if (IsLogCategoryEnabled("critical")) LogMessage("critical") << "VLT Relay received stop request";
  ProcessStopEvent.Signal();
}
