#include "relay/DownloadStartup.h"

#include "downloads/cache/DownloadCache.h"
#include "downloads/cache/DownloadStateSchema.h"
#include "downloads/manager/DownloadMirrorPlugIn.h"
#include "downloads/manager/DownloadOptions.h"
#include "downloads/manager/RelayDownloader.h"
#include "downloads/manager/RelayUpstreamDownloadRequester.h"
#include "downloads/manager/ServiceDownloadManager.h"
#include "downloads/upstream/DownloadRequestPlugIn.h"
#include "foundation/LogSeam.h"
#include "http/server/HTTPPlugIn.h"
#include "platform/FileOperations.h"
#include "relay/StartupSteps.h"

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
  // Download plug-ins, the folder importer and the pings to clients and
  // child relays join when their subsystems exist.
}

RelayDownloads::~RelayDownloads() {
  Stop();
  if (current == this) current = nullptr;
}

void RelayDownloads::RegisterPlugIns(HTTPPlugInTable& table) {
  table.Register(std::make_unique<DownloadRequestPlugIn>(*options_, *cache_, *manager_));
  table.Register(std::make_unique<DownloadMirrorPlugIn>(*options_, *cache_, *manager_));
}

void RelayDownloads::Start() {
  manager_->RequeueSuspendedDownloads();
  passes_ = std::thread([this] { RunPasses(); });
}

void RelayDownloads::RunPasses() {
  while (!stop_.Wait(0) && !passesEnd_.Wait(0)) {
    wake_.Reset();
    try {
      manager_->DoWork();
    } catch (...) {
      if (IsLogCategoryEnabled("critical")) {
        LogMessage("critical") << "Exception in ServiceDownloadManager::DoWork: " << CurrentExceptionMessage().Ref();
      }
    }
    (void)Event::WaitForAny(wake_, stop_, passesEnd_, PassInterval);
  }
}

void RelayDownloads::Stop() {
  if (!passes_.joinable()) return;
  passesEnd_.Signal();
  passes_.join();
  manager_->StopAllDownloads();
}

void HookUpDownloadManager() {
  RelayDownloads* downloads = CurrentRelayDownloads();
  if (downloads == nullptr) throw StartupStepNotBuilt("download manager hook-up (the relay objects are not built)");
  downloads->Start();
}

void StopDownloadManager() {
  if (RelayDownloads* downloads = CurrentRelayDownloads()) downloads->Stop();
}
