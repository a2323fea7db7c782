#include "downloads/manager/ServiceDownloadManager.h"

#include <algorithm>
#include <string>

#include "crypto/setup/CurrentTime.h"
#include "downloads/cache/DownloadCache.h"
#include "downloads/cache/DownloadRequestFile.h"
#include "downloads/manager/DownloadOptions.h"
#include "downloads/upstream/DownloadFolderImporter.h"
#include "downloads/upstream/TargetAvailability.h"
#include "foundation/errors/LogSeam.h"
#include "platform/threads/Event.h"
#include "platform/files/FileOperations.h"
#include "platform/files/FileRetry.h"
#include "platform/files/FileStats.h"

namespace {

constexpr std::int64_t PingInterval = 599'999'999;

std::string DigestKey(const OpenSSLHashValue& hash) {
  return std::string(reinterpret_cast<const char*>(hash.Bytes()), static_cast<std::size_t>(hash.Length()));
}

std::string URLKey(const DownloadRequestTarget& target) {
  return target.URL() ? std::string(AsStringView(target.URL()->Ref())) : std::string();
}

void RemoveQuietly(const FileLocation& location) {
  try {
    ForceNonexistence(location);
  } catch (...) {
  }
}

std::string Message(const char* prefix) {
  return std::string(prefix) + std::string(AsStringView(CurrentExceptionMessage().Ref()));
}

}  // namespace

// ---- the stop flag ----

void ThreadInterruptor::Check() {
  if (StopRequested()) throw StopRequest();
}
void ThreadInterruptor::RequestStop() {
  RecursiveLockGuard hold(lock_);
  stop_ = true;
}
void ThreadInterruptor::ClearStop() {
  RecursiveLockGuard hold(lock_);
  stop_ = false;
}
bool ThreadInterruptor::StopRequested() const {
  RecursiveLockGuard hold(lock_);
  return stop_;
}

// ---- construction ----

ServiceDownloadManager::ServiceDownloadManager(const DownloadOptions& options, DownloadCache& cache, Event& stop)
    : options_(options), stop_(stop), state_(options), cache_(cache) {
  ReloadWhitelist();
  const FileLocation actionURLs = options_.GetActionURLsDirectory();
  if (Exists(actionURLs)) DeleteRecursive(actionURLs);
}

ServiceDownloadManager::~ServiceDownloadManager() {
  // Threads use this object: none may outlive it.
  interruptor_.RequestStop();
  try {
    threads_.JoinAll();
  } catch (...) {
  }
}

void ServiceDownloadManager::SetActiveDownloads(std::uint64_t limit, std::uint64_t inUse) {
  RecursiveLockGuard hold(lock_);
  activeLimit_ = limit;
  activeInUse_ = inUse;
}

void ServiceDownloadManager::SetSuspendExpired(bool suspend) {
  RecursiveLockGuard hold(lock_);
  suspendExpired_ = suspend;
}

void ServiceDownloadManager::SetObsoleteCutoff(std::int64_t cutoff) {
  RecursiveLockGuard hold(lock_);
  obsoleteCutoff_ = cutoff;
}

// ---- intake ----

void ServiceDownloadManager::QueueDownloadRequests(DownloadRequestTargetList& targets, std::uint32_t flag) {
  RecursiveLockGuard hold(lock_);
  for (const DownloadRequestTarget& target : targets) pendingRequests_.emplace(target, flag);
  Wake();
}

void ServiceDownloadManager::AddUpstreamRequests(const DownloadRequestTargetList& targets) {
  RecursiveLockGuard hold(lock_);
  for (const DownloadRequestTarget& target : targets) upstreamRequests_.insert(target);
  Wake();
}

void ServiceDownloadManager::RetryDownloads(DownloadRequestTargetList& targets, std::uint32_t flag) {
  RetryTargets(targets, flag);
}

std::uint64_t ServiceDownloadManager::ActiveDownloadsSizeLimit() const {
  RecursiveLockGuard hold(lock_);
  return activeLimit_;
}

void ServiceDownloadManager::RequestReset(Event& done) {
  {
    RecursiveLockGuard hold(lock_);
    resetRequests_.push_back(&done);
  }
  Wake();
}

void ServiceDownloadManager::Wake() {
  if (wake_) wake_->Signal();
}

void ServiceDownloadManager::DownloadSucceeded(const DownloadRequestTarget& target,
                                               const std::optional<OpenSSLHashValue>& digest) {
  RecursiveLockGuard hold(lock_);
  completed_.emplace_back(target, CompletedDownload::Succeeded, digest, std::nullopt);
  Wake();
}

void ServiceDownloadManager::DownloadFailed(const DownloadRequestTarget& target, const DownloadError& error) {
  RecursiveLockGuard hold(lock_);
  completed_.emplace_back(target, CompletedDownload::Failed, std::nullopt, error);
  Wake();
}

void ServiceDownloadManager::DownloadSuspended(const DownloadRequestTarget& target) {
  RecursiveLockGuard hold(lock_);
  completed_.emplace_back(target, CompletedDownload::Interrupted, std::nullopt, std::nullopt);
  Wake();
}

std::uint64_t ServiceDownloadManager::ActiveDownloadsLimit() { return ActiveDownloadsSizeLimit(); }

bool ServiceDownloadManager::TryReserveActiveDownloads(std::uint64_t bytes, std::uint64_t& inUse) {
  RecursiveLockGuard hold(lock_);
  inUse = activeInUse_;
  // Written so that a huge size cannot wrap around and fit.
  if (activeLimit_ != 0 && (bytes > activeLimit_ || activeInUse_ > activeLimit_ - bytes)) return false;
  activeInUse_ += bytes;
  return true;
}

std::uint64_t ServiceDownloadManager::AdjustActiveDownloads(std::int64_t delta) {
  RecursiveLockGuard hold(lock_);
  if (delta < 0) {
    const std::uint64_t drop = static_cast<std::uint64_t>(-(delta + 1)) + 1;
    activeInUse_ = drop > activeInUse_ ? 0 : activeInUse_ - drop;
  } else {
    activeInUse_ += static_cast<std::uint64_t>(delta);
  }
  return activeInUse_;
}

void ServiceDownloadManager::SetDownloadFailed(const DownloadRequestTarget& target, const DownloadError& error) {
  state_.SetFailed(target, error);
}

bool ServiceDownloadManager::IsURLWhitelisted(UStringRef<UTF8> url) {
  // Only the form that is fetched is judged: a URL that normalises to
  // another text would be matched as one URL and fetched as another.
  const std::optional<std::string> normal = NormalizeDownloadURL(AsStringView(url));
  if (!normal || *normal != AsStringView(url)) return false;
  RecursiveLockGuard hold(whitelistLock_);
  return whitelist_.List().Matches(url);
}

bool ServiceDownloadManager::IsPluginURLWhitelisted(const CopiedUString<UTF8>& url) {
  // A plug-in's scheme has no normal form known here: its text is judged as
  // it is handed over, and a text with a space or control character, which
  // the plug-in might read differently, is refused.
  for (const std::uint8_t* p = url.Ref().Begin(); p != url.Ref().End(); ++p)
    if (*p <= 0x20 || *p == 0x7f) return false;
  RecursiveLockGuard hold(whitelistLock_);
  return whitelist_.List().Matches(url.Ref());
}

std::uint32_t ServiceDownloadManager::DownloadsInProgress() const {
  RecursiveLockGuard hold(lock_);
  return inProgress_;
}

std::uint64_t ServiceDownloadManager::ActiveDownloadsInUse() const {
  RecursiveLockGuard hold(lock_);
  return activeInUse_;
}

std::size_t ServiceDownloadManager::QueueLength() const {
  RecursiveLockGuard hold(lock_);
  return queue_.size();
}

// ---- the work pass ----

bool ServiceDownloadManager::IsStopping() {
  if (!stop_.Wait(0)) return false;
  interruptor_.RequestStop();
  return true;
}

void ServiceDownloadManager::DoWork() {
  if (IsStopping()) return;
  ProcessResetRequests();
  if (IsStopping()) return;
  DeleteObsoleteDownloads();
  if (IsStopping()) return;
  SubmitUpstreamRequests();
  if (IsStopping()) return;
  ProcessPendingRequests();
  if (IsStopping()) return;
  QueueRetries();
  if (IsStopping()) return;
  StartQueuedDownloads();
  if (IsStopping()) return;
  ProcessCompletedDownloads();
  if (IsStopping()) return;
  PrunePingTimes();
  if (IsStopping()) return;
  if (importer_) importer_->Run();
  if (IsStopping()) return;
  ReloadWhitelist();
}

void ServiceDownloadManager::SubmitUpstreamRequests() {
  std::set<DownloadRequestTarget> taken;
  {
    RecursiveLockGuard hold(lock_);
    taken.swap(upstreamRequests_);
  }
  DownloadRequestTargetList collected;
  std::vector<DownloadRequestTarget> putBack;
  bool stopping = false;
  for (const DownloadRequestTarget& target : taken) {
    if (IsStopping()) {
      stopping = true;
      break;
    }
    // One target's database trouble (a full disk, a locked file) costs that
    // target alone, and only until a later pass: it goes back to the
    // upstream requests instead of being lost with every target after it.
    try {
      // Files of a plug-in's scheme are fetched here, not asked of the parent.
      if (HasPlugin(target)) {
        QueueDownload(target, 0);
      } else if (NeedsUpstreamRequest(target)) {
        state_.SetRequestSubmitted(target);
        collected.push_back(target);
      }
    } catch (...) {
      LogLine("critical", Message("Error submitting download request: "));
      putBack.push_back(target);
    }
  }
  if (!putBack.empty()) {
    RecursiveLockGuard hold(lock_);
    upstreamRequests_.insert(putBack.begin(), putBack.end());
  }
  if (!stopping && !collected.empty() && upstream_) upstream_->RequestDownloads(collected, threads_, interruptor_);
}

bool ServiceDownloadManager::NeedsUpstreamRequest(const DownloadRequestTarget& target) {
  const std::optional<DownloadStateRecord> record = state_.GetState(target);
  if (!record) return true;
  switch (record->status) {
    case DownloadStatusValue::NEW:
    case DownloadStatusValue::COMPLETED:
      return true;
    case DownloadStatusValue::REQUEST_SUBMITTED:
    case DownloadStatusValue::FAILED:
      return IsRetryDue(record->time);
    default:
      return false;
  }
}

void ServiceDownloadManager::ProcessPendingRequests() {
  std::set<std::pair<DownloadRequestTarget, std::uint32_t>> taken;
  {
    RecursiveLockGuard hold(lock_);
    taken.swap(pendingRequests_);
  }
  for (const auto& [target, flag] : taken) {
    if (IsStopping()) return;
    // One target's database trouble costs that target alone.
    try {
      state_.ResetRetryCount(target);
      QueueDownload(target, flag);
    } catch (...) {
      LogLine("critical", Message("Error queueing download request: "));
    }
  }
}

void ServiceDownloadManager::QueueRetries() { RetryTargets(state_.GetDownloadsDueForRetry(), 0); }

void ServiceDownloadManager::RetryTargets(const DownloadRequestTargetList& targets, std::uint32_t flag) {
  for (const DownloadRequestTarget& target : targets) {
    if (IsStopping()) return;
    try {
      state_.IncrementRetryCount(target);
      QueueDownload(target, flag);
    } catch (...) {
      LogLine("critical", Message("Error queueing download retry: "));
    }
  }
}

void ServiceDownloadManager::QueueDownload(const DownloadRequestTarget& target, std::uint32_t flag) {
  const std::optional<DownloadStateRecord> record = state_.GetState(target);
  if (!ShouldQueue(target, flag, record)) return;
  std::string line = "Queueing download";
  if (record && record->retryCount != 0) line += " (retry #" + std::to_string(record->retryCount) + ")";
  LogLine("debug", line + ": {" + DownloadRequestTargetLogText(target) + "}");
  state_.SetQueued(target);
  RecursiveLockGuard hold(lock_);
  queue_.push_back(target);
}

bool ServiceDownloadManager::ShouldQueue(const DownloadRequestTarget& target, std::uint32_t flag,
                                         const std::optional<DownloadStateRecord>& record) {
  if (!record) return true;
  switch (record->status) {
    case DownloadStatusValue::NEW:
    case DownloadStatusValue::REQUEST_SUBMITTED:
    case DownloadStatusValue::SUSPENDED:
      return true;
    case DownloadStatusValue::FAILED:
      return flag == 1 || IsRetryDue(record->time);
    case DownloadStatusValue::COMPLETED:
      return !target.IsURLRequest();
    default:
      // DOWNLOADING and QUEUED are under way; an EXPIRED download is
      // wanted no more and no change leads away from it.
      return false;
  }
}

bool ServiceDownloadManager::IsRetryDue(std::int64_t time) {
  const std::int64_t now = CurrentLocalTimePoint();
  return now < time || now - time >= options_.GetRetryInterval();
}

void ServiceDownloadManager::StartQueuedDownloads() {
  const std::uint32_t limit = options_.GetMaxDownloadJobs();
  std::list<DownloadRequestTarget> taken;
  {
    RecursiveLockGuard hold(lock_);
    if (inProgress_ >= limit) return;
    taken.swap(queue_);
  }
  for (const DownloadRequestTarget& target : taken) {
    if (IsStopping()) return;
    bool start = false;
    {
      RecursiveLockGuard hold(lock_);
      start = inProgress_ < limit && !IsSameFileInProgress(target) && !interruptor_.StopRequested();
    }
    if (start) {
      StartDownload(target, false);
    } else {
      RecursiveLockGuard hold(lock_);
      queue_.push_back(target);
    }
  }
  if (plugins_) plugins_->StartPluginsForBatch();
}

bool ServiceDownloadManager::IsSameFileInProgress(const DownloadRequestTarget& target) {
  if (target.IsURLRequest()) return false;
  if (target.URL() && urlsInProgress_.count(URLKey(target))) return true;
  for (const OpenSSLHashValue& hash : target.Hashes())
    if (!hash.IsEmpty() && digestsInProgress_.count(DigestKey(hash))) return true;
  return false;
}

void ServiceDownloadManager::AddInProgress(const DownloadRequestTarget& target) {
  if (target.IsURLRequest()) return;
  RecursiveLockGuard hold(lock_);
  if (target.URL()) urlsInProgress_.insert(URLKey(target));
  for (const OpenSSLHashValue& hash : target.Hashes())
    if (!hash.IsEmpty()) digestsInProgress_.insert(DigestKey(hash));
}

void ServiceDownloadManager::RemoveInProgress(const DownloadRequestTarget& target) {
  if (target.IsURLRequest()) return;
  RecursiveLockGuard hold(lock_);
  if (target.URL()) urlsInProgress_.erase(URLKey(target));
  for (const OpenSSLHashValue& hash : target.Hashes())
    if (!hash.IsEmpty()) digestsInProgress_.erase(DigestKey(hash));
}

bool ServiceDownloadManager::HasPlugin(const DownloadRequestTarget& target) {
  return plugins_ && target.URL() && plugins_->HasPluginForURL(target.URL()->Ref());
}

void ServiceDownloadManager::StartDownload(const DownloadRequestTarget& target, bool withoutPlugin) {
  LogLine("debug", "Starting download: {" + DownloadRequestTargetLogText(target) + "}");
  try {
    ForceDirectoryExistence(options_.GetCacheDirectory());
    if (IsTargetAvailable(target, state_, cache_)) {
      LogLine("debug", "Download is already cached on disk.");
      state_.SetCompleted(target);
      BroadcastDownloadPing(target);
      return;
    }
    const FileLocation progress = options_.GetProgressFileLocation(target);
    bool suspendExpired = false;
    {
      RecursiveLockGuard hold(lock_);
      suspendExpired = suspendExpired_;
    }
    if (suspendExpired && !target.IsURLRequest() && !Exists(progress)) {
      const FileLocation candidate = state_.FindExpiredProgressFile(target);
      if (!candidate.IsEmpty() && FileLocation::Compare(candidate, progress) != 0) {
        try {
          ForceMoveFileWithRetry(candidate, progress, FileRetryLog());
          LogLine("debug", "Using progress file {" + std::string(AsStringView(progress.ToText().Ref())) + "} from {" +
                std::string(AsStringView(candidate.ToText().Ref())) + "} for {" + DownloadRequestTargetLogText(target) + "}");
        } catch (...) {
          LogLine("debug", "Error trying to use the existing expired download progress file {" +
                std::string(AsStringView(candidate.ToText().Ref())) + "} for {" + DownloadRequestTargetLogText(target) +
                "}: " + std::string(AsStringView(CurrentExceptionMessage().Ref())));
        }
      }
    }
    cache_.RemoveFile(progress);
    if (withoutPlugin || target.IsURLRequest() || !HasPlugin(target)) {
      if (!downloader_) throw ExceptionPL(MakeRef("No downloader"));
      downloader_->StartDownload(target, progress, threads_, interruptor_);
    } else {
      // A plug-in fetches from outside like the downloader does: the
      // whitelist is asked before the download joins the batch.
      if (!IsPluginURLWhitelisted(*target.URL())) {
        LogLine("debug", "Download {" + DownloadRequestTargetLogText(target) +
                             "} refused: its URL matches no entry of the download whitelist");
        state_.SetFailed(target, DownloadError(DownloadError::DownloadWhitelistFailure,
                                               MakeRef("Download {" + DownloadRequestTargetLogText(target) +
                                                       "} refused: its URL matches no entry of the download whitelist")));
        return;
      }
      plugins_->AddDownloadToBatch(target, progress);
      RecursiveLockGuard hold(lock_);
      pluginDownloads_.insert(target);
    }
    {
      RecursiveLockGuard hold(lock_);
      ++inProgress_;
    }
    AddInProgress(target);
    state_.SetDownloading(target);
  } catch (...) {
    try {
      state_.SetFailed(target, DownloadError(DownloadError::Generic, MakeRef(Message("Error starting download: "))));
    } catch (...) {
      LogLine("critical", Message("Error starting download: "));
    }
  }
}

void ServiceDownloadManager::RequeueSuspendedDownloads() {
  for (const DownloadRequestTarget& target : state_.GetSuspendedDownloads()) {
    try {
      QueueDownload(target, 1);
    } catch (...) {
      LogLine("critical", Message("Error queueing suspended download: "));
    }
  }
  interruptor_.ClearStop();
}

void ServiceDownloadManager::StopAllDownloads() {
  interruptor_.RequestStop();
  threads_.JoinAll();
  if (plugins_) plugins_->StopAllPlugins();
  ProcessCompletedDownloads();
  std::list<DownloadRequestTarget> queued;
  {
    RecursiveLockGuard hold(lock_);
    queued = queue_;
  }
  for (const DownloadRequestTarget& target : queued) {
    try {
      state_.SetSuspended(target);
    } catch (...) {
      LogLine("critical", Message("Error suspending queued download: "));
    }
  }
}

void ServiceDownloadManager::ProcessResetRequests() {
  std::vector<Event*> taken;
  {
    RecursiveLockGuard hold(lock_);
    taken.swap(resetRequests_);
  }
  if (taken.empty()) return;
  StopAllDownloads();
  ResetAll();
  RequeueSuspendedDownloads();
  for (Event* event : taken) event->Signal();
}

void ServiceDownloadManager::ResetAll() {
  RecursiveLockGuard hold(lock_);
  inProgress_ = 0;
  state_.DeleteAll();
  queue_.clear();
  urlsInProgress_.clear();
  digestsInProgress_.clear();
  upstreamRequests_.clear();
  pendingRequests_.clear();
  completed_.clear();
  activeInUse_ = 0;
  // Everything inside the folder goes; the folder stays.
  const FileLocation active = options_.GetActiveDownloadsDirectory();
  DeleteRecursive(active);
  ForceDirectoryExistence(active);
}

void ServiceDownloadManager::ReloadWhitelist() {
  RecursiveLockGuard hold(whitelistLock_);
  whitelist_.Reload(options_.GetWhitelistLocation());
}

// ---- outcomes ----

void ServiceDownloadManager::ProcessCompletedDownloads() {
  std::vector<CompletedDownload> taken;
  {
    RecursiveLockGuard hold(lock_);
    taken.swap(completed_);
  }
  std::uint32_t expiredNotInProgress = 0;
  for (const CompletedDownload& done : taken) {
    const DownloadRequestTarget& target = done.target;
    std::optional<DownloadStateRecord> record;
    bool known = true;
    try {
      record = state_.GetState(target);
    } catch (...) {
      known = false;
      LogLine("critical", Message("Error processing completed download: "));
    }
    if (done.outcome != CompletedDownload::Expired) RemoveInProgress(target);
    FileLocation progress;
    try {
      progress = options_.GetProgressFileLocation(target);
    } catch (...) {
    }
    if (record) {
      try {
        switch (done.outcome) {
          case CompletedDownload::Succeeded:
            ProcessSuccessfulDownload(target, done.digest, progress);
            break;
          case CompletedDownload::Failed:
            HandlePluginDownloadFailure(target, done.error ? *done.error : DownloadError());
            break;
          case CompletedDownload::Interrupted:
            state_.SetSuspended(target);
            break;
          case CompletedDownload::Expired:
            if (!ExpireDownload(target)) ++expiredNotInProgress;
            break;
        }
      } catch (...) {
        const std::string text = Message("Error processing completed download: ");
        // A record that allows no change (an expired one) keeps its status;
        // the other outcomes of this pass are processed all the same.
        try {
          state_.SetFailed(target, DownloadError(DownloadError::Generic, MakeRef(text)));
        } catch (...) {
          LogLine("critical", text);
        }
      }
    } else if (known && !progress.IsEmpty()) {
      RemoveQuietly(progress);
    }
    RecursiveLockGuard hold(lock_);
    pluginDownloads_.erase(target);
    if (!record || done.outcome != CompletedDownload::Failed) pluginFailures_.erase(target);
  }
  RecursiveLockGuard hold(lock_);
  if (static_cast<std::uint64_t>(inProgress_) + expiredNotInProgress < taken.size()) {
    ThrowRequirementFailure("c/ServiceDownloadManager", 607,
                            "m_numInProgress + expiredNotInProgress >= completedDownloads.size()");
  }
  inProgress_ = static_cast<std::uint32_t>(inProgress_ + expiredNotInProgress - taken.size());
}

void ServiceDownloadManager::ProcessSuccessfulDownload(const DownloadRequestTarget& target,
                                                       const std::optional<OpenSSLHashValue>& digest,
                                                       const FileLocation& progressFile) {
  LogLine("debug", "Processing successful download: {" + DownloadRequestTargetLogText(target) + "}");
  if (target.IsURLRequest()) {
    ResubmitRequests(ReadDownloadRequestFile(progressFile));
  } else {
    VerifyAndMoveToCache(target, progressFile, state_, cache_, digest);
    if (IsCountedInActiveDownloads(target)) {
      std::optional<std::uint64_t> release;
      if (target.Size()) {
        release = target.Size();
        if (target.IsIndexed()) {
          if (auto stored = state_.GetIndexedSize(*target.ActionID(), *target.DownloadIndex())) release = stored;
        }
      } else if (target.IsIndexed() && options_.GetCheckInternetFlag() && target.RetrievedSize()) {
        release = target.RetrievedSize();
      }
      if (release) {
        const std::uint64_t inUse = AdjustActiveDownloads(-static_cast<std::int64_t>(*release));
        LogLine("debug", std::string(target.IsIndexed() ? "Indexed download {" : "Dynamic download {") + DownloadRequestTargetLogText(target) +
              "} completed, current ActiveDownloads size " + std::to_string(inUse));
      }
    }
    state_.SetCompleted(target);
  }
  RemoveQuietly(progressFile);
  BroadcastDownloadPing(target);
}

void ServiceDownloadManager::ResubmitRequests(const DownloadRequestFileContents& list) {
  RemoveActionFromQueues(list.actionID);
  const DownloadRequestTarget urlRequest(list.actionID);
  if (!list.flag) {
    // The parent has no list for the action: the request ends as failed and
    // is asked again after its retry time, instead of staying DOWNLOADING
    // with nothing running.
    state_.SetFailed(urlRequest, DownloadError(DownloadError::Generic,
                                               MakeRef("The parent has no download list for the action")));
    return;
  }
  state_.ReplaceIndexedDownloads(list.actionID, list.downloads);
  state_.SetCompleted(urlRequest);
  bool someNotReady = false;
  for (const DownloadRequestTarget& target : list.downloads) {
    if (IsReadyToQueue(target)) {
      QueueDownload(target, 0);
    } else {
      LogLine("debug", "Submitting the Indexed request {" + DownloadRequestTargetLogText(target) + "} again, missing hash and size values");
      state_.SetRequestSubmitted(target);
      someNotReady = true;
    }
  }
  if (someNotReady) {
    LogLine("debug", "Submitting the Url request {" + DownloadRequestTargetLogText(urlRequest) +
          "} again,  missing hash and size values for some Indexed downloads");
    state_.SetRequestSubmitted(urlRequest);
  }
}

bool ServiceDownloadManager::IsReadyToQueue(const DownloadRequestTarget& target) {
  return HasPlugin(target) || (target.HasHash() && target.Size()) || options_.GetCheckInternetFlag() ||
         ActiveDownloadsSizeLimit() == 0;
}

void ServiceDownloadManager::HandlePluginDownloadFailure(const DownloadRequestTarget& target,
                                                         const DownloadError& error) {
  bool plugin = false;
  {
    RecursiveLockGuard hold(lock_);
    plugin = pluginDownloads_.count(target) != 0;
  }
  if (!plugin || IsStopping()) {
    DownloadError final = error;
    {
      RecursiveLockGuard hold(lock_);
      auto found = pluginFailures_.find(target);
      if (found != pluginFailures_.end()) {
        final = found->second;
        pluginFailures_.erase(found);
      }
    }
    state_.SetFailed(target, final);
    return;
  }
  LogLine("debug", "Plugin download failed: " + DownloadRequestTargetLogText(target) + "\r\nReason: " +
        std::string(AsStringView(error.Message())) + "\r\nAttempting download without plugin");
  {
    RecursiveLockGuard hold(lock_);
    pluginFailures_.insert_or_assign(target, error);
    pluginDownloads_.erase(target);
  }
  StartDownload(target, true);
}

void ServiceDownloadManager::HandleExpiryNotification(const DownloadRequestTarget& target) {
  LogLine("debug", "Received expiry notification for {" + DownloadRequestTargetLogText(target) + "}");
  if (target.IsURLRequest()) {
    bool suspend = false;
    {
      RecursiveLockGuard hold(lock_);
      suspend = suspendExpired_;
    }
    if (suspend) ExpireRecord(target);
    if (downloader_) downloader_->NotifyExpiredActionToParent(target);
    return;
  }
  RecursiveLockGuard hold(lock_);
  completed_.emplace_back(target, CompletedDownload::Expired, std::nullopt, std::nullopt);
}

bool ServiceDownloadManager::ExpireDownload(const DownloadRequestTarget& target) {
  {
    RecursiveLockGuard hold(lock_);
    if (suspendExpired_) {
      const std::optional<DownloadStateRecord> record = state_.GetState(target);
      if (record && record->status == DownloadStatusValue::DOWNLOADING) {
        LogLine("debug", "Suspending download for expiration: {" + DownloadRequestTargetLogText(target) + "}");
        state_.SetExpired(target);
        if (downloader_) downloader_->SuspendDownload(target);
        return true;
      }
      RemoveTargetFromQueues(target);
      if (ExpireRecord(target)) LogLine("debug", "Download set as expired: {" + DownloadRequestTargetLogText(target) + "}");
    }
  }
  // The notice upward names only the action, and the action's URL-request
  // target sent it when the expiry arrived (HandleExpiryNotification).
  return false;
}

bool ServiceDownloadManager::ExpireRecord(const DownloadRequestTarget& target) {
  // A finished download (its file is in the cache) or one already expired
  // keeps its record: no change leads from there to EXPIRED.
  const std::optional<DownloadStateRecord> record = state_.GetState(target);
  if (record && !DownloadState::IsTransitionAllowed(record->status, DownloadStatusValue::EXPIRED)) return false;
  state_.SetExpired(target);
  return true;
}

void ServiceDownloadManager::SuspendForExpiration(const DownloadRequestTarget& target,
                                                  const FileLocation& progressFile) {
  RecursiveLockGuard hold(lock_);
  RemoveTargetFromQueues(target);
  // The expiry record that asked for the suspension ends the started
  // download in the count; the thread posts nothing else.
  RemoveInProgress(target);
  try {
    if (Exists(progressFile)) cache_.AddExpiredProgressFile(progressFile, stop_);
  } catch (...) {
    LogLine("critical", Message("Error indexing expired progress file: "));
  }
  LogLine("debug", "Download suspended for expiration: {" + DownloadRequestTargetLogText(target) + "}");
}

void ServiceDownloadManager::RemoveTargetFromQueues(const DownloadRequestTarget& target) {
  RecursiveLockGuard hold(lock_);
  queue_.remove(target);
  upstreamRequests_.erase(target);
  for (auto it = pendingRequests_.begin(); it != pendingRequests_.end();) {
    it = it->first == target ? pendingRequests_.erase(it) : std::next(it);
  }
}

void ServiceDownloadManager::RemoveActionFromQueues(std::uint32_t actionID) {
  RecursiveLockGuard hold(lock_);
  queue_.remove_if([&](const DownloadRequestTarget& t) { return t.ActionID() == actionID; });
  for (auto it = upstreamRequests_.begin(); it != upstreamRequests_.end();) {
    it = it->ActionID() == actionID ? upstreamRequests_.erase(it) : std::next(it);
  }
  for (auto it = pendingRequests_.begin(); it != pendingRequests_.end();) {
    it = it->first.ActionID() == actionID ? pendingRequests_.erase(it) : std::next(it);
  }
}

bool ServiceDownloadManager::IsPingStale(std::int64_t time) {
  const std::int64_t now = CurrentLocalTimePoint();
  return now < time || now - time > PingInterval;
}

void ServiceDownloadManager::BroadcastDownloadPing(const DownloadRequestTarget& target) {
  if (IsStopping() || !pings_) return;
  try {
    if (target.IsDynamic()) {
      const std::string key = DigestKey(target.FirstHash());
      {
        RecursiveLockGuard hold(lock_);
        auto found = dynamicPings_.find(key);
        if (found != dynamicPings_.end() && !IsPingStale(found->second)) return;
        dynamicPings_[key] = CurrentLocalTimePoint();
      }
      pings_->QueueDynamicDownloadPing(target.FirstHash());
      return;
    }
    const std::uint32_t actionID = *target.ActionID();
    if (!IsActionAvailable(actionID, state_, cache_)) return;
    {
      RecursiveLockGuard hold(lock_);
      auto found = actionPings_.find(actionID);
      if (found != actionPings_.end() && !IsPingStale(found->second)) return;
      actionPings_[actionID] = CurrentLocalTimePoint();
    }
    pings_->QueueActionDownloadPing(actionID);
  } catch (...) {
    LogLine("critical", Message("Error broadcasting download ping: "));
  }
}

void ServiceDownloadManager::PrunePingTimes() {
  RecursiveLockGuard hold(lock_);
  for (auto it = actionPings_.begin(); it != actionPings_.end();) {
    it = IsPingStale(it->second) ? actionPings_.erase(it) : std::next(it);
  }
  for (auto it = dynamicPings_.begin(); it != dynamicPings_.end();) {
    it = IsPingStale(it->second) ? dynamicPings_.erase(it) : std::next(it);
  }
}

void ServiceDownloadManager::DeleteObsoleteDownloads() {
  std::optional<std::int64_t> cutoff;
  {
    RecursiveLockGuard hold(lock_);
    cutoff.swap(obsoleteCutoff_);
  }
  if (!cutoff) return;
  try {
    std::vector<FileLocation> files;
    state_.DeleteOutdated(*cutoff, &files);
    for (const FileLocation& file : files) {
      cache_.RemoveFile(file);
      ForceNonexistence(file);
    }
  } catch (...) {
    LogLine("critical", Message("Error deleting obsolete downloads: "));
  }
}

bool ServiceDownloadManager::IsCountedInActiveDownloads(const DownloadRequestTarget& target) {
  RecursiveLockGuard hold(lock_);
  return activeLimit_ != 0 && pluginDownloads_.count(target) == 0;
}
