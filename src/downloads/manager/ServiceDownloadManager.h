#pragma once
// ServiceDownloadManager: the relay's one queue of requested downloads.
// Requests arrive from plug-ins, pings and the upstream requester on their
// own threads and are only recorded under the lock; every decision is taken
// by the work pass (DoWork) that the gather thread runs once per loop: which
// requests go to the parent, which are queued, retried and started (within
// the job limit, one download per file at a time), and what each finished
// download means for the state database and the cache.
//
//   ServiceDownloadManager manager(options, cache, stopEvent);
//   manager.SetDownloader(downloader); manager.SetUpstreamRequester(requester);
//   manager.RequeueSuspendedDownloads();
//   while (running) { manager.DoWork(); wait(); }
//   manager.StopAllDownloads();
//
// Download plug-ins, the folder importer and the download pings to clients
// and child relays are reached through optional hooks; without one the
// manager runs every download itself, imports nothing and pings nobody.
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "crypto/digests/HashValue.h"
#include "downloads/cache/DownloadRequestFile.h"
#include "downloads/cache/DownloadState.h"
#include "downloads/manager/Downloader.h"
#include "downloads/upstream/DownloadPings.h"
#include "downloads/upstream/DownloadRequestPlugIn.h"
#include "downloads/upstream/DownloadWhitelist.h"
#include "downloads/upstream/VerifyAndMoveToCache.h"
#include "platform/threads/Locks.h"
#include "platform/threads/ThreadList.h"

class DownloadCache;
class DownloadFolderImporter;
class DownloadOptions;
class Event;

// Download plug-ins by URL scheme (run as child processes).
class DownloadPluginHandoff {
 public:
  virtual ~DownloadPluginHandoff() = default;
  virtual bool HasPluginForURL(UStringRef<UTF8> url) = 0;
  virtual void AddDownloadToBatch(const DownloadRequestTarget& target, const FileLocation& progressFile) = 0;
  virtual void StartPluginsForBatch() = 0;
  // Running plug-ins are stopped; each of their downloads is posted as suspended.
  virtual void StopAllPlugins() = 0;
};

// Where download pings go: the notification queue towards clients and
// child relays.
class DownloadPingSender {
 public:
  virtual ~DownloadPingSender() = default;
  virtual void QueueActionDownloadPing(std::uint32_t actionID) = 0;
  virtual void QueueDynamicDownloadPing(const OpenSSLHashValue& hash) = 0;
};

class ServiceDownloadManager : public DownloadManagerLink,
                               public DownloadRequestHandoff,
                               public DownloadPingHandoff {
 public:
  ServiceDownloadManager(const DownloadOptions& options, DownloadCache& cache, Event& stop);
  ~ServiceDownloadManager() override;
  ServiceDownloadManager(const ServiceDownloadManager&) = delete;
  ServiceDownloadManager& operator=(const ServiceDownloadManager&) = delete;

  // Wiring, before the first work pass.
  void SetDownloader(Downloader& downloader) { downloader_ = &downloader; }
  void SetUpstreamRequester(UpstreamDownloadRequester& requester) { upstream_ = &requester; }
  void SetPluginHandoff(DownloadPluginHandoff* plugins) { plugins_ = plugins; }
  void SetFolderImporter(DownloadFolderImporter* importer) { importer_ = importer; }
  void SetPingSender(DownloadPingSender* pings) { pings_ = pings; }
  // Signalled whenever something arrives that a work pass should look at
  // (a request, a ping, an outcome), so the pass need not wait for its turn.
  void SetWakeEvent(Event* wake) { wake_ = wake; }
  // The ActiveDownloads limit in bytes (0: none), the bytes held now, and
  // whether downloads of expired actions are suspended.
  void SetActiveDownloads(std::uint64_t limit, std::uint64_t inUse);
  void SetSuspendExpired(bool suspend);
  // Records older than this (microseconds) are deleted by the next pass.
  void SetObsoleteCutoff(std::int64_t cutoff);

  // ---- from other threads ----
  void QueueDownloadRequests(DownloadRequestTargetList& targets, std::uint32_t flag) override;
  void AddRequestedTargets(DownloadRequestTargetList& targets) override { AddUpstreamRequests(targets); }
  void AddUpstreamRequests(const DownloadRequestTargetList& targets);
  void RetryDownloads(DownloadRequestTargetList& targets, std::uint32_t flag) override;
  std::uint64_t ActiveDownloadsSizeLimit() const override;
  // An expiry notice for one of an action's targets. The parent hears of
  // the action once, with its URL-request target; the action's other
  // targets expire here only.
  void HandleExpiryNotification(const DownloadRequestTarget& target);
  void RequestReset(Event& done);

  void DownloadSucceeded(const DownloadRequestTarget& target, const std::optional<OpenSSLHashValue>& digest) override;
  void DownloadFailed(const DownloadRequestTarget& target, const DownloadError& error) override;
  void DownloadSuspended(const DownloadRequestTarget& target) override;
  void SuspendForExpiration(const DownloadRequestTarget& target, const FileLocation& progressFile) override;
  std::uint64_t ActiveDownloadsLimit() override;
  bool TryReserveActiveDownloads(std::uint64_t bytes, std::uint64_t& inUse) override;
  std::uint64_t AdjustActiveDownloads(std::int64_t delta) override;
  void SetDownloadFailed(const DownloadRequestTarget& target, const DownloadError& error) override;
  bool IsURLWhitelisted(UStringRef<UTF8> url) override;

  // ---- the work pass (gather thread) ----
  void DoWork();
  bool IsStopping();
  void RequeueSuspendedDownloads();
  void StopAllDownloads();

  // Steps of the pass, public for the tests that drive them one by one.
  void ProcessResetRequests();
  void DeleteObsoleteDownloads();
  void SubmitUpstreamRequests();
  void ProcessPendingRequests();
  void QueueRetries();
  void StartQueuedDownloads();
  void ProcessCompletedDownloads();
  void PrunePingTimes();
  void ReloadWhitelist();

  // For the tests and the status pages.
  std::uint32_t DownloadsInProgress() const;
  std::uint64_t ActiveDownloadsInUse() const;
  std::size_t QueueLength() const;
  ThreadList& Threads() { return threads_; }
  ThreadInterruptor& Interruptor() { return interruptor_; }
  DownloadState& State() { return state_; }

 private:
  void RetryTargets(const DownloadRequestTargetList& targets, std::uint32_t flag);
  bool NeedsUpstreamRequest(const DownloadRequestTarget& target);
  void QueueDownload(const DownloadRequestTarget& target, std::uint32_t flag);
  bool ShouldQueue(const DownloadRequestTarget& target, std::uint32_t flag,
                   const std::optional<DownloadStateRecord>& record);
  bool IsRetryDue(std::int64_t time);
  bool IsSameFileInProgress(const DownloadRequestTarget& target);
  void StartDownload(const DownloadRequestTarget& target, bool withoutPlugin);
  void ResetAll();
  void ProcessSuccessfulDownload(const DownloadRequestTarget& target, const std::optional<OpenSSLHashValue>& digest,
                                 const FileLocation& progressFile);
  void ResubmitRequests(const DownloadRequestFileContents& list);
  bool IsReadyToQueue(const DownloadRequestTarget& target);
  void HandlePluginDownloadFailure(const DownloadRequestTarget& target, const DownloadError& error);
  bool ExpireDownload(const DownloadRequestTarget& target);
  // EXPIRED when the record allows it; false when it stays as it is.
  bool ExpireRecord(const DownloadRequestTarget& target);
  void RemoveTargetFromQueues(const DownloadRequestTarget& target);
  void RemoveActionFromQueues(std::uint32_t actionID);
  void BroadcastDownloadPing(const DownloadRequestTarget& target);
  bool IsPingStale(std::int64_t time);
  bool IsCountedInActiveDownloads(const DownloadRequestTarget& target);
  void AddInProgress(const DownloadRequestTarget& target);
  void RemoveInProgress(const DownloadRequestTarget& target);
  bool HasPlugin(const DownloadRequestTarget& target);
  bool IsPluginURLWhitelisted(const CopiedUString<UTF8>& url);
  void Wake();

  const DownloadOptions& options_;
  Event& stop_;
  UpstreamDownloadRequester* upstream_ = nullptr;
  Downloader* downloader_ = nullptr;
  DownloadPluginHandoff* plugins_ = nullptr;
  DownloadFolderImporter* importer_ = nullptr;
  DownloadPingSender* pings_ = nullptr;
  Event* wake_ = nullptr;
  std::uint32_t inProgress_ = 0;
  ThreadInterruptor interruptor_;
  ThreadList threads_;
  // Read by download threads through IsURLWhitelisted, reloaded by the pass.
  RecursiveLock whitelistLock_;
  DownloadWhitelistFile whitelist_;
  DownloadState state_;
  DownloadCache& cache_;

  mutable RecursiveLock lock_;
  std::list<DownloadRequestTarget> queue_;
  std::set<std::string> urlsInProgress_;
  std::set<std::string> digestsInProgress_;
  std::set<DownloadRequestTarget> pluginDownloads_;
  std::map<DownloadRequestTarget, DownloadError> pluginFailures_;
  std::map<std::uint32_t, std::int64_t> actionPings_;
  std::map<std::string, std::int64_t> dynamicPings_;
  std::optional<std::int64_t> obsoleteCutoff_;
  std::vector<Event*> resetRequests_;
  std::set<DownloadRequestTarget> upstreamRequests_;
  std::set<std::pair<DownloadRequestTarget, std::uint32_t>> pendingRequests_;
  std::vector<CompletedDownload> completed_;
  std::uint64_t activeInUse_ = 0;
  std::uint64_t activeLimit_ = 0;
  bool suspendExpired_ = false;
};
