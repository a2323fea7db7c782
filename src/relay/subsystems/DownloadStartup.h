#pragma once
// The relay's download road as one object: the download options, the cache,
// the download manager with its downloader and upstream requester, the
// thread that runs the manager's work passes, and the two plug-ins through
// which clients and child relays reach it (DownloadRequest and
// vxmirror/downloads).
//
//   RelayDownloads downloads(settings, parentRequester, ProcessStopEvent);
//   downloads.RegisterPlugIns(table);
//   downloads.Start();        // suspended downloads queued again, passes begin
//   ... serve ...
//   downloads.Stop();         // every running download stopped and recorded SUSPENDED
//
// In the relay the gather thread drives the work passes (RunPass), woken by
// WakeEvent; Start gives them a thread of their own instead, for a road used
// without gathering. Either way a pass is woken by every request, ping and
// finished download, and first reads the download plug-ins' inbox, then runs
// the manager's work.
#include <cstdint>
#include <memory>
#include <thread>

#include "platform/threads/Event.h"
#include "downloads/manager/DownloadMirrorPlugIn.h"
#include "platform/locations/FileLocation.h"

class DownloadCache;
class DownloadFolderImporter;
class DownloadPluginHandoffBridge;
class DownloadPluginManager;
class DownloadPluginOutcomeBridge;
class ExtendedCaBundleManager;
class ExtendedCaBundleSources;
class GatherOptionsManager;
class GatherState;
class HashIndexOptions;
class HTTPPlugInTable;
class HTTPRequester;
class LocalFileIndex;
class RelayDownloader;
class RelayDownloadOptions;
class RelayUpstreamDownloadRequester;
class ServiceDownloadManager;

struct RelayDownloadSettings {
  FileLocation downloadsFolder;   // holds ActiveDownloads, sha1, ActionURLs
  FileLocation stateDatabase;     // DownloadState.db
  FileLocation cacheDatabase;     // DownloadCache.db
  FileLocation whitelist;         // the deployment's download whitelist file
  std::uint64_t cacheSizeLimit = 0;
  std::int64_t cacheMinimumAge = 0;  // microseconds
  // Download plug-ins: their database (DownloadPlugins.db) and the inbox
  // their programs report into (created when missing). Both empty: no
  // plug-ins, every download is run by the relay itself.
  FileLocation pluginDatabase;
  FileLocation pluginInbox;
  // Where an earlier relay left download request files "dl_{id}" (created
  // when missing). Those and the per-action folders of the downloads folder
  // are taken into the state database by the first work passes. Empty:
  // nothing is imported.
  FileLocation requestInbox;
};

class RelayDownloads {
 public:
  // Creates or upgrades the state database (interrupted downloads become
  // NEW again), opens the cache and builds the manager and its helpers.
  RelayDownloads(const RelayDownloadSettings& settings, HTTPRequester& parentRequester, Event& stop);
  ~RelayDownloads();
  RelayDownloads(const RelayDownloads&) = delete;
  RelayDownloads& operator=(const RelayDownloads&) = delete;

  // Downloads are first looked for in the local file indexes the options
  // name (borrowed; they outlive this object).
  void UseLocalFileIndexes(const HashIndexOptions& options);
  // Downloads from servers other than the parent verify them against the
  // extended CA bundle, kept current by a thread of its own from now on.
  void UseExtendedCaBundle(GatherState& gatherState, const GatherOptionsManager& options);
  // `acceptsExpiryFrom`: who besides this machine may send expiry notices.
  void RegisterPlugIns(HTTPPlugInTable& table, DownloadMirrorPlugIn::ExpirySenderCheck acceptsExpiryFrom);
  // Queues the suspended downloads again; the passes are someone else's.
  void Prepare();
  // Prepare, then passes on a thread of their own.
  void Start();
  // Ends the own passes (when started) and stops every running download.
  // Whoever else drives the passes has stopped before.
  void Stop();
  // One work pass: the plug-ins' inbox, then the manager's work (its failure
  // is logged).
  void RunPass();
  // Signalled when something arrived that a pass should look at.
  Event& WakeEvent() { return wake_; }

  ServiceDownloadManager& Manager() { return *manager_; }
  // Null when the settings name no plug-in database.
  DownloadPluginManager* Plugins() { return plugins_.get(); }
  DownloadCache& Cache() { return *cache_; }
  const RelayDownloadOptions& Options() const { return *options_; }

 private:
  void RunPasses();

  Event& stop_;
  Event wake_;
  Event passesEnd_;
  std::unique_ptr<RelayDownloadOptions> options_;
  // Before the manager: running downloads use it until the manager's threads end.
  std::unique_ptr<LocalFileIndex> localFiles_;
  std::unique_ptr<ExtendedCaBundleSources> caSources_;
  std::unique_ptr<ExtendedCaBundleManager> caBundle_;
  std::unique_ptr<DownloadCache> cache_;
  std::unique_ptr<DownloadFolderImporter> importer_;
  std::unique_ptr<ServiceDownloadManager> manager_;
  std::unique_ptr<RelayDownloader> downloader_;
  std::unique_ptr<RelayUpstreamDownloadRequester> upstream_;
  std::unique_ptr<DownloadPluginOutcomeBridge> pluginOutcomes_;
  std::unique_ptr<DownloadPluginManager> plugins_;
  std::unique_ptr<DownloadPluginHandoffBridge> pluginHandoff_;
  std::thread passes_;
  bool prepared_ = false;
};

struct RelayObjects;

// The process's download road once the relay objects are built; null before.
RelayDownloads* CurrentRelayDownloads();
void SetCurrentRelayDownloads(RelayDownloads* downloads);
// Within BuildRelayObjects, after the parent requester: the download road
// over the document root's "vxmirror/downloads" folder, its databases and
// whitelist in the mirror folder's "config".
void BuildRelayDownloads(RelayObjects& objects);
class TaskScheduler;
// "LowFrequencyTasks" (VLTRelay/LowFrequencyTasks/IntervalHour, 24 h, first
// run StartsInMinutes, at least 5, after start): sets the manager's cut-off
// for downloads untouched longer than VLTRelay/Downloads/OlderThanInDays (60;
// 0: never).
void ScheduleLowFrequencyTasks(TaskScheduler& scheduler, ServiceDownloadManager& manager);
