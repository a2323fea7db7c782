#include "relay/subsystems/DownloadStartup.h"

#include "downloads/cache/DownloadCache.h"
#include "downloads/cache/DownloadStateSchema.h"
#include "downloads/manager/DownloadMirrorPlugIn.h"
#include "downloads/manager/DownloadOptions.h"
#include "downloads/manager/DownloadPluginBridge.h"
#include "downloads/manager/RelayDownloader.h"
#include "downloads/manager/RelayUpstreamDownloadRequester.h"
#include "downloads/manager/ServiceDownloadManager.h"
#include "downloads/upstream/DownloadFolderImporter.h"
#include "downloads/upstream/DownloadRequestPlugIn.h"
#include "foundation/errors/LogSeam.h"
#include "crypto/bundle/ExtendedCaBundle.h"
#include "gather/GatherOptions.h"
#include "gather/plugins/RelayCaBundleSources.h"
#include "gather/plugins/LocalFileIndex.h"
#include "gather/plugins/VLTMirrorRequestPlugIn.h"
#include "http/server/HTTPPlugIn.h"
#include "platform/files/FileOperations.h"
#include "http/client/RelayHTTPRequester.h"
#include "platform/net/HTTPServerConfiguration.h"
#include "relay/RelayObjects.h"
#include "relay/startup/StartupSteps.h"
#include "relay/tasks/TaskScheduler.h"
#include "crypto/setup/CurrentTime.h"
#include "relay/SystemService.h"
#include "settings/TypedSettings.h"
#include "settings/WellKnownLocations.h"

namespace {

RelayDownloads* current = nullptr;

constexpr std::int64_t PassInterval = 1'000'000;

}  // namespace

RelayDownloads* CurrentRelayDownloads() { return current; }
void SetCurrentRelayDownloads(RelayDownloads* downloads) { current = downloads; }

RelayDownloads::RelayDownloads(const RelayDownloadSettings& settings, HTTPRequester& parentRequester, Event& stop)
    : stop_(stop) {
  options_ = std::make_unique<RelayDownloadOptions>(settings.downloadsFolder, settings.stateDatabase,
                                                    settings.whitelist);
  ForceDirectoryExistence(settings.downloadsFolder);
  ForceDirectoryExistence(options_->GetCacheDirectory());
  InitializeDownloadState(*options_);
  cache_ = std::make_unique<DownloadCache>(options_->GetCacheDirectory(), settings.cacheDatabase,
                                           settings.cacheSizeLimit, settings.cacheMinimumAge,
                                           options_->GetActiveDownloadsDirectory());
  manager_ = std::make_unique<ServiceDownloadManager>(*options_, *cache_, stop_);
  downloader_ = std::make_unique<RelayDownloader>(*options_, *manager_, parentRequester);
  upstream_ = std::make_unique<RelayUpstreamDownloadRequester>(*manager_, parentRequester);
  manager_->SetDownloader(*downloader_);
  manager_->SetUpstreamRequester(*upstream_);
  manager_->SetWakeEvent(&wake_);
  if (!settings.pluginDatabase.IsEmpty() && !settings.pluginInbox.IsEmpty()) {
    // A database that cannot be opened or has a foreign schema ends the
    // start-up: downloads of plug-in schemes would otherwise fail silently.
    ForceDirectoryExistence(settings.pluginInbox);
    pluginOutcomes_ = std::make_unique<DownloadPluginOutcomeBridge>(*manager_);
    plugins_ = std::make_unique<DownloadPluginManager>(settings.pluginDatabase, settings.pluginInbox, *pluginOutcomes_);
    pluginHandoff_ = std::make_unique<DownloadPluginHandoffBridge>(*plugins_);
    manager_->SetPluginHandoff(pluginHandoff_.get());
  }
  if (!settings.requestInbox.IsEmpty()) {
    ForceDirectoryExistence(settings.requestInbox);
    importer_ = std::make_unique<DownloadFolderImporter>(*options_, *cache_, settings.requestInbox, stop_);
    manager_->SetFolderImporter(importer_.get());
  }
  // The pings to clients and child relays join when their subsystem exists.
}

RelayDownloads::~RelayDownloads() {
  Stop();
  if (current == this) current = nullptr;
}

void RelayDownloads::UseLocalFileIndexes(const HashIndexOptions& options) {
  localFiles_ = std::make_unique<LocalFileIndex>(options, stop_);
  downloader_->SetLocalFileSource(localFiles_.get());
}

void RelayDownloads::UseExtendedCaBundle(GatherState& gatherState, const GatherOptionsManager& options) {
  caSources_ = std::make_unique<RelayCaBundleSources>(gatherState, options);
  caBundle_ = std::make_unique<ExtendedCaBundleManager>(*caSources_, stop_);
  caBundle_->Start();
  ExtendedCaBundleManager* bundle = caBundle_.get();
  downloader_->SetCaFileSource([bundle] { return bundle->CaFileForDownloads(); });
}

void RelayDownloads::RegisterPlugIns(HTTPPlugInTable& table,
                                     DownloadMirrorPlugIn::ExpirySenderCheck acceptsExpiryFrom) {
  table.Register(std::make_unique<DownloadRequestPlugIn>(*options_, *cache_, *manager_));
  table.Register(
      std::make_unique<DownloadMirrorPlugIn>(*options_, *cache_, *manager_, std::move(acceptsExpiryFrom)));
  table.Register(std::make_unique<VLTMirrorRequestPlugIn>(*options_, *cache_, *manager_, MakeRef(RelayVersion)));
}

void RelayDownloads::Prepare() {
  manager_->RequeueSuspendedDownloads();
  prepared_ = true;
}

void RelayDownloads::Start() {
  Prepare();
  passes_ = std::thread([this] { RunPasses(); });
}

void RelayDownloads::RunPass() {
  wake_.Reset();
  // The plug-in manager has no lock and is used by one thread at a time:
  // its inbox is read here, on the thread of the work pass that hands it
  // downloads, rather than as a task of the scheduler. Marking ended
  // plug-ins before their messages are read and sweeping after keeps a
  // plug-in that reported and exited from being taken for a crash.
  if (plugins_) plugins_->RunInboxPass();
  try {
    manager_->DoWork();
  } catch (...) {
    if (IsLogCategoryEnabled("critical")) {
      LogMessage("critical") << "Exception in ServiceDownloadManager::DoWork: " << CurrentExceptionMessage().Ref();
    }
  }
}

void RelayDownloads::RunPasses() {
  while (!stop_.Wait(0) && !passesEnd_.Wait(0)) {
    RunPass();
    (void)Event::WaitForAny(wake_, stop_, passesEnd_, PassInterval);
  }
}

void RelayDownloads::Stop() {
  if (passes_.joinable()) {
    passesEnd_.Signal();
    passes_.join();
  }
  if (!prepared_) return;
  prepared_ = false;
  manager_->StopAllDownloads();
}

void HookUpDownloadManager() {
  RelayDownloads* downloads = CurrentRelayDownloads();
  if (downloads == nullptr) return;
  // The gather thread drives its passes (StartGatherThread).
  downloads->Prepare();
}

void ScheduleLowFrequencyTasks(TaskScheduler& scheduler, ServiceDownloadManager& manager) {
  const auto startsIn =
      static_cast<std::int32_t>(ConfigurationNumber(2, "VLTRelay", "LowFrequencyTasks", "StartsInMinutes", 60).Value());
  const std::int64_t delayMinutes = startsIn >= 5 ? startsIn : 5;
  constexpr std::int64_t hour = 3'600'000'000LL;
  PeriodicTaskBuilder(scheduler, "VLTRelay", "LowFrequencyTasks", "IntervalHour")
      .SetSettingUnit(hour)
      .SetDefaultInterval(24 * hour)
      .SetAction(MakeRef("LowFrequencyTasks"))
      .SetInitialDelay(delayMinutes * 60'000'000LL)
      .Schedule([&manager](const Event&) {
        // Downloads untouched for longer than this many days go at the
        // manager's next work pass.
        const std::uint32_t days = ConfigurationNumber(2, "VLTRelay", "Downloads", "OlderThanInDays", 60).Value();
        if (days != 0) manager.SetObsoleteCutoff(CurrentLocalTimePoint() - static_cast<std::int64_t>(days) * 86'400'000'000LL);
      });
}

void BuildRelayDownloads(RelayObjects& objects) {
  HTTPServerConfiguration server;
  ReadHTTPServerConfiguration(server);
  // The downloads live under the document root, where the mirror plug-in
  // serves them; the databases and the whitelist in the mirror folder's "config".
  const FileLocation config = FileLocation::Child(GetMirrorServerDirectory(), MakeRef("config"));
  ForceDirectoryExistenceUnchecked(config);
  RelayDownloadSettings settings;
  settings.downloadsFolder =
      FileLocation::Child(FileLocation::Child(server.ServerRootPath, MakeRef("vxmirror")), MakeRef("downloads"));
  ForceDirectoryExistenceUnchecked(settings.downloadsFolder);
  settings.stateDatabase = FileLocation::Child(config, MakeRef("DownloadState.db"));
  settings.cacheDatabase = FileLocation::Child(config, MakeRef("DownloadCache.db"));
  settings.whitelist = FileLocation::Child(config, MakeRef("DownloadWhitelist.txt"));
  settings.cacheSizeLimit =
      static_cast<std::uint64_t>(ConfigurationNumber(2, "VLTGather", "Download", "CacheLimitMB", 1024).Value())
      << 20;
  settings.cacheMinimumAge = 24LL * 3600 * 1'000'000;
  settings.pluginDatabase = FileLocation::Child(config, MakeRef("DownloadPlugins.db"));
  settings.pluginInbox = FileLocation::Child(GetMirrorServerDirectory(), MakeRef("inbox"));
  settings.requestInbox = settings.pluginInbox;
  objects.downloads = std::make_unique<RelayDownloads>(settings, *objects.parentRequester, ProcessStopEvent);
  if (objects.gatherOptions) objects.downloads->UseLocalFileIndexes(*objects.gatherOptions);
  if (objects.gatherOptions && objects.gatherState) {
    objects.downloads->UseExtendedCaBundle(*objects.gatherState, *objects.gatherOptions);
  }
  SetCurrentRelayDownloads(objects.downloads.get());
}
