#include "relay/subsystems/UploadStartup.h"

#include <string>
#include <vector>

#include "forwarding/uploads/PostFilePlugIn.h"
#include "forwarding/uploads/UploadCleanup.h"
#include "forwarding/uploads/UploadManager.h"
#include "foundation/errors/LogSeam.h"
#include "http/tls/RelayTLSFiles.h"
#include "http/client/RelayHTTPRequester.h"
#include "relay/RelayObjects.h"
#include "relay/subsystems/RelayUploadManagerLog.h"
#include "relay/startup/StartupSteps.h"
#include "relay/tasks/TaskScheduler.h"
#include "settings/SettingsSections.h"
#include "settings/TypedSettings.h"

namespace {

// "{what} enabled, delete files older than N hours", or the 24-hour floor
// with the configured figure named.
void LogAgeLimit(const std::string& what, std::int64_t age) {
  const std::string hours = std::to_string(age / 3600000000LL);
  if (age > 86399999999LL) {
    LogLine("debug", what + " enabled, delete files older than " + hours + " hours");
  } else {
    LogLine("debug", what + " enabled, delete files older than 24 hours ( value " + hours + " is too low )");
  }
}

// What a worker that did not stop at shutdown still uses. Held through a
// pointer that is never freed, so it stays reachable to the process's end.
std::vector<std::shared_ptr<void>>& LeftToProcessExit() {
  static auto* kept = new std::vector<std::shared_ptr<void>>();
  return *kept;
}

template <class T>
void LeaveToProcessExit(std::unique_ptr<T>& object) {
  if (object) LeftToProcessExit().push_back(std::shared_ptr<T>(std::move(object)));
}

}  // namespace

bool StopUploadManager(RelayObjects& objects, std::uint32_t seconds) {
  if (!objects.uploadManager) return true;
  if (objects.uploadManager->Stop(seconds)) {
    objects.uploadManager.reset();
    return true;
  }
  LogLine("critical", "UploadManager: the upload worker did not stop within " + std::to_string(seconds) +
                          " seconds; it is left running until the process ends");
  LeaveToProcessExit(objects.uploadManager);
  LeaveToProcessExit(objects.uploadManagerLog);
  LeaveToProcessExit(objects.parentRequester);
  return false;
}

void StartUploadManager(RelayObjects& objects) {
  if (objects.parentRequester) {
    objects.uploadManagerLog = std::make_unique<RelayUploadManagerLog>();
    objects.uploadManager = StartUploadManager(*objects.parentRequester, *objects.uploadManagerLog);
  }
  objects.uploadOptions = std::make_unique<PostFileOptionsManager>();
  // Before the plug-in serves: nothing resumes such chunks, and they would
  // count as uploads in progress.
  RemoveInterruptedChunks(*objects.uploadOptions);
}

std::unique_ptr<UploadManager> StartUploadManager(HTTPRequester& parentRequester, UploadManagerLog& log) {
  if (UploadManager::IsParentURLEmpty()) return nullptr;
  auto manager = std::make_unique<UploadManager>(log, true);
  const ConfigurationString host(2, "VLTRelay", "UploadManager", "ParentRelayHost", "");
  manager->SetParentHost(host.Value().Ref());
  manager->SetRequester(&parentRequester);
  manager->Start();
  manager->Resume(30);
  return manager;
}

void RegisterPostFileCleanupTasks(TaskScheduler& scheduler, PostFileOptionsManager& options) {
  LogAgeLimit("PostFileCleanup", UploadCleanupHours());
  PeriodicTaskBuilder(scheduler, "VLTRelay", "PostFilePlugIn", "FailedUploadCleanupIntervalMinutes")
      .SetSettingUnit(TaskScheduler::Minutes)
      .SetDefaultInterval(60 * TaskScheduler::Minutes)
      .SetAction(MakeRef("FailedUploadCleanupIntervalMinutes"))
      .Schedule([&options](const Event&) { PostFileCleanupTask(options); });
  bool ingest = false;
  ReadClientSettingBool(MakeRef("_VLTRelay_PostFile_Ingest"), ingest, false);
  if (!ingest) return;
  LogAgeLimit("PostFileTransientCleanup", TransientDirCleanupHours());
  PeriodicTaskBuilder(scheduler, "VLTServer", "PostFilePlugIn", "TransientCleanupIntervalMinutes")
      .SetSettingUnit(TaskScheduler::Minutes)
      .SetDefaultInterval(60 * TaskScheduler::Minutes)
      .SetAction(MakeRef("TransientCleanupIntervalMinutes"))
      .Schedule([&options](const Event&) { PostFileTransientCleanup(options); });
}

void RegisterUploadPlugIns(HTTPPlugInTable& plugIns, PostFileOptionsManager& options, HTTPRequester& parentRequester) {
  plugIns.Register(std::make_unique<RelayPostFilePlugIn>(options, parentRequester));
}
