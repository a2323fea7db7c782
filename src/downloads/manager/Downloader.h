#pragma once
// The download manager's two doors to the network, and the manager as they
// see it.
//
// Downloader runs one download on a thread of the manager's thread list and
// reports exactly one outcome back through DownloadManagerLink.
// UpstreamDownloadRequester asks the parent relay for files on a thread of
// the same list and queues what the parent already has.
#include <cstdint>
#include <optional>

#include "crypto/digests/HashValue.h"
#include "downloads/cache/DownloadRequestTarget.h"
#include "foundation/system/Interruptor.h"
#include "platform/locations/FileLocation.h"
#include "platform/threads/Locks.h"

class ThreadList;

// The manager's stop flag: raised when the relay stops or resets, so running
// downloads and requests end and no new one starts.
class ThreadInterruptor : public Interruptor {
 public:
  void Check() override;
  void RequestStop();
  void ClearStop();
  bool StopRequested() const;

 private:
  mutable RecursiveLock lock_;
  bool stop_ = false;
};

class DownloadManagerLink {
 public:
  virtual ~DownloadManagerLink() = default;
  // Outcomes; each download posts exactly one.
  virtual void DownloadSucceeded(const DownloadRequestTarget& target, const std::optional<OpenSSLHashValue>& digest) = 0;
  virtual void DownloadFailed(const DownloadRequestTarget& target, const DownloadError& error) = 0;
  virtual void DownloadSuspended(const DownloadRequestTarget& target) = 0;
  virtual void SuspendForExpiration(const DownloadRequestTarget& target, const FileLocation& progressFile) = 0;

  // ActiveDownloads accounting, all under the manager's one lock: the limit
  // (0: none), a reservation that succeeds only when the bytes fit (with
  // the size in use before it, for the refusal message), and a change of
  // the bytes in use by a signed amount (never below 0).
  virtual std::uint64_t ActiveDownloadsLimit() = 0;
  virtual bool TryReserveActiveDownloads(std::uint64_t bytes, std::uint64_t& inUse) = 0;
  virtual std::uint64_t AdjustActiveDownloads(std::int64_t delta) = 0;

  // For the upstream requester.
  virtual void QueueDownloadRequests(DownloadRequestTargetList& targets, std::uint32_t flag) = 0;
  virtual void SetDownloadFailed(const DownloadRequestTarget& target, const DownloadError& error) = 0;
  // Whether a URL other than the parent's may be fetched: the deployment's
  // download whitelist, asked with the normalised URL that will be fetched
  // (NormalizeDownloadURL); a link without a whitelist allows nothing.
  virtual bool IsURLWhitelisted(UStringRef<UTF8> /*url*/) { return false; }
};

// Files that already lie on this machine, listed by a separate indexer
// program: a download is taken from one before any transfer is tried.
class LocalFileSource {
 public:
  virtual ~LocalFileSource() = default;
  // A local file whose content is the target's, or none. It may wait for the
  // indexer (cut short when the relay stops), so it is asked on the
  // download's own thread, never on the work pass.
  virtual std::optional<FileLocation> FindLocalFile(const DownloadRequestTarget& target) = 0;
};

class Downloader {
 public:
  virtual ~Downloader() = default;
  // Starts the download and returns at once.
  virtual void StartDownload(const DownloadRequestTarget& target, const FileLocation& progressFile,
                             ThreadList& threads, ThreadInterruptor& interruptor) = 0;
  virtual void SuspendDownload(const DownloadRequestTarget& /*target*/) {}
  virtual void NotifyExpiredActionToParent(const DownloadRequestTarget& /*target*/) {}
};

class UpstreamDownloadRequester {
 public:
  virtual ~UpstreamDownloadRequester() = default;
  virtual void RequestDownloads(const DownloadRequestTargetList& targets, ThreadList& threads,
                                ThreadInterruptor& interruptor) = 0;
};
